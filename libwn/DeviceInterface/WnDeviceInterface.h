#pragma once

#include "libwn/DeviceInterface/WnDeviceInterfaceEnumerator.h"
#include "libwn/DeviceInterface/WnFileHandle.h"
#include "libwn/WnHandle.h"
#include "libwn/WnStringBuffer.h"

// One device interface opened for overlapped I/O. An exclusive open holds a named
// mutex derived from the device path for as long as it stays open, so that a
// second exclusive open anywhere in the system is refused with ZSTATUS_IN_USE.
class WnDeviceInterface : public WnFileHandle {
public:
    ~WnDeviceInterface() override { WnDeviceInterface::Close(); }

    DWORD OpenDevice(WnDeviceInterfaceEnumerator& enumerator, unsigned deviceIndex, bool exclusive,
                     LPCWSTR mutexNameSuffix, DWORD desiredAccess, DWORD shareMode,
                     LPSECURITY_ATTRIBUTES attributes);
    DWORD OpenDevice(LPCWSTR devicePath, bool exclusive, LPCWSTR mutexNameSuffix,
                     DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes);
    void Close() override;

    // Empty while closed.
    const wchar_t* GetDevicePath() const {
        return mDevicePath.GetString() != NULL ? mDevicePath.GetString() : L"";
    }

private:
    WnMutex mExclusiveModeMutex;
    WnStringBuffer mDevicePath;
};
