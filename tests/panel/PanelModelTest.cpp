// The control panel's model without a window, against virtual devices described as
// a profile file describes them: what the window would show of each kind of device,
// of none, of a configuration it cannot use, the check's rows and verdict, the
// report, and trace settings that the driver's own reader takes.

#include "libwn/WnTrace.h"
#include "libwn/WnTraceRegistrySettings.h"
#include "movra_api_lib/MovraIniFile.h"
#include "panel/PanelCommandLine.h"
#include "panel/PanelModel.h"
#include "panel/PanelText.h"
#include "tests/support/VirtualBusFixture.h"
#include "vdev/DeviceProfileFile.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Makes wide text printable in test messages. It loses information: any character from 0x80 up
// becomes '?', so two texts that differ only in such characters compare equal after it.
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
    // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole string is
    // returned.
    return full.substr(full.find_last_of(L"\\/") + 1);
}

// Two instances, numbered 1 and 2. The host list of the first mixes commas, spaces and a tab on
// purpose, and the view must split it into three names; the second has no list, so its view must
// say that none is named.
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

// A published stream as the driver writes it: its settings, then its run and drop-outs.
const uint64_t kNow = 133600000000000000ull; // a FILETIME of 2024
// FILETIME counts in steps of 100 ns, which makes 10,000,000 to the second.
const uint64_t kTicksPerSecond = 10000000ull;

// Gives the record the format that kSettings spells out below. With runs at 0 it stands for a
// stream that has not started yet. The name is copied up to one character less than the array, and
// the cleared memory supplies its end.
MovraStreamStatus Stream(uint32_t state, const wchar_t* host, uint32_t runs = 0) {
    MovraStreamStatus status;
    memset(&status, 0, sizeof(status));
    status.state = state;
    status.processId = GetCurrentProcessId();
    status.sampleRate = 48000;
    status.bufferSize = 256;
    status.inputs = 2;
    status.outputs = 2;
    status.runs = runs;
    wcsncpy(status.hostName, host, MovraStreamStatus::kHostNameChars - 1);
    return status;
}

// The run began `seconds` before kNow (and ended `stoppedAfter` seconds after it began).
MovraStreamStatus Ran(MovraStreamStatus status, double seconds, double stoppedAfter = -1) {
    // Rounded and not truncated, because a product such as 12.34 * 10000000 may land just below
    // the whole number 123400000.
    status.runStarted = kNow - static_cast<uint64_t>(llround(seconds * kTicksPerSecond));
    // The default of -1 leaves runStopped at 0, as for a run still going on. Ran(status, 600,
    // 12.3) instead describes a run that began ten minutes ago and ended 12.3 s later.
    if (stoppedAfter >= 0) {
        status.runStopped = status.runStarted + static_cast<uint64_t>(llround(stoppedAfter * kTicksPerSecond));
    }
    return status;
}

// A drop-out of this run, counted in the run's counts and the totals as the driver counts it.
MovraStreamStatus With(MovraStreamStatus status, uint32_t kind, double atSeconds, uint32_t figureUs,
                       uint32_t periodsLost) {
    // The recent drop-outs form a ring: recentNext is the slot to write next, and once the ring is
    // full that slot holds the oldest entry.
    MovraDropOut& dropOut = status.recent[status.recentNext % MovraStreamStatus::kRecentDropOuts];
    dropOut.atUs = static_cast<uint64_t>(llround(atSeconds * 1000000));
    dropOut.kind = kind;
    dropOut.figureUs = figureUs;
    dropOut.periodsLost = periodsLost;
    // One period of the default stream in microseconds: 256 samples / 48000 Hz = 5333 us, shown as
    // 5.3 ms.
    dropOut.periodUs = 5333;
    status.recentNext = (status.recentNext + 1) % MovraStreamStatus::kRecentDropOuts;
    // The count stops at the ring's size, while recentNext goes on round it.
    if (status.recentCount < MovraStreamStatus::kRecentDropOuts) {
        ++status.recentCount;
    }
    for (MovraDropOutCounts* counts : {&status.run, &status.total}) {
        ++counts->dropOuts;
        // Each comparison adds 0 or 1, so exactly one of the three kinds goes up for a known kind.
        // dropOuts goes up in any case, which keeps it the sum of the three.
        counts->missedSwitches += kind == kMovraDropOutMissedSwitch;
        counts->hostOverruns += kind == kMovraDropOutHostOverrun;
        counts->lateWakes += kind == kMovraDropOutLateWake;
        counts->periodsLost += periodsLost;
    }
    return status;
}

