#include "libwn/WnFaultCatch.h"

#include <windows.h>
#include <setjmp.h>

namespace {

// One vectored handler for the module's lifetime. It acts only for an access
// violation on a thread that has armed it (its TLS slot holds a jump buffer);
// every other exception goes on to the next handler untouched.
class FaultCatcher {
public:
    FaultCatcher() : mTlsIndex(TlsAlloc()), mHandler(NULL) {
        if (mTlsIndex != TLS_OUT_OF_INDEXES) {
            sTlsIndex = mTlsIndex;
            mHandler = AddVectoredExceptionHandler(1, &FaultCatcher::Handler);
        }
    }
    ~FaultCatcher() {
        if (mHandler != NULL) {
            RemoveVectoredExceptionHandler(mHandler);
        }
        if (mTlsIndex != TLS_OUT_OF_INDEXES) {
            TlsFree(mTlsIndex);
        }
    }
    bool IsArmable() const { return mHandler != NULL; }
    DWORD TlsIndex() const { return mTlsIndex; }

private:
    static LONG CALLBACK Handler(EXCEPTION_POINTERS* info) {
        if (info->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) {
            return EXCEPTION_CONTINUE_SEARCH;
        }
        jmp_buf* armed = static_cast<jmp_buf*>(TlsGetValue(sTlsIndex));
        if (armed == NULL) {
            return EXCEPTION_CONTINUE_SEARCH;
        }
        longjmp(*armed, 1);
    }

    static DWORD sTlsIndex;
    DWORD mTlsIndex;
    PVOID mHandler;
};

DWORD FaultCatcher::sTlsIndex = TLS_OUT_OF_INDEXES;

FaultCatcher& Catcher() {
    static FaultCatcher catcher;
    return catcher;
}

} // namespace

bool WnCallCatchingAccessViolation(void (*routine)(void*), void* context) {
    FaultCatcher& catcher = Catcher();
    if (!catcher.IsArmable()) {
        routine(context);
        return true;
    }
    // Keep whatever an outer call armed, so that nested use stays correct.
    void* const outer = TlsGetValue(catcher.TlsIndex());
    jmp_buf jump;
    if (setjmp(jump) == 0) {
        TlsSetValue(catcher.TlsIndex(), &jump);
        routine(context);
        TlsSetValue(catcher.TlsIndex(), outer);
        return true;
    }
    TlsSetValue(catcher.TlsIndex(), outer);
    return false;
}
