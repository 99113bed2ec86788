// The control panel's model without a window, against virtual devices described as
// a profile file describes them: what the window would show of each kind of device,
// of none, of a configuration it cannot use, the check's rows and verdict, the
// report, and trace settings that the driver's own reader takes.

#include "libwn/WnTrace.h"
#include "libwn/WnTraceRegistrySettings.h"
#include "movra_api_lib/MovraIniFile.h"
#include "panel/PanelCommandLine.h"
#include "panel/PanelModel.h"
#include "tests/support/VirtualBusFixture.h"
#include "vdev/DeviceProfileFile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Narrow(const std::wstring& text) {
    std::string narrow;
    for (wchar_t c : text) {
        narrow += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return narrow;
}

// The panel reads the trace settings of the module it is told of: this test
// program's own, so that the driver's reader can be pointed at the same key.
std::wstring OwnFileName() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(NULL, path, MAX_PATH);
    const std::wstring full = path;
    return full.substr(full.find_last_of(L"\\/") + 1);
}

const char kCustomIni[] =
    "[DriverInterface]\n"
    "InterfaceGUID={6A1C3D51-8B0E-4F27-9D44-5C2E7B81A3F6}\n"
    "[ASIO]\n"
    "AsioDriverGUID={6A1C3D60-8B0E-4F27-9D44-5C2E7B81A3F6}\n"
    "AsioDisplayName=Movra Virtual Device\n"
    "AsioInstanceNumber=1\n"
    "ReportCompatibleBufferSizesFor=Mixer.exe,  Tracker.exe\tLive.exe\n"
    "[ASIO1]\n"
    "AsioDriverGUID={6A1C3D61-8B0E-4F27-9D44-5C2E7B81A3F6}\n"
    "AsioDisplayName=Movra Virtual Device 2\n"
    "AsioInstanceNumber=2\n";

class PanelModelTest : public VirtualBusTest {
protected:
    void SetUp() override {
        VirtualBusTest::SetUp();
        wchar_t folder[MAX_PATH];
        GetTempPathW(MAX_PATH, folder);
        mIniPath = std::wstring(folder) + L"panel_model_test_custom.ini";
        WriteFileText(mIniPath, kCustomIni);
        ForgetTrace();
    }
    void TearDown() override {
        ForgetTrace();
        DeleteFileW(mIniPath.c_str());
        VirtualBusTest::TearDown();
    }

    static void WriteFileText(const std::wstring& path, const std::string& text) {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, file);
        DWORD written = 0;
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, NULL);
        CloseHandle(file);
    }

    static void ForgetTrace() {
        const std::wstring key = DriverTraceKeyPath(OwnFileName());
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
    }

    // The devices of a profile file's text, [Device1] and on.
    static void AddDevices(const std::string& text) {
        MovraIniFile ini;
        ASSERT_TRUE(ini.LoadText(text));
        std::vector<vdev::DeviceSetup> devices;
        std::wstring error;
        ASSERT_TRUE(vdev::ReadDeviceProfiles(ini, &devices, &error)) << Narrow(error);
        for (const vdev::DeviceSetup& device : devices) {
            vdev::AddDevice(Bus(), device);
        }
    }

    PanelModel Model(uint32_t instance = 0) {
        PanelModel model(OwnFileName());
        std::wstring error;
        EXPECT_TRUE(model.Configure(mIniPath, instance, &error)) << Narrow(error);
        model.Refresh();
        return model;
    }

    static SYSTEMTIME Noon() {
        SYSTEMTIME time = {};
        time.wYear = 2024;
        time.wMonth = 5;
        time.wDay = 17;
        time.wHour = 12;
        return time;
    }

    std::wstring mIniPath;
};

