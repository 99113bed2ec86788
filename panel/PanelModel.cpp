/*
 * Gathers what the panel shows about one configured device instance and turns it into display
 * text, for the window as a PanelView and for the report file as one string. Configure picks the
 * instance; Refresh then reads the device, the stream status and the driver's trace settings into
 * members, and RunCheck or TakeCheck adds a check result. View, Summary, Verdict and Report only
 * format those members, so they show the state of the last read and need Refresh, and for a
 * verdict a check, to have come first. Trace changes go through ChangeTrace, which also keeps the
 * copy in memory in step with the registry.
 */
#include "panel/PanelModel.h"

#include "libwn/WnTrace.h"
#include "movra_api_lib/MovraCompatibleBuffer.h"
#include "movra_check/DeviceOpen.h"
#include "panel/PanelText.h"
#include "version/MovraVersion.h"

#include <stdio.h>

#include <algorithm>

namespace {

// Widens each char by itself with no code page conversion, so it suits ASCII text such as trace
// names and system error names.
std::wstring Wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// An empty list gives the "none" text without the unit; otherwise the rates are joined by commas
// and the unit is added once, after the last of them.
std::wstring RateList(const std::vector<uint32_t>& rates) {
    if (rates.empty()) {
        return PanelText(TXT_NONE);
    }
    std::wstring list;
    for (uint32_t rate : rates) {
        list += (list.empty() ? L"" : L", ") + NumberText(rate);
    }
    return PanelFormat(TXT_HZ, {list});
}

// What a host is told: the device's latency plus one buffer, in samples and in
// milliseconds at the current rate.
std::wstring Latency(uint32_t device, uint32_t buffer, uint32_t rate) {
    // Widened before the addition so that two large 32-bit values cannot wrap. Example: device 64
    // plus buffer 256 is 320 samples, which at a rate of 48000 is 320 * 1000 / 48000 = 6.67 ms.
    const uint64_t samples = static_cast<uint64_t>(device) + buffer;
    wchar_t ms[32];
    // A rate of zero would divide by zero, so the milliseconds become the placeholder text while
    // the sample counts are still shown.
    if (rate == 0) {
        swprintf(ms, 32, L"%ls", PanelText(TXT_NOT_PRESENT_VALUE));
    } else {
        swprintf(ms, 32, L"%.2f", static_cast<double>(samples) * 1000.0 / rate);
    }
    return PanelFormat(TXT_LATENCY, {NumberText(samples), ms, NumberText(device), NumberText(buffer)});
}

// Both bits may be set, in which case PCM comes first; with neither set the result is the "none"
// text, never an empty string.
std::wstring Formats(uint32_t supported) {
    std::wstring formats;
    if ((supported & kMovraSupportsPcm) != 0) {
        formats = PanelText(TXT_PCM);
    }
    if ((supported & kMovraSupportsDsd) != 0) {
        formats += (formats.empty() ? L"" : L", ") + std::wstring(PanelText(TXT_DSD));
    }
    return formats.empty() ? std::wstring(PanelText(TXT_NONE)) : formats;
}

// The hosts of ReportCompatibleBufferSizesFor, split as the driver splits them: at
// any run of commas, spaces and tabs; then the hosts the driver always gives the mode.
std::wstring HostList(const wchar_t* list) {
    std::wstring builtIn;
    for (const wchar_t* host : kMovraCompatibleHosts) {
        builtIn += (builtIn.empty() ? L"" : L", ") + std::wstring(host);
    }
    std::wstring hosts;
    std::wstring token;
    // The loop has no end condition because the terminating zero must be handled as a separator
    // too: it flushes the last token before the break. Empty tokens are dropped, so "a, b" gives
    // two hosts although a comma and a space stand between them.
    for (const wchar_t* c = list;; ++c) {
        if (*c == 0 || *c == L',' || *c == L' ' || *c == L'\t') {
            if (!token.empty()) {
                hosts += (hosts.empty() ? L"" : L", ") + token;
                token.clear();
            }
            if (*c == 0) {
                break;
            }
        } else {
            token += *c;
        }
    }
    // The built-in hosts are named in both cases, since they get the mode even when the setting
    // lists nobody.
    return hosts.empty() ? PanelFormat(TXT_HOSTS_NONE, {builtIn})
                         : PanelFormat(TXT_HOSTS, {hosts, builtIn});
}

// The one size a host is offered (what getBufferSize answers), and what the hosts of
// CompatibleBufferSize mode are offered where that differs or needs saying. A failed
// size request fails the driver's init: no host gets a size then.
void BufferSizes(const DeviceSnapshot& s, std::wstring* buffer, std::wstring* hosts) {
    const std::wstring size = NumberText(s.bufferSize);
    // When both requests failed, the minimum's failure is the one reported. The size is still
    // named in the message, but no size is given for the hosts.
    if (s.minBufferStatus != ZSTATUS_SUCCESS || s.asioBufferStatus != ZSTATUS_SUCCESS) {
        *buffer = s.minBufferStatus != ZSTATUS_SUCCESS
                      ? PanelFormat(TXT_BUFFER_NO_MINIMUM, {size, StatusText(s.minBufferStatus)})
                      : PanelFormat(TXT_BUFFER_NO_SIZE, {size, StatusText(s.asioBufferStatus)});
        *hosts = PanelText(TXT_NOT_PRESENT_VALUE);
        return;
    }
    // In DSD the hosts are told the plain size, so the compatible size is not worked out here.
    if (s.dsd) {
        *buffer = PanelFormat(TXT_BUFFER, {size});
        *hosts = PanelFormat(TXT_HOSTS_OFFERED_DSD, {size});
        return;
    }
    // A zero here, after both statuses were found successful, selects the minimum size as the
    // basis, and the hosts' text then names that minimum instead of the current size.
    const bool useMinimum = s.asioBufferSize == 0;
    const uint32_t compatible =
        MovraCompatibleBufferSize(s.bufferSize, s.minBufferSize, useMinimum);
    *buffer = compatible == s.bufferSize
                  ? PanelFormat(TXT_BUFFER, {size})
                  : PanelFormat(TXT_BUFFER_COMPATIBLE, {size, NumberText(compatible)});
    *hosts = useMinimum ? PanelFormat(TXT_HOSTS_OFFERED_MINIMUM,
                                      {NumberText(compatible), NumberText(s.minBufferSize)})
                        : PanelFormat(TXT_HOSTS_OFFERED, {NumberText(compatible), size});
}

// Anything other than passed or failed is shown as skipped.
const wchar_t* OutcomeText(CheckOutcome outcome) {
    switch (outcome) {
    case CheckOutcome::Passed:
        return PanelText(TXT_PASSED);
    case CheckOutcome::Failed:
        return PanelText(TXT_FAILED);
    default:
        return PanelText(TXT_SKIPPED);
    }
}

// Names keep the order in which the checks were reported. An empty result means no check had this
// outcome, which CheckStatus uses as its test for "nothing failed".
std::wstring JoinNames(const DeviceCheckReport& report, CheckOutcome outcome) {
    std::wstring names;
    for (const CheckResult& result : report.results) {
        if (result.outcome == outcome) {
            names += (names.empty() ? L"" : L", ") + result.name;
        }
    }
    return names;
}

// Walks the driver's table up to its end entry, recognised by a negative bit number or a missing
// tag or name. An unnamed bit gives an empty string, never NULL, so callers can test the first
// character directly.
const char* DriverBitName(int bit) {
    for (const TraceBitInfo* entry = gDriverTraceBits;
         entry->traceBitNb >= 0 && entry->tag != NULL && entry->name != NULL; ++entry) {
        if (entry->traceBitNb == bit) {
            return entry->name;
        }
    }
    return "";
}

// The settings a driver that finds none writes at its first load, under the local
// machine: its trace bits with their names, Error, Warning and Info on, the file
// off, in %TEMP%.
LONG WriteDriverDefaults(const std::wstring& keyPath) {
    // Creating a key that exists opens it, so values already there under these names are
    // overwritten. Writing under the local machine normally needs elevation; without it this call
    // fails and nothing is written.
    HKEY key = NULL;
    LONG result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, NULL, 0,
                                  KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, NULL, &key, NULL);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    // All 32 bits get a value, named or not, because the driver wants the full set. The first
    // failure ends the loop and skips the writes after it; values already written stay in the key.
    for (int bit = 0; bit < 32 && result == ERROR_SUCCESS; ++bit) {
        wchar_t name[64];
        const char* bitName = DriverBitName(bit);
        if (bitName[0] != 0) {
            // The two-digit bit number begins the value name, with a colon and the trace name
            // after it: bit 3 becomes "03: " plus its name, or just "03" when the table has none.
            swprintf(name, 64, L"%02d: %hs", bit, bitName);
        } else {
            swprintf(name, 64, L"%02d", bit);
        }
        // Picks this bit out of the initial mask as 0 or 1. With a mask of 5, bits 0 and 2 would
        // be written as 1 and bit 1 as 0.
        const DWORD value = (WnTraceLogContext::kInitialTraceMask >> bit) & 1;
        result = RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                sizeof(value));
    }
    const wchar_t path[] = L"%TEMP%\\";
    const DWORD zero = 0;
    if (result == ERROR_SUCCESS) {
        // The variable is stored unexpanded, as REG_EXPAND_SZ, so whoever reads it expands it for
        // its own account. The size is in bytes and includes the terminating zero, as registry
        // strings require.
        result = RegSetValueExW(key, L"TraceFilePath", 0, REG_EXPAND_SZ,
                                reinterpret_cast<const BYTE*>(path), sizeof(path));
    }
    if (result == ERROR_SUCCESS) {
        result = RegSetValueExW(key, L"TraceFileEnable", 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&zero), sizeof(zero));
    }
    if (result == ERROR_SUCCESS) {
        result = RegSetValueExW(key, L"TraceFileAppend", 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&zero), sizeof(zero));
    }
    // Reached on success and on failure alike once the key is open, so the handle is closed
    // exactly once.
    RegCloseKey(key);
    return result;
}

