/*
 * Lists the device interfaces of the given class through the base enumerator, tracing a failure
 * and returning its status unchanged.
 */
#include "movra_api_lib/MovraEnumerator.h"

#include "libwn/WnTrace.h"

ZSTATUS MovraEnumerator::EnumerateMovraDevices(const GUID& interfaceClass) {
    const ZSTATUS status = EnumerateDevices(&interfaceClass, true);
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("MovraEnumerator::EnumerateMovraDevices: EnumerateDevices failed, "
                       "err=0x%X\n",
                       status);
    }
    return status;
}
