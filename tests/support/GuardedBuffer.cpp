/*
 * Places a buffer so that its last byte lies directly before a no-access page and fills the space
 * in front with a pattern. Overruns fault at once, while underruns show when FrontIntact compares
 * that space with the pattern.
 */
#include "tests/support/GuardedBuffer.h"

#include <windows.h>

#include <stdlib.h>
#include <string.h>

namespace {

const uint8_t kFrontPattern = 0xE7;

size_t PageSize() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

} // namespace

GuardedBuffer::GuardedBuffer(size_t bytes) : mBase(NULL), mTotal(0), mData(NULL), mSize(bytes) {
    const size_t page = PageSize();
    const size_t dataPages = (bytes + page - 1) / page;
    // One page more than the data needs, for the guard. With 4096-byte pages and 100 bytes,
    // dataPages is 1, mTotal is 8192 and mData starts at offset 3996.
    mTotal = (dataPages + 1) * page;
    mBase =
        static_cast<uint8_t*>(VirtualAlloc(NULL, mTotal, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    if (mBase == NULL || !VirtualProtect(mBase + dataPages * page, page, PAGE_NOACCESS, &old)) {
        // A test without its guard would pass unseen: better to stop here.
        abort();
    }
    mData = mBase + dataPages * page - bytes;
    memset(mBase, kFrontPattern, mData - mBase);
    memset(mData, 0, bytes);
}

GuardedBuffer::~GuardedBuffer() {
    VirtualFree(mBase, 0, MEM_RELEASE);
}

void GuardedBuffer::Fill(uint8_t value) {
    memset(mData, value, mSize);
}

bool GuardedBuffer::FrontIntact() const {
    for (const uint8_t* p = mBase; p < mData; ++p) {
        if (*p != kFrontPattern) {
            return false;
        }
    }
    return true;
}

size_t GuardedBuffer::TerminatorAt() const {
    // The search stops at mSize, since reading further would hit the guard page.
    const void* zero = memchr(mData, 0, mSize);
    return zero == NULL ? mSize : static_cast<size_t>(static_cast<const uint8_t*>(zero) - mData);
}
