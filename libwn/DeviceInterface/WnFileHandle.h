#pragma once

#include "libwn/DeviceInterface/WnOverlapped.h"
#include "libwn/WnHandle.h"

#include <windows.h>

// A file or device handle, opened and closed through the device API seam, that
// remembers whether it was opened for overlapped I/O.
class WnFileHandle : public WnHandle {
public:
    WnFileHandle() : mOverlappedMode(false) {}
    ~WnFileHandle() override { WnFileHandle::Close(); }

    DWORD Create(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                 LPSECURITY_ATTRIBUTES attributes, DWORD creationDisposition,
                 DWORD flagsAndAttributes, HANDLE templateFile);
    void Close() override;
    bool IsOverlappedMode() const { return mOverlappedMode; }

    // Sends one control request and waits for it. When the time limit passes, the
    // request is cancelled and waited for again, for as long as it takes to leave
    // the pending state; a request that then did not succeed gives ZSTATUS_TIMEOUT.
    // The context's lock is held throughout, so requests on one context never
    // overlap. bytesReturned (optional) gets the block's count on every path.
    DWORD DeviceIoControlOverlappedSync(DWORD code, void* input, DWORD inputSize, void* output,
                                        DWORD outputSize, WnOverlappedSync& context,
                                        DWORD* bytesReturned, DWORD timeoutMs);

    // Waits for the block's request; returns the block's status afterwards
    // (ERROR_IO_PENDING when the time limit passed).
    DWORD WaitForOverlappedCompletion(WnOverlapped& overlapped, DWORD timeoutMs);

private:
    DWORD DeviceIoControl(DWORD code, void* input, DWORD inputSize, void* output, DWORD outputSize,
                          DWORD* bytesReturned, OVERLAPPED* overlapped);
    DWORD GetOverlappedResult(OVERLAPPED* overlapped, DWORD* bytesTransferred);
    DWORD CancelIo();
    void StartRequest(WnOverlapped& overlapped, DWORD code, void* input, DWORD inputSize,
                      void* output, DWORD outputSize);

    bool mOverlappedMode;
};
