#pragma once

#include <windows.h>

// The DLL's own module handle, stored by DllMain; NULL (the process's main module)
// where the driver code is linked into a program.
extern HMODULE gModuleHandle;

// Why the device layer found no device to offer, when it knows (the virtual device's
// DLL: its description file was refused), for the error text of an init that finds
// none; empty otherwise. Set once while the DLL loads.
extern wchar_t gDeviceAccessProblem[100];
