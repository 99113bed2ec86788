// The device check against virtual devices that break one part of the kernel
// driver's contract each, described as a profile file would describe them: every
// check must catch its fault with one line and leave the other checks passing (or
// skipped, where they cannot judge), and a clean device must pass everything.

#include "movra_api_lib/MovraAsioInterface.h"
#include "movra_api_lib/MovraIniFile.h"
#include "movra_check/DeviceCheck.h"
#include "tests/support/VirtualBusFixture.h"
#include "vdev/DeviceProfileFile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Cuts each wide character down to one char, which keeps ASCII text intact but loses the upper
// bits of anything beyond it.
std::string Narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());
}

// The lines of the profile's [Device1], as in virtual_device.ini.
std::string Repeat(const std::string& key, const std::string& request, int from, int to, int step,
                   const std::string& value) {
    std::string lines;
    // The last offset is included. From 24 to 104 in steps of 4 gives 21 lines, or 84 bytes: the
    // 42 wide characters of a channel name. From 0 to 252 gives 64 lines, or the 256 bytes of a
    // channel ID string.
    for (int offset = from; offset <= to; offset += step) {
        lines += key + "=" + request + ":" + std::to_string(offset) + ":" + value + "\n";
    }
    return lines;
}

// Sets up virtual devices from profile text and runs the device check on them. The devices live on
// the bus that Bus() returns, and AddDevices adds to what is already there, so a test that loops
// over profiles has to call Bus().Reset() before each one.
class DeviceCheckTest : public VirtualBusTest {
protected:
    // Adds the devices of a profile file's text; false when the text is refused.
    static void AddDevices(const std::string& device1) {
        MovraIniFile ini;
        // A refused text is a fatal failure, but ASSERT_* returns from this helper only: the
        // calling test goes on, with no device added by this call.
        ASSERT_TRUE(ini.LoadText("[Device1]\n" + device1));
        std::vector<vdev::DeviceSetup> devices;
        std::wstring error;
        ASSERT_TRUE(vdev::ReadDeviceProfiles(ini, &devices, &error)) << Narrow(error);
        for (const vdev::DeviceSetup& device : devices) {
            vdev::AddDevice(Bus(), device);
        }
    }

    static DeviceCheckReport Check(uint32_t instance = 1) {
        CheckOptions options;
        // The expected text of the stalled stream depends on this length: 256 samples at 48000 Hz
        // last 5.33 ms, so 500 ms hold 93.75 switches, reported as 94 in 0.50 s. Change one and
        // the other must follow.
        options.streamMs = 500;
        return RunDeviceCheck(vdev::kVirtualInterfaceClass, instance, options);
    }

    static std::string Text(const DeviceCheckReport& report) {
        return Narrow(CheckReportText(report));
    }
};

TEST_F(DeviceCheckTest, ACleanDeviceOfEachKindPassesEveryCheckAndLeavesNothingBehind) {
    const char* const kDevices[] = {
        "",                                                  // the default device
        "SampleFormat=float32\nInputs=A, B, C\nOutputs=D\n", // other channels
        "StreamFormat=dsd\nSampleRate=5644800\n",            // DSD: one bit a sample
        "SampleRate=192000\nBufferSize=512\n",               // the minimum grows with the rate
    };
    for (const char* device : kDevices) {
        SCOPED_TRACE(device);
        // Removes the previous profile's device, so that the new one is the only device answering
        // instance 1 and is the one at index 0 for Stats below.
        Bus().Reset();
        AddDevices(device);
        const DeviceCheckReport report = Check();
        ASSERT_TRUE(report.present) << Narrow(report.absentReason);
        EXPECT_TRUE(report.Passed()) << Text(report);
        // Fatal, because the loop below indexes six results. Their order is part of what is
        // tested, and another test takes the stream result by its position, 5.
        ASSERT_EQ(6u, report.results.size()) << Text(report);
        const wchar_t* const kOrder[] = {L"identity", L"catalogue", L"settings",
                                         L"channels", L"latencies", L"stream"};
        for (size_t i = 0; i < 6; ++i) {
            EXPECT_EQ(kOrder[i], report.results[i].name);
            EXPECT_EQ(CheckOutcome::Passed, report.results[i].outcome) << Text(report);
            EXPECT_TRUE(report.results[i].lines.empty()) << Text(report);
        }
        // The stream ran and was taken down: no handle left, the clock stopped.
        EXPECT_EQ(0u, Bus().OpenHandleCount());
        const vdev::VirtualBus::StreamStats stats = Bus().Stats(0);
        EXPECT_FALSE(stats.enabled);
        // Shows that the stream really ran. The default device would tick about 94 times in the
        // half second, so the low bound leaves room for a slow machine.
        EXPECT_GT(stats.ticks, 20u);
    }
}

