#pragma once

#include <windows.h>

// A growable wide-character string. Storage grows in steps of the granularity and
// is always zero beyond the text.
class WnStringBuffer {
public:
    explicit WnStringBuffer(DWORD allocationArgument = 0)
        : mBuffer(NULL), mCapacity(0), mGranularity(8), mAllocationArgument(allocationArgument) {}
    ~WnStringBuffer() { Free(); }
    WnStringBuffer(const WnStringBuffer&) = delete;
    WnStringBuffer& operator=(const WnStringBuffer&) = delete;

    // False when the storage cannot be had; the old text is then kept.
    bool SetString(LPCWSTR text);
    bool Reserve(size_t chars, bool keepContents);
    void Free();

    const wchar_t* GetString() const { return mBuffer; }
    wchar_t* GetBuffer() { return mBuffer; }
    size_t GetCapacity() const { return mCapacity; }

private:
    wchar_t* mBuffer;
    size_t mCapacity;
    size_t mGranularity;
    DWORD mAllocationArgument;
};
