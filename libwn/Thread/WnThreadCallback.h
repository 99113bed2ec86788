#pragma once

#include <windows.h>

// What a WnThread runs: one routine whose result is the thread's exit code.
class WnThreadCallbackInterface {
public:
    virtual DWORD ThreadRoutine() = 0;

protected:
    ~WnThreadCallbackInterface() = default;
};

// Runs a member function of one object of class T as a thread routine. The member
// may belong to any base of T.
template <class T> class WnThreadCallbackForwarderT : public WnThreadCallbackInterface {
public:
    typedef DWORD (T::*MemberRoutine)();

    WnThreadCallbackForwarderT() : mTarget(NULL), mRoutine(NULL) {}

    void SetCallback(T* target, MemberRoutine routine) {
        mTarget = target;
        mRoutine = routine;
    }

    DWORD ThreadRoutine() override { return (mTarget->*mRoutine)(); }

private:
    T* mTarget;
    MemberRoutine mRoutine;
};
