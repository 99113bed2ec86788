/*
 * Hands COM a class factory for a configured driver instance, and answers whether the DLL may be
 * unloaded. The CLSID asked for is looked up in gConfigSettings, and the factory is built with
 * that instance's CLSID and AsioDriver::CreateInstance. Factories handed out here count against
 * unloading, as do server locks and living objects.
 */
#include "asio/AsioServer.h"

#include "asio/AsioDriver.h"
#include "asio/ComBase.h"
#include "movra_api_lib/MovraConfigSettings.h"

#include <new>

HRESULT AsioDllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (object == NULL) {
        return E_POINTER;
    }
    // Every failure leaves the pointer NULL, as COM callers expect.
    *object = NULL;
    // Checked before the CLSID: an unsupported interface gives E_NOINTERFACE even for an unknown
    // class.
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
            return E_OUTOFMEMORY;
        }
        *object = static_cast<IClassFactory*>(factory);
        // This reference is the caller's to release.
        factory->AddRef();
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT AsioDllCanUnloadNow() {
    const bool inUse = CClassFactory::ServerLockCount() > 0 || CBaseObject::ObjectCount() != 0 ||
                       CClassFactory::FactoryCount() != 0;
    return inUse ? S_FALSE : S_OK;
}
