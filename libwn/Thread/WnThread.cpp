/*
 * Starts a thread on a callback object, and waits for its end before giving up the handle. The
 * held handle marks the object as in use, so a new thread can be created only after
 * WaitForTerminationAndClose or Close has released the old one.
 */
#include "libwn/Thread/WnThread.h"

#include "libwn/WnTrace.h"

#include <process.h>

WnThread::~WnThread() {
    // The owner has to wait for the thread and close the handle before destroying the object.
    WN_ASSERT(!IsValid());
    WN_ASSERT(!IsRunning());
    mThreadId = 0;
}

unsigned __stdcall WnThread::EntryRoutine(void* callback) {
    // The cast is exact because CreateCrtAwareThread passes a pointer of this very type. The
    // callback object must outlive the thread's use of it.
    return static_cast<WnThreadCallbackInterface*>(callback)->ThreadRoutine();
}

DWORD WnThread::CreateCrtAwareThread(WnThreadCallbackInterface* callback, unsigned stackSize,
                                     unsigned creationFlags) {
    if (IsValid()) {
        WN_TRACE_ERROR("WnThread::CreateCrtAwareThread: FATAL: thread is already created\n");
        return ERROR_ALREADY_EXISTS;
    }
    unsigned threadId = 0;
    const uintptr_t handle = _beginthreadex(NULL, stackSize, &WnThread::EntryRoutine, callback,
                                            creationFlags, &threadId);
    if (handle == 0) {
        const DWORD error = GetLastError();
        WN_TRACE_ERROR("WnThread::CreateCrtAwareThread: _beginthreadex failed, err=0x%X\n", error);
        mThreadId = 0;
        return error;
    }
    mHandle = reinterpret_cast<HANDLE>(handle);
    mThreadId = threadId;
    return ERROR_SUCCESS;
}

bool WnThread::IsRunning() {
    if (!IsValid()) {
        return false;
    }
    // A wait of 0 ms only looks at the handle; a failed wait also counts as running.
    return Wait(0) != WAIT_OBJECT_0;
}

DWORD WnThread::WaitForTerminationAndClose(DWORD timeoutMs) {
    if (!IsValid()) {
        return ERROR_SUCCESS;
    }
    const DWORD result = Wait(timeoutMs);
    switch (result) {
    case WAIT_OBJECT_0:
        Close();
        return ERROR_SUCCESS;
    // The handle stays open, so the caller can wait again.
    case WAIT_TIMEOUT:
        WN_TRACE_INFO("WnThread::WaitForTerminationAndClose: Wait timed out\n");
        return WAIT_TIMEOUT;
    case WAIT_FAILED:
        WN_TRACE_ERROR("WnThread::WaitForTerminationAndClose: Wait failed, err=0x%X\n",
                       GetLastError());
        return WAIT_FAILED;
    default:
        WN_TRACE_ERROR("WnThread::WaitForTerminationAndClose: WaitForSingleObject unknown return "
                       "code, err=0x%X\n",
                       result);
        return result;
    }
}

void WnThread::Close() {
    WnHandle::Close();
    mThreadId = 0;
}