TEST_F(PanelModelTest, TheViewShowsEachKindOfDeviceAsTheDriverHandsItToAHost) {
    struct DeviceCase {
        const char* name;
        const char* profile;
        uint32_t instance;
        const wchar_t* format;
        const wchar_t* rate;
        const wchar_t* buffer;
        const wchar_t* pcmRates;
        const wchar_t* dsdRates;
        const wchar_t* inputLatency;
        const wchar_t* outputLatency;
        size_t devices;
        std::vector<std::vector<std::wstring>> channels; // first and last: channel, name, type, ID
    };
    const DeviceCase kCases[] = {
        {"the default device", "[Device1]\n", 0, L"PCM (the device offers PCM, DSD)", L"48000 Hz",
         L"256 samples, the one size every host is offered",
         L"44100, 48000, 88200, 96000, 176400, 192000 Hz", L"2822400, 5644800 Hz",
         L"512 samples, 10.67 ms (device 256 + buffer 256)",
         L"512 samples, 10.67 ms (device 256 + buffer 256)", 1,
         {{L"Input 0", L"In 1", L"Int32LSB", L"in1USB\\VID_1D50&PID_6180\\MV0001"},
          {L"Output 1", L"Out 2", L"Int32LSB", L"out2USB\\VID_1D50&PID_6180\\MV0001"}}},
        {"a DSD device", "[Device1]\nStreamFormat=dsd\nSampleRate=5644800\nDsdBufferSize=8192\n"
                         "PcmRates=\nInputLatency=64\nOutputLatency=0\n",
         0, L"DSD (the device offers DSD)", L"5644800 Hz",
         L"8192 samples, the one size every host is offered",
         L"none", L"2822400, 5644800 Hz", L"8256 samples, 1.46 ms (device 64 + buffer 8192)",
         L"8192 samples, 1.45 ms (device 0 + buffer 8192)", 1,
         {{L"Input 0", L"In 1", L"DSDInt8MSB1", L"in1USB\\VID_1D50&PID_6180\\MV0001"},
          {L"Output 1", L"Out 2", L"DSDInt8MSB1", L"out2USB\\VID_1D50&PID_6180\\MV0001"}}},
        {"a float device without DSD",
         "[Device1]\nSampleFormat=float32\nDsdRates=\nSampleRate=44100\nBufferSize=64\n"
         "Inputs=Mic\nOutputs=Main L, Main R, Phones\n",
         0, L"PCM (the device offers PCM)", L"44100 Hz",
         L"64 samples, the one size every host is offered",
         L"44100, 48000, 88200, 96000, 176400, 192000 Hz", L"none",
         L"320 samples, 7.26 ms (device 256 + buffer 64)",
         L"320 samples, 7.26 ms (device 256 + buffer 64)", 1,
         {{L"Input 0", L"Mic", L"Float32LSB", L"in1USB\\VID_1D50&PID_6180\\MV0001"},
          {L"Output 2", L"Phones", L"Float32LSB", L"out3USB\\VID_1D50&PID_6180\\MV0001"}}},
        {"the second of two devices",
         "[Device1]\n[Device2]\nAsioInstanceNumber=2\nInstanceId=USB\\VID_1D50&PID_6180\\TWO\n"
         "SampleRate=192000\nBufferSize=512\nInputs=A\nOutputs=B\n",
         2, L"PCM (the device offers PCM, DSD)", L"192000 Hz",
         L"512 samples, the one size every host is offered",
         L"44100, 48000, 88200, 96000, 176400, 192000 Hz", L"2822400, 5644800 Hz",
         L"768 samples, 4.00 ms (device 256 + buffer 512)",
         L"768 samples, 4.00 ms (device 256 + buffer 512)", 2,
         {{L"Input 0", L"A", L"Int32LSB", L"in1USB\\VID_1D50&PID_6180\\TWO"},
          {L"Output 0", L"B", L"Int32LSB", L"out1USB\\VID_1D50&PID_6180\\TWO"}}},
    };
    for (const DeviceCase& c : kCases) {
        SCOPED_TRACE(c.name);
        Bus().Reset();
        AddDevices(c.profile);
        const PanelModel model = Model(c.instance);
        const PanelView view = model.View();
        ASSERT_TRUE(view.devicePresent) << Narrow(view.message);
        EXPECT_EQ(c.instance == 2 ? L"Movra Virtual Device 2" : L"Movra Virtual Device", view.title);
        EXPECT_EQ(std::to_wstring(c.instance == 0 ? 1 : c.instance), view.instance);
        EXPECT_EQ(L"4.13", view.version);
        EXPECT_EQ(c.format, view.format);
        EXPECT_EQ(c.rate, view.rate);
        EXPECT_EQ(c.buffer, view.buffer);
        EXPECT_EQ(c.pcmRates, view.pcmRates);
        EXPECT_EQ(c.dsdRates, view.dsdRates);
        EXPECT_EQ(c.inputLatency, view.inputLatency);
        EXPECT_EQ(c.outputLatency, view.outputLatency);
        ASSERT_EQ(c.devices, view.devices.size());
        size_t these = 0;
        for (const PanelDeviceRow& row : view.devices) {
            these += row.state == L"this instance" && row.instanceId == view.instanceId ? 1 : 0;
        }
        EXPECT_EQ(1u, these) << "exactly one listed interface is the instance's";
        ASSERT_LE(2u, view.channels.size());
        const PanelChannelRow* rows[2] = {&view.channels.front(), &view.channels.back()};
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(c.channels[i][0], rows[i]->channel);
            EXPECT_EQ(c.channels[i][1], rows[i]->name);
            EXPECT_EQ(c.channels[i][2], rows[i]->sampleType);
            EXPECT_EQ(c.channels[i][3], rows[i]->idString);
        }
        EXPECT_TRUE(view.canCheck);
        EXPECT_EQ(L"Not run yet. Check device runs it, with a short stream.", view.checkStatus);
        EXPECT_EQ(c.instance == 2
                      ? L"ProTools.exe, ProToolsFirst.exe (always; custom.ini's "
                        L"ReportCompatibleBufferSizesFor names none)"
                      : L"Mixer.exe, Tracker.exe, Live.exe (custom.ini's "
                        L"ReportCompatibleBufferSizesFor), and always ProTools.exe, "
                        L"ProToolsFirst.exe",
                  view.hosts);
        EXPECT_EQ(0u, Bus().OpenHandleCount()) << "the panel keeps no device open";
    }
}