// One "label: value" line with a CRLF ending. PlainLabel takes the same identifiers as the
// window's controls, so the report and the window share their wording.
void AddLine(std::wstring* text, const std::wstring& indent, UINT label, const std::wstring& value) {
    *text += indent + PlainLabel(label) + L": " + value + L"\r\n";
}

} // namespace

// The trace settings are read at once, but the device is not touched: until the first Refresh the
// snapshot counts as absent and CanCheck is false.
PanelModel::PanelModel(const std::wstring& driverFile)
    : mDriverFile(driverFile), mVirtualDevice(false), mConfigured(false),
      mDevicesStatus(ZSTATUS_SUCCESS), mHasCheck(false), mStreamTime(0) {
    memset(&mInstance, 0, sizeof(mInstance));
    mSnapshot.present = false;
    mCheck.present = false;
    mTrace = ReadDriverTraceSettings(mDriverFile);
}

// Must run before Refresh, which otherwise has no instance to read. On failure the reason is kept
// in mConfigError for View to show, and also copied to the caller if it passed a pointer; NULL is
// allowed. It does not read the device itself.
bool PanelModel::Configure(const std::wstring& iniPath, uint32_t instanceNumber,
                           std::wstring* error) {
    mIniPath = iniPath;
    memset(&mInstance, 0, sizeof(mInstance));
    mConfigured =
        ChooseConfiguredInstance(iniPath, instanceNumber, &mConfig, &mInstance, &mConfigError);
    if (mConfigured) {
        mConfigError.clear();
    } else if (error != NULL) {
        *error = mConfigError;
    }
    return mConfigured;
}

