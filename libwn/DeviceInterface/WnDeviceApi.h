#pragma once

#include <windows.h>
#include <setupapi.h>
#include <devpropdef.h>

// The Win32 calls on the device, and only those. The product uses the system's
// functions; a stand-in for the kernel driver may put its own in place before the
// table is first used, and never after.
struct WnDeviceApi {
    HDEVINFO(WINAPI* SetupDiGetClassDevsW)(const GUID*, PCWSTR, HWND, DWORD);
    BOOL(WINAPI* SetupDiEnumDeviceInterfaces)
    (HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD, PSP_DEVICE_INTERFACE_DATA);
    BOOL(WINAPI* SetupDiGetDeviceInterfaceDetailW)
    (HDEVINFO, PSP_DEVICE_INTERFACE_DATA, PSP_DEVICE_INTERFACE_DETAIL_DATA_W, DWORD, PDWORD,
     PSP_DEVINFO_DATA);
    BOOL(WINAPI* SetupDiEnumDeviceInfo)(HDEVINFO, DWORD, PSP_DEVINFO_DATA);
    BOOL(WINAPI* SetupDiGetDeviceInstanceIdW)(HDEVINFO, PSP_DEVINFO_DATA, PWSTR, DWORD, PDWORD);
    BOOL(WINAPI* SetupDiGetDevicePropertyW)
    (HDEVINFO, PSP_DEVINFO_DATA, const DEVPROPKEY*, DEVPROPTYPE*, PBYTE, DWORD, PDWORD, DWORD);
    BOOL(WINAPI* SetupDiDestroyDeviceInfoList)(HDEVINFO);
    HANDLE(WINAPI* CreateFileW)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
    // Closes a handle that CreateFileW of this table returned.
    BOOL(WINAPI* CloseHandle)(HANDLE);
    BOOL(WINAPI* DeviceIoControl)
    (HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
    BOOL(WINAPI* CancelIo)(HANDLE);
};

// The system's own functions.
WnDeviceApi WnSystemDeviceApi();

// The table in force. The first call fixes it.
const WnDeviceApi& WnGetDeviceApi();

// Puts another table in force; refused (false) once the table has been used.
bool WnSetDeviceApi(const WnDeviceApi& api);