// The size the driver's getBufferSize gives every host, and the one it gives the hosts
// of CompatibleBufferSize mode: the device's minimum only where the kernel driver
// asks for it, never as a size a host could choose.
TEST_F(PanelModelTest, TheBufferSizeIsTheOneEveryHostIsOfferedAndCompatibleHostsAreToldTheirs) {
    struct BufferCase {
        const char* profile;
        const wchar_t* buffer;
        const wchar_t* hostsBuffer;
    };
    const BufferCase kCases[] = {
        {"[Device1]\n", L"256 samples, the one size every host is offered",
         L"They are offered 256 samples: the device's buffer size, 256, rounded up to a power of "
         L"two."},
        {"[Device1]\nBufferSize=96\n",
         L"96 samples, the one size a host is offered (the hosts below: 128)",
         L"They are offered 128 samples: the device's buffer size, 96, rounded up to a power of "
         L"two."},
        {"[Device1]\nBufferSize=0\nMinBufferSizeAt48k=24\n",
         L"0 samples, the one size a host is offered (the hosts below: 32)",
         L"They are offered 32 samples: the device asks for its minimum (24 at this rate), rounded "
         L"up to a power of two."},
        {"[Device1]\nStreamFormat=dsd\nSampleRate=2822400\nDsdBufferSize=96\n",
         L"96 samples, the one size every host is offered",
         L"In DSD they are offered the device's 96 samples, as every host is."},
        {"[Device1]\nFailRequest=GET_MIN_ASIO_BUFFER_SIZE:1:BUSY\n",
         L"256 samples, yet no host can open the device: its minimum buffer size cannot be read "
         L"(0xEE000007 (ZSTATUS_BUSY))",
         L"\x2014"},
        {"[Device1]\nFailRequest=GET_ASIO_BUFFER_SIZE:1:BUSY\n",
         L"256 samples, yet no host can open the device: its buffer size request fails (0xEE000007 "
         L"(ZSTATUS_BUSY))",
         L"\x2014"},
    };
    for (const BufferCase& c : kCases) {
        SCOPED_TRACE(c.profile);
        Bus().Reset();
        AddDevices(c.profile);
        const PanelView view = Model().View();
        ASSERT_TRUE(view.devicePresent) << Narrow(view.message);
        EXPECT_EQ(c.buffer, view.buffer);
        EXPECT_EQ(c.hostsBuffer, view.hostsBuffer);
    }
}

