/*
 * Parses text into the stored GUID through the COM runtime and hands back that call's HRESULT
 * unchanged.
 */
#include "libwn/WnGuid.h"

#include "libwn/WnTrace.h"

#include <objbase.h>

HRESULT WnGuid::GuidFromString(LPCWSTR text) {
    // Zeroed first, so nothing of an earlier GUID carries over into this parse.
    mGuid = GUID();
    const HRESULT result = CLSIDFromString(text, &mGuid);
    if (FAILED(result)) {
        WN_TRACE_ERROR("WnGuid::GuidFromString: CLSIDFromString failed, res=0x%X\n", result);
    }
    return result;
}
