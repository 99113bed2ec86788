// SetupDi: device information sets (snapshots of the bus), their enumeration and
// the interface details.

#include "vdev/BusCore.h"

#include <string.h>

namespace vdev {
namespace internal {

namespace {

// The one property GetDeviceProperty answers; both the GUID and the number after it have to match.
const DEVPROPKEY kContainerIdKey = {
    {0x8c7ed206, 0x3f8a, 0x4827, {0xb3, 0xab, 0xae, 0x9e, 0x1f, 0xae, 0xfc, 0x6c}}, 2};

// Comparing bytes is enough, because a GUID is 16 bytes without padding.
bool SameGuid(const GUID& a, const GUID& b) {
    return memcmp(&a, &b, sizeof(GUID)) == 0;
}

} // namespace

// The HDEVINFO is the address of the Snapshot itself. It is looked up among the live snapshots
// before anyone follows it, so a closed or foreign handle gives NULL instead of a stray read.
Snapshot* BusCore::FindSnapshot(HDEVINFO set) {
    Snapshot* snapshot = static_cast<Snapshot*>(set);
    return snapshots.count(snapshot) != 0 ? snapshot : NULL;
}

// The common start of the calls on an existing set; the caller holds the lock. An injected fault
// comes before the check of the handle and leaves *snapshot unset, so callers must return on any
// nonzero result.
DWORD BusCore::OpenSnapshot(SetupDiCall call, HDEVINFO set, Snapshot** snapshot) {
    DWORD error = 0;
    if (TakeSetupDiFault(call, &error)) {
        return error;
    }
    *snapshot = FindSnapshot(set);
    return *snapshot != NULL ? ERROR_SUCCESS : static_cast<DWORD>(ERROR_INVALID_HANDLE);
}

// Reserved of the interface and device information data is the device number + 1.
const SnapshotEntry* BusCore::FindEntry(const Snapshot& snapshot, ULONG_PTR reserved) const {
    // The added 1 keeps a zeroed structure from naming a device: device 0 is stored as 1, and
    // Reserved 0 matches no entry.
    for (const SnapshotEntry& entry : snapshot.entries) {
        if (static_cast<ULONG_PTR>(entry.device) + 1 == reserved) {
            return &entry;
        }
    }
    return NULL;
}

// cbSize is not written; the callers have checked it already.
void BusCore::FillDevInfo(const Snapshot& snapshot, const SnapshotEntry& entry,
                          PSP_DEVINFO_DATA info) {
    info->ClassGuid = snapshot.interfaceClass;
    info->DevInst = entry.devInst;
    info->Reserved = static_cast<ULONG_PTR>(entry.device) + 1;
}

// The set lists the devices present now. One removed later stays in it, and one added later does
// not appear. The caller ends the set with DestroyDeviceInfoList.
HDEVINFO BusCore::GetClassDevs(const GUID* classGuid, PCWSTR enumerator, DWORD flags,
                               DWORD* error) {
    WnCriticalSectionLock hold(lock);
    if (TakeSetupDiFault(SetupDiCall::GetClassDevs, error)) {
        return INVALID_HANDLE_VALUE;
    }
    // Only sets of device interfaces are supported, and below only by class, without an
    // enumerator.
    if ((flags & DIGCF_DEVICEINTERFACE) == 0) {
        *error = ERROR_INVALID_FLAGS;
        return INVALID_HANDLE_VALUE;
    }
    if (classGuid == NULL || enumerator != NULL) {
        *error = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    Snapshot* snapshot = new Snapshot;
    snapshot->generation = generation;
    snapshot->interfaceClass = *classGuid;
    // An unknown class is no error: the set is empty, and its enumeration ends at once with
    // ERROR_NO_MORE_ITEMS.
    if (SameGuid(*classGuid, kVirtualInterfaceClass)) {
        for (size_t i = 0; i < devices.size(); ++i) {
            const Device& device = devices[i];
            if (device.removed) {
                continue;
            }
            // The entry keeps the device's number on the bus, not its place in the set. With
            // device 1 of three removed, the entries are devices 0 and 2, whose Reserved values
            // are 1 and 3.
            SnapshotEntry entry = {static_cast<int>(i), device.devInst, device.path,
                                   device.profile.instanceId, device.profile.containerId};
            snapshot->entries.push_back(entry);
        }
    }
    snapshots.insert(snapshot);
    *error = ERROR_SUCCESS;
    return static_cast<HDEVINFO>(snapshot);
}

DWORD BusCore::EnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA info, const GUID* interfaceClass,
                                    DWORD index, PSP_DEVICE_INTERFACE_DATA data) {
    WnCriticalSectionLock hold(lock);
    Snapshot* snapshot = NULL;
    // ERROR_SUCCESS is 0, so the body runs only on failure; the other calls on a set begin the
    // same way.
    if (const DWORD error = OpenSnapshot(SetupDiCall::EnumDeviceInterfaces, set, &snapshot)) {
        return error;
    }
    if (interfaceClass == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    if (data == NULL || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        return ERROR_INVALID_USER_BUFFER;
    }
    // Every virtual device has one interface, of the snapshot's class.
    std::vector<const SnapshotEntry*> matching;
    // For a class other than the set's own, matching stays empty and the call ends with
    // ERROR_NO_MORE_ITEMS.
    if (SameGuid(*interfaceClass, snapshot->interfaceClass)) {
        if (info != NULL) {
            if (info->cbSize != sizeof(SP_DEVINFO_DATA)) {
                return ERROR_INVALID_USER_BUFFER;
            }
            // Given a device, the enumeration covers that device alone, so only index 0 succeeds.
            const SnapshotEntry* entry = FindEntry(*snapshot, info->Reserved);
            if (entry == NULL) {
                return ERROR_INVALID_PARAMETER;
            }
            matching.push_back(entry);
        } else {
            for (const SnapshotEntry& entry : snapshot->entries) {
                matching.push_back(&entry);
            }
        }
    }
    if (index >= matching.size()) {
        return ERROR_NO_MORE_ITEMS;
    }
    data->InterfaceClassGuid = snapshot->interfaceClass;
    data->Flags = SPINT_ACTIVE;
    // This value ties the interface to its device: GetDeviceInterfaceDetail finds the entry by it.
    data->Reserved = static_cast<ULONG_PTR>(matching[index]->device) + 1;
    return ERROR_SUCCESS;
}

// Meant to be called twice: first with no detail and size 0, which fails with
// ERROR_INSUFFICIENT_BUFFER but reports the length, then with a buffer of that length.
DWORD BusCore::GetDeviceInterfaceDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                        PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size,
                                        PDWORD required, PSP_DEVINFO_DATA info) {
    WnCriticalSectionLock hold(lock);
    Snapshot* snapshot = NULL;
    if (const DWORD error = OpenSnapshot(SetupDiCall::GetDeviceInterfaceDetail, set, &snapshot)) {
        return error;
    }
    if (data == NULL || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        return ERROR_INVALID_USER_BUFFER;
    }
    const SnapshotEntry* entry = FindEntry(*snapshot, data->Reserved);
    if (entry == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    // cbSize is the size of the fixed structure, not of the buffer, whose length comes in size.
    if ((detail != NULL && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) ||
        (detail == NULL && size != 0)) {
        return ERROR_INVALID_USER_BUFFER;
    }
    if (info != NULL && info->cbSize != sizeof(SP_DEVINFO_DATA)) {
        return ERROR_INVALID_USER_BUFFER;
    }
    // Counted in bytes from the start of the path, as sizeof would include its one-character array
    // and padding. A path of 10 characters needs 4 + 11 * 2 = 26 bytes.
    const DWORD needed =
        static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                           (entry->path.size() + 1) * sizeof(WCHAR));
    // Written before the size is judged, so that a call with too small a buffer still learns the
    // length.
    if (required != NULL) {
        *required = needed;
    }
    if (detail == NULL || size < needed) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    memcpy(detail->DevicePath, entry->path.c_str(), (entry->path.size() + 1) * sizeof(WCHAR));
    // The device data is filled only on full success; a call that just asks for the length leaves
    // it alone.
    if (info != NULL) {
        FillDevInfo(*snapshot, *entry, info);
    }
    return ERROR_SUCCESS;
}

// Here index is the place in the set, counted without gaps, unlike the device number that goes
// into Reserved.
DWORD BusCore::EnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA info) {
    WnCriticalSectionLock hold(lock);
    Snapshot* snapshot = NULL;
    if (const DWORD error = OpenSnapshot(SetupDiCall::EnumDeviceInfo, set, &snapshot)) {
        return error;
    }
    if (info == NULL || info->cbSize != sizeof(SP_DEVINFO_DATA)) {
        return ERROR_INVALID_USER_BUFFER;
    }
    if (index >= snapshot->entries.size()) {
        return ERROR_NO_MORE_ITEMS;
    }
    FillDevInfo(*snapshot, snapshot->entries[index], info);
    return ERROR_SUCCESS;
}

// Here size and required count characters, whereas GetDeviceInterfaceDetail counts bytes.
DWORD BusCore::GetDeviceInstanceId(HDEVINFO set, PSP_DEVINFO_DATA info, PWSTR buffer, DWORD size,
                                   PDWORD required) {
    WnCriticalSectionLock hold(lock);
    Snapshot* snapshot = NULL;
    if (const DWORD error = OpenSnapshot(SetupDiCall::GetDeviceInstanceId, set, &snapshot)) {
        return error;
    }
    if (info == NULL || info->cbSize != sizeof(SP_DEVINFO_DATA)) {
        return ERROR_INVALID_USER_BUFFER;
    }
    const SnapshotEntry* entry = FindEntry(*snapshot, info->Reserved);
    if (entry == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    if (buffer == NULL && size != 0) {
        return ERROR_INVALID_USER_BUFFER;
    }
    // The terminator is included: an id of 20 characters needs 21, and the copy below turns that
    // into 42 bytes.
    const DWORD needed = static_cast<DWORD>(entry->instanceId.size() + 1);
    if (required != NULL) {
        *required = needed;
    }
    if (buffer == NULL || size < needed) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    memcpy(buffer, entry->instanceId.c_str(), needed * sizeof(WCHAR));
    return ERROR_SUCCESS;
}

DWORD BusCore::GetDeviceProperty(HDEVINFO set, PSP_DEVINFO_DATA info, const DEVPROPKEY* key,
                                 DEVPROPTYPE* type, PBYTE buffer, DWORD size, PDWORD required,
                                 DWORD flags) {
    WnCriticalSectionLock hold(lock);
    Snapshot* snapshot = NULL;
    if (const DWORD error = OpenSnapshot(SetupDiCall::GetDeviceProperty, set, &snapshot)) {
        return error;
    }
    if (flags != 0) {
        return ERROR_INVALID_FLAGS;
    }
    if (info == NULL || info->cbSize != sizeof(SP_DEVINFO_DATA) || (buffer == NULL && size != 0)) {
        return ERROR_INVALID_USER_BUFFER;
    }
    if (key == NULL || type == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    const SnapshotEntry* entry = FindEntry(*snapshot, info->Reserved);
    if (entry == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    // Any other property is reported as not found, which is decided only after the device itself
    // has been found.
    if (!SameGuid(key->fmtid, kContainerIdKey.fmtid) || key->pid != kContainerIdKey.pid) {
        return ERROR_NOT_FOUND;
    }
    *type = DEVPROP_TYPE_GUID;
    // The type and the length are both set before the buffer is checked, so a first call without a
    // buffer learns them even though it fails.
    if (required != NULL) {
        *required = sizeof(GUID);
    }
    if (buffer == NULL || size < sizeof(GUID)) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    memcpy(buffer, &entry->containerId, sizeof(GUID));
    return ERROR_SUCCESS;
}

// An injected fault returns before anything is freed, so the set stays open and can be destroyed
// by a later call.
DWORD BusCore::DestroyDeviceInfoList(HDEVINFO set) {
    WnCriticalSectionLock hold(lock);
    Snapshot* snapshot = NULL;
    if (const DWORD error = OpenSnapshot(SetupDiCall::DestroyDeviceInfoList, set, &snapshot)) {
        return error;
    }
    // Once out of the list, the handle is refused by FindSnapshot, so destroying it a second time
    // gives ERROR_INVALID_HANDLE instead of a double delete.
    snapshots.erase(snapshot);
    delete snapshot;
    return ERROR_SUCCESS;
}

} // namespace internal
} // namespace vdev
