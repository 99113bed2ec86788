/*
 * Reads the system clock's interval and rounds waiting times up to whole multiples of it, so that
 * WnSleep asks for full clock steps.
 */
#include "libwn/WnClock.h"

#include "libwn/WnTrace.h"

DWORD WnGetCurrentClockResolution(DWORD* resolution100ns) {
    *resolution100ns = 0;
    DWORD adjustment = 0;
    DWORD increment = 0;
    BOOL disabled = FALSE;
    if (!GetSystemTimeAdjustment(&adjustment, &increment, &disabled)) {
        const DWORD error = GetLastError();
        WN_TRACE_ERROR("WnGetCurrentClockResolution: GetSystemTimeAdjustment failed, err=0x%08X\n",
                       error);
        return error;
    }
    *resolution100ns = increment;
    return ERROR_SUCCESS;
}

DWORD WnRoundUpMillisecs(DWORD ms, DWORD resolution100ns) {
    // For 156250 units the step is 166249 / 10000 = 16 ms; 20 ms then becomes 35 / 16 * 16 = 32.
    const DWORD step = (resolution100ns + 9999) / 10000;
    // A resolution of 0 gives no step, and the division below would fail.
    if (step == 0) {
        return ms;
    }
    return (ms + step - 1) / step * step;
}

DWORD WnRoundUpMillisecsToClockResolution(DWORD ms) {
    DWORD resolution = 0;
    const DWORD error = WnGetCurrentClockResolution(&resolution);
    if (error != ERROR_SUCCESS) {
        WN_TRACE_ERROR("WnRoundUpMillisecsToClockResolution: FATAL: WnGetCurrentClockResolution "
                       "failed, err=0x%08X\n",
                       error);
        // Without a known resolution the time is used unrounded.
        return ms;
    }
    return WnRoundUpMillisecs(ms, resolution);
}

void WnSleep(DWORD ms) {
    Sleep(ms == 0 ? 0 : WnRoundUpMillisecsToClockResolution(ms));
}
