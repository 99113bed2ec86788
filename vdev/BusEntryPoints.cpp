// The seam's entry points: the functions installed into the device API. Each gives
// the bus's answer, or for a path or handle that is not the bus's makes the real call.

#include "vdev/BusCore.h"

namespace vdev {
namespace internal {

namespace {

// Calling Instance() comes first for its effect, so that the bus exists before gBusState is
// dereferenced; its result is not needed.
BusCore& Bus() {
    VirtualBus::Instance();
    return *gBusState;
}

// Turns a Win32 error code into the SetupDi convention: a BOOL, with the code left in the last
// error. Success is stored too, so a stale last error does not survive a successful call.
BOOL Done(DWORD error) {
    SetLastError(error);
    return error == ERROR_SUCCESS ? TRUE : FALSE;
}

} // namespace

HDEVINFO WINAPI BusSetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND,
                                        DWORD flags) {
    // The result here is a set, not a BOOL, so Done does not fit. The error is stored after the
    // bus has returned, so nothing the bus calls on the way can overwrite it.
    DWORD error = 0;
    const HDEVINFO set = Bus().GetClassDevs(classGuid, enumerator, flags, &error);
    SetLastError(error);
    return set;
}

// The calls on a device information set have no fallback to the real API: whatever set is passed,
// the bus answers, and its error code becomes the result.
BOOL WINAPI BusSetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA info,
                                           const GUID* interfaceClass, DWORD index,
                                           PSP_DEVICE_INTERFACE_DATA data) {
    return Done(Bus().EnumDeviceInterfaces(set, info, interfaceClass, index, data));
}

BOOL WINAPI BusSetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                                PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                                DWORD size, PDWORD required,
                                                PSP_DEVINFO_DATA info) {
    return Done(Bus().GetDeviceInterfaceDetail(set, data, detail, size, required, info));
}

BOOL WINAPI BusSetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA info) {
    return Done(Bus().EnumDeviceInfo(set, index, info));
}

BOOL WINAPI BusSetupDiGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA info, PWSTR buffer,
                                           DWORD size, PDWORD required) {
    return Done(Bus().GetDeviceInstanceId(set, info, buffer, size, required));
}

BOOL WINAPI BusSetupDiGetDevicePropertyW(HDEVINFO set, PSP_DEVINFO_DATA info, const DEVPROPKEY* key,
                                         DEVPROPTYPE* type, PBYTE buffer, DWORD size,
                                         PDWORD required, DWORD flags) {
    return Done(Bus().GetDeviceProperty(set, info, key, type, buffer, size, required, flags));
}

BOOL WINAPI BusSetupDiDestroyDeviceInfoList(HDEVINFO set) {
    return Done(Bus().DestroyDeviceInfoList(set));
}

HANDLE WINAPI BusCreateFileW(LPCWSTR path, DWORD access, DWORD share,
                             LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                             HANDLE templateFile) {
    // Open returns false just for a path outside the device namespace, and the real call then gets
    // all the arguments unchanged. True means the bus has decided, which includes failure: the
    // handle then stays INVALID_HANDLE_VALUE and the last error says why. Access, share mode and
    // flags play no part in the bus's answer.
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    if (!Bus().Open(path, &handle, &error)) {
        return ::CreateFileW(path, access, share, security, disposition, flags, templateFile);
    }
    SetLastError(error);
    return handle;
}

BOOL WINAPI BusCloseHandle(HANDLE handle) {
    // A handle missing from the bus's map belongs to the system and is closed there.
    if (!Bus().Close(handle)) {
        return ::CloseHandle(handle);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI BusDeviceIoControl(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                               DWORD outSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
    DWORD bytes = 0;
    DWORD error = 0;
    if (!Bus().Request(handle, code, in, inSize, out, outSize, overlapped, &bytes, &error)) {
        return ::DeviceIoControl(handle, code, in, inSize, out, outSize, bytesReturned, overlapped);
    }
    // The count is optional for the caller and is written on failure as well. When the real call
    // is made instead, bytesReturned is passed on untouched by the bus.
    if (bytesReturned != NULL) {
        *bytesReturned = bytes;
    }
    // Unlike Done, this sets the last error only on failure; a successful request leaves the
    // thread's previous value in place.
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI BusCancelIo(HANDLE handle) {
    // A handle of the bus gives TRUE even when it had nothing pending to cancel.
    if (!Bus().Cancel(handle)) {
        return ::CancelIo(handle);
    }
    return TRUE;
}

} // namespace internal
} // namespace vdev
