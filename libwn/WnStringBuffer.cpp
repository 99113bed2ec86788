/*
 * Manages the storage of a growable string: SetString asks Reserve for room and then copies, and
 * Reserve swaps in a larger block when needed, which ends the life of pointers got earlier from
 * GetBuffer or GetString.
 */
#include "libwn/WnStringBuffer.h"

#include "libwn/WnString.h"

#include <new>
#include <string.h>

bool WnStringBuffer::Reserve(size_t chars, bool keepContents) {
    if (chars == 0 || chars <= mCapacity) {
        return true;
    }
    // Rounds up to whole steps: 9 characters give (9 + 7) / 8 * 8 = 16.
    chars = (chars + mGranularity - 1) / mGranularity * mGranularity;
    wchar_t* storage = new (std::nothrow) wchar_t[chars];
    if (storage == NULL) {
        return false;
    }
    memset(storage, 0, chars * sizeof(wchar_t));
    if (keepContents && mBuffer != NULL) {
        memcpy(storage, mBuffer, mCapacity * sizeof(wchar_t));
    }
    delete[] mBuffer;
    mBuffer = storage;
    mCapacity = chars;
    return true;
}

bool WnStringBuffer::SetString(LPCWSTR text) {
    // The + 1 is for the terminator. The old contents are not kept, so text must not point into
    // this buffer.
    if (!Reserve(WnStringLength(text) + 1, false)) {
        return false;
    }
    // Zero the rest too: a shorter text must not leave the end of a longer one.
    memset(mBuffer, 0, mCapacity * sizeof(wchar_t));
    WnStringCopy(mBuffer, text, mCapacity);
    return true;
}

void WnStringBuffer::Free() {
    delete[] mBuffer;
    mBuffer = NULL;
    mCapacity = 0;
}
