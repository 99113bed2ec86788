/*
 * Turns status codes into printable names, with a switch generated from the shared code list.
 */
#include "libwn/WnStatusCodes.h"

const char* StatusCodeName(ZSTATUS code) {
    switch (code) {
// Two entries with the same value would give duplicate case labels and stop the build. The names
// are string literals, so callers keep the pointer without freeing it.
#define WN_STATUS_CODE_CASE(name, value)                                                           \
    case value:                                                                                    \
        return "ZSTATUS_" #name;
        WN_STATUS_CODE_LIST(WN_STATUS_CODE_CASE)
#undef WN_STATUS_CODE_CASE
    default:
        // Win32 error codes other than 0 end up here.
        return NULL;
    }
}

const char* StatusCodeNameOrUnknown(ZSTATUS code) {
    const char* name = StatusCodeName(code);
    return name != NULL ? name : "unknown";
}
