/*
 * Lists the device interfaces of one class through SetupDi and gives callers a filtered index over
 * them. EnumerateDevices obtains the device info set, walks its raw list and records in
 * mIndexMappingTable the raw indices that AcceptDevice lets through. Lookups by deviceIndex
 * translate it through that table and pass the raw index to a FromRawList method, which queries
 * the set anew. Set and table belong together: Destroy drops both, and without a set the lookups
 * return ERROR_NOT_READY. ERROR_NO_MORE_ITEMS marks the end of a list and is not treated as a
 * fault.
 */
#include "libwn/DeviceInterface/WnDeviceInterfaceEnumerator.h"

#include "libwn/DeviceInterface/WnDeviceApi.h"
#include "libwn/WnTrace.h"

#include <new>
#include <string.h>

namespace {

// {8c7ed206-3f8a-4827-b3ab-ae9e1faefc6c}, 2
const DEVPROPKEY kContainerIdKey = {
    {0x8c7ed206, 0x3f8a, 0x4827, {0xb3, 0xab, 0xae, 0x9e, 0x1f, 0xae, 0xfc, 0x6c}}, 2};

// The fixed part, which cbSize names: 6 bytes on 32-bit Windows (byte-packed), 8 on 64-bit.
const DWORD kDetailFixedSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
// The 6 bytes are the 4-byte cbSize and one 2-byte character. Default alignment would pad them to
// 8, and SetupDi rejects a cbSize that differs from the size it expects.
static_assert(sizeof(void*) != 4 || kDetailFixedSize == 6, "SetupDi structures are byte-packed");

} // namespace

// Replaces any earlier block with a zeroed one that has room for the fixed part and the path text
// behind it. A request below the fixed size trips the assertion and, if execution goes on, is
// raised so that the write to cbSize stays inside the block: on 64-bit Windows a request for 4
// bytes yields 8. If the allocation fails the object is empty, because the old block has already
// been freed.
bool WnDeviceInterfaceDetailData::Allocate(DWORD totalSize) {
    WN_ASSERT_TEXT(totalSize >= kDetailFixedSize,
                   "totalSize >= sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA)");
    Free();
    if (totalSize < kDetailFixedSize) {
        totalSize = kDetailFixedSize;
    }
    BYTE* block = new (std::nothrow) BYTE[totalSize];
    if (block == NULL) {
        return false;
    }
    memset(block, 0, totalSize);
    mData = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(block);
    // This names the fixed part only. Putting totalSize here would make SetupDi refuse the
    // structure.
    mData->cbSize = kDetailFixedSize;
    mTotalSize = totalSize;
    return true;
}

// The block was allocated as a BYTE array and has to be deleted as one. A second call has no
// effect, since mData is NULL by then.
void WnDeviceInterfaceDetailData::Free() {
    delete[] reinterpret_cast<BYTE*>(mData);
    mData = NULL;
    mTotalSize = 0;
}

WnDeviceInterfaceEnumerator::WnDeviceInterfaceEnumerator()
    : mDeviceInfoSet(NULL), mInterfaceClass() {}

WnDeviceInterfaceEnumerator::~WnDeviceInterfaceEnumerator() {
    Destroy();
}

// Accepts every interface, which makes the mapping table run 0, 1, 2 and so on, with deviceIndex
// equal to the raw index.
bool WnDeviceInterfaceEnumerator::AcceptDevice(unsigned, WnDeviceInterfaceDetailData&) {
    return true;
}

bool WnDeviceInterfaceEnumerator::HasDeviceInfoSet(const char* operation) const {
    if (mDeviceInfoSet == NULL) {
        WN_TRACE_ERROR("WnDeviceInterfaceEnumerator::%s: no device info set exists\n", operation);
        return false;
    }
    return true;
}

