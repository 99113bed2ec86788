#pragma once

// What the family's tools (the control panel, movra-check) read of a device and
// check of it, through the same device layer the driver uses: the device's state as
// a host would see it, and a check that the kernel driver answers what the ASIO
// driver relies on. No window handles here: the panel draws what this computes.

#include "libwn/WnStatusCodes.h"
#include "movra_api_lib/MovraConfigSettings.h"

#include <windows.h>

#include <stdint.h>
#include <string>
#include <vector>

// One interface of the class that answered when the list was taken.
struct DeviceListEntry {
    unsigned index;          // in the system's order of the class's interfaces
    bool opened;             // false: it could not be opened (openStatus says why)
    ZSTATUS openStatus;
    uint32_t instanceNumber; // the ASIO instance number it answers (0 when it did not)
    std::wstring instanceId; // device instance ID
};

// The present interfaces of the ASIO interface class, each opened once and asked for
// its instance number. ZSTATUS_SUCCESS with an empty list when there is none.
ZSTATUS ListDevices(const GUID& asioInterfaceClass, std::vector<DeviceListEntry>* devices);

struct ChannelSnapshot {
    bool isInput;
    uint32_t index;          // position among the device's inputs or outputs
    uint32_t sampleFormat;   // the device's code (MovraSampleFormat)
    std::wstring name;
    ZSTATUS idStatus;        // of the channel ID string request
    std::string idString;    // the driver's channel ID string (channel text + instance ID)
};

// The device as the driver of the instance sees it.
struct DeviceSnapshot {
    // false: no device answers the instance; absentReason says why, in a sentence
    // a user can read ("No interface of the class ... is present.", "No interface
    // answers ASIO instance number 2.", "... opened with 0xEE000071 (...)").
    bool present;
    std::wstring absentReason;

    uint32_t instanceNumber;
    std::wstring instanceId;
    uint32_t interfaceMajorVersion;
    uint32_t interfaceMinorVersion;

    ZSTATUS settingsStatus; // of the settings request; the fields below it hold only on success
    bool dsd;               // the current stream format
    uint32_t currentRate;
    std::vector<uint32_t> pcmRates;
    std::vector<uint32_t> dsdRates;
    uint32_t supportedFormats; // kMovraSupports* bits
    uint32_t bufferSize;       // the device's current buffer size in samples
    ZSTATUS minBufferStatus;
    uint32_t minBufferSize;    // at the current rate
    // The buffer size request's own answer: 0 asks a host in CompatibleBufferSize
    // mode to use the minimum instead.
    ZSTATUS asioBufferStatus;
    uint32_t asioBufferSize;

    ZSTATUS latencyStatus;
    uint32_t inputLatency;  // as the device reports them, in samples; a host is told
    uint32_t outputLatency; // each plus the buffer size

    ZSTATUS channelStatus;  // of the channel list request
    std::vector<ChannelSnapshot> channels; // inputs first, then outputs
};

// Opens the interface that answers asioInstanceNumber (0: the first) as the driver
// does, reads everything above and closes it again.
DeviceSnapshot ReadDeviceSnapshot(const GUID& asioInterfaceClass, uint32_t asioInstanceNumber);

// The ASIO sample type a host is given for the device's code ("Int32LSB",
// "Float32LSB", "DSDInt8MSB1"), or "unknown (code N)".
std::wstring SampleTypeName(uint32_t sampleFormat);

enum class CheckOutcome { Passed, Failed, Skipped };

// One check of the contract. Every failed expectation is one line naming the
// request, the field, what was expected and what came, for example
// "IoctlAsioQuerySettings: answer length: expected 280 bytes, got 200"; a skipped
// check has one line saying why.
struct CheckResult {
    std::wstring name; // "identity", "catalogue", "settings", "channels", "latencies", "stream"
    CheckOutcome outcome;
    std::vector<std::wstring> lines;
};

struct CheckOptions {
    DWORD streamMs = 2000; // how long the short stream runs
};

struct DeviceCheckReport {
    // false: no device answers the instance (absentReason says why); no check ran.
    bool present;
    std::wstring absentReason;
    std::vector<CheckResult> results; // in the order of CheckResult::name above
    bool Passed() const; // present and no check failed
};

// Runs every check on the interface that answers asioInstanceNumber. The stream
// check runs only when the device is free: when a host holds its channels it is
// skipped, saying so. Whatever it set up is undone before it returns.
DeviceCheckReport RunDeviceCheck(const GUID& asioInterfaceClass, uint32_t asioInstanceNumber,
                                 const CheckOptions& options = CheckOptions());

// The check's results as text, a check a line ("settings: FAILED", "stream:
// skipped") with its lines indented under it; "no device: REASON" when there is none.
std::wstring CheckReportText(const DeviceCheckReport& report);

// How the tools reach the device: the system's functions in the product, the
// virtual device in the virtual variant (from virtual_device.ini beside the
// module, as the virtual DLL reads it). Exactly one of the two access objects is
// linked into a program; call it before anything reaches the device. Returns why
// the virtual device's profile file was refused (then there is no device), else
// an empty text.
std::wstring PrepareToolDeviceAccess(HMODULE module);

// custom.ini at iniPath, read as the driver reads it, and the instance whose
// AsioInstanceNumber is instanceNumber (0: the first) copied to *chosen. false with
// one sentence in *error that names what is wrong and what would be taken ("...
// names no ASIO instance: [ASIO] needs AsioDriverGUID ...", "custom.ini has no ASIO
// instance with AsioInstanceNumber 7 (it has 1, 2).").
bool ChooseConfiguredInstance(const std::wstring& iniPath, uint32_t instanceNumber,
                              MovraConfigSettings* config, MovraAsioConfig* chosen,
                              std::wstring* error);
