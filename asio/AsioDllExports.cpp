// The DLL's exports: each hands the call to the server.
#include "asio/AsioRegistration.h"
#include "asio/AsioServer.h"

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    return AsioDllMain(module, reason);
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