// Starts from nothing each time, so a deviceIndex from an earlier enumeration loses its meaning.
// Finding no interface is still ERROR_SUCCESS, with an empty table; a failure during the walk
// discards the set and the entries gathered so far. interfaceClass is dereferenced and must not be
// NULL.
DWORD WnDeviceInterfaceEnumerator::EnumerateDevices(const GUID* interfaceClass, bool presentOnly) {
    Destroy();
    // Without DIGCF_PRESENT the set also includes interfaces of devices that are registered but
    // not attached at the moment.
    const DWORD flags = DIGCF_DEVICEINTERFACE | (presentOnly ? DIGCF_PRESENT : 0);
    const HDEVINFO set = WnGetDeviceApi().SetupDiGetClassDevsW(interfaceClass, NULL, NULL, flags);
    // SetupDiGetClassDevsW reports failure as INVALID_HANDLE_VALUE. NULL is refused too, because
    // mDeviceInfoSet uses it to mean that there is no set.
    if (set == INVALID_HANDLE_VALUE || set == NULL) {
        const DWORD error = GetLastError();
        WN_TRACE_ERROR("WnDeviceInterfaceEnumerator::EnumerateDevices: SetupDiGetClassDevs "
                       "failed, err=0x%X h=0x%p\n",
                       error, set);
        return error;
    }
    // Both members have to be in place before the loop, which reads them through
    // GetDeviceInterfaceDetailDataFromRawList.
    mDeviceInfoSet = set;
    mInterfaceClass = *interfaceClass;
    for (unsigned rawIndex = 0;; ++rawIndex) {
        WnDeviceInterfaceDetailData detail;
        const DWORD error = GetDeviceInterfaceDetailDataFromRawList(detail, rawIndex);
        // Running off the end of the raw list is the loop's only successful exit.
        if (error == ERROR_NO_MORE_ITEMS) {
            WN_TRACE_EXTINFO("WnDeviceInterfaceEnumerator::EnumerateDevices: "
                             "GetDeviceInterfaceDetailDataFromRawList returned 0x%X "
                             "ERROR_NO_MORE_ITEMS\n",
                             error);
            return ERROR_SUCCESS;
        }
        if (error != ERROR_SUCCESS) {
            WN_TRACE_ERROR("WnDeviceInterfaceEnumerator::EnumerateDevices: "
                           "GetDeviceInterfaceDetailDataFromRawList failed, err=0x%X\n",
                           error);
            Destroy();
            return error;
        }
        if (AcceptDevice(rawIndex, detail)) {
            try {
                // If only raw indices 1 and 3 are accepted, the table becomes {1, 3} and
                // deviceIndex 1 stands for raw index 3. push_back may throw, while callers expect
                // an error code, hence the translation to ERROR_OUTOFMEMORY.
                mIndexMappingTable.push_back(rawIndex);
            } catch (const std::bad_alloc&) {
                Destroy();
                return ERROR_OUTOFMEMORY;
            }
        }
    }
}

// Without a set this only clears the table and the class, and returns ERROR_SUCCESS, so it can be
// called at any time.
DWORD WnDeviceInterfaceEnumerator::Destroy() {
    DWORD result = ERROR_SUCCESS;
    mIndexMappingTable.clear();
    if (mDeviceInfoSet != NULL) {
        if (!WnGetDeviceApi().SetupDiDestroyDeviceInfoList(mDeviceInfoSet)) {
            result = GetLastError();
            WN_TRACE_ERROR("WnDeviceInterfaceEnumerator::Destroy: SetupDiDestroyDeviceInfoList "
                           "failed, err=0x%X\n",
                           result);
        }
        // The handle is forgotten even when destroying it failed, so that a later call does not
        // pass it to SetupDi again.
        mDeviceInfoSet = NULL;
    }
    mInterfaceClass = GUID();
    return result;
}

