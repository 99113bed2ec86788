#include "asio/AsioServer.h"
#include "libwn/WnTrace.h"
#include "vdev/DeviceProfileFile.h"

#include <string>

// The driver for the virtual device: the bus takes the seam before anything
// reaches it, with the devices virtual_device.ini beside the DLL describes, or one
// device of the default profile when there is no such file.
void PrepareDeviceAccess(HMODULE module) {
    std::wstring error;
    if (!vdev::InstallBusBeside(module, &error) && !error.empty()) {
        // No device rather than another one than described.
        WN_TRACE_ERROR_W(L"PrepareDeviceAccess: %s\n", error.c_str());
    }
}
