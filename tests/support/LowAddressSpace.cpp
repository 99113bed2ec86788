#include "tests/support/LowAddressSpace.h"

#include <windows.h>

namespace {

// One walk over the range below 4 GiB, reserving what is free. False when some free
// range could be reserved by nobody now (another thread took part of it meanwhile).
bool ReserveFreeRanges(uintptr_t limit) {
    bool complete = true;
    uintptr_t address = 0x10000;
    MEMORY_BASIC_INFORMATION info;
    while (address < limit &&
           VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof(info)) != 0) {
        const uintptr_t base = reinterpret_cast<uintptr_t>(info.BaseAddress);
        uintptr_t end = base + info.RegionSize;
        if (end > limit) {
            end = limit;
        }
        // Reservations start on the allocation granularity (64 KiB); the unaligned
        // head of a free range is too small for any allocation anyway.
        const uintptr_t start = (base + 0xFFFF) & ~static_cast<uintptr_t>(0xFFFF);
        if (info.State == MEM_FREE && start < end &&
            VirtualAlloc(reinterpret_cast<void*>(start), end - start, MEM_RESERVE, PAGE_NOACCESS) ==
                NULL &&
            // Wine keeps a few ranges for itself (its system DLL area, the top of the
            // 2 GiB range): they read as free but no allocation is ever placed there.
            GetLastError() != ERROR_INVALID_ADDRESS) {
            complete = false;
        }
        address = end;
    }
    return complete;
}

} // namespace

bool ReserveLowAddressSpace() {
    if (!kWideAddresses) {
        return true;
    }
    // As a 64-bit number, so that the 32-bit build compiles it too.
    const uintptr_t limit = static_cast<uintptr_t>(uint64_t(1) << (kWideAddresses ? 32 : 0));
    bool complete = false;
    for (int pass = 0; pass < 4 && !complete; ++pass) {
        complete = ReserveFreeRanges(limit);
    }
    // The proof: fresh committed memory now lies above 4 GiB.
    void* probe = VirtualAlloc(NULL, 0x10000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    const bool above = probe != NULL && reinterpret_cast<uintptr_t>(probe) >= limit;
    if (probe != NULL) {
        VirtualFree(probe, 0, MEM_RELEASE);
    }
    return complete && above;
}

CommittedMemory::CommittedMemory(size_t bytes)
    : mData(static_cast<uint8_t*>(
          VirtualAlloc(NULL, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE))),
      mSize(mData != NULL ? bytes : 0) {}

CommittedMemory::~CommittedMemory() {
    if (mData != NULL) {
        VirtualFree(mData, 0, MEM_RELEASE);
    }
}
