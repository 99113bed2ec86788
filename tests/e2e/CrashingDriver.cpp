// A driver that crashes its host as it is created: DllGetClassObject writes
// through a null pointer. The end-to-end test registers it to see that asiohost
// ends with its crash line and status, not as if it had succeeded.

#include <windows.h>

namespace {
int* volatile gNowhere = nullptr;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID, REFIID, void** object) {
    *object = NULL;
    *gNowhere = 1;
    return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
    return S_FALSE;
}