// The part of the settings line shared by streams with Stream()'s values; 256 / 48000 s is 5.3 ms.
// The process number is added at run time, as it differs from run to run.
const wchar_t kSettings[] = L"48000 Hz, 256 samples (5.3 ms), PCM, 2 inputs, 2 outputs, process ";

std::wstring Settings() {
    return kSettings + std::to_wstring(GetCurrentProcessId());
}

// Hands records straight to StreamLines with a fixed present time and compares the whole list of
// lines, so an extra line fails as well as a missing or wrong one.
TEST(PanelStreamText, SaysWhatEachPublishedStreamDoesAndEachDropOutInWords) {
    // 75.2 s must read "1 min 15 s". Its buffer lasts 8192 / 2822400 s, which is 2.9 ms.
    MovraStreamStatus dsd = Ran(Stream(kMovraStreamRunning, L"Recorder.exe", 1), 75.2);
    dsd.dsd = 1;
    dsd.sampleRate = 2822400;
    dsd.bufferSize = 8192;
    dsd.inputs = 0;
    dsd.outputs = 1;
    MovraStreamStatus earlier = Stream(kMovraStreamRunning, L"Mixer.exe", 3);
    earlier = Ran(earlier, 12.34);
    // Filled by position: 5 drop-outs, 1 missed switch, 3 host overruns, 1 late wake, 9 periods
    // lost. The counts of the run stay zero, so the two summary lines must differ.
    earlier.total = {5, 1, 3, 1, 9};
    MovraStreamStatus all = Ran(Stream(kMovraStreamRunning, L"Mixer.exe", 1), 4000);
    // Overruns at 1 to 5 s taking 6.0 to 6.4 ms, followed by a late wake at 3725.05 s. Six entries
    // go through a ring of four, so those at 1 and 2 s must be gone from the list, yet the counts
    // still say 6.
    for (int i = 0; i < 5; ++i) {
        all = With(all, kMovraDropOutHostOverrun, 1.0 + i, 6000 + i * 100, 1);
    }
    all = With(all, kMovraDropOutLateWake, 3725.05, 4000, 0);

    struct Case {
        const char* name;
        std::vector<MovraStreamStatus> streams;
        std::vector<std::wstring> lines;
    };
    const Case kCases[] = {
        {"none published", {}, {L"no host is streaming"}},
        {"buffers made, never started",
         {Stream(kMovraStreamPrepared, L"Mixer.exe")},
         {L"no host is streaming", L"Mixer.exe has buffers, not running", Settings(),
          L"Since the host opened the driver: no drop-outs"}},
        {"stopped after a run: the run's length, not the time since",
         {With(Ran(Stream(kMovraStreamPrepared, L"Mixer.exe", 1), 600, 12.3), kMovraDropOutLateWake, 2.5,
               4000, 0)},
         {L"no host is streaming", L"Mixer.exe has buffers, not running; its last run lasted 12.3 s",
          Settings(), L"Its last run: 1 drop-out (1 late wake), 0 periods lost",
          L"Since the host opened the driver: 1 drop-out (1 late wake), 0 periods lost",
          L"Last drop-outs, newest first:",
          L"    2.5 s: the streaming thread woke 4.0 ms after the switch was due (period 5.3 ms)"}},
        {"running quietly, DSD",
         {dsd},
         {L"Recorder.exe has been streaming for 1 min 15 s",
          L"2822400 Hz, 8192 samples (2.9 ms), DSD, 0 inputs, 1 output, process " +
              std::to_wstring(GetCurrentProcessId()),
          L"This run: no drop-outs", L"Since the host opened the driver: no drop-outs"}},
        {"a host overrun",
         {With(Ran(Stream(kMovraStreamRunning, L"Mixer.exe", 1), 20), kMovraDropOutHostOverrun, 12.3, 9100, 1)},
         {L"Mixer.exe has been streaming for 20.0 s", Settings(),
          L"This run: 1 drop-out (1 host overrun), 1 period lost",
          L"Since the host opened the driver: 1 drop-out (1 host overrun), 1 period lost",
          L"Last drop-outs, newest first:",
          L"    12.3 s: the host's callback took 9.1 ms of a 5.3 ms period, 1 period lost"}},
        {"the device missed switches",
         {With(With(Ran(Stream(kMovraStreamRunning, L"Mixer.exe", 1), 20), kMovraDropOutMissedSwitch, 3.0,
                    10700, 1),
               kMovraDropOutMissedSwitch, 12.3, 16000, 2)},
         {L"Mixer.exe has been streaming for 20.0 s", Settings(),
          L"This run: 2 drop-outs (2 missed switches), 3 periods lost",
          L"Since the host opened the driver: 2 drop-outs (2 missed switches), 3 periods lost",
          L"Last drop-outs, newest first:",
          L"    12.3 s: the device did not signal 2 periods (the switches came 16.0 ms apart, period 5.3 ms)",
          L"    3.0 s: the device did not signal 1 period (the switches came 10.7 ms apart, period 5.3 ms)"}},
        {"the object's totals beside a quiet run",
         {earlier},
         {L"Mixer.exe has been streaming for 12.3 s", Settings(), L"This run: no drop-outs",
          L"Since the host opened the driver: 5 drop-outs (1 missed switch, 3 host overruns, 1 late wake), "
          L"9 periods lost"}},
        {"only the last four, newest first, over an hour",
         {all},
         {L"Mixer.exe has been streaming for 1 h 06 min", Settings(),
          L"This run: 6 drop-outs (5 host overruns, 1 late wake), 5 periods lost",
          L"Since the host opened the driver: 6 drop-outs (5 host overruns, 1 late wake), 5 periods lost",
          L"Last drop-outs, newest first:",
          L"    1 h 02 min: the streaming thread woke 4.0 ms after the switch was due (period 5.3 ms)",
          L"    5.0 s: the host's callback took 6.4 ms of a 5.3 ms period, 1 period lost",
          L"    4.0 s: the host's callback took 6.3 ms of a 5.3 ms period, 1 period lost",
          L"    3.0 s: the host's callback took 6.2 ms of a 5.3 ms period, 1 period lost"}},
        {"one running beside one prepared: no 'no host' line",
         {Stream(kMovraStreamPrepared, L"Editor.exe"), Ran(Stream(kMovraStreamRunning, L"Mixer.exe", 1), 1)},
         {L"Editor.exe has buffers, not running", Settings(), L"Since the host opened the driver: no drop-outs",
          L"Mixer.exe has been streaming for 1.0 s", Settings(), L"This run: no drop-outs",
          L"Since the host opened the driver: no drop-outs"}},
    };
    for (const Case& c : kCases) {
        const std::vector<std::wstring> lines = StreamLines(c.streams, kNow);
        EXPECT_EQ(c.lines.size(), lines.size()) << c.name;
        // Bounded by both lists, so a wrong number of lines is still followed by the comparison of
        // those that exist, without reading past either.
        for (size_t i = 0; i < c.lines.size() && i < lines.size(); ++i) {
            EXPECT_EQ(Narrow(c.lines[i]), Narrow(lines[i])) << c.name << ", line " << i;
        }
    }
}