// Drops the last check first, because its result would otherwise stand beside a device state it
// was not made for. Trace settings and stream are read even without an instance; the snapshot is
// then reset to absent and the device list stays empty.
void PanelModel::Refresh() {
    mHasCheck = false;
    mCheck = DeviceCheckReport();
    mCheck.present = false;
    mTrace = ReadDriverTraceSettings(mDriverFile);
    mDevices.clear();
    ReadStream();
    if (!mConfigured) {
        mSnapshot = DeviceSnapshot();
        mSnapshot.present = false;
        return;
    }
    // The snapshot covers only the chosen instance, while the list covers every device of the
    // class, so that the view can mark which row is this one.
    mSnapshot = ReadDeviceSnapshot(CheckClass(), CheckInstance());
    mDevicesStatus = ListDevices(CheckClass(), &mDevices);
}

// Zero stands for the current time; a caller can pass another moment instead. It can be called
// alone to renew the stream without touching the device snapshot or the check.
void PanelModel::ReadStream(uint64_t now) {
    if (now == 0) {
        FILETIME time;
        GetSystemTimeAsFileTime(&time);
        // Joins the two halves into one count of 100 ns units, the FILETIME scale. Kept in
        // mStreamTime, it gives StreamView the moment that belongs to the streams read here, not
        // the moment of drawing.
        now = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    }
    mStreamTime = now;
    mStreams.clear();
    if (mConfigured) {
        // No section is no host with buffers: the same as an empty one.
        MovraReadStreamStatus(CheckInstance(), &mStreams);
    }
}

