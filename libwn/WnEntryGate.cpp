#include "libwn/WnEntryGate.h"

WnEntryGate::WnEntryGate() : mOwner(0), mDepth(0) {
    InitializeCriticalSection(&mLock);
    InitializeConditionVariable(&mFree);
}

WnEntryGate::~WnEntryGate() {
    DeleteCriticalSection(&mLock);
}

bool WnEntryGate::Enter(DWORD timeoutMs) {
    const DWORD self = GetCurrentThreadId();
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    EnterCriticalSection(&mLock);
    while (mOwner != 0 && mOwner != self) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            LeaveCriticalSection(&mLock);
            return false;
        }
        // Releases the lock while it waits; a wake, a time-out or a spurious return
        // all come back here to look at the owner again.
        SleepConditionVariableCS(&mFree, &mLock, static_cast<DWORD>(deadline - now));
    }
    mOwner = self;
    ++mDepth;
    LeaveCriticalSection(&mLock);
    return true;
}

void WnEntryGate::Leave() {
    EnterCriticalSection(&mLock);
    if (mOwner == GetCurrentThreadId() && --mDepth == 0) {
        mOwner = 0;
        WakeAllConditionVariable(&mFree);
    }
    LeaveCriticalSection(&mLock);
}