TEST_F(PanelModelTest, WithoutADeviceTheViewSaysWhyInPlaceOfItsState) {
    struct AbsentCase {
        const char* profile; // NULL: no device at all
        uint32_t instance;
        const char* reason;
        size_t devices;
    };
    const AbsentCase kCases[] = {
        {NULL, 0, "No interface of the ASIO interface class", 0},
        {"[Device1]\nOpenError=32\n", 0, "interface 0 could not be opened: Windows error 32", 1},
        {"[Device1]\n", 2, "None of the 1 interface(s) present answers ASIO instance number 2", 1},
    };
    for (const AbsentCase& c : kCases) {
        SCOPED_TRACE(c.reason);
        Bus().Reset();
        if (c.profile != NULL) {
            AddDevices(c.profile);
        }
        PanelModel model = Model(c.instance);
        const PanelView view = model.View();
        EXPECT_FALSE(view.devicePresent);
        EXPECT_EQ(L"No device is connected to the PC.", view.messageTitle);
        EXPECT_NE(std::string::npos, Narrow(view.message).find(c.reason)) << Narrow(view.message);
        EXPECT_NE(std::string::npos, Narrow(view.message).find("press Refresh"));
        EXPECT_TRUE(view.channels.empty());
        EXPECT_EQ(c.devices, view.devices.size());
        EXPECT_FALSE(view.canCheck);
        EXPECT_EQ(L"Not run: no device is connected.", view.checkStatus);
        model.RunCheck();
        EXPECT_EQ(kPanelNoDevice, model.Verdict());
        EXPECT_EQ(L"no device is connected", model.Summary());
        const std::string report = Narrow(model.Report(L"C:\\panel.exe", Noon()));
        EXPECT_NE(std::string::npos, report.find("Result: no device is connected\r\n"));
        EXPECT_NE(std::string::npos, report.find(c.reason));
        EXPECT_EQ(std::string::npos, report.find("Settings\r\n")) << "no settings of a device away";
    }
    // The device comes back: Refresh shows it.
    Bus().Reset();
    PanelModel model = Model();
    EXPECT_FALSE(model.View().devicePresent);
    AddDevices("[Device1]\n");
    model.Refresh();
    EXPECT_TRUE(model.View().devicePresent);
}

TEST_F(PanelModelTest, AConfigurationItCannotUseIsSaidAndNothingIsRead) {
    AddDevices("[Device1]\n");
    struct ConfigCase {
        std::string ini; // empty: no file
        uint32_t instance;
        const char* error;
    };
    const char kInterface[] =
        "[DriverInterface]\nInterfaceGUID={6A1C3D51-8B0E-4F27-9D44-5C2E7B81A3F6}\n";
    const char kUnnumbered[] = "[ASIO]\nAsioDriverGUID={6A1C3D60-8B0E-4F27-9D44-5C2E7B81A3F6}\n"
                               "AsioDisplayName=Movra Virtual Device\n";
    const ConfigCase kCases[] = {
        {"", 0, "panel_model_test_custom.ini cannot be read: Windows error 2"},
        {kInterface, 0,
         "panel_model_test_custom.ini names no ASIO instance: [ASIO] needs AsioDriverGUID (a GUID "
         "in braces) and AsioDisplayName."},
        {"[DriverInterface]\nInterfaceGUID=6A1C3D51\n", 0,
         "panel_model_test_custom.ini: InterfaceGUID of [DriverInterface] is not a GUID in "
         "braces."},
        {kUnnumbered, 0, "panel_model_test_custom.ini has no InterfaceGUID in [DriverInterface]"},
        {kCustomIni, 7, "custom.ini has no ASIO instance with AsioInstanceNumber 7 (it has 1, 2)."},
        {std::string(kInterface) + kUnnumbered, 1,
         "custom.ini has no ASIO instance with AsioInstanceNumber 1 (none of its instances has a "
         "number)."},
    };
    for (const ConfigCase& c : kCases) {
        SCOPED_TRACE(c.error);
        DeleteFileW(mIniPath.c_str());
        if (!c.ini.empty()) {
            WriteFileText(mIniPath, c.ini);
        }
        PanelModel model(OwnFileName());
        std::wstring error;
        EXPECT_FALSE(model.Configure(mIniPath, c.instance, &error));
        EXPECT_NE(std::string::npos, Narrow(error).find(c.error)) << Narrow(error);
        model.Refresh();
        const PanelView view = model.View();
        EXPECT_EQ(L"Movra Control Panel", view.title);
        EXPECT_FALSE(view.devicePresent);
        EXPECT_EQ(error, view.message);
        EXPECT_FALSE(view.canCheck);
        EXPECT_TRUE(Bus().Requests().empty()) << "no device is asked without an instance";
    }
}

