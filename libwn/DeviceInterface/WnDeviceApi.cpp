/*
 * Keeps the table of Win32 device functions that callers go through, so that the system's
 * functions can be exchanged for others. WnGetDeviceApi marks the table as used before it picks
 * one, and WnSetDeviceApi refuses from then on, so a replacement has to come before the first
 * lookup.
 */
#include "libwn/DeviceInterface/WnDeviceApi.h"

namespace {

// Plain data, so that it is valid before any constructor of the module has run.
WnDeviceApi gReplacementApi;
bool gReplaced = false;
volatile LONG gDeviceApiUsed = 0;

} // namespace

WnDeviceApi WnSystemDeviceApi() {
    WnDeviceApi api;
    api.SetupDiGetClassDevsW = &::SetupDiGetClassDevsW;
    api.SetupDiEnumDeviceInterfaces = &::SetupDiEnumDeviceInterfaces;
    api.SetupDiGetDeviceInterfaceDetailW = &::SetupDiGetDeviceInterfaceDetailW;
    api.SetupDiEnumDeviceInfo = &::SetupDiEnumDeviceInfo;
    api.SetupDiGetDeviceInstanceIdW = &::SetupDiGetDeviceInstanceIdW;
    api.SetupDiGetDevicePropertyW = &::SetupDiGetDevicePropertyW;
    api.SetupDiDestroyDeviceInfoList = &::SetupDiDestroyDeviceInfoList;
    api.CreateFileW = &::CreateFileW;
    api.CloseHandle = &::CloseHandle;
    api.DeviceIoControl = &::DeviceIoControl;
    api.CancelIo = &::CancelIo;
    return api;
}

const WnDeviceApi& WnGetDeviceApi() {
    if (gDeviceApiUsed == 0) {
        InterlockedExchange(&gDeviceApiUsed, 1);
    }
    if (gReplaced) {
        return gReplacementApi;
    }
    // Built on the first call that finds no replacement; being static, it outlives the returned
    // reference.
    static const WnDeviceApi systemApi = WnSystemDeviceApi();
    return systemApi;
}

bool WnSetDeviceApi(const WnDeviceApi& api) {
    if (gDeviceApiUsed != 0) {
        return false;
    }
    gReplacementApi = api;
    gReplaced = true;
    return true;
}