// Any process of the session can write the section: what it wrote is shown as text
// that stays inside the record and on its own lines.
TEST(PanelStreamText, ARecordWrittenWronglyStillReadsAsTextOfItsOwnFields) {
    MovraStreamStatus bad = Stream(kMovraStreamRunning, L"");
    for (uint32_t i = 0; i < MovraStreamStatus::kHostNameChars; ++i) {
        // Fills the array to its last element, so a reader that looks for a terminator would run
        // into the next field. The line break must come out as '?'.
        bad.hostName[i] = i == 3 ? L'\n' : L'A'; // no end, and a line break in it
    }
    // 99 entries claimed where the ring holds four. recentNext is out of range as well: 6 % 4 = 2,
    // so the newest entry is slot 1, followed by 0, 3 and 2, which are the times 1, 0, 3 and 2 s
    // expected below.
    bad.recentCount = 99;
    bad.recentNext = 6;
    for (uint32_t i = 0; i < MovraStreamStatus::kRecentDropOuts; ++i) {
        // By position: time, kind, periods lost, figure and period in microseconds. Slot 0 gets
        // the unknown kind 77; with no period lost the overrun lines end without that part.
        bad.recent[i] = {i * 1000000ull, i == 0 ? 77u : kMovraDropOutHostOverrun, 0, 100, 200};
    }
    // An unsigned difference would wrap to an enormous duration here; the text must say 0.0 s.
    bad.runStarted = kNow + 50 * kTicksPerSecond; // after now
    // No buffer duration can be worked out at 0 Hz, so the settings line must leave out the
    // milliseconds.
    bad.sampleRate = 0;
    bad.state = kMovraStreamRunning;
    const std::vector<std::wstring> lines = StreamLines({bad}, kNow);
    // Streaming, settings, run, totals and the list's heading make five lines, and four drop-outs
    // follow. Fatal, because the indexes below rely on it.
    ASSERT_EQ(9u, lines.size());
    EXPECT_EQ(L"AAA?" + std::wstring(MovraStreamStatus::kHostNameChars - 4, L'A') + L" has been streaming for 0.0 s",
              lines[0]);
    EXPECT_EQ(L"0 Hz, 256 samples, PCM, 2 inputs, 2 outputs, process " + std::to_wstring(GetCurrentProcessId()),
              lines[1]);
    // Four at most, from the newest the count points at.
    EXPECT_EQ(L"    1.0 s: the host's callback took 0.1 ms of a 0.2 ms period", lines[5]);
    EXPECT_EQ(L"    0.0 s: a drop-out of a kind this panel does not know (77): 0.1 ms, period 0.2 ms", lines[6]);
    EXPECT_EQ(L"    3.0 s: the host's callback took 0.1 ms of a 0.2 ms period", lines[7]);
    EXPECT_EQ(L"    2.0 s: the host's callback took 0.1 ms of a 0.2 ms period", lines[8]);

    MovraStreamStatus unnamed = Ran(Stream(kMovraStreamPrepared, L"", 1), 10);
    // One tick before the start is enough to make the unsigned run length wrap if it were simply
    // subtracted.
    unnamed.runStopped = unnamed.runStarted - 1; // stopped before it began
    EXPECT_EQ(L"a host without a program name has buffers, not running; its last run lasted 0.0 s",
              StreamLines({unnamed}, kNow)[1]);
}

