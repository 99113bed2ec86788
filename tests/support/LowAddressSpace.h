#pragma once

#include <stddef.h>
#include <stdint.h>

// Under Wine a 64-bit process gets memory and handles below 4 GiB unless that range
// is taken first, so a pointer cut to 32 bits on its way to the device would still
// work and go unseen. ReserveLowAddressSpace takes every free range below 4 GiB as
// no-access reserved memory: what is allocated afterwards lies above it, and a cut
// pointer faults. It does nothing in a 32-bit process. True when nothing below
// 4 GiB is free any more.
bool ReserveLowAddressSpace();

// The upper 32 bits of a pointer or wire slot.
inline uint32_t HighHalf(uint64_t value) {
    return static_cast<uint32_t>(value >> 32);
}
inline uint32_t HighHalf(const void* p) {
    return HighHalf(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)));
}
// In a 64-bit process after ReserveLowAddressSpace, every new allocation has a
// non-zero upper half; in a 32-bit process nothing can.
constexpr bool kWideAddresses = sizeof(void*) == 8;

// Committed read-write memory of its own, as the driver allocates what it shares with
// the device: above 4 GiB once ReserveLowAddressSpace has run in a 64-bit process.
class CommittedMemory {
public:
    explicit CommittedMemory(size_t bytes);
    ~CommittedMemory();
    CommittedMemory(const CommittedMemory&) = delete;
    CommittedMemory& operator=(const CommittedMemory&) = delete;

    uint8_t* data() const { return mData; }
    size_t size() const { return mSize; }
    template <class T> T* As() const { return reinterpret_cast<T*>(mData); }

private:
    uint8_t* mData;
    size_t mSize;
};
