#include "asio/AsioServer.h"
#include "libwn/WnModuleFileName.h"
#include "libwn/WnTrace.h"
#include "vdev/DeviceProfileFile.h"

#include <string>

// The driver for the virtual device: the bus takes the seam before anything
// reaches it, with the devices virtual_device.ini beside the DLL describes, or one
// device of the default profile when there is no such file.
void PrepareDeviceAccess(HMODULE module) {
    if (!vdev::VirtualBus::Install()) {
        return;
    }
    vdev::VirtualBus& bus = vdev::VirtualBus::Instance();
    WnModuleFileName file;
    if (file.InitWithModuleHandle(module) != ERROR_SUCCESS) {
        bus.AddDevice(vdev::DefaultDeviceProfile());
        return;
    }
    const std::wstring path =
        std::wstring(file.GetDrive()) + file.GetDirectory() + L"virtual_device.ini";
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        bus.AddDevice(vdev::DefaultDeviceProfile());
        return;
    }
    std::vector<vdev::DeviceSetup> devices;
    std::wstring error;
    if (!vdev::ReadDeviceProfileFile(path.c_str(), &devices, &error)) {
        // No device rather than another one than described.
        WN_TRACE_ERROR_W(L"PrepareDeviceAccess: %s\n", error.c_str());
        return;
    }
    for (const vdev::DeviceSetup& device : devices) {
        vdev::AddDevice(bus, device);
    }
}