std::vector<std::wstring> PanelModel::StreamView() const {
    if (!mConfigured) {
        return {PanelText(TXT_NOT_PRESENT_VALUE)};
    }
    return StreamLines(mStreams, mStreamTime);
}

// Relies on the snapshot of the last Refresh, so a device plugged in since then does not count
// until the next one.
bool PanelModel::CanCheck() const {
    return mConfigured && mSnapshot.present;
}

// Takes a finished report from wherever the check ran; RunCheck hands its own result over here
// too. mHasCheck is what separates "not run" from a check that ran and found nothing.
void PanelModel::TakeCheck(const DeviceCheckReport& report) {
    mCheck = report;
    mHasCheck = true;
}

// Runs the check on the calling thread and returns when it is done. Without an instance it does
// nothing, and the state stays "not run".
void PanelModel::RunCheck(const CheckOptions& options) {
    if (!mConfigured) {
        return;
    }
    TakeCheck(RunDeviceCheck(CheckClass(), CheckInstance(), options));
}

// Writes the file switch and the whole level mask together, so callers must pass the present value
// of whatever they do not mean to change. On failure error is filled in and must not be NULL.
bool PanelModel::ChangeTrace(bool enable, DWORD mask, std::wstring* error) {
    if (!mTrace.values.exists) {
        // The driver takes a key only when it holds every value it reads.
        const LONG result = WriteDriverDefaults(mTrace.keyPath);
        // Read back whether or not the write worked, so that mTrace reflects what is now in the
        // registry and the change below applies to the new key. keyPath is used again for the
        // message.
        mTrace = ReadDriverTraceSettings(mDriverFile);
        if (result != ERROR_SUCCESS) {
            *error = PanelFormat(TXT_TRACE_CHANGE_FAILED,
                                 {L"HKEY_LOCAL_MACHINE\\" + mTrace.keyPath,
                                  Wide(RegistryErrorText(result))});
            return false;
        }
    }
    const LONG result = ChangeDriverTraceSettings(&mTrace, enable, &mask);
    if (result != ERROR_SUCCESS) {
        *error = PanelFormat(TXT_TRACE_CHANGE_FAILED, {mTrace.where, Wide(RegistryErrorText(result))});
        // A change that failed partway may have altered some values, so the settings are read
        // again instead of trusting the copy in memory.
        mTrace = ReadDriverTraceSettings(mDriverFile);
        return false;
    }
    return true;
}

// Rebuilds the mask from the levels now shown, so that only the file switch changes. Levels at
// bits 0, 1 and 2 give 1 + 2 + 4 = 7. Without stored settings the levels are the driver's
// defaults, read before ChangeTrace writes the key.
bool PanelModel::SetTraceFile(bool on, std::wstring* error) {
    DWORD mask = 0;
    for (const PanelTraceLevelRow& level : TraceLevels()) {
        mask |= level.on ? 1UL << level.bit : 0;
    }
    return ChangeTrace(on, mask, error);
}

bool PanelModel::SetTraceLevel(int bit, bool on, std::wstring* error) {
    DWORD mask = 0;
    for (const PanelTraceLevelRow& level : TraceLevels()) {
        mask |= level.on ? 1UL << level.bit : 0;
    }
    // Sets or clears just this bit; bit must be 0 to 31. From a mask of 7, turning bit 3 on gives
    // 15 and turning bit 1 off gives 5.
    mask = on ? (mask | 1UL << bit) : (mask & ~(1UL << bit));
    // The file switch keeps its stored state, and counts as off when there are no settings yet.
    return ChangeTrace(mTrace.values.exists && mTrace.values.enable, mask, error);
}

