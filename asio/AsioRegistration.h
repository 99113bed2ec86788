#pragma once

#include <windows.h>

#include <stddef.h>

// Registration of every ASIO instance of gConfigSettings as a COM class served by
// this DLL and as an entry of the system's ASIO driver list. The exported
// DllRegisterServer and DllUnregisterServer only call these.
HRESULT DllRegisterServerImpl();
HRESULT DllUnregisterServerImpl();

// One instance. The result is a Windows error code or an HRESULT, 0 on success.
DWORD RegisterAsioDriver(const GUID& clsid, const wchar_t* driverListName,
                         const wchar_t* description, const wchar_t* threadingModel);
DWORD UnregisterAsioDriver(const GUID& clsid, const wchar_t* driverListName);

// The text shown when registering ("Registration") or unregistering ("Unregister")
// an instance failed with error.
void RegistrationFailureText(wchar_t* buffer, size_t maxChars, const wchar_t* action, DWORD error);

// Every message box of the registration goes through here; the text is traced
// first (Warning), so that it is on record where no one sees the box.
int ShowRegistrationMessage(const wchar_t* text, const wchar_t* title);