TEST(PanelStreamText, DurationsReadInSecondsMinutesOrHours) {
    // The values lie around the changes of unit, and show that the text cuts instead of rounding:
    // 59.96 s reads 59.9 s, not 60.0 s, and one microsecond under an hour is still 59 min 59 s.
    // Hours do not turn into days: 90061 s is 25 h 01 min.
    const struct {
        uint64_t us;
        const wchar_t* text;
    } kCases[] = {{0, L"0.0 s"},           {59960000, L"59.9 s"},     {60000000, L"1 min 00 s"},
                  {125400000, L"2 min 05 s"}, {3599999999, L"59 min 59 s"}, {3600000000, L"1 h 00 min"},
                  {90061000000ull, L"25 h 01 min"}};
    for (const auto& c : kCases) {
        EXPECT_EQ(Narrow(c.text), Narrow(DurationText(c.us))) << c.us;
    }
}

// Gives each test an empty bus, a configuration file in the temporary folder and no trace settings
// for this program. AddDevices puts devices on the bus from profile text, and Model() then returns
// a panel model that has read the configuration and looked at the bus once, so devices normally
// have to be added before it is called.
class PanelModelTest : public VirtualBusTest {
protected:
    void SetUp() override {
        VirtualBusTest::SetUp();
        wchar_t folder[MAX_PATH];
        GetTempPathW(MAX_PATH, folder);
        mIniPath = std::wstring(folder) + L"panel_model_test_custom.ini";
        WriteFileText(mIniPath, kCustomIni);
        // A run that was broken off may have left its trace keys behind, and the trace test
        // expects to start without them.
        ForgetTrace();
    }
    void TearDown() override {
        ForgetTrace();
        DeleteFileW(mIniPath.c_str());
        VirtualBusTest::TearDown();
    }

    // Replaces a file that is already there, so a case can write its own configuration over the
    // fixture's. It returns nothing because ASSERT needs a void function.
    static void WriteFileText(const std::wstring& path, const std::string& text) {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, file);
        DWORD written = 0;
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, NULL);
        CloseHandle(file);
    }

    // Clears both hives, since the driver's settings can come from either. The results are
    // ignored: usually the keys do not exist.
    static void ForgetTrace() {
        const std::wstring key = DriverTraceKeyPath(OwnFileName());
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
    }

    // The devices of a profile file's text, [Device1] and on.
    static void AddDevices(const std::string& text) {
        // Goes through the same reader as a profile file, so a test can write a device as a few
        // lines of text; keys left out keep the reader's defaults. A failed ASSERT ends this
        // helper but not the test that called it.
        MovraIniFile ini;
        ASSERT_TRUE(ini.LoadText(text));
        std::vector<vdev::DeviceSetup> devices;
        std::wstring error;
        ASSERT_TRUE(vdev::ReadDeviceProfiles(ini, &devices, &error)) << Narrow(error);
        for (const vdev::DeviceSetup& device : devices) {
            vdev::AddDevice(Bus(), device);
        }
    }

    // Configure comes first, as Refresh needs to know which instance to look for. Number 0 asks
    // for no particular instance, and with this configuration the model takes the one numbered 1.
    // The check is an EXPECT because the function returns a value.
    PanelModel Model(uint32_t instance = 0) {
        PanelModel model(OwnFileName());
        std::wstring error;
        EXPECT_TRUE(model.Configure(mIniPath, instance, &error)) << Narrow(error);
        model.Refresh();
        return model;
    }

    // A fixed time, so that the report's "Written" line can be compared as text.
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

