#pragma once

#include <windows.h>

// The system clock's interrupt interval in 100-ns units.
DWORD WnGetCurrentClockResolution(DWORD* resolution100ns);

// The smallest multiple of the resolution (in whole ms, rounded up) not below ms.
// ms must stay below 2^32 minus that step.
DWORD WnRoundUpMillisecs(DWORD ms, DWORD resolution100ns);
DWORD WnRoundUpMillisecsToClockResolution(DWORD ms);

// Sleep(0) for 0, otherwise a sleep rounded up to the clock resolution.
void WnSleep(DWORD ms);
