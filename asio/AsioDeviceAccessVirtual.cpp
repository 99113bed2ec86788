#include "asio/AsioModule.h"
#include "asio/AsioServer.h"
#include "libwn/WnString.h"
#include "libwn/WnTrace.h"
#include "vdev/DeviceProfileFile.h"

#include <string>

// The driver for the virtual device: the bus takes the seam before anything
// reaches it, with the devices virtual_device.ini beside the DLL describes, or one
// device of the default profile when there is no such file.
void PrepareDeviceAccess(HMODULE module) {
    std::wstring error;
    if (!vdev::InstallBusBeside(module, &error) && !error.empty()) {
        // No device rather than another one than described; a host is told where the
        // file went wrong (the file beside the DLL, named without its folder).
        WN_TRACE_ERROR_W(L"PrepareDeviceAccess: %s\n", error.c_str());
        const std::wstring file = L"virtual_device.ini";
        const size_t at = error.find(file + L": ");
        const std::wstring where = at == std::wstring::npos ? error : error.substr(at);
        WnStringCopy(gDeviceAccessProblem, where.c_str(), ARRAYSIZE(gDeviceAccessProblem));
    }
}