// Describes each device in profile text and compares the finished strings of the view, so that
// units, rounding and wording are checked along with the values.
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
        // Only the two ends are compared, which covers both directions, the numbering within each
        // and the ID string.
        std::vector<std::vector<std::wstring>> channels; // first and last: channel, name, type, ID
    };
    // The latency rows add the device's own latency to the buffer and divide by the rate: (256 +
    // 256) / 48000 s = 10.67 ms, (64 + 8192) / 5644800 s = 1.46 ms, (256 + 64) / 44100 s = 7.26
    // ms. An empty rate list must read "none" and also drop that format from what the device
    // offers.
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
        // Instance 0 in the table means that none was asked for; the view must then show the
        // number of the one it took, which is 1.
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
            // State and ID must agree in the same row. With two devices connected, a row marked as
            // this instance but carrying the other one's ID does not count.
            these += row.state == L"this instance" && row.instanceId == view.instanceId ? 1 : 0;
        }
        EXPECT_EQ(1u, these) << "exactly one listed interface is the instance's";
        // front() and back() need a non-empty list, and with two channels or more they are
        // different rows.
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
        // Instance 2 is configured by [ASIO1], which has no host list of its own; the list under
        // [ASIO] must not be used for it.
        EXPECT_EQ(c.instance == 2
                      ? L"ProTools.exe, ProToolsFirst.exe (always; custom.ini's "
                        L"ReportCompatibleBufferSizesFor names none)"
                      : L"Mixer.exe, Tracker.exe, Live.exe (custom.ini's "
                        L"ReportCompatibleBufferSizesFor), and always ProTools.exe, "
                        L"ProToolsFirst.exe",
                  view.hosts);
        // Taken while the model still exists: the bus must count no open handle even before the
        // model is destroyed.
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
    // 96 is rounded up to 128 and 256 stays, as it is a power of two already. A device size of 0
    // makes the minimum count: 24 becomes 32. DSD sizes are handed on without rounding. In the
    // last two rows the settings can still be read, so a size is shown together with the reason
    // why hosts cannot open the device, and the host line is just a dash.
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
        // The model is a temporary here; the view is a copy that stands by itself afterwards.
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
    // Three ways to have no device: nothing on the bus, an interface that does not open, and one
    // that opens but answers with another instance number. In the last two the interface must
    // still be listed, hence 1 in the final column.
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
        // Searched for as a part, because the message puts more text around the reason.
        EXPECT_NE(std::string::npos, Narrow(view.message).find(c.reason)) << Narrow(view.message);
        EXPECT_NE(std::string::npos, Narrow(view.message).find("press Refresh"));
        EXPECT_TRUE(view.channels.empty());
        EXPECT_EQ(c.devices, view.devices.size());
        EXPECT_FALSE(view.canCheck);
        EXPECT_EQ(L"Not run: no device is connected.", view.checkStatus);
        // Running the check without a device is allowed and gives a verdict of its own, distinct
        // from a failed check.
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
    // One model across the change: it is built on the empty bus, and the device added afterwards
    // must show up through Refresh alone, without configuring again.
    PanelModel model = Model();
    EXPECT_FALSE(model.View().devicePresent);
    AddDevices("[Device1]\n");
    model.Refresh();
    EXPECT_TRUE(model.View().devicePresent);
}

// A usable device is on the bus throughout, so an empty request log shows that the model held back
// and not that there was nothing to ask.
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
    // The rows go from no file at all, over missing or malformed entries, to instance numbers that
    // are not there. The last two differ in what the message can list: the numbers that exist, or
    // that no instance has one.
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
        // Deleted before every row, so that the row with empty text really has no file and does
        // not read the one of SetUp.
        DeleteFileW(mIniPath.c_str());
        if (!c.ini.empty()) {
            WriteFileText(mIniPath, c.ini);
        }
        // Built by hand, since Model() treats a failed Configure as a test failure.
        PanelModel model(OwnFileName());
        std::wstring error;
        EXPECT_FALSE(model.Configure(mIniPath, c.instance, &error));
        EXPECT_NE(std::string::npos, Narrow(error).find(c.error)) << Narrow(error);
        // Refreshing after the failure must neither lose the error text, which the view shows as
        // its message, nor go looking for a device.
        model.Refresh();
        const PanelView view = model.View();
        EXPECT_EQ(L"Movra Control Panel", view.title);
        EXPECT_FALSE(view.devicePresent);
        EXPECT_EQ(error, view.message);
        EXPECT_FALSE(view.canCheck);
        EXPECT_TRUE(Bus().Requests().empty()) << "no device is asked without an instance";
    }
}