TEST_F(PanelModelTest, TheCheckGivesOneRowPerCheckAndTheVerdictUntilTheNextRefresh) {
    struct CheckCase {
        const char* profile;
        int verdict;
        const wchar_t* status;
        const wchar_t* failedRow; // name of the failed row, or NULL
        const char* detail;
    };
    const CheckCase kCases[] = {
        {"[Device1]\n", kPanelAllPassed, L"Every check passed.", NULL, ""},
        {"[Device1]\nAnswerWord=ASIO_QUERY_LATENCIES:4:48000\n", kPanelCheckFailed,
         L"1 of 6 checks failed: latencies.", L"latencies",
         "IoctlAsioQueryLatencies: output latency: expected below 48000 samples"},
        {"[Device1]\nShortAnswer=ASIO_QUERY_SETTINGS:200\n", kPanelCheckFailed, NULL, L"catalogue",
         "IoctlAsioQuerySettings"},
    };
    for (const CheckCase& c : kCases) {
        SCOPED_TRACE(Narrow(c.status == NULL ? L"short settings" : c.status));
        Bus().Reset();
        AddDevices(c.profile);
        PanelModel model = Model();
        CheckOptions options;
        options.streamMs = 300;
        model.RunCheck(options);
        const PanelView view = model.View();
        EXPECT_EQ(c.verdict, model.Verdict());
        if (c.status != NULL) {
            EXPECT_EQ(c.status, view.checkStatus);
        }
        ASSERT_EQ(6u, view.checks.size());
        const wchar_t* const kNames[] = {L"identity", L"catalogue", L"settings",
                                         L"channels", L"latencies", L"stream"};
        for (size_t i = 0; i < 6; ++i) {
            EXPECT_EQ(kNames[i], view.checks[i].name);
            if (c.failedRow != NULL && view.checks[i].name == c.failedRow) {
                EXPECT_EQ(L"FAILED", view.checks[i].result);
                EXPECT_NE(std::string::npos, Narrow(view.checks[i].details).find(c.detail))
                    << Narrow(view.checks[i].details);
            } else if (c.failedRow == NULL) {
                EXPECT_EQ(L"passed", view.checks[i].result);
            }
        }
        const std::string report = Narrow(model.Report(L"C:\\panel.exe", Noon()));
        EXPECT_NE(std::string::npos, report.find(c.verdict == kPanelAllPassed
                                                     ? "Result: every check passed\r\n"
                                                     : "Result: "));
        if (c.failedRow != NULL) {
            EXPECT_NE(std::string::npos, report.find(Narrow(c.failedRow) + ": FAILED\r\n    "));
            EXPECT_NE(std::string::npos, report.find(c.detail));
        }
        model.Refresh();
        EXPECT_TRUE(model.View().checks.empty()) << "a refresh drops the results of the device as it was";
        EXPECT_EQ(kPanelCheckFailed, model.Verdict()) << "no check is no pass";
        EXPECT_EQ(L"the device check has not run", model.Summary());
        EXPECT_EQ(0u, Bus().OpenHandleCount());
    }
}