// Keeps the trailing separator: "C:\Logs\a.log" gives "C:\Logs\". A path with no separator gives
// an empty string, which callers must expect.
std::wstring PanelModel::TraceFolder() const {
    const std::wstring file = mTrace.FilePath();
    const size_t slash = file.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : file.substr(0, slash + 1);
}

std::vector<PanelTraceLevelRow> PanelModel::TraceLevels() const {
    std::vector<PanelTraceLevelRow> rows;
    // With no settings stored, shows the named bits as the initial mask has them, which is what
    // WriteDriverDefaults would write.
    if (!mTrace.values.exists) {
        for (int bit = 0; bit < 32; ++bit) {
            const char* name = DriverBitName(bit);
            if (name[0] != 0) {
                rows.push_back({bit, Wide(name), ((WnTraceLogContext::kInitialTraceMask >> bit) & 1) != 0});
            }
        }
        return rows;
    }
    // Every level the driver names, and bits it does not name that are on.
    for (const TraceLevel& level : mTrace.values.levels) {
        const bool on = mTrace.values.LevelOn(level.bit);
        if (!level.name.empty() || on) {
            rows.push_back({level.bit,
                            level.name.empty() ? L"bit " + NumberText(level.bit) : Wide(level.name),
                            on});
        }
    }
    // Orders the rows by bit number, whatever order the levels were read in.
    std::sort(rows.begin(), rows.end(),
              [](const PanelTraceLevelRow& a, const PanelTraceLevelRow& b) { return a.bit < b.bit; });
    return rows;
}

// The tests go from no device, through no check yet, to a check that found the device gone after
// the snapshot was taken. Only then are results read.
std::wstring PanelModel::CheckStatus() const {
    if (!CanCheck()) {
        return PanelText(TXT_CHECK_NO_DEVICE);
    }
    if (!mHasCheck) {
        return PanelText(TXT_CHECK_NOT_RUN);
    }
    if (!mCheck.present) {
        return PanelText(TXT_CHECK_NO_DEVICE);
    }
    std::wstring status;
    const std::wstring failed = JoinNames(mCheck, CheckOutcome::Failed);
    if (failed.empty()) {
        status = PanelText(TXT_CHECK_ALL_PASSED);
    } else {
        // The total given beside the failures is the number of all results, skipped ones included:
        // 2 failures among 9 results read as 2 of 9 even if 3 were skipped.
        size_t count = 0;
        for (const CheckResult& result : mCheck.results) {
            count += result.outcome == CheckOutcome::Failed ? 1 : 0;
        }
        status = PanelFormat(TXT_CHECK_SOME_FAILED,
                             {NumberText(count), NumberText(mCheck.results.size()), failed});
    }
    const std::wstring skipped = JoinNames(mCheck, CheckOutcome::Skipped);
    if (!skipped.empty()) {
        status += L" " + PanelFormat(TXT_CHECK_SKIPPED, {skipped});
    }
    return status;
}

