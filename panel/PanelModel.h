#pragma once

// What the control panel shows and writes, free of windows: the instance of
// custom.ini it stands for, the device as the driver of that instance sees it, the
// driver's trace settings and the device check's results, each turned into the
// texts the window and the report show. The window's dialog procedure only turns
// messages into calls of this object and draws its View.

#include "movra_api_lib/MovraConfigSettings.h"
#include "movra_api_lib/MovraStreamStatus.h"
#include "movra_check/DeviceCheck.h"
#include "tools/common/DriverTraceSettings.h"

#include <windows.h>

#include <stdint.h>
#include <string>
#include <vector>

struct PanelDeviceRow {
    std::wstring index, instance, instanceId, state;
};

struct PanelChannelRow {
    std::wstring channel; // "Input 0": direction and the ASIO channel number
    std::wstring name, sampleType, idString;
};

struct PanelTraceLevelRow {
    int bit;
    std::wstring name;
    bool on;
};

struct PanelCheckRow {
    std::wstring name, result, details;
};

// Every text of the window, ready to be shown.
struct PanelView {
    std::wstring title;
    // false: no device state to show; the message says why, in place of the
    // settings and the channels.
    bool devicePresent = false;
    std::wstring messageTitle;
    std::wstring message;

    std::wstring instance, instanceId, version;
    std::vector<PanelDeviceRow> devices;

    std::wstring format, rate, buffer, pcmRates, dsdRates, inputLatency, outputLatency;
    std::wstring bufferNote; // where the buffer size is set
    std::vector<PanelChannelRow> channels;
    std::wstring channelMessage; // when the list cannot be read

    bool traceAvailable = false; // there is a driver whose settings can be changed
    bool traceOn = false;
    std::vector<PanelTraceLevelRow> traceLevels;
    std::wstring traceFile;
    std::wstring traceSettings; // the key, or why there is none yet

    // The hosts given CompatibleBufferSize mode, and the size they are offered.
    std::wstring hosts, hostsBuffer;

    // The driver's version, which the panel is built with: "Movra ASIO driver version
    // N, 64-bit".
    std::wstring about;

    bool canCheck = false;
    std::wstring checkStatus;
    std::vector<PanelCheckRow> checks;

    // The streams a host runs through the instance's driver, as it publishes them:
    // a line each, as StreamLines words them.
    std::vector<std::wstring> stream;
};

// The exit codes of a report written without a window.
enum PanelVerdict {
    kPanelAllPassed = 0,
    kPanelCheckFailed = 1,
    kPanelNoDevice = 2,
    // Not written: a bad command line, no instance to report on, or a file that
    // cannot be written (as movra-check answers a bad command line).
    kPanelNotWritten = 3,
    // The window could not be opened.
    kPanelNoWindow = 4,
};

class PanelModel {
public:
    // driverFile: the file name of the driver DLL beside the panel, whose trace
    // settings the panel shows and changes.
    explicit PanelModel(const std::wstring& driverFile);

    // Reads the configuration and picks the instance whose AsioInstanceNumber is
    // instanceNumber (0: the first). false when there is none; the view then says
    // why, and so does *error (see ChooseConfiguredInstance).
    bool Configure(const std::wstring& iniPath, uint32_t instanceNumber, std::wstring* error);
    bool Configured() const { return mConfigured; }
    const MovraAsioConfig& Instance() const { return mInstance; }

    // Why the device layer could not be prepared (the virtual device's profile file
    // refused, for example), told with the device's absence.
    void SetDeviceAccessProblem(const std::wstring& problem) { mAccessProblem = problem; }

    // The panel for the virtual device, whose buffer size its profile file sets.
    void SetVirtualDevice(bool virtualDevice) { mVirtualDevice = virtualDevice; }

    // Reads the device, the list of interfaces and the trace settings again; the
    // check's results, which were of the device as it was, are dropped.
    void Refresh();

    // Reads the streams the driver of the instance publishes, for the view's stream
    // lines; their running times are to now (a FILETIME, UTC; 0: the system's time).
    // Refresh reads them too; the window reads them on a timer.
    void ReadStream(uint64_t now = 0);
    // The view's stream lines alone, for a window that shows them more often than the rest.
    std::vector<std::wstring> StreamView() const;

    // The check. RunCheck runs it here; a caller that runs it on another thread
    // calls RunDeviceCheck with CheckClass and CheckInstance there and hands the
    // report to TakeCheck here.
    bool CanCheck() const;
    const GUID& CheckClass() const { return mConfig.GetAsioInterfaceGuid(); }
    uint32_t CheckInstance() const { return mInstance.AsioInstanceNumber; }
    void TakeCheck(const DeviceCheckReport& report);
    void RunCheck(const CheckOptions& options = CheckOptions());
    bool HasCheck() const { return mHasCheck; }

    // The trace settings the driver takes when it next loads. Settings the driver
    // has not written yet are first written as it would write them. false with a
    // sentence in *error when the registry refuses.
    bool SetTraceFile(bool on, std::wstring* error);
    bool SetTraceLevel(int bit, bool on, std::wstring* error);
    // The folder the trace file goes to.
    std::wstring TraceFolder() const;

    PanelView View() const;
    // Everything the window shows, as text, with the check's results.
    std::wstring Report(const std::wstring& programPath, const SYSTEMTIME& time) const;
    // kPanelAllPassed, kPanelCheckFailed or kPanelNoDevice, by the last check (no
    // check counts as failed).
    int Verdict() const;
    // The verdict in words: "every check passed", "stream failed", ...
    std::wstring Summary() const;

private:
    bool ChangeTrace(bool enable, DWORD mask, std::wstring* error);
    std::vector<PanelTraceLevelRow> TraceLevels() const;
    std::wstring CheckStatus() const;

    std::wstring mDriverFile;
    std::wstring mIniPath;
    std::wstring mAccessProblem;
    bool mVirtualDevice;
    MovraConfigSettings mConfig;
    bool mConfigured;
    std::wstring mConfigError;
    MovraAsioConfig mInstance;

    DeviceSnapshot mSnapshot;
    std::vector<DeviceListEntry> mDevices;
    ZSTATUS mDevicesStatus;
    DriverTraceSettings mTrace;

    bool mHasCheck;
    DeviceCheckReport mCheck;

    std::vector<MovraStreamStatus> mStreams;
    uint64_t mStreamTime;
};