struct FaultCase {
    const char* what;
    // Owns its text, unlike the other members, because some profiles are put together at run time
    // by Repeat.
    std::string profile;
    const wchar_t* check; // the one check that must fail
    const char* line;     // its one line; a '*' stands for what the machine's timing decides
};

// Compares a line with a pattern in which the first '*' stands for any run of characters,
// including none. A second '*' would be taken literally, as part of the tail.
bool LineMatches(const std::string& pattern, const std::string& line) {
    const size_t star = pattern.find('*');
    if (star == std::string::npos) {
        return pattern == line;
    }
    const std::string head = pattern.substr(0, star);
    const std::string tail = pattern.substr(star + 1);
    // The length test comes first for two reasons. It stops head and tail from sharing characters,
    // so that "ab*ba" does not match "aba", and it keeps the unsigned subtraction below from
    // wrapping on a line shorter than the tail.
    return line.size() >= head.size() + tail.size() && line.compare(0, head.size(), head) == 0 &&
           line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(DeviceCheckTest, EachFaultFailsExactlyItsCheckWithOneLine) {
    // AnswerWord overwrites one 32-bit word of an answer at a byte offset, so these rows depend on
    // the layout of the answers. In the settings answer the PCM rates start at offset 8, which
    // makes offset 16 entry 2; the DSD count is at 136 and its list starts at 140. The number in
    // FailRequest picks which request fails: the third attach is output 0, because the two inputs
    // are attached first. Some rows sit right on a limit, such as a latency of 48000 where only
    // less than 48000 is accepted.
    const FaultCase kCases[] = {
        {"a kernel driver of another interface version", "InterfaceVersion=4.12\n", L"identity",
         "IoctlGetDriverInfo: interface version: expected 4.13, got 4.12"},
        // The device layer refuses a device whose version it cannot read; the check
        // still opens it and says why.
        {"driver info answered short", "ShortAnswer=GET_DRIVER_INFO:4\n", L"catalogue",
         "IoctlGetDriverInfo: answer length: expected 24 bytes, got 4"},
        {"settings answered short", "ShortAnswer=ASIO_QUERY_SETTINGS:200\n", L"catalogue",
         "IoctlAsioQuerySettings: answer length: expected 280 bytes, got 200"},
        {"channel info answered short", "ShortAnswer=IoctlAsioGetChannelInfo:100\n", L"catalogue",
         "IoctlAsioGetChannelInfo (input 0, input 1, output 0, output 1): answer length: "
         "expected 108 bytes, got 100"},
        {"a request refused", "FailRequest=ASIO_QUERY_LATENCIES:1:BUSY\n", L"catalogue",
         "IoctlAsioQueryLatencies: status: expected success, got 0xEE000007 (ZSTATUS_BUSY)"},
        {"channel ID strings cut before their terminator", "ShortAnswer=GET_CHANNEL_ID_STRING:3\n",
         L"catalogue",
         "IoctlGetChannelIdString (input 0, input 1, output 0, output 1): answer length: expected "
         "the string and its terminator, got 3 bytes without one"},
        {"a current rate the format does not offer", "AnswerWord=ASIO_QUERY_SETTINGS:0:12345\n",
         L"settings",
         "IoctlAsioQuerySettings: current sample rate: expected one of the PCM rates (44100, "
         "48000, 88200, 96000, 176400, 192000), got 12345"},
        {"a rate list longer than its array", "AnswerWord=ASIO_QUERY_SETTINGS:136:33\n",
         L"settings", "IoctlAsioQuerySettings: DSD rate count: expected at most 32, got 33"},
        {"a rate offered twice", "AnswerWord=ASIO_QUERY_SETTINGS:16:44100\n", L"settings",
         "IoctlAsioQuerySettings: PCM rate list: expected no rate twice, got 44100 again at entry "
         "2"},
        {"zeros in a rate list", "AnswerWord=ASIO_QUERY_SETTINGS:140:0\nAnswerWord=ASIO_QUERY_"
                                 "SETTINGS:144:0\n",
         L"settings",
         "IoctlAsioQuerySettings (entry 0, entry 1): DSD rate list: expected no zero entries, got "
         "0"},
        {"format bits nobody knows", "AnswerWord=ASIO_QUERY_SETTINGS:272:7\n", L"settings",
         "IoctlAsioQuerySettings: supported formats: expected bits 0 (PCM) and 1 (DSD) only, got "
         "0x7"},
        {"a buffer size of 0", "BufferSize=0\n", L"settings",
         "IoctlAsioQuerySettings: current buffer size: expected non-zero, got 0"},
        {"no minimum buffer size at any rate", "AnswerWord=GET_MIN_ASIO_BUFFER_SIZE:4:0\n",
         L"settings",
         "IoctlGetMinAsioBufferSize (48000 Hz, 44100 Hz, 88200 Hz, 96000 Hz, 176400 Hz, 192000 "
         "Hz): minimum buffer size: expected non-zero, got 0"},
        {"a minimum above the buffer size", "MinBufferSizeAt48k=512\n", L"settings",
         "IoctlGetMinAsioBufferSize (48000 Hz): minimum buffer size: expected at most the current "
         "buffer size 256, got 512"},
        {"an unknown sample format", "AnswerWord=ASIO_GET_CHANNEL_INFO:20:99\n", L"channels",
         "IoctlAsioGetChannelInfo (input 0, input 1, output 0, output 1): sample format: expected "
         "1, 2, 3 or 10, got 99"},
        {"every channel an output", "AnswerWord=ASIO_GET_CHANNEL_INFO:16:2\n", L"channels",
         "IoctlAsioGetChannelInfo (input 0, input 1): direction: expected 1 (input), got 2"},
        {"descriptors other than the list's", "AnswerWord=ASIO_GET_CHANNEL_INFO:0:5\n", L"channels",
         "IoctlAsioGetChannelInfo (input 0, input 1, output 0, output 1): descriptor: expected the "
         "one of its list entry, got another (input 0: 0x5:0x100 for 0x0:0x100)"},
        {"names without terminator", Repeat("AnswerWord", "ASIO_GET_CHANNEL_INFO", 24, 104, 4,
                                            "0x00410041"),
         L"channels",
         "IoctlAsioGetChannelInfo (input 0, input 1, output 0, output 1): name: expected a "
         "terminator within 42 characters, got none"},
        {"channel ID strings without terminator",
         Repeat("AnswerWord", "GET_CHANNEL_ID_STRING", 0, 252, 4, "0x41414141"), L"channels",
         "IoctlGetChannelIdString (input 0, input 1, output 0, output 1): channel ID string: "
         "expected a terminator within 256 bytes, got none"},
        {"an output latency of a second", "AnswerWord=ASIO_QUERY_LATENCIES:4:48000\n",
         L"latencies",
         "IoctlAsioQueryLatencies: output latency: expected below 48000 samples (1 s at 48000 Hz), "
         "got 48000"},
        {"a device that stops delivering", "StallAfterSwitches=10\n", L"stream",
         "stream: switches: expected 94 in 0.50 s (one each 5.33 ms), got * before they stopped"},
        {"a device that does not alternate the halves", "FrozenBufferIndex=1\n", L"stream",
         "stream: buffer index: expected to alternate, got the same half twice in a row * switches"},
        {"a refused enable", "FailRequest=ASIO_ENABLE_CHANNELS:1:BUSY\n", L"stream",
         "IoctlAsioEnableChannels: status: expected success, got 0xEE000007 (ZSTATUS_BUSY)"},
        {"a refused attach", "FailRequest=ASIO_ATTACH_DOUBLE_BUFFER:3:NO_MEMORY\n", L"stream",
         "IoctlAsioAttachDoubleBuffer (output 0): status: expected success, got 0xEE000020 "
         "(ZSTATUS_NO_MEMORY)"},
    };
    for (const FaultCase& c : kCases) {
        SCOPED_TRACE(c.what);
        Bus().Reset();
        AddDevices(c.profile);
        const DeviceCheckReport report = Check();
        // Even a device with a wrong version or a short driver info answer has to count as
        // present, since the fault is to be reported by a check and not as a missing device.
        ASSERT_TRUE(report.present) << Narrow(report.absentReason);
        EXPECT_FALSE(report.Passed());
        for (const CheckResult& result : report.results) {
            if (result.name == c.check) {
                EXPECT_EQ(CheckOutcome::Failed, result.outcome) << Text(report);
                // Fatal, because the first line is read next. A fault seen on several channels or
                // rates still has to come out as one line that lists them in brackets.
                ASSERT_EQ(1u, result.lines.size()) << Text(report);
                EXPECT_TRUE(LineMatches(c.line, Narrow(result.lines[0])))
                    << "want: " << c.line << "\n got: " << Narrow(result.lines[0]);
            } else {
                // Not failed, rather than passed: a check may be skipped when the fault takes away
                // what it would judge.
                EXPECT_NE(CheckOutcome::Failed, result.outcome) << Text(report);
            }
        }
        // Holds for the faults in mid-stream too, such as an attach refused after two others
        // succeeded, so the check has to clean up on its failure paths as well.
        EXPECT_EQ(0u, Bus().OpenHandleCount()) << "the check left a handle open";
    }
}

TEST_F(DeviceCheckTest, ADeviceAHostStreamsFromIsNotStreamedAndKeepsTheHostsChannel) {
    AddDevices("");
    // A host's driver holding the first input, as createBuffers leaves it.
    MovraAsioInterface host;
    ASSERT_EQ(ZSTATUS_SUCCESS, host.OpenDriver(vdev::kVirtualInterfaceClass, 1));
    // Committed pages start out zeroed, so the host hands over a cleared state. The memory and the
    // events have to outlive the host's open handle and are released only after host.Close()
    // below.
    SharedDoubleBufferState* state = static_cast<SharedDoubleBufferState*>(
        VirtualAlloc(NULL, sizeof(SharedDoubleBufferState), MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(nullptr, state);
    HANDLE events[3];
    for (HANDLE& event : events) {
        event = CreateEventW(NULL, FALSE, FALSE, NULL);
    }
    ASSERT_EQ(ZSTATUS_SUCCESS, host.IoctlAsioRegisterInstance(1));
    ASSERT_EQ(ZSTATUS_SUCCESS,
              host.IoctlAsioRegisterSharedObjects(state, events[0], events[1], events[2]));
    const vdev::DeviceProfile profile = Bus().Profile(0);
    // One channel held by the host is enough: the check is refused when it tries to acquire it and
    // then gives up streaming altogether.
    ASSERT_EQ(ZSTATUS_SUCCESS, host.IoctlAsioAcquireChannel(profile.channels[0].descriptor));

    const DeviceCheckReport report = Check();
    ASSERT_EQ(6u, report.results.size());
    // A skipped check does not spoil the verdict: the report passes although the stream was never
    // tried.
    EXPECT_TRUE(report.Passed()) << Text(report);
    const CheckResult& stream = report.results[5];
    EXPECT_EQ(CheckOutcome::Skipped, stream.outcome);
    ASSERT_EQ(1u, stream.lines.size());
    EXPECT_EQ("not streamed: a host is using the device (IoctlAsioAcquireChannel answered "
              "0xEE000006 (ZSTATUS_IN_USE))",
              Narrow(stream.lines[0]));
    // The host's channel is still its own; the check's handle is gone.
    EXPECT_EQ(1u, Bus().OpenHandleCount());
    // Success here shows that the check neither took the channel over nor released it on its way
    // out.
    EXPECT_EQ(ZSTATUS_SUCCESS, host.IoctlAsioReleaseChannel(profile.channels[0].descriptor));
    host.Close();
    for (HANDLE event : events) {
        CloseHandle(event);
    }
    VirtualFree(state, 0, MEM_RELEASE);
}

TEST_F(DeviceCheckTest, NoDeviceRunsNoCheckAndSaysWhy) {
    // Each reason is only a part of the expected message and is searched for within it, so the
    // rows need not spell out the rest, such as the interface class in the first two.
    struct AbsentCase {
        const char* profile; // NULL: no device at all
        GUID interfaceClass;
        uint32_t instance;
        const char* reason;
    };
    GUID audioClass = vdev::kVirtualInterfaceClass;
    audioClass.Data1 += 1; // configured one too high: the device is under the class before
    const AbsentCase kCases[] = {
        {NULL, vdev::kVirtualInterfaceClass, 1, "No interface of the ASIO interface class "},
        {"", audioClass, 1, "interface(s) are listed under "},
        {"", vdev::kVirtualInterfaceClass, 2,
         "None of the 1 interface(s) present answers ASIO instance number 2; instance numbers "
         "answered: 1."},
        {"OpenError=32\n", vdev::kVirtualInterfaceClass, 1,
         "interface 0 could not be opened: Windows error 32"},
    };
    for (const AbsentCase& c : kCases) {
        SCOPED_TRACE(c.reason);
        Bus().Reset();
        if (c.profile != NULL) {
            AddDevices(c.profile);
        }
        CheckOptions options;
        const DeviceCheckReport report = RunDeviceCheck(c.interfaceClass, c.instance, options);
        EXPECT_FALSE(report.present);
        // An absent device must not count as passed, even though no check has failed and the list
        // of results is empty.
        EXPECT_FALSE(report.Passed());
        EXPECT_TRUE(report.results.empty());
        EXPECT_NE(std::string::npos, Narrow(report.absentReason).find(c.reason))
            << Narrow(report.absentReason);
        const DeviceSnapshot snapshot = ReadDeviceSnapshot(c.interfaceClass, c.instance);
        EXPECT_FALSE(snapshot.present);
        // The check and the snapshot have to explain the absence in the same words, so the four
        // reasons above hold for both.
        EXPECT_EQ(report.absentReason, snapshot.absentReason);
    }
}

TEST_F(DeviceCheckTest, TheSnapshotShowsTheDeviceAsTheDriverHandsItToAHost) {
    // The values differ from the default device's 48000 Hz, 256 samples and two channels each way,
    // so a snapshot filled with defaults would be noticed. Each doubled backslash is a single one
    // in the profile text.
    AddDevices("InstanceId=USB\\VID_1D50&PID_6180\\SNAP7\nInputs=Mic, Line\nOutputs=Main L, "
               "Main R, Phones\nSampleFormat=float32\nSampleRate=96000\nBufferSize=128\n"
               "InputLatency=40\nOutputLatency=50\nDsdRates=2822400\n");
    // A second device answers another instance and stays out of the snapshot.
    AddDevices("AsioInstanceNumber=2\nInputs=Other\n");
    const DeviceSnapshot s = ReadDeviceSnapshot(vdev::kVirtualInterfaceClass, 1);
    ASSERT_TRUE(s.present) << Narrow(s.absentReason);
    EXPECT_EQ(1u, s.instanceNumber);
    EXPECT_EQ(L"USB\\VID_1D50&PID_6180\\SNAP7", s.instanceId);
    EXPECT_EQ(4u, s.interfaceMajorVersion);
    EXPECT_EQ(13u, s.interfaceMinorVersion);
    EXPECT_EQ(ZSTATUS_SUCCESS, s.settingsStatus);
    // Tells which format is current, not which are supported: the device runs PCM, yet offers a
    // DSD rate and reports both format bits below.
    EXPECT_FALSE(s.dsd);
    EXPECT_EQ(96000u, s.currentRate);
    EXPECT_EQ(6u, s.pcmRates.size());
    EXPECT_EQ(std::vector<uint32_t>(1, 2822400), s.dsdRates);
    EXPECT_EQ(kMovraSupportsPcm | kMovraSupportsDsd, s.supportedFormats);
    EXPECT_EQ(128u, s.bufferSize);
    EXPECT_EQ(64u, s.minBufferSize); // twice the minimum at 48 kHz
    EXPECT_EQ(40u, s.inputLatency);
    EXPECT_EQ(50u, s.outputLatency);
    // Two inputs and three outputs, inputs first. Fatal, because the loop below indexes five
    // channels.
    ASSERT_EQ(5u, s.channels.size());
    // The index starts again at 0 for each direction, while the ID string counts from 1 and puts
    // the direction in front of the device's instance ID: output index 2 gives "out3" followed by
    // that ID.
    const struct {
        bool isInput;
        uint32_t index;
        const wchar_t* name;
        const char* id;
    } kChannels[] = {
        {true, 0, L"Mic", "in1USB\\VID_1D50&PID_6180\\SNAP7"},
        {true, 1, L"Line", "in2USB\\VID_1D50&PID_6180\\SNAP7"},
        {false, 0, L"Main L", "out1USB\\VID_1D50&PID_6180\\SNAP7"},
        {false, 1, L"Main R", "out2USB\\VID_1D50&PID_6180\\SNAP7"},
        {false, 2, L"Phones", "out3USB\\VID_1D50&PID_6180\\SNAP7"},
    };
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(kChannels[i].isInput, s.channels[i].isInput);
        EXPECT_EQ(kChannels[i].index, s.channels[i].index);
        EXPECT_EQ(kChannels[i].name, s.channels[i].name);
        EXPECT_EQ(L"Float32LSB", SampleTypeName(s.channels[i].sampleFormat));
        EXPECT_EQ(ZSTATUS_SUCCESS, s.channels[i].idStatus);
        EXPECT_EQ(kChannels[i].id, s.channels[i].idString);
    }
    EXPECT_EQ(0u, Bus().OpenHandleCount());

    std::vector<DeviceListEntry> list;
    ASSERT_EQ(ZSTATUS_SUCCESS, ListDevices(vdev::kVirtualInterfaceClass, &list));
    // Unlike the snapshot, the list takes no instance number, so it also holds the second device,
    // in the order in which the two were added.
    ASSERT_EQ(2u, list.size());
    EXPECT_TRUE(list[0].opened);
    EXPECT_EQ(1u, list[0].instanceNumber);
    EXPECT_EQ(L"USB\\VID_1D50&PID_6180\\SNAP7", list[0].instanceId);
    EXPECT_EQ(2u, list[1].instanceNumber);
}

} // namespace