// Path lengths vary, so the detail block is fetched in two steps: a query without a buffer for the
// size, then a call that fills a block of that size. Callers may read detail only after
// ERROR_SUCCESS, since a failed second call leaves it holding a block without a usable path.
DWORD WnDeviceInterfaceEnumerator::GetDeviceInterfaceDetailDataFromRawList(
    WnDeviceInterfaceDetailData& detail, unsigned rawIndex) {
    if (!HasDeviceInfoSet("GetDeviceInterfaceDetailDataFromRawList")) {
        return ERROR_NOT_READY;
    }
    const WnDeviceApi& api = WnGetDeviceApi();
    SP_DEVICE_INTERFACE_DATA interfaceData;
    memset(&interfaceData, 0, sizeof(interfaceData));
    // SetupDi checks cbSize on input, so it has to be set before the call.
    interfaceData.cbSize = sizeof(interfaceData);
    if (!api.SetupDiEnumDeviceInterfaces(mDeviceInfoSet, NULL, &mInterfaceClass, rawIndex,
                                         &interfaceData)) {
        const DWORD error = GetLastError();
        if (error == ERROR_NO_MORE_ITEMS) {
            WN_TRACE_EXTINFO("WnDeviceInterfaceEnumerator::GetDeviceInterfaceDetailDataFromRawList:"
                             " SetupDiEnumDeviceInterfaces returned 0x%X ERROR_NO_MORE_ITEMS\n",
                             error);
        } else {
            WN_TRACE_ERROR("WnDeviceInterfaceEnumerator::GetDeviceInterfaceDetailDataFromRawList:"
                           " SetupDiEnumDeviceInterfaces failed, err=0x%X\n",
                           error);
        }
        return error;
    }
    DWORD required = 0;
    // This call is meant to fail: ERROR_INSUFFICIENT_BUFFER is the good outcome, and required then
    // holds the size in bytes. FALSE with ERROR_ACCESS_DENIED, for example, enters the branch and
    // returns that code. After TRUE the second test is not evaluated.
    if (api.SetupDiGetDeviceInterfaceDetailW(mDeviceInfoSet, &interfaceData, NULL, 0, &required,
                                             NULL) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        // A size query that "succeeds" on no buffer leaves no error to report; it must
        // still not pass for a detail block.
        const DWORD error = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_INVALID_DATA;
        WN_TRACE_ERROR("WnDeviceInterfaceEnumerator::GetDeviceInterfaceDetailDataFromRawList: "
                       "SetupDiGetDeviceInterfaceDetail (1st call) failed, err=0x%X\n",
                       error);
        return error;
    }
    if (!detail.Allocate(required)) {
        WN_TRACE_ERROR("WnDeviceInterfaceEnumerator::GetDeviceInterfaceDetailDataFromRawList: "
                       "Allocate failed\n");
        return ERROR_OUTOFMEMORY;
    }
    // The size argument covers the whole block, unlike the cbSize stored inside it.
    if (!api.SetupDiGetDeviceInterfaceDetailW(mDeviceInfoSet, &interfaceData, detail.Get(),
                                              detail.GetTotalSize(), NULL, NULL)) {
        const DWORD error = GetLastError();
        WN_TRACE_ERROR("WnDeviceInterfaceEnumerator::GetDeviceInterfaceDetailDataFromRawList: "
                       "SetupDiGetDeviceInterfaceDetail (2nd call) failed, err=0x%X\n",
                       error);
        return error;
    }
    return ERROR_SUCCESS;
}

// Fills in cbSize itself, so the caller need not prepare the structure. The pointer is not checked
// here; GetDeviceInfoData does that before it calls.
DWORD WnDeviceInterfaceEnumerator::GetDeviceInfoDataFromRawList(SP_DEVINFO_DATA* deviceInfoData,
                                                                unsigned rawIndex) {
    if (!HasDeviceInfoSet("GetDeviceInfoDataFromRawList")) {
        return ERROR_NOT_READY;
    }
    deviceInfoData->cbSize = sizeof(SP_DEVINFO_DATA);
    if (!WnGetDeviceApi().SetupDiEnumDeviceInfo(mDeviceInfoSet, rawIndex, deviceInfoData)) {
        const DWORD error = GetLastError();
        if (error == ERROR_NO_MORE_ITEMS) {
            WN_TRACE_EXTINFO("WnDeviceInterfaceEnumerator::GetDeviceInfoDataFromRawList: "
                             "SetupDiEnumDeviceInfo returned 0x%X ERROR_NO_MORE_ITEMS\n",
                             error);
        } else {
            WN_TRACE_ERROR("WnDeviceInterfaceEnumerator::GetDeviceInfoDataFromRawList: "
                           "SetupDiEnumDeviceInfo failed, err=0x%X\n",
                           error);
        }
        return error;
    }
    return ERROR_SUCCESS;
}

