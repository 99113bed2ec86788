#pragma once

#include <windows.h>

// The DLL's own module handle, stored by DllMain; NULL (the process's main module)
// where the driver code is linked into a program.
extern HMODULE gModuleHandle;
