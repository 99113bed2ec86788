#pragma once

#include "libwn/Thread/WnThreadCallback.h"
#include "libwn/WnHandle.h"

// A thread started through the run-time library, so that its per-thread state is
// set up. The thread sets its own priority; this class does not.
class WnThread : public WnHandle {
public:
    WnThread() : mThreadId(0) {}
    ~WnThread() override;

    // 183 (ERROR_ALREADY_EXISTS) while a thread handle is held.
    DWORD CreateCrtAwareThread(WnThreadCallbackInterface* callback, unsigned stackSize,
                               unsigned creationFlags);
    bool IsRunning();
    // 0 once the thread has ended and its handle is closed (also when there was no
    // thread); WAIT_TIMEOUT leaves thread and handle as they are.
    DWORD WaitForTerminationAndClose(DWORD timeoutMs);
    void Close() override;

    DWORD GetThreadId() const { return mThreadId; }

private:
    static unsigned __stdcall EntryRoutine(void* callback);

    DWORD mThreadId;
};
