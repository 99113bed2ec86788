/*
 * Opens a device and turns overlapped control requests into calls that return a finished result. A
 * synchronous request goes from StartRequest, which records the immediate outcome in the block, to
 * WaitForOverlappedCompletion, which replaces a pending status with the final one; after a
 * time-out it is cancelled and waited for again. These steps share the block's status: while it is
 * ERROR_IO_PENDING, the system may still use the block and the caller's buffers.
 */
#include "libwn/DeviceInterface/WnFileHandle.h"

#include "libwn/DeviceInterface/WnDeviceApi.h"
#include "libwn/WnStatusCodes.h"
#include "libwn/WnTrace.h"

DWORD WnFileHandle::Create(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                           LPSECURITY_ATTRIBUTES attributes, DWORD creationDisposition,
                           DWORD flagsAndAttributes, HANDLE templateFile) {
    // Only the handle: a derived class's Close would also drop what its open holds
    // besides the handle (the exclusive-mode mutex).
    WnFileHandle::Close();
    const HANDLE handle =
        WnGetDeviceApi().CreateFileW(fileName, desiredAccess, shareMode, attributes,
                                     creationDisposition, flagsAndAttributes, templateFile);
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, while Close takes NULL as no handle, so
    // neither value may reach mHandle.
    if (handle == INVALID_HANDLE_VALUE || handle == NULL) {
        // Read before the trace call, which could change the thread's last error.
        const DWORD error = GetLastError();
        WN_TRACE_INFO_W(L"WnFileHandle::Create: CreateFile(%s) failed, err=%u handle=0x%p\n",
                        fileName, error, handle);
        return error;
    }
    mHandle = handle;
    mOverlappedMode = (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0;
    return ERROR_SUCCESS;
}

void WnFileHandle::Close() {
    if (mHandle != NULL) {
        const BOOL closed = WnGetDeviceApi().CloseHandle(mHandle);
        // Cleared even when closing failed, so that a later Close, such as the destructor's, does
        // not close the same value again.
        mHandle = NULL;
        if (!closed) {
            WN_TRACE_ERROR("WnHandle::Close: CloseHandle failed, err=0x%08X\n", GetLastError());
        }
    }
    mOverlappedMode = false;
}

DWORD WnFileHandle::DeviceIoControl(DWORD code, void* input, DWORD inputSize, void* output,
                                    DWORD outputSize, DWORD* bytesReturned,
                                    OVERLAPPED* overlapped) {
    WN_ASSERT(IsValid());
    if (!WnGetDeviceApi().DeviceIoControl(mHandle, code, input, inputSize, output, outputSize,
                                          bytesReturned, overlapped)) {
        return GetLastError();
    }
    return ERROR_SUCCESS;
}

DWORD WnFileHandle::GetOverlappedResult(OVERLAPPED* overlapped, DWORD* bytesTransferred) {
    WN_ASSERT(IsValid());
    // Without the leading :: the name would find this member. FALSE means no waiting: an
    // unfinished request gives ERROR_IO_INCOMPLETE.
    if (!::GetOverlappedResult(mHandle, overlapped, bytesTransferred, FALSE)) {
        return GetLastError();
    }
    return ERROR_SUCCESS;
}

DWORD WnFileHandle::CancelIo() {
    WN_ASSERT(IsValid());
    if (!WnGetDeviceApi().CancelIo(mHandle)) {
        return GetLastError();
    }
    return ERROR_SUCCESS;
}

void WnFileHandle::StartRequest(WnOverlapped& overlapped, DWORD code, void* input, DWORD inputSize,
                                void* output, DWORD outputSize) {
    overlapped.mBytesTransferred = 0;
    DWORD bytes = 0;
    const DWORD result = DeviceIoControl(code, input, inputSize, output, outputSize, &bytes,
                                         overlapped.GetOverlapped());
    // While the request is pending the count is not final, so the block keeps 0 until the wait
    // fetches it.
    if (result != ERROR_IO_PENDING) {
        overlapped.mBytesTransferred = bytes;
    }
    overlapped.mStatus = result;
}

DWORD WnFileHandle::DeviceIoControlOverlappedSync(DWORD code, void* input, DWORD inputSize,
                                                  void* output, DWORD outputSize,
                                                  WnOverlappedSync& context, DWORD* bytesReturned,
                                                  DWORD timeoutMs) {
    WN_ASSERT(IsValid());
    WN_ASSERT(IsOverlappedMode());
    WnPreferringLockHold lock(context.mLock);
    WnOverlapped& overlapped = context.mOverlapped;
    // The event is created on first use; the lock taken above keeps two threads from both doing
    // so.
    if (!overlapped.IsValid()) {
        const DWORD error = overlapped.Init();
        if (error != ERROR_SUCCESS) {
            WN_TRACE_ERROR("WnFileHandle::DeviceIoControlOverlappedSync: ovls.Init failed, "
                           "err=0x%X\n",
                           error);
            return error;
        }
    }
    StartRequest(overlapped, code, input, inputSize, output, outputSize);
    DWORD result = WaitForOverlappedCompletion(overlapped, timeoutMs);
    if (result == ERROR_IO_PENDING) {
        // The caller's buffers must stay untouched once we return, so a request
        // that will not cancel is waited for as long as it takes.
        for (;;) {
            // CancelIo reaches only requests issued by the calling thread, so starting and
            // cancelling have to stay on one thread, as they do here.
            CancelIo();
            result = WaitForOverlappedCompletion(overlapped, 1000);
            if (result != ERROR_IO_PENDING) {
                break;
            }
            WN_TRACE_WARNING("WnFileHandle::DeviceIoControlOverlappedSync: TIMED OUT after "
                             "CancelIo. Trying again.\n");
        }
        // The request may have finished before the cancellation took hold, and its success is then
        // kept. Any other outcome, such as ERROR_OPERATION_ABORTED, becomes the time-out code.
        if (result != ERROR_SUCCESS) {
            result = ZSTATUS_TIMEOUT;
        }
    }
    if (bytesReturned != NULL) {
        *bytesReturned = overlapped.GetBytesTransferred();
    }
    return result;
}

DWORD WnFileHandle::WaitForOverlappedCompletion(WnOverlapped& overlapped, DWORD timeoutMs) {
    WN_ASSERT(IsValid());
    WN_ASSERT(IsOverlappedMode());
    WN_ASSERT(overlapped.IsValid());
    // A request that finished or failed at once already has its result in the block, so the event
    // is not waited for.
    if (!overlapped.IsPending()) {
        return overlapped.mStatus;
    }
    const DWORD waited = overlapped.mEvent.Wait(timeoutMs);
    if (waited == WAIT_OBJECT_0) {
        DWORD bytes = 0;
        const DWORD error = GetOverlappedResult(overlapped.GetOverlapped(), &bytes);
        WN_ASSERT_TEXT(error != ERROR_IO_INCOMPLETE && error != ERROR_IO_PENDING,
                       "err!=ERROR_IO_INCOMPLETE && err!=ERROR_IO_PENDING");
        // Only this branch ends the pending state; after a time-out the status stays
        // ERROR_IO_PENDING and the caller can wait again.
        overlapped.mStatus = error;
        overlapped.mBytesTransferred = bytes;
    } else if (waited != WAIT_TIMEOUT) {
        WN_TRACE_ERROR("WnFileHandle::WaitForOverlappedCompletion: FATAL: Wait returned 0x%X, "
                       "LastError=0x%X\n",
                       waited, GetLastError());
    }
    return overlapped.mStatus;
}
