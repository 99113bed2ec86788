#pragma once

#include <windows.h>

#include <stddef.h>

// Registration of every ASIO instance of gConfigSettings as a COM class served by
// this DLL and as an entry of the system's ASIO driver list. The exported
// DllRegisterServer and DllUnregisterServer only call these.
HRESULT DllRegisterServerImpl();
HRESULT DllUnregisterServerImpl();

// One instance. The result is a Windows error code or an HRESULT, 0 on success; the
// exports return it as an HRESULT. Registration makes the class this DLL's own
// (its file, the threading model) or fails; unregistration fails only when a key
// that is there cannot be removed.
DWORD RegisterAsioDriver(const GUID& clsid, const wchar_t* driverListName,
                         const wchar_t* description, const wchar_t* threadingModel);
DWORD UnregisterAsioDriver(const GUID& clsid, const wchar_t* driverListName);

// The text shown when registering ("Registration") or unregistering ("Unregister")
// an instance failed with error.
void RegistrationFailureText(wchar_t* buffer, size_t maxChars, const wchar_t* action, DWORD error);

// Every message box of the registration goes through here; the text is traced
// first (Warning), so that it is on record where no one sees the box. The box is
// shown only where RegistrationMessagesWanted says a user waits for it; the result
// is MessageBoxW's, or 0 when none was shown.
int ShowRegistrationMessage(const wchar_t* text, const wchar_t* title);

// Whether a user ran regsvr32 (exeName, the process's file name) by hand, without
// /s, at a visible window station. A box shown anywhere else waits for a click
// that never comes: a silent install, a setup that calls the exports itself, a
// service or a SYSTEM account without a desktop.
bool RegistrationMessagesWanted(const wchar_t* exeName, const wchar_t* commandLine,
                                bool visibleWindowStation);