// Starts each device field at the placeholder and overwrites it only where a read succeeded or has
// an error to show, so a field left alone still has text. It reads members only and can be called
// at any time.
PanelView PanelModel::View() const {
    PanelView view;
    const std::wstring none = PanelText(TXT_NOT_PRESENT_VALUE);
    view.title = mConfigured && mInstance.AsioDisplayName[0] != 0 ? mInstance.AsioDisplayName
                                                                  : PanelText(TXT_PROGRAM_NAME);
    view.instance = mConfigured ? NumberText(mInstance.AsioInstanceNumber) : none;
    view.instanceId = none;
    view.version = none;
    view.format = view.rate = view.buffer = view.pcmRates = view.dsdRates = view.inputLatency =
        view.outputLatency = view.hostsBuffer = none;
    view.bufferNote =
        PanelText(mVirtualDevice ? TXT_BUFFER_SET_BY_PROFILE : TXT_BUFFER_SET_BY_DEVICE);
    view.devicePresent = mConfigured && mSnapshot.present;
    if (!mConfigured) {
        view.messageTitle = PanelText(TXT_NO_INSTANCE_TITLE);
        view.message = mConfigError;
    } else if (!mSnapshot.present) {
        // The access problem found at startup, if any, is put on its own line between the reason
        // and the hint; the blank line before the hint is dropped again by Report.
        view.messageTitle = PanelText(TXT_NO_DEVICE);
        view.message = mSnapshot.absentReason +
                       (mAccessProblem.empty() ? L"" : L"\r\n" + mAccessProblem) + L"\r\n\r\n" +
                       PanelText(TXT_NO_DEVICE_HINT);
    }

    for (const DeviceListEntry& entry : mDevices) {
        PanelDeviceRow row;
        row.index = NumberText(entry.index);
        row.instance = entry.opened ? NumberText(entry.instanceNumber) : none;
        row.instanceId = entry.opened ? entry.instanceId : none;
        if (!entry.opened) {
            // Both the id and the instance number must match the snapshot for a row to be marked
            // as this device. A device that could not be opened has neither, so it shows the open
            // status instead.
            row.state = PanelFormat(TXT_DEVICE_REFUSED, {StatusText(entry.openStatus)});
        } else if (mSnapshot.present && entry.instanceId == mSnapshot.instanceId &&
                   entry.instanceNumber == mSnapshot.instanceNumber) {
            row.state = PanelText(TXT_DEVICE_THIS);
        } else {
            row.state = PanelText(TXT_DEVICE_OTHER);
        }
        view.devices.push_back(row);
    }

    if (view.devicePresent) {
        const DeviceSnapshot& s = mSnapshot;
        // From here the device's own answers replace the configured number and the placeholders.
        // Settings, latency and channels each have their own status, so one failed read leaves the
        // others visible.
        view.instance = NumberText(s.instanceNumber);
        view.instanceId = s.instanceId;
        view.version = PanelFormat(TXT_VERSION, {NumberText(s.interfaceMajorVersion),
                                                 NumberText(s.interfaceMinorVersion)});
        if (s.settingsStatus != ZSTATUS_SUCCESS) {
            // hostsBuffer is left at the placeholder here, as no buffer size is known to derive it
            // from.
            view.format = view.rate = view.buffer = view.pcmRates = view.dsdRates =
                PanelFormat(TXT_NOT_READ, {StatusText(s.settingsStatus)});
        } else {
            view.format = PanelFormat(TXT_FORMAT, {PanelText(s.dsd ? TXT_DSD : TXT_PCM),
                                                   Formats(s.supportedFormats)});
            view.rate = PanelFormat(TXT_HZ, {NumberText(s.currentRate)});
            BufferSizes(s, &view.buffer, &view.hostsBuffer);
            view.pcmRates = RateList(s.pcmRates);
            view.dsdRates = RateList(s.dsdRates);
        }
        if (s.latencyStatus != ZSTATUS_SUCCESS) {
            view.inputLatency = view.outputLatency =
                PanelFormat(TXT_NOT_READ, {StatusText(s.latencyStatus)});
        } else {
            view.inputLatency = Latency(s.inputLatency, s.bufferSize, s.currentRate);
            view.outputLatency = Latency(s.outputLatency, s.bufferSize, s.currentRate);
        }
        if (s.channelStatus != ZSTATUS_SUCCESS) {
            view.channelMessage = PanelFormat(TXT_CHANNELS_NOT_READ, {StatusText(s.channelStatus)});
        }
        for (const ChannelSnapshot& channel : s.channels) {
            PanelChannelRow row;
            row.channel = PanelFormat(channel.isInput ? TXT_INPUT : TXT_OUTPUT,
                                      {NumberText(channel.index)});
            row.name = channel.name;
            row.sampleType = SampleTypeName(channel.sampleFormat);
            // The id string has a status per channel, so one failure marks only that channel's
            // cell.
            row.idString = channel.idStatus == ZSTATUS_SUCCESS
                               ? Wide(channel.idString)
                               : PanelFormat(TXT_NOT_READ, {StatusText(channel.idStatus)});
            view.channels.push_back(row);
        }
    }

    view.traceAvailable = true;
    view.traceOn = mTrace.values.exists && mTrace.values.enable;
    view.traceLevels = TraceLevels();
    view.traceFile = mTrace.FilePath();
    view.traceSettings = mTrace.values.exists ? mTrace.where : PanelText(TXT_TRACE_NO_SETTINGS);

    view.hosts = mConfigured ? HostList(mInstance.ReportCompatibleBufferSizesFor) : none;
    view.about = PanelFormat(TXT_ABOUT, {NumberText(MovraVersion()),
                                         PanelText(sizeof(void*) == 8 ? TXT_ARCH_X64 : TXT_ARCH_X86)});

    view.canCheck = CanCheck();
    view.checkStatus = CheckStatus();
    if (mHasCheck) {
        for (const CheckResult& result : mCheck.results) {
            PanelCheckRow row;
            row.name = result.name;
            row.result = OutcomeText(result.outcome);
            for (const std::wstring& line : result.lines) {
                // The window has one row per check, so its lines are folded into one cell; Report
                // lists them separately.
                row.details += (row.details.empty() ? L"" : L"; ") + line;
            }
            view.checks.push_back(row);
        }
    }
    view.stream = StreamView();
    return view;
}

