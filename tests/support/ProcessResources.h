#pragma once

#include <windows.h>

// What the process holds, counted the ways that are exact under Wine (its own
// handle count always reads 0 there).
size_t ProcessHandleCount();
SIZE_T CommittedPrivateBytes();
size_t ProcessThreadCount();
