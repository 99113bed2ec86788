/*
 * Checks how the text of a profile file turns into DeviceSetup records: which values the keys set,
 * which keep their defaults, and what error text bad input gives. Literal text goes through Read,
 * which parses it with MovraIniFile and passes it to vdev::ReadDeviceProfiles, while two tests
 * call vdev::ReadDeviceProfileFile with a path on disk. The last test adds parsed setups to the
 * process-wide VirtualBus and sends real requests to see the faults act, so it resets that bus
 * before and after.
 */
#include "vdev/DeviceProfileFile.h"

#include "libwn/DeviceInterface/WnDeviceApi.h"
#include "libwn/WnStatusCodes.h"
#include "movra_api_lib/MovraIniFile.h"
#include "tests/support/Text.h"

#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <vector>

namespace {

using vdev::DeviceProfile;
using vdev::DeviceSetup;

// Reads the text as a profile file: the devices, or the error ("" when none).
std::vector<DeviceSetup> Read(const std::string& text, std::wstring* error) {
    MovraIniFile ini;
    // The INI layer has to accept even the wrong texts, since the errors under test come from
    // ReadDeviceProfiles. It is EXPECT because ASSERT needs a function that returns void.
    EXPECT_TRUE(ini.LoadText(text));
    std::vector<DeviceSetup> devices;
    error->clear();
    // The result is dropped on purpose of the signature: callers judge by the returned list and
    // the error text.
    vdev::ReadDeviceProfiles(ini, &devices, error);
    return devices;
}

// Goes field by field so that a failure names the field that differs. A field added to
// DeviceProfile needs a line here too, or a difference in it passes unnoticed.
void ExpectSameProfile(const DeviceProfile& a, const DeviceProfile& b) {
    EXPECT_EQ(a.asioInstanceNumber, b.asioInstanceNumber);
    EXPECT_EQ(a.interfaceMajorVersion, b.interfaceMajorVersion);
    EXPECT_EQ(a.interfaceMinorVersion, b.interfaceMinorVersion);
    EXPECT_EQ(a.instanceId, b.instanceId);
    // A GUID is 16 bytes without padding, so comparing the bytes compares the value.
    EXPECT_EQ(memcmp(&a.containerId, &b.containerId, sizeof(GUID)), 0);
    // The loop indexes b by the size of a, so unequal sizes must stop here. ASSERT leaves only
    // this function; the calling test goes on.
    ASSERT_EQ(a.channels.size(), b.channels.size());
    for (size_t i = 0; i < a.channels.size(); ++i) {
        EXPECT_EQ(a.channels[i].isInput, b.channels[i].isInput) << i;
        EXPECT_EQ(a.channels[i].sampleFormat, b.channels[i].sampleFormat) << i;
        EXPECT_EQ(a.channels[i].name, b.channels[i].name) << i;
        EXPECT_EQ(a.channels[i].idString, b.channels[i].idString) << i;
    }
    EXPECT_EQ(a.currentSampleRate, b.currentSampleRate);
    EXPECT_EQ(a.pcmRates, b.pcmRates);
    EXPECT_EQ(a.dsdRates, b.dsdRates);
    EXPECT_EQ(a.supportedFormats, b.supportedFormats);
    EXPECT_EQ(a.dsdActive, b.dsdActive);
    EXPECT_EQ(a.bufferSize, b.bufferSize);
    EXPECT_EQ(a.dsdBufferSize, b.dsdBufferSize);
    EXPECT_EQ(a.minBufferSizeAt48k, b.minBufferSizeAt48k);
    EXPECT_EQ(a.inputLatency, b.inputLatency);
    EXPECT_EQ(a.outputLatency, b.outputLatency);
    EXPECT_EQ(a.unreportedDelay, b.unreportedDelay);
    EXPECT_EQ(a.corruptedSample, b.corruptedSample);
    EXPECT_EQ(a.threadPriority, b.threadPriority);
    EXPECT_EQ(a.clockPpm, b.clockPpm);
}

// The sample file the build puts beside the virtual DLL says what the default
// profile is: reading it must give exactly that device.
TEST(DeviceProfileFile, TheSampleFileDescribesTheDefaultDevice) {
    wchar_t exe[MAX_PATH];
    ASSERT_NE(GetModuleFileNameW(NULL, exe, MAX_PATH), 0u);
    std::wstring path = exe;
    // Starts from the executable's folder, so the working directory does not matter. The + 1 keeps
    // the backslash: C:\\out\\tests\\t.exe gives C:\\out\\tests\\..\\virtual\\virtual_device.ini.
    path = path.substr(0, path.find_last_of(L'\\') + 1) + L"..\\virtual\\virtual_device.ini";
    std::vector<DeviceSetup> devices;
    std::wstring error;
    ASSERT_TRUE(vdev::ReadDeviceProfileFile(path.c_str(), &devices, &error)) << Narrow(error);
    ASSERT_EQ(devices.size(), 1u);
    ExpectSameProfile(devices[0].profile, vdev::DefaultDeviceProfile());
    // The faults lie beside the profile in DeviceSetup, where ExpectSameProfile does not look. The
    // sample file must leave them at 0, or the device it describes would misbehave.
    EXPECT_EQ(devices[0].openError, 0u);
    EXPECT_EQ(devices[0].resetAfterSwitches, 0u);
    EXPECT_EQ(devices[0].skipSwitch, 0u);
    EXPECT_EQ(devices[0].lateSwitch, 0u);
}

TEST(DeviceProfileFile, KeysChangeTheDeviceAndTheRestKeepsTheDefault) {
    std::wstring error;
    // The first section replaces lists, numbers and formats, two of them with empty values. The
    // second is spelled [device2] to show that the case of a section name does not matter, and its
    // +1000 shows that an explicit plus sign is accepted.
    const std::vector<DeviceSetup> devices = Read("[Device1]\n"
                                                  "Inputs=Mic L, Mic R, Line\n"
                                                  "Outputs=\n"
                                                  "SampleFormat=float32\n"
                                                  "PcmRates=44100,48000\n"
                                                  "DsdRates=\n"
                                                  "SampleRate=44100\n"
                                                  "InterfaceVersion=3.7\n"
                                                  "OpenError=32\n"
                                                  "UnreportedDelay=17\n"
                                                  "ClockPpm=-250.5\n"
                                                  "[device2]\n"
                                                  "ClockPpm=+1000\n"
                                                  "ResetAfterSwitches=500\n"
                                                  "StreamFormat=dsd\n",
                                                  &error);
    ASSERT_EQ(devices.size(), 2u) << Narrow(error);
    const DeviceProfile& first = devices[0].profile;
    // An empty Outputs= means no outputs, not the default ones, so the three inputs are the whole
    // channel list.
    ASSERT_EQ(first.channels.size(), 3u);
    const wchar_t* names[] = {L"Mic L", L"Mic R", L"Line"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(first.channels[i].isInput);
        EXPECT_EQ(first.channels[i].name, names[i]);
        EXPECT_EQ(first.channels[i].sampleFormat, static_cast<uint32_t>(MOVRA_FORMAT_FLOAT32));
        // ID strings follow the position in the list and count from 1: index 0 is "in1", index 2
        // is "in3".
        EXPECT_EQ(first.channels[i].idString, "in" + std::to_string(i + 1));
    }
    // The outer parentheses are needed: the preprocessor would otherwise split the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ(first.pcmRates, (std::vector<uint32_t>{44100, 48000}));
    EXPECT_TRUE(first.dsdRates.empty());
    // No key in the text sets the supported formats. They follow from the rate lists, so emptying
    // DsdRates leaves only the PCM flag.
    EXPECT_EQ(first.supportedFormats, kMovraSupportsPcm);
    EXPECT_EQ(first.currentSampleRate, 44100u);
    EXPECT_EQ(first.interfaceMajorVersion, 3u);
    EXPECT_EQ(first.interfaceMinorVersion, 7u);
    EXPECT_EQ(devices[0].openError, 32u);
    // BufferSize is not in the section, so it keeps the default. The expected value is taken from
    // the default profile, so the test holds if that default changes.
    EXPECT_EQ(first.bufferSize, vdev::DefaultDeviceProfile().bufferSize);
    EXPECT_EQ(first.unreportedDelay, 17u);
    // The 17 given to the first device must not carry over: each section starts from the defaults,
    // not from the section before it.
    EXPECT_EQ(devices[1].profile.unreportedDelay, 0u);
    // An exact comparison works here because -250.5 and 1000 have exact binary representations.
    EXPECT_EQ(first.clockPpm, -250.5);
    EXPECT_EQ(devices[1].profile.clockPpm, 1000.0);

    // The second device is told apart from the first without being asked to.
    const DeviceProfile& second = devices[1].profile;
    // There is no AsioInstanceNumber key in the text; the 2 comes with the device being the second
    // one.
    EXPECT_EQ(second.asioInstanceNumber, 2u);
    EXPECT_NE(second.instanceId, first.instanceId);
    EXPECT_NE(memcmp(&second.containerId, &first.containerId, sizeof(GUID)), 0);
    EXPECT_TRUE(second.dsdActive);
    // StreamFormat=dsd without a SampleRate selects the first DSD rate, as a PCM rate would not
    // fit the active format.
    EXPECT_EQ(second.currentSampleRate, second.dsdRates[0]);
    EXPECT_EQ(devices[1].resetAfterSwitches, 500u);
    EXPECT_EQ(devices[1].openError, 0u);
}

TEST(DeviceProfileFile, TheFaultKeysAreRead) {
    std::wstring error;
    // The text mixes the accepted spellings: spaces around = and :, decimal and hexadecimal
    // numbers, request names with the MOVRA_IOCTL_ prefix, without it or in the IoctlAsio... form,
    // and status names with or without ZSTATUS_ in either case. FailRequest and AnswerWord may be
    // repeated, each line adding an entry, whereas a second SampleRate is refused as a duplicate.
    const std::vector<DeviceSetup> devices =
        Read("[Device1]\n"
             "RemoveAfterSwitches=1200\n"
             "ReturnAfterMs=2000\n"
             "StallAfterSwitches=300\n"
             "FrozenBufferIndex=1\n"
             "SkipSwitches=5:7\n"
             "LateSwitches = 30 : 0 : 1000\n"
             "RequestDelayMs=15\n"
             "FailRequest=ASIO_ENABLE_CHANNELS:2:0xC000009D\n"
             "FailRequest = IoctlAsioQuerySettings : 3 : zstatus_device_removed\n"
             "FailRequest=MOVRA_IOCTL_GET_DRIVER_INFO:1:BUSY\n"
             "ShortAnswer=ASIO_QUERY_SETTINGS:200\n"
             "AnswerWord = IoctlAsioGetChannelInfo : 0x14 : 0x63\n"
             "AnswerWord=ASIO_QUERY_LATENCIES:4:96000\n"
             "[Device2]\n"
             "RemoveAfterSwitches=5\n",
             &error);
    ASSERT_EQ(devices.size(), 2u) << Narrow(error);
    EXPECT_EQ(devices[0].removeAfterSwitches, 1200u);
    EXPECT_EQ(devices[0].returnAfterMs, 2000u);
    EXPECT_EQ(devices[0].stallAfterSwitches, 300u);
    EXPECT_TRUE(devices[0].frozenBufferIndex);
    // 5:7 is split into a first switch and a step, which means switches 5, 12, 19 and so on.
    EXPECT_EQ(devices[0].skipSwitch, 5u);
    EXPECT_EQ(devices[0].skipEvery, 7u);
    EXPECT_EQ(devices[0].lateSwitch, 30u);
    // A step of 0 means that switch 30 alone is late. The 1000 percent after it, ten periods, is
    // the largest value accepted; 1001 is among the refused cases.
    EXPECT_EQ(devices[0].lateEvery, 0u);
    EXPECT_EQ(devices[0].latePercent, 1000u);
    EXPECT_EQ(devices[0].requestDelayMs, 15u);
    // The loop indexes three entries, so a shorter list has to end the test here.
    ASSERT_EQ(devices[0].failures.size(), 3u);
    // In the order of the lines in the text. Each line uses another spelling of the request name
    // and of the status, and all must resolve to the same constants the driver uses.
    const vdev::RequestFailure expected[] = {
        {MOVRA_IOCTL_ASIO_ENABLE_CHANNELS, 2, 0xC000009Du},
        {MOVRA_IOCTL_ASIO_QUERY_SETTINGS, 3, ZSTATUS_DEVICE_REMOVED},
        {MOVRA_IOCTL_GET_DRIVER_INFO, 1, ZSTATUS_BUSY},
    };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(devices[0].failures[i].code, expected[i].code) << i;
        EXPECT_EQ(devices[0].failures[i].nth, expected[i].nth) << i;
        EXPECT_EQ(devices[0].failures[i].status, expected[i].status) << i;
    }
    ASSERT_EQ(devices[0].answerChanges.size(), 3u);
    // ShortAnswer and AnswerWord share one list, told apart by the shorten flag. The first entry
    // cuts the answer to 200 bytes and leaves the value at 0; the second comes from 0x14 and 0x63,
    // which are offset 20 and value 99.
    const vdev::AnswerChange changes[] = {
        {MOVRA_IOCTL_ASIO_QUERY_SETTINGS, true, 200, 0},
        {MOVRA_IOCTL_ASIO_GET_CHANNEL_INFO, false, 20, 99},
        {MOVRA_IOCTL_ASIO_QUERY_LATENCIES, false, 4, 96000},
    };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(devices[0].answerChanges[i].code, changes[i].code) << i;
        EXPECT_EQ(devices[0].answerChanges[i].shorten, changes[i].shorten) << i;
        EXPECT_EQ(devices[0].answerChanges[i].bytesOrOffset, changes[i].bytesOrOffset) << i;
        EXPECT_EQ(devices[0].answerChanges[i].value, changes[i].value) << i;
    }
    // The second section sets a single key, so the checks from here on show the unset values and
    // that no fault of the first device leaks into it.
    EXPECT_TRUE(devices[1].answerChanges.empty());
    EXPECT_EQ(devices[1].removeAfterSwitches, 5u);
    // An unset return time is kNoReturn, while the other unset numbers checked here are 0.
    EXPECT_EQ(devices[1].returnAfterMs, vdev::VirtualBus::kNoReturn) << "stays out";
    EXPECT_EQ(devices[1].stallAfterSwitches, 0u);
    EXPECT_FALSE(devices[1].frozenBufferIndex);
    EXPECT_EQ(devices[1].skipSwitch, 0u);
    EXPECT_EQ(devices[1].lateSwitch, 0u);
    EXPECT_TRUE(devices[1].failures.empty());
    EXPECT_EQ(devices[1].requestDelayMs, 0u);
}