// Serves as the exit code of the report run. A device that is present but was never checked counts
// as kPanelCheckFailed, so success is returned only after a check that passed.
int PanelModel::Verdict() const {
    if (!CanCheck() || (mHasCheck && !mCheck.present)) {
        return kPanelNoDevice;
    }
    return mHasCheck && mCheck.Passed() ? kPanelAllPassed : kPanelCheckFailed;
}

std::wstring PanelModel::Summary() const {
    // Tested first because Verdict answers kPanelNoDevice for a missing instance too, and the
    // summary should tell the two apart.
    if (!mConfigured) {
        return PanelText(TXT_RESULT_NO_INSTANCE);
    }
    switch (Verdict()) {
    case kPanelAllPassed:
        return PanelText(TXT_RESULT_PASSED);
    case kPanelNoDevice:
        return PanelText(TXT_RESULT_NO_DEVICE);
    default:
        // Verdict gives one value for a failed check and for one never run; mHasCheck tells which
        // text applies.
        return mHasCheck ? PanelFormat(TXT_RESULT_FAILED, {JoinNames(mCheck, CheckOutcome::Failed)})
                         : std::wstring(PanelText(TXT_RESULT_NOT_RUN));
    }
}

// Takes the time from the caller and reads nothing anew, so Refresh and any check must be done
// beforehand. Sections about settings and channels are left out when there is no device.
std::wstring PanelModel::Report(const std::wstring& programPath, const SYSTEMTIME& time) const {
    const PanelView view = View();
    const std::wstring in = L"  ";
    std::wstring text = std::wstring(PanelText(TXT_REPORT_HEADING)) + L"\r\n";
    wchar_t written[40];
    swprintf(written, 40, L"%04u-%02u-%02u %02u:%02u:%02u", time.wYear, time.wMonth, time.wDay,
             time.wHour, time.wMinute, time.wSecond);
    AddLine(&text, L"", TXT_REPORT_WRITTEN, written);
    AddLine(&text, L"", TXT_REPORT_PROGRAM, programPath);
    AddLine(&text, L"", TXT_REPORT_CONFIGURATION, mIniPath);
    AddLine(&text, L"", TXT_REPORT_DRIVER,
            mConfigured ? std::wstring(mInstance.AsioDisplayName) + L" (" +
                              GuidText(mInstance.AsioDriverGUID) + L")"
                        : std::wstring(PanelText(TXT_NOT_PRESENT_VALUE)));
    AddLine(&text, L"", TXT_REPORT_VERSION, view.about);
    AddLine(&text, L"", TXT_REPORT_RESULT, Summary());

    text += L"\r\n" + PlainLabel(IDC_DEVICE_GROUP) + L"\r\n";
    if (!view.devicePresent) {
        text += in + view.messageTitle + L"\r\n";
        size_t start = 0;
        // Splits the message at CRLF so that each line gets the indent, dropping empty ones. For
        // "a\r\n\r\nb" the starts are 0, 3 and 5, and the empty piece at 3 is skipped. A start
        // equal to the size is allowed: the piece is then empty and the search ends the loop.
        while (start <= view.message.size()) {
            const size_t end = view.message.find(L"\r\n", start);
            const std::wstring line = view.message.substr(start, end == std::wstring::npos ? end : end - start);
            if (!line.empty()) {
                text += in + line + L"\r\n";
            }
            if (end == std::wstring::npos) {
                break;
            }
            start = end + 2;
        }
    }
    AddLine(&text, in, IDC_INSTANCE_LABEL, view.instance);
    AddLine(&text, in, IDC_INSTANCE_ID_LABEL, view.instanceId);
    AddLine(&text, in, IDC_VERSION_LABEL, view.version);
    AddLine(&text, in, TXT_REPORT_DEVICES, NumberText(view.devices.size()));
    for (const PanelDeviceRow& row : view.devices) {
        text += in + in + row.index + L": " + PlainLabel(TXT_COL_ASIO_INSTANCE) + L" " + row.instance +
                L", " + row.instanceId + L", " + row.state + L"\r\n";
    }

    if (view.devicePresent) {
        text += L"\r\n" + PlainLabel(IDC_SETTINGS_GROUP) + L"\r\n";
        AddLine(&text, in, IDC_FORMAT_LABEL, view.format);
        AddLine(&text, in, IDC_RATE_LABEL, view.rate);
        AddLine(&text, in, IDC_BUFFER_LABEL, view.buffer);
        text += in + in + view.bufferNote + L"\r\n";
        AddLine(&text, in, IDC_PCM_RATES_LABEL, view.pcmRates);
        AddLine(&text, in, IDC_DSD_RATES_LABEL, view.dsdRates);
        AddLine(&text, in, IDC_INPUT_LATENCY_LABEL, view.inputLatency);
        AddLine(&text, in, IDC_OUTPUT_LATENCY_LABEL, view.outputLatency);

        text += L"\r\n" + PlainLabel(IDC_CHANNELS_GROUP) + L"\r\n";
        if (!view.channelMessage.empty()) {
            text += in + view.channelMessage + L"\r\n";
        }
        for (const PanelChannelRow& row : view.channels) {
            text += in + row.channel + L": " + row.name + L", " +
                    row.sampleType + L", " + row.idString + L"\r\n";
        }
    }

    text += L"\r\n" + PlainLabel(IDC_STREAM_GROUP) + L"\r\n";
    for (const std::wstring& line : view.stream) {
        text += in + line + L"\r\n";
    }

    text += L"\r\n" + PlainLabel(IDC_TRACE_GROUP) + L"\r\n";
    AddLine(&text, in, TXT_REPORT_TRACE_FILE, PanelText(view.traceOn ? TXT_ON : TXT_OFF));
    std::wstring levels;
    for (const PanelTraceLevelRow& level : view.traceLevels) {
        if (level.on) {
            levels += (levels.empty() ? L"" : L"; ") + level.name;
        }
    }
    // A log with no level on says "none", so that an empty value is not mistaken for a failed
    // read.
    AddLine(&text, in, TXT_REPORT_LEVELS_ON, levels.empty() ? PanelText(TXT_NONE) : levels);
    AddLine(&text, in, IDC_TRACE_FILE_LABEL, view.traceFile);
    AddLine(&text, in, TXT_REPORT_SETTINGS_KEY, view.traceSettings);

    text += L"\r\n" + PlainLabel(IDC_HOSTS_GROUP) + L"\r\n" + in + view.hosts + L"\r\n";
    if (view.devicePresent) {
        text += in + view.hostsBuffer + L"\r\n";
    }

    text += L"\r\n" + PlainLabel(IDC_CHECK_GROUP) + L"\r\n" + in + view.checkStatus + L"\r\n";
    if (mHasCheck) {
        // Uses the check's own results rather than view.checks, whose detail lines are already
        // folded into one string.
        for (const CheckResult& result : mCheck.results) {
            text += in + result.name + L": " + OutcomeText(result.outcome) + L"\r\n";
            for (const std::wstring& line : result.lines) {
                text += in + in + line + L"\r\n";
            }
        }
    }
    return text;
}
