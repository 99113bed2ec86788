/*
 * Defines the module's globals, which start as NULL and empty text.
 */
#include "asio/AsioModule.h"

HMODULE gModuleHandle = NULL;
wchar_t gDeviceAccessProblem[100] = L"";
