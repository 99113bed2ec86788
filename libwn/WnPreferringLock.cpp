#include "libwn/WnPreferringLock.h"

void WnPreferringLock::Enter() {
    const LONG self = static_cast<LONG>(GetCurrentThreadId());
    if (mOwner == self) {
        mSection.Enter();
        ++mDepth;
        return;
    }
    if (mPreferred == self) {
        InterlockedIncrement(&mPreferredWaiting);
        mSection.Enter();
        InterlockedDecrement(&mPreferredWaiting);
    } else {
        for (unsigned spins = 0;;) {
            // The holder's turn may last a device request: yield at first, then sleep.
            while (mPreferredWaiting != 0) {
                if (++spins < 64) {
                    SwitchToThread();
                } else {
                    Sleep(1);
                }
            }
            mSection.Enter();
            if (mPreferredWaiting == 0) {
                break;
            }
            // The preferred thread began to wait just now: it goes first.
            mSection.Leave();
        }
    }
    mOwner = self;
    mDepth = 1;
}

void WnPreferringLock::Leave() {
    if (--mDepth == 0) {
        mOwner = 0;
    }
    mSection.Leave();
}
