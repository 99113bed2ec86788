#pragma once

#include <windows.h>

// Lets one thread at a time through a set of operations, and that thread again as
// often as it likes (an operation may call another). Its own lock is held only for
// an instant: a thread inside may wait for other threads and call out, and a thread
// that must wait at the gate does so without holding anything, for at most the time
// it gives. Meant for a host's calls that change an object's state, never for a
// thread those calls themselves wait for.
class WnEntryGate {
public:
    WnEntryGate();
    ~WnEntryGate();
    WnEntryGate(const WnEntryGate&) = delete;
    WnEntryGate& operator=(const WnEntryGate&) = delete;

    // false when another thread kept the gate for longer than timeoutMs.
    bool Enter(DWORD timeoutMs);
    void Leave();

private:
    CRITICAL_SECTION mLock;
    CONDITION_VARIABLE mFree;
    DWORD mOwner; // thread ID, 0 when free
    unsigned mDepth;
};

// Inside the gate for the scope, when Entered().
class WnEntryGateHold {
public:
    WnEntryGateHold(WnEntryGate& gate, DWORD timeoutMs) : mGate(&gate) {
        if (!mGate->Enter(timeoutMs)) {
            mGate = NULL;
        }
    }
    ~WnEntryGateHold() {
        if (mGate != NULL) {
            mGate->Leave();
        }
    }
    WnEntryGateHold(const WnEntryGateHold&) = delete;
    WnEntryGateHold& operator=(const WnEntryGateHold&) = delete;
    bool Entered() const { return mGate != NULL; }

private:
    WnEntryGate* mGate;
};