// Each profile either passes everything or breaks one answer: a latency of 48000, the first value
// that is no longer below the limit, or settings cut to 200 bytes. The results must then disappear
// with the next Refresh.
TEST_F(PanelModelTest, TheCheckGivesOneRowPerCheckAndTheVerdictUntilTheNextRefresh) {
    struct CheckCase {
        const char* profile;
        int verdict;
        // NULL leaves the status text unchecked, as in the row where a short answer may make more
        // than one check fail.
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
        // Keeps the stream part of the check to 300 ms per case.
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
            // In a case with a failure only the named row is judged. The others may pass or fail,
            // as the same broken answer can reach more than one check.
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
            // The report must put the details on the line after the result, indented by four
            // spaces.
            EXPECT_NE(std::string::npos, report.find(Narrow(c.failedRow) + ": FAILED\r\n    "));
            EXPECT_NE(std::string::npos, report.find(c.detail));
        }
        // Also run after the case in which everything passed: the verdict must fall back to
        // failed, so that an old pass is not taken for the device as it is now.
        model.Refresh();
        EXPECT_TRUE(model.View().checks.empty()) << "a refresh drops the results of the device as it was";
        EXPECT_EQ(kPanelCheckFailed, model.Verdict()) << "no check is no pass";
        EXPECT_EQ(L"the device check has not run", model.Summary());
        EXPECT_EQ(0u, Bus().OpenHandleCount());
    }
}

// Collects the strings of the view and looks for each in the report, instead of comparing with a
// fixed text. A value added to the window has to be added to this list too, or its absence from
// the report goes unnoticed.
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
        // Joined in the way the report prints a channel, so name, type and ID must stand together
        // on one line and not merely occur somewhere.
        shown.push_back(row.channel + L": " + row.name + L", " + row.sampleType + L", " + row.idString);
    }
    for (const PanelTraceLevelRow& level : view.traceLevels) {
        // Levels that are switched off are left out of the comparison.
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
    // Position 0 and not just found: these three lines must open the report.
    EXPECT_EQ(0u, report.find(L"Movra Control Panel report\r\nWritten: 2024-05-17 12:00:00\r\n"
                              L"Program: C:\\Program Files\\Movra\\MovraControlPanel.exe\r\n"));
    EXPECT_NE(std::wstring::npos,
              report.find(L"Driver: Movra Virtual Device ({6A1C3D60-8B0E-4F27-9D44-5C2E7B81A3F6})\r\n"));
    // Every line ends the Windows way.
    for (size_t at = report.find(L'\n'); at != std::wstring::npos; at = report.find(L'\n', at + 1)) {
        // The test for at > 0 comes first, so a line feed as the very first character fails
        // without reading before the text.
        EXPECT_TRUE(at > 0 && report[at - 1] == L'\r') << "line end at " << at;
    }
    // The last line must be ended too, and not just the ones between.
    EXPECT_EQ(L"\r\n", report.substr(report.size() - 2));
}

