// The DLL's exports.
#include "asio/AsioModule.h"
#include "asio/AsioRegistration.h"
#include "asio/AsioServer.h"
#include "libwn/WnTrace.h"
#include "movra_api_lib/MovraConfigSettings.h"
#include "version/MovraVersion.h"

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(module);
        // Named in the trace file's first line of this load, before it is opened.
        gTraceContext->SetModuleVersion(MovraVersion());
        WnTraceLogInit(gDriverTraceBits, module, NULL);
        WN_TRACE_WARNING("DllMain: build tstamp: %s %s\n", __DATE__, __TIME__);
        WN_TRACE_WARNING("DllMain DLL_PROCESS_ATTACH\n");
        // Runs after the trace log is set up because it may trace an error. It returns nothing: a
        // problem is left in gDeviceAccessProblem, which AsioDriver::init turns into the host's
        // error text when opening the driver fails.
        PrepareDeviceAccess(module);
        LoadConfiguration(module);
        StoreProcessExeName();
        // HoldModule pins the DLL only when this is set.
        gModuleHandle = module;
    } else if (reason == DLL_PROCESS_DETACH) {
        WN_TRACE_WARNING("DllMain DLL_PROCESS_DETACH\n");
    }
    // The load succeeds whatever the setup steps came to.
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    return AsioDllGetClassObject(clsid, iid, object);
}

STDAPI DllCanUnloadNow() {
    return AsioDllCanUnloadNow();
}

STDAPI DllRegisterServer() {
    return DllRegisterServerImpl();
}

STDAPI DllUnregisterServer() {
    return DllUnregisterServerImpl();
}
