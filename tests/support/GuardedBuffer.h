#pragma once

#include <stddef.h>
#include <stdint.h>

// Memory whose end touches a PAGE_NOACCESS page, for the buffers a host hands the
// driver to write into: a write or read one byte past the end faults at once instead
// of landing in something else unseen. The bytes in front of the buffer, up to its
// page's start, hold a known pattern, so that a write before the start shows too.
// The end of a page keeps any structure aligned (a size is a multiple of its type's
// alignment).
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t bytes);
    ~GuardedBuffer();
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    uint8_t* data() const { return mData; }
    size_t size() const { return mSize; }
    template <class T> T* As() const { return reinterpret_cast<T*>(mData); }

    void Fill(uint8_t value);
    // Nothing was written in front of the buffer.
    bool FrontIntact() const;
    // The index of the first zero byte, or size() when there is none.
    size_t TerminatorAt() const;

private:
    uint8_t* mBase;
    size_t mTotal;
    uint8_t* mData;
    size_t mSize;
};