// Nothing is cached: each successful call queries the set again and gives detail a new block.
// Callers can count up from 0 until ERROR_NO_MORE_ITEMS; with the table {1, 3}, indices 0 and 1
// are looked up and 2 ends the loop.
DWORD WnDeviceInterfaceEnumerator::GetDeviceInterfaceDetailData(WnDeviceInterfaceDetailData& detail,
                                                                unsigned deviceIndex) {
    if (!HasDeviceInfoSet("GetDeviceInterfaceDetailData")) {
        return ERROR_NOT_READY;
    }
    if (deviceIndex >= mIndexMappingTable.size()) {
        WN_TRACE_EXTINFO("WnDeviceInterfaceEnumerator::GetDeviceInterfaceDetailData: index out "
                         "of range, returning ERROR_NO_MORE_ITEMS\n");
        return ERROR_NO_MORE_ITEMS;
    }
    const DWORD error =
        GetDeviceInterfaceDetailDataFromRawList(detail, mIndexMappingTable[deviceIndex]);
    if (error == ERROR_NO_MORE_ITEMS) {
        WN_TRACE_EXTINFO("WnDeviceInterfaceEnumerator::GetDeviceInterfaceDetailData: "
                         "GetDeviceInterfaceDetailDataFromRawList returned 0x%X "
                         "ERROR_NO_MORE_ITEMS\n",
                         error);
    } else if (error != ERROR_SUCCESS) {
        WN_TRACE_ERROR("WnDeviceInterfaceEnumerator::GetDeviceInterfaceDetailData: "
                       "GetDeviceInterfaceDetailDataFromRawList failed, err=0x%X\n",
                       error);
    }
    return error;
}

