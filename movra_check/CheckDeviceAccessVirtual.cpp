#include "movra_check/DeviceCheck.h"

#include "libwn/WnTrace.h"
#include "vdev/DeviceProfileFile.h"

// The tools for the virtual device see the device the virtual DLL beside them sees.
std::wstring PrepareToolDeviceAccess(HMODULE module) {
    std::wstring error;
    if (!vdev::InstallBusBeside(module, &error) && !error.empty()) {
        WN_TRACE_ERROR_W(L"PrepareToolDeviceAccess: %s\n", error.c_str());
    }
    return error;
}
