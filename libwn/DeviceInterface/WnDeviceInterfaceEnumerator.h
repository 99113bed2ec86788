#pragma once

#include <windows.h>
#include <setupapi.h>
#include <devpropdef.h>

#include <vector>

// Owns one variable-length SP_DEVICE_INTERFACE_DETAIL_DATA_W block.
class WnDeviceInterfaceDetailData {
public:
    WnDeviceInterfaceDetailData() : mData(NULL), mTotalSize(0) {}
    ~WnDeviceInterfaceDetailData() { Free(); }
    WnDeviceInterfaceDetailData(const WnDeviceInterfaceDetailData&) = delete;
    WnDeviceInterfaceDetailData& operator=(const WnDeviceInterfaceDetailData&) = delete;

    // Zero-filled, with cbSize set; false when the memory cannot be had.
    bool Allocate(DWORD totalSize);
    void Free();

    SP_DEVICE_INTERFACE_DETAIL_DATA_W* Get() const { return mData; }
    DWORD GetTotalSize() const { return mTotalSize; }
    // Empty when there is no block.
    const wchar_t* GetDevicePath() const { return mData != NULL ? mData->DevicePath : L""; }

private:
    SP_DEVICE_INTERFACE_DETAIL_DATA_W* mData;
    DWORD mTotalSize;
};

// A snapshot of the device interfaces of one class. Every operation takes a device
// index: the position among the interfaces that AcceptDevice let in. 259
// (ERROR_NO_MORE_ITEMS) always means "no such entry" and is never traced as an error.
class WnDeviceInterfaceEnumerator {
public:
    WnDeviceInterfaceEnumerator();
    virtual ~WnDeviceInterfaceEnumerator();
    WnDeviceInterfaceEnumerator(const WnDeviceInterfaceEnumerator&) = delete;
    WnDeviceInterfaceEnumerator& operator=(const WnDeviceInterfaceEnumerator&) = delete;

    // Decides whether an interface enters the list; the base accepts every one.
    virtual bool AcceptDevice(unsigned rawIndex, WnDeviceInterfaceDetailData& detail);

    // Builds a new list; on failure no list is kept.
    DWORD EnumerateDevices(const GUID* interfaceClass, bool presentOnly);
    DWORD Destroy();
    bool IsValid() const { return mDeviceInfoSet != NULL; }
    unsigned GetDeviceCount() const { return static_cast<unsigned>(mIndexMappingTable.size()); }

    DWORD GetDeviceInterfaceDetailData(WnDeviceInterfaceDetailData& detail, unsigned deviceIndex);
    DWORD GetDeviceInfoData(SP_DEVINFO_DATA* deviceInfoData, unsigned deviceIndex);
    DWORD GetDeviceInstanceId(unsigned deviceIndex, wchar_t* buffer, DWORD bufferChars,
                              DWORD* requiredChars);
    DWORD GetDeviceProperty(unsigned deviceIndex, const DEVPROPKEY* key, BYTE* buffer,
                            DWORD bufferSize, DWORD* requiredSize, DEVPROPTYPE* type);
    DWORD GetDeviceContainerId(unsigned deviceIndex, GUID* containerId);

    DWORD GetDeviceInterfaceDetailDataFromRawList(WnDeviceInterfaceDetailData& detail,
                                                  unsigned rawIndex);
    DWORD GetDeviceInfoDataFromRawList(SP_DEVINFO_DATA* deviceInfoData, unsigned rawIndex);

private:
    bool HasDeviceInfoSet(const char* operation) const;

    HDEVINFO mDeviceInfoSet;
    GUID mInterfaceClass;
    std::vector<DWORD> mIndexMappingTable;
};