// A file that is wrong anywhere gives no device and says where.
TEST(DeviceProfileFile, AnyWrongKeyOrValueGivesNoDeviceAndSaysWhere) {
    // The cases cover numbering of sections, unknown and repeated keys, malformed values, and
    // values that only clash with another key, such as a ReturnAfterMs without RemoveAfterSwitches
    // or a SampleRate missing from the rates.
    const struct {
        // Limits are tried just past their edge: 4294967296 is 2^32, one more than 32 bits hold,
        // and 0x1FFFFFFFF needs 33 bits. A failing request is counted from 1, so 0 is refused, and
        // so are the statuses 0x0 and SUCCESS, which would be no failure.
        const char* text;
        // A part of the expected message, not the whole of it, so it may stop in mid-sentence. In
        // "SkipSwitches=5::" the first colon belongs to the value and the second to the message.
        const char* error;
    } cases[] = {
        {"", "no [Device1] section"},
        {"[Device2]\n", "section [Device2]: expected [Device1]"},
        {"[Device1]\n[Device3]\n", "section [Device3]: expected [Device2]"},
        {"[Device1]\nOpenEror=5\n", "[Device1] OpenEror: unknown key"},
        {"[Device1]\nBufferSize=-1\n", "[Device1] BufferSize=-1: not a number"},
        {"[Device1]\nBufferSize=4294967296\n", "BufferSize=4294967296: not a number"},
        {"[Device1]\nBufferSize=0x100\n", "BufferSize=0x100: not a number"},
        {"[Device1]\nAsioInstanceNumber=\n", "AsioInstanceNumber=: not a number"},
        {"[Device1]\nPcmRates=44100,,48000\n", "PcmRates=44100,,48000: not a list of rates"},
        {"[Device1]\nPcmRates=\nDsdRates=\n", "a device needs PCM or DSD rates"},
        {"[Device1]\nSampleRate=12345\n", "SampleRate=12345: not one of the rates"},
        {"[Device1]\nDsdRates=\nStreamFormat=dsd\n", "StreamFormat=dsd: the device has no"},
        {"[Device1]\nStreamFormat=mp3\n", "StreamFormat=mp3: not pcm or dsd"},
        {"[Device1]\nSampleFormat=int24\n", "SampleFormat=int24: not int32 or float32"},
        {"[Device1]\nInterfaceVersion=4\n", "InterfaceVersion=4: not MAJOR.MINOR"},
        {"[Device1]\nContainerId=3F5A9C21\n", "ContainerId=3F5A9C21: not a GUID"},
        {"[Device1]\nInputs=In 1,,In 3\n", "Inputs=In 1,,In 3: channel names are"},
        {"[Device1]\nOutputs=ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOP\n", "channel names are"},
        {"[Device1]\n[Device2]\nThreadPriority=high\n", "[Device2] ThreadPriority=high"},
        {"[Device1]\nSampleRate=48000\nSampleRate=44100\n", "SampleRate: given more than once"},
        {"[Device1]\nReturnAfterMs=100\n", "ReturnAfterMs=100: a device returns only after"},
        {"[Device1]\nRemoveAfterSwitches=9\nReturnAfterMs=soon\n", "ReturnAfterMs=soon: not"},
        {"[Device1]\nStallAfterSwitches=-1\n", "StallAfterSwitches=-1: not a number"},
        {"[Device1]\nRequestDelayMs=1.5\n", "RequestDelayMs=1.5: not a number"},
        {"[Device1]\nFrozenBufferIndex=yes\n", "FrozenBufferIndex=yes: not 0 or 1"},
        {"[Device1]\nSkipSwitches=5\n", "SkipSwitches=5: not N:EVERY (switch N of a stream"},
        {"[Device1]\nSkipSwitches=5:7:1\n", "SkipSwitches=5:7:1: not N:EVERY"},
        {"[Device1]\nSkipSwitches=-5:0\n", "SkipSwitches=-5:0: not N:EVERY"},
        {"[Device1]\nSkipSwitches=5:\n", "SkipSwitches=5:: not N:EVERY"},
        {"[Device1]\nSkipSwitches=4294967296:0\n", "SkipSwitches=4294967296:0: not"},
        {"[Device1]\nLateSwitches=5:0\n", "LateSwitches=5:0: not N:EVERY:PERCENT (switch N"},
        {"[Device1]\nLateSwitches=5:0:0\n", "LateSwitches=5:0:0: not N:EVERY:PERCENT"},
        {"[Device1]\nLateSwitches=5:0:1001\n", "LateSwitches=5:0:1001: not N:EVERY:PERCENT"},
        {"[Device1]\nLateSwitches=5:0:50%\n", "LateSwitches=5:0:50%: not N:EVERY:PERCENT"},
        {"[Device1]\nLateSwitches=5:x:50\n", "LateSwitches=5:x:50: not N:EVERY:PERCENT"},
        {"[Device1]\nClockPpm=1000.5\n", "ClockPpm=1000.5: not a number of ppm from -1000 to 1000"},
        {"[Device1]\nClockPpm=-2000\n", "ClockPpm=-2000: not a number of ppm"},
        {"[Device1]\nClockPpm=1e2\n", "ClockPpm=1e2: not a number of ppm"},
        {"[Device1]\nClockPpm=5.\n", "ClockPpm=5.: not a number of ppm"},
        {"[Device1]\nClockPpm=\n", "ClockPpm=: not a number of ppm"},
        {"[Device1]\nFailRequest=ASIO_QUERY_SETTINGS:1\n",
         "FailRequest=ASIO_QUERY_SETTINGS:1: not"},
        {"[Device1]\nFailRequest=ASIO_QUERY:1:BUSY\n", "FailRequest=ASIO_QUERY:1:BUSY: not"},
        {"[Device1]\nFailRequest=ASIO_QUERY_SETTINGS:0:BUSY\n", "ASIO_QUERY_SETTINGS:0:BUSY: not"},
        {"[Device1]\nFailRequest=ASIO_QUERY_SETTINGS:1:0x0\n", "ASIO_QUERY_SETTINGS:1:0x0: not"},
        {"[Device1]\nFailRequest=ASIO_QUERY_SETTINGS:1:0x1FFFFFFFF\n", ":1:0x1FFFFFFFF: not"},
        {"[Device1]\nFailRequest=ASIO_QUERY_SETTINGS:1:SLOW\n", "ASIO_QUERY_SETTINGS:1:SLOW: not"},
        {"[Device1]\nFailRequest=ASIO_QUERY_SETTINGS:1:SUCCESS\n", ":1:SUCCESS: not"},
        {"[Device1]\nShortAnswer=ASIO_QUERY_SETTINGS\n", "ShortAnswer=ASIO_QUERY_SETTINGS: not"},
        {"[Device1]\nShortAnswer=ASIO_QUERY_SETTINGS:1:2\n", ":1:2: not NAME:BYTES"},
        {"[Device1]\nShortAnswer=SETTINGS:4\n", "ShortAnswer=SETTINGS:4: not"},
        {"[Device1]\nAnswerWord=ASIO_GET_CHANNEL_INFO:20\n", ":20: not NAME:OFFSET:VALUE"},
        {"[Device1]\nAnswerWord=ASIO_GET_CHANNEL_INFO:20:0x1FFFFFFFF\n", ":0x1FFFFFFFF: not"},
        {"[Device1]\nAnswerWord=ASIO_GET_CHANNEL_INFO:x:1\n", ":x:1: not"},
    };
    for (const auto& c : cases) {
        std::wstring error;
        // The list must be empty even when an earlier section was good: in the case with
        // ThreadPriority=high in [Device2], the valid [Device1] is not returned either.
        EXPECT_TRUE(Read(c.text, &error).empty()) << c.text;
        EXPECT_NE(Narrow(error).find(c.error), std::string::npos)
            << c.text << " gave: " << Narrow(error);
    }
}

