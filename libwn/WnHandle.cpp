/*
 * Gives the handle wrappers their behaviour over the Win32 calls. Creation first closes what the
 * object held, then passes the new handle through a shared helper that stores it and settles the
 * result code. Waiting, setting and resetting need a successful creation before them, which they
 * assert.
 */
#include "libwn/WnHandle.h"

#include "libwn/WnTrace.h"

void WnHandle::Close() {
    if (mHandle == NULL) {
        return;
    }
    const BOOL closed = CloseHandle(mHandle);
    // Emptied even when CloseHandle failed, so a second Close or the destructor does not try the
    // same handle value again.
    mHandle = NULL;
    if (!closed) {
        WN_TRACE_ERROR("WnHandle::Close: CloseHandle failed, err=0x%08X\n", GetLastError());
    }
}

DWORD WnHandle::Wait(DWORD timeoutMs) {
    WN_ASSERT(IsValid());
    if (timeoutMs != INFINITE) {
        return WaitForSingleObject(mHandle, timeoutMs);
    }
    // Anything but a time-out ends the loop, WAIT_FAILED and WAIT_ABANDONED included, so the
    // caller has to look at the result.
    for (;;) {
        const DWORD result = WaitForSingleObject(mHandle, 1000);
        if (result != WAIT_TIMEOUT) {
            return result;
        }
        WN_TRACE_WARNING("WnHandle::Wait: waiting INFINITE...\n");
    }
}

namespace {

// The shared tail of event and mutex creation.
DWORD StoreCreated(HANDLE created, LPCWSTR name, HANDLE& target, const char* failure) {
    // Both create calls report failure as NULL. The target is not touched here and stays NULL from
    // the Close before.
    if (created == NULL) {
        const DWORD error = GetLastError();
        WN_TRACE_ERROR(failure, error);
        return error;
    }
    // Read before any other call can change the last error. Without a name nothing can have
    // existed before, so a stale last error is not consulted and the result is 0.
    const DWORD error = (name != NULL) ? GetLastError() : ERROR_SUCCESS;
    target = created;
    return error;
}

// SetEvent and ResetEvent have the same signature, so one helper turns their BOOL into 0 or the
// Win32 error.
DWORD CallOnEvent(BOOL(WINAPI* call)(HANDLE), HANDLE event, const char* failure) {
    if (!call(event)) {
        const DWORD error = GetLastError();
        WN_TRACE_ERROR(failure, error);
        return error;
    }
    return ERROR_SUCCESS;
}

} // namespace

DWORD WnEvent::Create(BOOL initialState, LPCWSTR name, LPSECURITY_ATTRIBUTES attributes) {
    // The old handle goes first, since StoreCreated overwrites mHandle without closing it. This
    // also holds when the new creation then fails: the object ends up empty.
    Close();
    return StoreCreated(CreateEventW(attributes, mManualReset, initialState, name), name, mHandle,
                        "WnEvent::Create: CreateEvent failed, err=0x%X\n");
}

DWORD WnEvent::Set() {
    WN_ASSERT(IsValid());
    return CallOnEvent(&SetEvent, mHandle, "WnEvent::Set: SetEvent failed, err=0x%X\n");
}

DWORD WnEvent::Reset() {
    WN_ASSERT(IsValid());
    return CallOnEvent(&ResetEvent, mHandle, "WnEvent::Reset: ResetEvent failed, err=0x%X\n");
}

DWORD WnMutex::Create(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name) {
    // If this object held the last handle to a mutex of the same name, closing it here lets the
    // name vanish, so the creation below does not report 183 because of it.
    Close();
    return StoreCreated(CreateMutexW(attributes, initialOwner, name), name, mHandle,
                        "WnMutex::Create: CreateMutex failed, err=0x%X\n");
}