DWORD WnDeviceInterfaceEnumerator::GetDeviceInfoData(SP_DEVINFO_DATA* deviceInfoData,
                                                     unsigned deviceIndex) {
    if (!HasDeviceInfoSet("GetDeviceInfoData")) {
        return ERROR_NOT_READY;
    }
    WN_ASSERT_TEXT(deviceInfoData != NULL, "deviceInfoData!=NULL");
    // Repeats the assertion's condition for the case where the assertion lets execution go on.
    if (deviceInfoData == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    // Cleared ahead of the range check, so an index past the end leaves zeros in the caller's
    // structure and not old contents.
    memset(deviceInfoData, 0, sizeof(*deviceInfoData));
    if (deviceIndex >= mIndexMappingTable.size()) {
        WN_TRACE_EXTINFO("WnDeviceInterfaceEnumerator::GetDeviceInfoData: index out of range, "
                         "returning ERROR_NO_MORE_ITEMS\n");
        return ERROR_NO_MORE_ITEMS;
    }
    const DWORD error =
        GetDeviceInfoDataFromRawList(deviceInfoData, mIndexMappingTable[deviceIndex]);
    if (error == ERROR_NO_MORE_ITEMS) {
        WN_TRACE_EXTINFO("WnDeviceInterfaceEnumerator::GetDeviceInfoData: "
                         "GetDeviceInfoDataFromRawList returned 0x%X ERROR_NO_MORE_ITEMS\n",
                         error);
    } else if (error != ERROR_SUCCESS) {
        WN_TRACE_ERROR("WnDeviceInterfaceEnumerator::GetDeviceInfoData: "
                       "GetDeviceInfoDataFromRawList failed, err=0x%X\n",
                       error);
    }
    return error;
}

// Looks the device up first, then asks SetupDi for its instance ID. bufferChars and requiredChars
// count characters, not bytes. A caller that does not know the length can pass a short buffer,
// take the length from requiredChars on ERROR_INSUFFICIENT_BUFFER and call again.
DWORD WnDeviceInterfaceEnumerator::GetDeviceInstanceId(unsigned deviceIndex, wchar_t* buffer,
                                                       DWORD bufferChars, DWORD* requiredChars) {
    SP_DEVINFO_DATA info;
    DWORD error = GetDeviceInfoData(&info, deviceIndex);
    if (error == ERROR_NO_MORE_ITEMS) {
        WN_TRACE_EXTINFO("WnDeviceInterfaceEnumerator::GetDeviceInstanceId: GetDeviceInfoData(%u) "
                         "returned 0x%X ERROR_NO_MORE_ITEMS\n",
                         deviceIndex, error);
        return error;
    }
    if (error != ERROR_SUCCESS) {
        WN_TRACE_ERROR("WnDeviceInterfaceEnumerator::GetDeviceInstanceId: GetDeviceInfoData(%u) "
                       "failed, err=0x%X\n",
                       deviceIndex, error);
        return error;
    }
    if (!WnGetDeviceApi().SetupDiGetDeviceInstanceIdW(mDeviceInfoSet, &info, buffer, bufferChars,
                                                      requiredChars)) {
        error = GetLastError();
        // Too small a buffer is an expected answer to a size query, so it is kept out of the error
        // trace.
        if (error == ERROR_INSUFFICIENT_BUFFER) {
            WN_TRACE_EXTINFO("WnDeviceInterfaceEnumerator::GetDeviceInstanceId: "
                             "SetupDiGetDeviceInstanceId returned 0x%X ERROR_INSUFFICIENT_BUFFER\n",
                             error);
        } else {
            WN_TRACE_ERROR("WnDeviceInterfaceEnumerator::GetDeviceInstanceId: "
                           "SetupDiGetDeviceInstanceId failed, err=0x%X\n",
                           error);
        }
        return error;
    }
    return ERROR_SUCCESS;
}

// Reads one property of the device; here bufferSize and requiredSize are in bytes. A short buffer
// gives ERROR_INSUFFICIENT_BUFFER, as in GetDeviceInstanceId. type may be NULL and is written only
// on success.
DWORD WnDeviceInterfaceEnumerator::GetDeviceProperty(unsigned deviceIndex, const DEVPROPKEY* key,
                                                     BYTE* buffer, DWORD bufferSize,
                                                     DWORD* requiredSize, DEVPROPTYPE* type) {
    SP_DEVINFO_DATA info;
    DWORD error = GetDeviceInfoData(&info, deviceIndex);
    // No trace is needed here, because GetDeviceInfoData has already written one.
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // SetupDi requires a place to store the type, so a local receives it and the caller's pointer
    // can stay optional.
    DEVPROPTYPE propertyType = 0;
    if (!WnGetDeviceApi().SetupDiGetDevicePropertyW(mDeviceInfoSet, &info, key, &propertyType,
                                                    buffer, bufferSize, requiredSize, 0)) {
        error = GetLastError();
        if (error == ERROR_INSUFFICIENT_BUFFER) {
            WN_TRACE_EXTINFO("WnDeviceInterfaceEnumerator::GetDeviceProperty: "
                             "SetupDiGetDeviceProperty returned 0x%X ERROR_INSUFFICIENT_BUFFER\n",
                             error);
        } else {
            WN_TRACE_ERROR("WnDeviceInterfaceEnumerator::GetDeviceProperty: "
                           "SetupDiGetDeviceProperty failed, err=0x%X\n",
                           error);
        }
        return error;
    }
    if (type != NULL) {
        *type = propertyType;
    }
    return ERROR_SUCCESS;
}

// The value has the fixed size of a GUID, 16 bytes, so it is read straight into containerId
// without a size query. Use containerId only after ERROR_SUCCESS; an index past the end comes back
// as ERROR_NO_MORE_ITEMS.
DWORD WnDeviceInterfaceEnumerator::GetDeviceContainerId(unsigned deviceIndex, GUID* containerId) {
    const DWORD error =
        GetDeviceProperty(deviceIndex, &kContainerIdKey, reinterpret_cast<BYTE*>(containerId),
                          sizeof(GUID), NULL, NULL);
    if (error != ERROR_SUCCESS) {
        WN_TRACE_ERROR("WnDeviceInterfaceEnumerator::GetDeviceContainerId: GetDeviceProperty "
                       "failed, err=0x%X\n",
                       error);
    }
    return error;
}