TEST(DeviceProfileFile, AMissingFileIsAnErrorNamingIt) {
    // Starts with one element, so that the check for an empty list proves that a failed read
    // clears what the caller passed in.
    std::vector<DeviceSetup> devices(1);
    std::wstring error;
    EXPECT_FALSE(
        vdev::ReadDeviceProfileFile(L"C:\\no\\such\\virtual_device.ini", &devices, &error));
    EXPECT_TRUE(devices.empty());
    // The error carries the full path as given, so that a user can tell which file was looked for.
    EXPECT_NE(error.find(L"C:\\no\\such\\virtual_device.ini: cannot be read"), std::wstring::npos);
}

// The faults of the file reach the bus: a device that cannot be opened, one whose
// second request of a name fails, one whose requests complete late.
TEST(DeviceProfileFile, AddDeviceAppliesTheFaults) {
    // There is no fixture here, so the test installs and empties the shared bus itself. Devices
    // left by another test would otherwise still be on it.
    vdev::VirtualBus& bus = vdev::VirtualBus::Instance();
    ASSERT_TRUE(vdev::VirtualBus::Install());
    bus.Reset();
    std::wstring error;
    const std::vector<DeviceSetup> devices =
        Read("[Device1]\nOpenError=32\n"
             "[Device2]\nFailRequest=ASIO_GET_INSTANCE_NUM:2:0xC000009D\n"
             "[Device3]\nRequestDelayMs=200\n",
             &error);
    ASSERT_EQ(devices.size(), 3u) << Narrow(error);
    // Holds what the bus calls each device, in file order: numbers[0] belongs to [Device1],
    // numbers[2] to [Device3]. The bus's own number, not the section's, is what DevicePath takes.
    std::vector<int> numbers;
    for (const DeviceSetup& setup : devices) {
        numbers.push_back(vdev::AddDevice(bus, setup));
    }
    // The handle is opened for overlapped use because the requests below pass an OVERLAPPED and
    // one device completes them late.
    const auto open = [&bus](int device) {
        return WnGetDeviceApi().CreateFileW(bus.DevicePath(device).c_str(),
                                            GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                                            FILE_FLAG_OVERLAPPED, NULL);
    };
    EXPECT_EQ(open(numbers[0]), INVALID_HANDLE_VALUE);
    // Read straight after the failed open, before another API call can replace the thread's last
    // error. The 32 is the OpenError value from the text.
    EXPECT_EQ(GetLastError(), 32u);

    // The request's result: its error, and whether it was still pending on return.
    const auto ask = [](HANDLE handle, bool* pending) {
        OVERLAPPED overlapped = {};
        // A fresh manual-reset event for each request: it stays signalled after completion, so the
        // wait below returns even if the request finished before it began.
        overlapped.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
        uint32_t number = 0;
        DWORD bytes = 0;
        // 0 stands for success at once. Otherwise the last error tells a failure from
        // ERROR_IO_PENDING, which means that the request was accepted and its result is still to
        // come.
        DWORD error =
            WnGetDeviceApi().DeviceIoControl(handle, MOVRA_IOCTL_ASIO_GET_INSTANCE_NUM, NULL, 0,
                                             &number, sizeof(number), &bytes, &overlapped)
                ? 0
                : GetLastError();
        *pending = error == ERROR_IO_PENDING;
        if (*pending) {
            // The TRUE makes this wait for completion. The OVERLAPPED and the output number live
            // on this stack frame, so returning while the request is pending would let it write
            // into memory no longer theirs.
            error = GetOverlappedResult(handle, &overlapped, &bytes, TRUE) ? 0 : GetLastError();
        }
        CloseHandle(overlapped.hEvent);
        return error;
    };
    // The first device is left out because it cannot be opened.
    for (int device : {numbers[1], numbers[2]}) {
        const HANDLE handle = open(device);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        const bool delayed = device == numbers[2];
        const DWORD failing = delayed ? 0 : 0xC000009Du;
        // For [Device2] the results are 0, 0xC000009D, 0: the second request fails, and the third
        // shows that the failure happens once. For [Device3] all three succeed. The status must
        // arrive as the last error unchanged, not translated into another code.
        const DWORD expected[] = {0, failing, 0};
        // All three requests use one open handle, one after the other, so that the second pass of
        // the loop is the device's second request of that name.
        for (DWORD want : expected) {
            bool pending = false;
            EXPECT_EQ(ask(handle, &pending), want) << device;
            // The 200 ms delay must show as a pending return on every request of the delayed
            // device, while the other device answers at once, even when it fails.
            EXPECT_EQ(pending, delayed) << device;
        }
        // The handle came from the device API's CreateFileW and goes back through the same API,
        // unlike the event above, which is a plain Win32 handle.
        WnGetDeviceApi().CloseHandle(handle);
    }
    bus.Reset();
}

} // namespace