TEST_F(PanelModelTest, TheReportHoldsEverythingTheWindowShows) {
    AddDevices("[Device1]\nInputs=Mic\nOutputs=Main L, Main R\n");
    PanelModel model = Model();
    CheckOptions options;
    options.streamMs = 300;
    model.RunCheck(options);
    const PanelView view = model.View();
    const std::wstring report = model.Report(L"C:\\Program Files\\Movra\\MovraControlPanel.exe", Noon());
    std::vector<std::wstring> shown = {
        view.instance,     view.instanceId,    view.version,    view.format,
        view.rate,         view.buffer,        view.pcmRates,   view.dsdRates,
        view.inputLatency, view.outputLatency, view.traceFile,  view.traceSettings,
        view.hosts,        view.hostsBuffer,   view.bufferNote, view.checkStatus};
    for (const PanelDeviceRow& row : view.devices) {
        shown.insert(shown.end(), {row.instanceId, row.state});
    }
    for (const PanelChannelRow& row : view.channels) {
        shown.push_back(row.channel + L": " + row.name + L", " + row.sampleType + L", " + row.idString);
    }
    for (const PanelTraceLevelRow& level : view.traceLevels) {
        if (level.on) {
            shown.push_back(level.name);
        }
    }
    for (const PanelCheckRow& row : view.checks) {
        shown.push_back(row.name + L": " + row.result);
    }
    for (const std::wstring& text : shown) {
        EXPECT_NE(std::wstring::npos, report.find(text)) << Narrow(text);
    }
    EXPECT_EQ(0u, report.find(L"Movra Control Panel report\r\nWritten: 2024-05-17 12:00:00\r\n"
                              L"Program: C:\\Program Files\\Movra\\MovraControlPanel.exe\r\n"));
    EXPECT_NE(std::wstring::npos,
              report.find(L"Driver: Movra Virtual Device ({6A1C3D60-8B0E-4F27-9D44-5C2E7B81A3F6})\r\n"));
    // Every line ends the Windows way.
    for (size_t at = report.find(L'\n'); at != std::wstring::npos; at = report.find(L'\n', at + 1)) {
        EXPECT_TRUE(at > 0 && report[at - 1] == L'\r') << "line end at " << at;
    }
    EXPECT_EQ(L"\r\n", report.substr(report.size() - 2));
}

// What the panel writes is what the driver's own reader takes, from the key the
// driver would use: the defaults written first when the driver has written none.
TEST_F(PanelModelTest, TraceSettingsChangedThroughThePanelAreTheOnesTheDriverReads) {
    PanelModel model = Model();
    PanelView view = model.View();
    EXPECT_FALSE(view.traceOn);
    ASSERT_EQ(7u, view.traceLevels.size()) << "the driver's levels, before it wrote any";
    for (const PanelTraceLevelRow& level : view.traceLevels) {
        EXPECT_EQ(level.bit <= 2, level.on) << Narrow(level.name);
    }
    EXPECT_EQ(std::string::npos, Narrow(view.traceSettings).find("HKEY_"));

    std::wstring error;
    ASSERT_TRUE(model.SetTraceLevel(WN_TRACE_BIT_ASIO_STATE, true, &error)) << Narrow(error);
    ASSERT_TRUE(model.SetTraceFile(true, &error)) << Narrow(error);
    ASSERT_TRUE(model.SetTraceLevel(WN_TRACE_BIT_WARNING, false, &error)) << Narrow(error);
    view = model.View();
    EXPECT_TRUE(view.traceOn);
    EXPECT_EQ(L"HKEY_LOCAL_MACHINE\\" + DriverTraceKeyPath(OwnFileName()), view.traceSettings);

    const DWORD expected = WN_TRACE_MASK_ERROR | WN_TRACE_MASK_INFO | WN_TRACE_MASK_ASIO_STATE;
    {
        // The driver's reader, on a context of the driver's name for this module.
        TraceCapture driver(L"default", 0);
        driver.SetTraceBitInfo(gDriverTraceBits);
        WnTraceRegistrySettings settings(GetModuleHandleW(NULL));
        EXPECT_NE(0u, settings.ReadSettings(HKEY_CURRENT_USER))
            << "the panel wrote the local machine's key, as the driver does first";
        EXPECT_EQ(0u, settings.ReadSettings(HKEY_LOCAL_MACHINE)) << "every value the driver reads";
        EXPECT_EQ(expected, driver.GetTraceMask());
        EXPECT_TRUE(driver.GetTraceFileEnable());
        const std::wstring file = driver.GetTraceFile();
        EXPECT_EQ(L"%TEMP%\\" + OwnFileName().substr(0, OwnFileName().find(L'.')) + L".log", file);
        driver.SetTraceFileEnable(false);
    }
    DeleteFileW(model.View().traceFile.c_str());

    // A complete key of the current user wins, and changes go there.
    HKEY user = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, DriverTraceKeyPath(OwnFileName()).c_str(),
                                             0, NULL, 0, KEY_ALL_ACCESS, NULL, &user, NULL));
    HKEY machine = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, DriverTraceKeyPath(OwnFileName()).c_str(),
                                           0, KEY_READ, &machine));
    ASSERT_EQ(ERROR_SUCCESS, RegCopyTreeW(machine, NULL, user));
    RegCloseKey(machine);
    RegCloseKey(user);
    model.Refresh();
    ASSERT_TRUE(model.SetTraceFile(false, &error)) << Narrow(error);
    EXPECT_EQ(L"HKEY_CURRENT_USER\\" + DriverTraceKeyPath(OwnFileName()), model.View().traceSettings);
    EXPECT_FALSE(ReadDriverTraceValues(HKEY_CURRENT_USER, DriverTraceKeyPath(OwnFileName())).enable);
    EXPECT_TRUE(ReadDriverTraceValues(HKEY_LOCAL_MACHINE, DriverTraceKeyPath(OwnFileName())).enable);
    const std::wstring folder = model.TraceFolder();
    EXPECT_EQ(folder, model.View().traceFile.substr(0, folder.size()));
    EXPECT_EQ(std::wstring::npos, folder.find(L'%')) << "the folder is %TEMP% expanded";
    EXPECT_EQ(L'\\', folder.back());
}

