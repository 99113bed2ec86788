#pragma once

#include <windows.h>

// What the DLL's class object exports do.
HRESULT AsioDllGetClassObject(REFCLSID clsid, REFIID iid, void** object);
HRESULT AsioDllCanUnloadNow();

// Makes the device reachable before the configuration loads. The product links a
// version that does nothing; the DLL for the virtual device links one that puts
// the virtual device behind the device API seam.
void PrepareDeviceAccess(HMODULE module);
