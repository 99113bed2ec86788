#include "movra_check/DeviceCheck.h"

// The product's tools talk to the kernel driver through the system's own functions.
std::wstring PrepareToolDeviceAccess(HMODULE) {
    return std::wstring();
}