TEST(PanelCommandLine, TakesAnInstanceAReportFileOrHelpAndRefusesTheRestSayingWhatItTakes) {
    struct LineCase {
        std::vector<std::wstring> arguments;
        bool ok;
        uint32_t instance;
        bool report;
        const wchar_t* file;
        const char* error;
    };
    const LineCase kCases[] = {
        {{}, true, 0, false, L"", ""},
        {{L"/instance", L"2"}, true, 2, false, L"", ""},
        {{L"-INSTANCE", L"4294967295"}, true, 4294967295u, false, L"", ""},
        {{L"/report", L"C:\\r.txt", L"/instance", L"3"}, true, 3, true, L"C:\\r.txt", ""},
        {{L"/instance"}, false, 0, false, L"",
         "/instance takes an ASIO instance number from 1 to 4294967295 (an AsioInstanceNumber of "
         "custom.ini); none was given"},
        {{L"/instance", L"0"}, false, 0, false, L"",
         "/instance takes an ASIO instance number from 1 to 4294967295 (an AsioInstanceNumber of "
         "custom.ini), not \"0\""},
        {{L"/instance", L"-1"}, false, 0, false, L"", "/instance takes"},
        {{L"/instance", L"4294967296"}, false, 0, false, L"", "/instance takes"},
        {{L"/instance", L"2x"}, false, 0, false, L"", "/instance takes"},
        {{L"/instance", L"/report", L"r.txt"}, false, 0, false, L"", "/instance takes"},
        {{L"/report"}, false, 0, false, L"",
         "/report takes the path of the report file; none was given"},
        {{L"/report", L""}, false, 0, false, L"",
         "/report takes the path of the report file, not \"\""},
        {{L"2"}, false, 0, false, L"", "unknown argument \"2\""},
        {{L"/colour", L"blue"}, false, 0, false, L"", "unknown argument \"/colour\""},
        {{L"/help", L"/instance", L"1"}, false, 0, false, L"", "/help takes no other argument"},
        {{L"/instance", L"1", L"-?"}, false, 0, false, L"", "-? takes no other argument"},
    };
    for (const LineCase& c : kCases) {
        std::string shown;
        for (const std::wstring& argument : c.arguments) {
            shown += Narrow(argument) + " ";
        }
        SCOPED_TRACE(shown);
        PanelCommandLine line;
        std::wstring error;
        EXPECT_EQ(c.ok, ParsePanelCommandLine(c.arguments, &line, &error));
        if (c.ok) {
            EXPECT_FALSE(line.help);
            EXPECT_EQ(c.instance, line.instance);
            EXPECT_EQ(c.report, line.report);
            EXPECT_EQ(c.file, line.reportFile);
        } else {
            EXPECT_EQ(0u, Narrow(error).find(c.error)) << Narrow(error);
        }
    }
    for (const wchar_t* help : {L"/help", L"-HELP", L"/?"}) {
        PanelCommandLine line;
        std::wstring error;
        EXPECT_TRUE(ParsePanelCommandLine({help}, &line, &error)) << Narrow(help);
        EXPECT_TRUE(line.help) << Narrow(help);
    }
}

} // namespace