// The stream group reads what the driver of its instance publishes, through the
// section itself, as another process reads it; the report says the same.
TEST_F(PanelModelTest, TheStreamIsWhatTheDriverOfTheInstancePublishesAndTheReportSaysIt) {
    // An instance number of its own: no other test's stream is published under it.
    const uint32_t kInstance = 7301;
    // A file of its own with a third instance appended, so the configuration the other tests use
    // keeps its two.
    const std::wstring iniPath = mIniPath + L".stream.ini";
    WriteFileText(iniPath, std::string(kCustomIni) +
                               "[ASIO2]\nAsioDriverGUID={6A1C3D62-8B0E-4F27-9D44-5C2E7B81A3F6}\n"
                               "AsioDisplayName=Movra Stream Test\nAsioInstanceNumber=7301\n");
    PanelModel model(OwnFileName());
    std::wstring error;
    ASSERT_TRUE(model.Configure(iniPath, kInstance, &error)) << Narrow(error);
    model.Refresh();
    // The model has read its configuration by now, and the calls below read only the stream.
    DeleteFileW(iniPath.c_str());
    // Before any publisher exists: a section that is not there reads as no stream and not as an
    // error.
    EXPECT_EQ(std::vector<std::wstring>{L"no host is streaming"}, model.View().stream);

    MovraStreamPublisher publisher;
    ASSERT_TRUE(publisher.Open(kInstance));
    // The test's fixed time is handed in, so a run that began 20 s before kNow reads exactly 20.0
    // s however long the test takes.
    model.ReadStream(kNow);
    EXPECT_EQ(std::vector<std::wstring>{L"no host is streaming"}, model.View().stream)
        << "a slot with no buffers yet is no stream";

    ASSERT_TRUE(publisher.Publish(Stream(kMovraStreamPrepared, L"Mixer.exe")));
    model.ReadStream(kNow);
    // Searched with the blank lines before and after, so the group must hold these lines and
    // nothing else.
    EXPECT_NE(std::wstring::npos,
              model.Report(L"C:\\panel.exe", Noon())
                  .find(L"\r\n\r\nStream\r\n  no host is streaming\r\n  Mixer.exe has buffers, not running\r\n  " +
                        Settings() + L"\r\n  Since the host opened the driver: no drop-outs\r\n\r\n"));

    const MovraStreamStatus running =
        With(Ran(Stream(kMovraStreamRunning, L"Mixer.exe", 1), 20), kMovraDropOutHostOverrun, 12.3, 9100, 1);
    ASSERT_TRUE(publisher.Publish(running));
    model.ReadStream(kNow);
    // The record went through the section and back, and must give the same lines as when it is
    // passed to StreamLines directly.
    EXPECT_EQ(StreamLines({running}, kNow), model.StreamView());
    EXPECT_EQ(L"    12.3 s: the host's callback took 9.1 ms of a 5.3 ms period, 1 period lost",
              model.View().stream.back());

    // Written wrongly: a name without its end, more drop-outs than the record holds.
    MovraStreamStatus bad = running;
    for (wchar_t& c : bad.hostName) {
        c = L'B';
    }
    // The record really has one drop-out, so the other three lines come from empty slots. What
    // matters is that the count is cut to four.
    bad.recentCount = 1000;
    ASSERT_TRUE(publisher.Publish(bad));
    model.ReadStream(kNow);
    const std::vector<std::wstring> lines = model.StreamView();
    ASSERT_EQ(9u, lines.size()) << "four drop-outs at most";
    // One character shorter than the name that was written: after the trip through the section the
    // last place serves as the end.
    EXPECT_EQ(std::wstring(MovraStreamStatus::kHostNameChars - 1, L'B') + L" has been streaming for 20.0 s", lines[0]);

    // Once the publisher is closed its stream must vanish from the view, even though the last
    // record said it was running.
    publisher.Close();
    model.ReadStream(kNow);
    EXPECT_EQ(std::vector<std::wstring>{L"no host is streaming"}, model.View().stream);
}

