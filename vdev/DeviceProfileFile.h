#pragma once

// Virtual devices described in a file, so that a host can be pointed at a device
// other than the default one without rebuilding anything. The file is an ini file
// with one section per device, [Device1], [Device2], ... in that order; every key
// is optional and defaults to the default profile (see vdev/virtual_device.ini).

#include "vdev/VirtualDevice.h"

#include <string>
#include <vector>

class MovraIniFile;

namespace vdev {

// The nth request of the code fails with the status.
struct RequestFailure {
    DWORD code;
    unsigned nth;
    DWORD status;
};

// Every successful answer of the code cut to bytesOrOffset bytes (shorten), or
// carrying value as the u32 at offset bytesOrOffset.
struct AnswerChange {
    DWORD code;
    bool shorten;
    DWORD bytesOrOffset;
    uint32_t value;
};

// One device of the file: what it is, and how it misbehaves.
struct DeviceSetup {
    DeviceProfile profile;
    DWORD openError;              // opening the device fails with it (0: it opens)
    uint64_t resetAfterSwitches;  // it asks for a reset once after that many (0: never)
    uint64_t removeAfterSwitches; // it is pulled out once after that many (0: never)
    DWORD returnAfterMs;          // and plugged back in after so long (kNoReturn: never)
    uint64_t stallAfterSwitches;  // its clock stops once after that many (0: never)
    bool frozenBufferIndex;       // it writes 0 as the buffer index at every switch
    uint64_t skipSwitch;          // it signals neither this switch (0: none)
    uint64_t skipEvery;           // nor every so many after it (0: that one only)
    uint64_t lateSwitch;          // this switch comes late (0: none)
    uint64_t lateEvery;           // and every so many after it (0: that one only)
    uint32_t latePercent;         // by so many % of a period, 1 to 1000
    std::vector<RequestFailure> failures;
    std::vector<AnswerChange> answerChanges;
    DWORD requestDelayMs; // every request completes so late (0: at once)
};

// The devices of the file, in order. false with one line saying what is wrong,
// and where, when the file cannot be read or holds anything but known keys with
// valid values.
bool ReadDeviceProfiles(const MovraIniFile& ini, std::vector<DeviceSetup>* devices,
                        std::wstring* error);
bool ReadDeviceProfileFile(const wchar_t* path, std::vector<DeviceSetup>* devices,
                           std::wstring* error);

// Adds the device to the bus with its faults; returns its number.
int AddDevice(VirtualBus& bus, const DeviceSetup& setup);

// For a program in which the virtual device stands in for the kernel driver (the
// virtual DLL, the virtual tools): puts the bus into the seam with the devices that
// virtual_device.ini beside the module describes, or one device of the default
// profile when there is no such file. false when the seam was taken already (error
// empty) or the file is wrong (error says why, and the bus has no device, so that a
// host finds none rather than another than described).
bool InstallBusBeside(HMODULE module, std::wstring* error);

} // namespace vdev
