#pragma once

#include "libwn/DeviceInterface/WnDeviceInterfaceEnumerator.h"
#include "libwn/WnStatusCodes.h"

// The present device interfaces of the kernel driver's interface class, in the
// order the system lists them.
class MovraEnumerator : public WnDeviceInterfaceEnumerator {
public:
    ZSTATUS EnumerateMovraDevices(const GUID& interfaceClass);
};