// What the panel writes is what the driver's own reader takes, from the key the
// driver would use: the defaults written first when the driver has written none.
TEST_F(PanelModelTest, TraceSettingsChangedThroughThePanelAreTheOnesTheDriverReads) {
    // SetUp removed both keys, so this model starts with no stored settings at all.
    PanelModel model = Model();
    PanelView view = model.View();
    EXPECT_FALSE(view.traceOn);
    ASSERT_EQ(7u, view.traceLevels.size()) << "the driver's levels, before it wrote any";
    for (const PanelTraceLevelRow& level : view.traceLevels) {
        // The defaults are bits 0, 1 and 2; the four levels above them are off.
        EXPECT_EQ(level.bit <= 2, level.on) << Narrow(level.name);
    }
    // With nothing stored there is no key to name yet.
    EXPECT_EQ(std::string::npos, Narrow(view.traceSettings).find("HKEY_"));

    std::wstring error;
    // The first change has to write a complete set of values and not just its own, since the
    // reader below must find everything.
    ASSERT_TRUE(model.SetTraceLevel(WN_TRACE_BIT_ASIO_STATE, true, &error)) << Narrow(error);
    ASSERT_TRUE(model.SetTraceFile(true, &error)) << Narrow(error);
    ASSERT_TRUE(model.SetTraceLevel(WN_TRACE_BIT_WARNING, false, &error)) << Narrow(error);
    view = model.View();
    EXPECT_TRUE(view.traceOn);
    EXPECT_EQ(L"HKEY_LOCAL_MACHINE\\" + DriverTraceKeyPath(OwnFileName()), view.traceSettings);

    // The three default levels, plus the ASIO state switched on, minus the warnings switched off.
    const DWORD expected = WN_TRACE_MASK_ERROR | WN_TRACE_MASK_INFO | WN_TRACE_MASK_ASIO_STATE;
    {
        // The driver's reader, on a context of the driver's name for this module.
        TraceCapture driver(L"default", 0);
        driver.SetTraceBitInfo(gDriverTraceBits);
        // Given this program's module handle, so the reader works out its key from the same file
        // name the panel was told.
        WnTraceRegistrySettings settings(GetModuleHandleW(NULL));
        // ReadSettings returns 0 when it found all its values. The current user's key must not
        // satisfy it yet, and the local machine's must.
        EXPECT_NE(0u, settings.ReadSettings(HKEY_CURRENT_USER))
            << "the panel wrote the local machine's key, as the driver does first";
        EXPECT_EQ(0u, settings.ReadSettings(HKEY_LOCAL_MACHINE)) << "every value the driver reads";
        EXPECT_EQ(expected, driver.GetTraceMask());
        EXPECT_TRUE(driver.GetTraceFileEnable());
        const std::wstring file = driver.GetTraceFile();
        // The default log takes the program's name up to its first dot. The stored value keeps
        // %TEMP% unexpanded.
        EXPECT_EQ(L"%TEMP%\\" + OwnFileName().substr(0, OwnFileName().find(L'.')) + L".log", file);
        // Switched off while the context still exists, as the log file is deleted right after this
        // block.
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
    // Copies the values the panel wrote, which makes the user's key complete. An incomplete key
    // would not show which of the two wins.
    ASSERT_EQ(ERROR_SUCCESS, RegCopyTreeW(machine, NULL, user));
    RegCloseKey(machine);
    RegCloseKey(user);
    // The model looks again at which key is in force; the change below must then go to the user's
    // key.
    model.Refresh();
    ASSERT_TRUE(model.SetTraceFile(false, &error)) << Narrow(error);
    EXPECT_EQ(L"HKEY_CURRENT_USER\\" + DriverTraceKeyPath(OwnFileName()), model.View().traceSettings);
    EXPECT_FALSE(ReadDriverTraceValues(HKEY_CURRENT_USER, DriverTraceKeyPath(OwnFileName())).enable);
    // The machine's value is still on from before: the change must not reach both keys.
    EXPECT_TRUE(ReadDriverTraceValues(HKEY_LOCAL_MACHINE, DriverTraceKeyPath(OwnFileName())).enable);
    const std::wstring folder = model.TraceFolder();
    EXPECT_EQ(folder, model.View().traceFile.substr(0, folder.size()));
    EXPECT_EQ(std::wstring::npos, folder.find(L'%')) << "the folder is %TEMP% expanded";
    EXPECT_EQ(L'\\', folder.back());
}

// Parses argument lists without starting the panel. Rows that fail check how the message begins,
// and rows that succeed check each parsed field; help is handled separately at the end.
TEST(PanelCommandLine, TakesAnInstanceAReportFileOrHelpAndRefusesTheRestSayingWhatItTakes) {
    struct LineCase {
        std::vector<std::wstring> arguments;
        bool ok;
        uint32_t instance;
        bool report;
        const wchar_t* file;
        const char* error;
    };
    // The instance number must fill 1 to 4294967295, the range of 32 bits without 0, so 4294967296
    // is the first value too large and must not wrap to 0. A switch that follows /instance is
    // taken as its value and refused. Switches may start with / or - and ignore case, and help is
    // refused beside anything else, in either order.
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
        // After a refusal the fields of the parsed line are not looked at, so nothing is promised
        // about them.
        if (c.ok) {
            EXPECT_FALSE(line.help);
            EXPECT_EQ(c.instance, line.instance);
            EXPECT_EQ(c.report, line.report);
            EXPECT_EQ(c.file, line.reportFile);
        } else {
            // The message must start with the expected text; the rows with a short text leave the
            // rest open.
            EXPECT_EQ(0u, Narrow(error).find(c.error)) << Narrow(error);
        }
    }
    // Each spelling is given as the single argument, the one form in which help is accepted.
    for (const wchar_t* help : {L"/help", L"-HELP", L"/?"}) {
        PanelCommandLine line;
        std::wstring error;
        EXPECT_TRUE(ParsePanelCommandLine({help}, &line, &error)) << Narrow(help);
        EXPECT_TRUE(line.help) << Narrow(help);
    }
}

} // namespace
