/*
 * Opens a device by enumerator index or by path. The index form looks the path up and hands it to
 * the path form, which takes the optional mutex first, then the file handle, then a copy of the
 * path. Both begin with Close, and a failure from the mutex step onwards runs it again, so that a
 * failed open leaves nothing held.
 */
#include "libwn/DeviceInterface/WnDeviceInterface.h"

#include "libwn/WnStatusCodes.h"
#include "libwn/WnString.h"
#include "libwn/WnTrace.h"

DWORD WnDeviceInterface::OpenDevice(WnDeviceInterfaceEnumerator& enumerator, unsigned deviceIndex,
                                    bool exclusive, LPCWSTR mutexNameSuffix, DWORD desiredAccess,
                                    DWORD shareMode, LPSECURITY_ATTRIBUTES attributes) {
    Close();
    WnDeviceInterfaceDetailData detail;
    DWORD error = enumerator.GetDeviceInterfaceDetailData(detail, deviceIndex);
    if (error == ERROR_NO_MORE_ITEMS) {
        WN_TRACE_EXTINFO("WnDeviceInterface::OpenDevice: GetDeviceInterfaceDetailData returned "
                         "0x%X ERROR_NO_MORE_ITEMS\n",
                         error);
        return error;
    }
    if (error != ERROR_SUCCESS) {
        WN_TRACE_ERROR("WnDeviceInterface::OpenDevice: GetDeviceInterfaceDetailData failed, "
                       "err=0x%X\n",
                       error);
        return error;
    }
    error = OpenDevice(detail.GetDevicePath(), exclusive, mutexNameSuffix, desiredAccess, shareMode,
                       attributes);
    if (error != ERROR_SUCCESS) {
        WN_TRACE_WARNING("WnDeviceInterface::OpenDevice: OpenDevice failed, err=0x%08X\n", error);
    }
    return error;
}

DWORD WnDeviceInterface::OpenDevice(LPCWSTR devicePath, bool exclusive, LPCWSTR mutexNameSuffix,
                                    DWORD desiredAccess, DWORD shareMode,
                                    LPSECURITY_ATTRIBUTES attributes) {
    // Close also frees mDevicePath, so devicePath must not come from this object's own
    // GetDevicePath().
    Close();
    if (exclusive) {
        wchar_t mutexName[MAX_PATH];
        DWORD error = WnStringPrintf(mutexName, MAX_PATH, L"WnDevMtx-%s%s", devicePath,
                                     mutexNameSuffix != NULL ? mutexNameSuffix : L"");
        if (error != ERROR_SUCCESS) {
            WN_TRACE_ERROR("WnDeviceInterface::OpenDevice: WnStringPrintf failed, err=0x%08X\n",
                           error);
            return error;
        }
        // Kernel object names may not contain backslashes.
        WnStringReplaceChars(mutexName, L"\\", L'_');
        error = mExclusiveModeMutex.Create(NULL, FALSE, mutexName);
        if (error != ERROR_SUCCESS) {
            WN_TRACE_ERROR("WnDeviceInterface::OpenDevice: mExclusiveModeMutex.Create(%S) failed, "
                           "err=0x%08X\n",
                           mutexName, error);
            // Whatever made the mutex step fail, the caller sees ZSTATUS_IN_USE; the underlying
            // code appears only in the trace.
            Close();
            return ZSTATUS_IN_USE;
        }
    }
    const DWORD error = Create(devicePath, desiredAccess, shareMode, attributes, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, NULL);
    if (error != ERROR_SUCCESS) {
        WN_TRACE_INFO_W(L"WnDeviceInterface::OpenDevice: Create(%s) failed, err=%u\n", devicePath,
                        error);
        Close();
        return error;
    }
    if (!mDevicePath.SetString(devicePath)) {
        WN_TRACE_ERROR("WnDeviceInterface::OpenDevice: SetString failed\n");
        Close();
        return ZSTATUS_NO_MEMORY;
    }
    return ERROR_SUCCESS;
}

void WnDeviceInterface::Close() {
    // The file handle goes before the mutex, so that another exclusive opener cannot obtain the
    // mutex while this handle is still open.
    WnFileHandle::Close();
    mDevicePath.Free();
    mExclusiveModeMutex.Close();
}
