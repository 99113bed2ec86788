#include "asio/AsioServer.h"

#include "asio/AsioDriver.h"
#include "asio/AsioModule.h"
#include "asio/ComBase.h"
#include "libwn/WnTrace.h"
#include "movra_api_lib/MovraConfigSettings.h"

#include <new>

BOOL AsioDllMain(HMODULE module, DWORD reason) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        DisableThreadLibraryCalls(module);
        WnTraceLogInit(gDriverTraceBits, module, NULL);
        WN_TRACE_WARNING("DllMain: build tstamp: %s %s\n", __DATE__, __TIME__);
        WN_TRACE_WARNING("DllMain DLL_PROCESS_ATTACH\n");
        PrepareDeviceAccess();
        LoadConfiguration(module);
        StoreProcessExeName();
        gModuleHandle = module;
        break;
    case DLL_PROCESS_DETACH:
        WN_TRACE_WARNING("DllMain DLL_PROCESS_DETACH\n");
        break;
    default:
        break;
    }
    return TRUE;
}

HRESULT AsioDllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IClassFactory)) {
        return E_NOINTERFACE;
    }
    // The first configured instance with that CLSID is served.
    for (size_t i = 0; i < gConfigSettings.GetInstanceCount(); ++i) {
        const ClassFactoryTemplate classTemplate = {gConfigSettings.GetInstance(i).AsioDriverGUID,
                                                    L"ASIODRV", &AsioDriver::CreateInstance};
        if (!IsEqualCLSID(classTemplate.clsid, clsid)) {
            continue;
        }
        CClassFactory* factory = new (std::nothrow) CClassFactory(classTemplate);
        if (factory == NULL) {
            *object = NULL;
            return E_OUTOFMEMORY;
        }
        *object = static_cast<IClassFactory*>(factory);
        factory->AddRef();
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT AsioDllCanUnloadNow() {
    return (CClassFactory::ServerLockCount() > 0 || CBaseObject::ObjectCount() != 0) ? S_FALSE
                                                                                     : S_OK;
}
