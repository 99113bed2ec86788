#pragma once

#include "libwn/WnCriticalSection.h"

#include <windows.h>

// A recursive in-process lock with one preferred thread: while that thread waits
// for the lock no other thread takes it, so it waits for the holder of the moment
// only. A plain critical section is not fair: a thread that takes it again and
// again in a loop can keep another waiter out for seconds, which a time-critical
// thread cannot afford.
class WnPreferringLock {
public:
    WnPreferringLock() : mPreferred(0), mOwner(0), mDepth(0), mPreferredWaiting(0) {}
    WnPreferringLock(const WnPreferringLock&) = delete;
    WnPreferringLock& operator=(const WnPreferringLock&) = delete;

    // 0: no thread is preferred. Any thread may change it.
    void SetPreferredThread(DWORD threadId) {
        InterlockedExchange(&mPreferred, static_cast<LONG>(threadId));
    }
    void Enter();
    void Leave();
    // Whether the preferred thread is waiting for the lock at this moment.
    bool PreferredThreadWaiting() const { return mPreferredWaiting != 0; }

private:
    WnCriticalSection mSection;
    volatile LONG mPreferred;
    volatile LONG mOwner; // written by the owner only, while it holds the section
    LONG mDepth;
    volatile LONG mPreferredWaiting;
};

// Holds a WnPreferringLock for the lifetime of the scope.
class WnPreferringLockHold {
public:
    explicit WnPreferringLockHold(WnPreferringLock& lock) : mLock(&lock) { mLock->Enter(); }
    ~WnPreferringLockHold() { mLock->Leave(); }
    WnPreferringLockHold(const WnPreferringLockHold&) = delete;
    WnPreferringLockHold& operator=(const WnPreferringLockHold&) = delete;

private:
    WnPreferringLock* mLock;
};
