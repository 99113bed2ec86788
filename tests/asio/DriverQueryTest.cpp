/*
 * Checks what the driver answers when a host asks about channels, names, buffer sizes, latencies,
 * future selectors and its control panel. A test describes a virtual device in a profile, puts it
 * on the bus, has the fixture create and initialise the driver, then calls the host interface and
 * compares results, output values and trace lines. The profile, the ini text and the host
 * program's name have to be in place before init. Failures are injected with FailRequest, whose
 * count runs from the moment it is set, so it comes right before the call it is meant for. Many
 * outputs are filled with odd values first, which tells an answer the driver wrote from one it
 * left alone.
 */
#include "tests/support/DriverFixture.h"
#include "tests/support/TestHost.h"

#include <functional>
#include <string>

namespace {

// Format 1 is one the driver reports as ASIOSTInt32LSB. The channel has no id string, and its
// remaining fields are zero.
vdev::ChannelProfile Channel(bool isInput, const std::wstring& name, uint32_t format = 1) {
    vdev::ChannelProfile channel = {isInput, format, name, "", {0, 0}, 0};
    return channel;
}

// InitWith returns null when init fails, but mDriver still points to the object then, so a test
// can go on to ask it for its error text or call init again.
class DriverQueries : public DriverTest {
protected:
    // A device with exactly these channels.
    IASIO* InitWith(const std::vector<vdev::ChannelProfile>& channels) {
        // Only the channel list is replaced; rates, buffer sizes and latencies stay those of the
        // default profile.
        vdev::DeviceProfile profile = vdev::DefaultDeviceProfile();
        profile.channels = channels;
        mDevice = Bus().AddDevice(profile);
        return CreateInitialised();
    }
    ASIOChannelInfo Info(long channel, bool isInput, ASIOError* result) {
        ASIOChannelInfo info;
        // A field the driver does not write keeps the pattern, so an untouched type reads
        // 0x5A5A5A5A. The channel number and direction are inputs to the call and must be set
        // after the fill.
        memset(&info, 0x5A, sizeof(info));
        info.channel = channel;
        info.isInput = isInput ? ASIOTrue : ASIOFalse;
        *result = mDriver->getChannelInfo(&info);
        return info;
    }
    int mDevice = -1;
};

TEST_F(DriverQueries, AnInputOnlyDeviceGetsTwoDummyOutputs) {
    ASSERT_NE(InitWith({Channel(true, L"Mic 1"), Channel(true, L"Mic 2")}), nullptr);
    // Both counts start at -1, so a call that returns ASE_OK without writing them fails the
    // comparisons.
    long in = -1, out = -1;
    EXPECT_EQ(mDriver->getChannels(&in, &out), ASE_OK);
    EXPECT_EQ(in, 2);
    EXPECT_EQ(out, 2);
    const char* names[] = {"Dummy OUT L", "Dummy OUT R"};
    for (long n = 0; n < 2; ++n) {
        ASIOError result;
        const ASIOChannelInfo info = Info(n, false, &result);
        EXPECT_EQ(result, ASE_OK);
        EXPECT_STREQ(info.name, names[n]);
        EXPECT_EQ(info.type, ASIOSTInt32LSB);
        EXPECT_EQ(info.isActive, ASIOFalse);
        EXPECT_EQ(info.channelGroup, 0);
    }
}

// With no channels on either side there are no dummies to add: init fails, and getChannels on the
// same object writes 0 and 0 over the -1 values as well as returning ASE_NotPresent.
TEST_F(DriverQueries, ADeviceWithoutChannelsFailsInit) {
    EXPECT_EQ(InitWith({}), nullptr);
    long in = -1, out = -1;
    EXPECT_EQ(mDriver->getChannels(&in, &out), ASE_NotPresent);
    EXPECT_EQ(in, 0);
    EXPECT_EQ(out, 0);
}

// A channel whose properties cannot be read leaves no list at all: one left out would
// shift every later channel's number, and a host's saved routing with it. init fails
// then and works once the device answers; in the initialised state the refresh of a
// query that fails so leaves the known list standing.
TEST_F(DriverQueries, ChannelsAreNumberedAsTheyArriveAndNoneIsLeftOut) {
    std::vector<vdev::ChannelProfile> channels = {Channel(true, L"A"), Channel(true, L"B"),
                                                  Channel(true, L"C"), Channel(true, L"D"),
                                                  Channel(false, L"Out")};
    channels[2].reportedDirection = 2; // listed as an input, says it is an output
    vdev::DeviceProfile profile = vdev::DefaultDeviceProfile();
    profile.channels = channels;
    mDevice = Bus().AddDevice(profile);
    // The second input's properties cannot be read.
    Bus().FailRequest(mDevice, MOVRA_IOCTL_ASIO_GET_CHANNEL_INFO, 2, ZSTATUS_BUSY);
    // Init asks for the channels' properties one by one and the second request fails. A single bad
    // channel is enough to fail all of init.
    EXPECT_EQ(CreateInitialised(), nullptr);
    char message[128] = {0};
    mDriver->getErrorMessage(message);
    EXPECT_STREQ(message, "No device is connected to the PC.");
    // The injected failure was used up by one request, so the same object can read all five
    // channels now without being released first.
    ASSERT_EQ(mDriver->init(NULL), ASIOTrue) << "init again once the device answers";

    struct Expected {
        long channel;
        bool isInput;
        const char* name;
    };
    // The direction a channel reports decides its side, and arrival order decides its number. C
    // was listed third among the inputs but says it is an output, so D moves up to input 2 and C
    // becomes output 0, ahead of Out, which arrived after it.
    const Expected expected[] = {
        {0, true, "A"}, {1, true, "B"}, {2, true, "D"}, {0, false, "C"}, {1, false, "Out"}};
    // getChannels in the initialised state refreshes: fail a channel again.
    Bus().FailRequest(mDevice, MOVRA_IOCTL_ASIO_GET_CHANNEL_INFO, 2, ZSTATUS_BUSY);
    long in = -1, out = -1;
    EXPECT_EQ(mDriver->getChannels(&in, &out), ASE_OK);
    EXPECT_EQ(in, 3);
    EXPECT_EQ(out, 2);
    // Without this line the counts above would also pass if no refresh had been attempted. It
    // shows that the refresh ran, failed and fell back to the list from init.
    EXPECT_EQ(Trace().Count("AsioDriver::getChannels: the channels known stand\n"), 1u);
    for (const Expected& e : expected) {
        ASIOError result;
        const ASIOChannelInfo info = Info(e.channel, e.isInput, &result);
        EXPECT_EQ(result, ASE_OK) << e.name;
        EXPECT_STREQ(info.name, e.name);
    }
    // Inputs run from 0 to 2, so -1 and 3 lie just outside either end.
    ASIOError result;
    Info(-1, true, &result);
    EXPECT_EQ(result, ASE_NotPresent);
    Info(3, true, &result);
    EXPECT_EQ(result, ASE_NotPresent);
    EXPECT_EQ(Trace().Count("AsioDriver::getChannelInfo: INDEX 3 not supported\n"), 1u);
}

// What a host reads of names and messages is the text in its own code page, not each
// character's low byte: the euro sign (U+20AC) is 0x80 in the Western code page, not
// 0xAC, and a character the code page lacks is the system's stand-in for it, not
// another character's byte (omega, U+03A9, is not the copyright sign, 0xA9).
TEST_F(DriverQueries, NamesAndMessagesReachTheHostInItsCodePage) {
    ASSERT_EQ(GetACP(), 1252u) << "the expectations are the Western code page's";
    // custom.ini is 8-bit text in the system's code page.
    std::wstring config = L"[DriverInterface]\r\nInterfaceGUID=";
    // The ini text carries the virtual device's interface class with Data1 lowered by one, and the
    // init below has to find the device with that value.
    GUID audioClass = vdev::kVirtualInterfaceClass;
    audioClass.Data1 -= 1;
    // Each wide character here stands for one byte of the 8-bit file. 0xE9, 0x80 and 0x9C must
    // therefore come back from getDriverName as the same three bytes.
    config += GuidText(audioClass) + L"\r\n[ASIO]\r\nAsioDriverGUID=" + GuidText(kClsid) +
              L"\r\nAsioDisplayName=Caf\xE9 \x80\x9C\r\nAsioInstanceNumber=1\r\n"
              L"AsioControlPanel=C:\\nowhere\\\x80.exe\r\n";
    ConfigureText(config);
    // These names reach the driver as UTF-16 and have to be converted. U+0153 becomes 0x9C in code
    // page 1252, whereas its low byte would be 0x53, the letter S. The space after each escape
    // also ends the hex digits.
    ASSERT_NE(InitWith({Channel(true, L"\x20AC In"), Channel(true, L"\x03A9 In"),
                        Channel(false, L"\x0153 Out")}),
              nullptr);
    char name[64];
    memset(name, 0x5A, sizeof(name));
    mDriver->getDriverName(name);
    EXPECT_STREQ(name, "Caf\xE9 \x80\x9C");
    // An empty name marks the omega channel, whose expected text is computed below.
    const struct {
        long channel;
        bool isInput;
        const char* name;
    } channels[] = {{0, true, "\x80 In"}, {1, true, ""}, {0, false, "\x9C Out"}};
    // Which character replaces omega is the system's choice, so the expected text comes from the
    // same kind of conversion instead of a literal.
    char omega[32] = {0};
    WideCharToMultiByte(CP_ACP, 0, L"\x03A9 In", -1, omega, sizeof(omega), NULL, NULL);
    for (const auto& c : channels) {
        ASIOError result;
        // Info returns a temporary, and the name is an array inside it. Copying it into a string
        // here keeps the text after the temporary is gone.
        const std::string got = Info(c.channel, c.isInput, &result).name;
        EXPECT_EQ(got, c.name[0] != 0 ? c.name : omega);
        EXPECT_EQ(got.find('\xA9'), std::string::npos);
    }
    EXPECT_EQ(mDriver->controlPanel(), ASE_NotPresent);
    char message[128];
    mDriver->getErrorMessage(message);
    // A position of 0 means the message starts with this text. The Windows error number after it
    // is left open, while the 0x80 in the path must survive as one byte.
    EXPECT_EQ(std::string(message).find("The control panel C:\\nowhere\\\x80.exe could not be "
                                        "started (Windows error "),
              0u)
        << message;
}

TEST_F(DriverQueries, SampleTypesNamesAndUnknownFormats) {
    // The host's name field holds 32 characters, so this name is cut to 31 and a terminator,
    // ending in the middle of "forty".
    const std::wstring longName = L"A very long channel name of forty chars";
    ASSERT_NE(InitWith({Channel(true, L"Int", 1), Channel(true, L"Int2", 2),
                        Channel(true, L"Float", 3), Channel(true, L"Dsd", 10),
                        Channel(true, L"Odd", 4), Channel(false, longName, 1)}),
              nullptr);
    struct Case {
        long channel;
        bool isInput;
        ASIOError result;
        ASIOSampleType type;
    };
    // Formats 1 and 2 both give 32-bit integers, 3 gives float and 10 gives DSD. Format 4 has no
    // sample type: the call fails and the type keeps the fill pattern, so the host is not handed a
    // made-up one.
    const Case cases[] = {
        {0, true, ASE_OK, ASIOSTInt32LSB},      {1, true, ASE_OK, ASIOSTInt32LSB},
        {2, true, ASE_OK, ASIOSTFloat32LSB},    {3, true, ASE_OK, ASIOSTDSDInt8MSB1},
        {4, true, ASE_InvalidMode, 0x5A5A5A5A}, {0, false, ASE_OK, ASIOSTInt32LSB}};
    for (const Case& c : cases) {
        ASIOError result;
        const ASIOChannelInfo info = Info(c.channel, c.isInput, &result);
        EXPECT_EQ(result, c.result) << c.channel;
        EXPECT_EQ(info.type, c.type) << c.channel;
    }
    ASIOError result;
    EXPECT_STREQ(Info(0, false, &result).name, "A very long channel name of for");
    EXPECT_EQ(Trace().Count("AsioDriver::getChannelInfo: channel type 4 unknown\n"), 1u);
}

// One null among otherwise valid pointers is enough for the call to be refused.
TEST_F(DriverQueries, NullHostPointersAreInvalidParameters) {
    ASSERT_NE(InitWith({Channel(true, L"In"), Channel(false, L"Out")}), nullptr);
    long a = 0, b = 0, c = 0, d = 0;
    EXPECT_EQ(mDriver->getChannels(NULL, &a), ASE_InvalidParameter);
    EXPECT_EQ(mDriver->getChannelInfo(NULL), ASE_InvalidParameter);
    EXPECT_EQ(mDriver->getBufferSize(&a, &b, NULL, &d), ASE_InvalidParameter);
    EXPECT_EQ(mDriver->getLatencies(&a, NULL), ASE_InvalidParameter);
    ASIOSamples samples;
    EXPECT_EQ(mDriver->getSamplePosition(&samples, NULL), ASE_InvalidParameter);
    // These two return nothing, so the check is just that they come back from a null pointer.
    mDriver->getDriverName(NULL);
    mDriver->getErrorMessage(NULL);
    IAsioChannelIdentification* identification = NULL;
    ASSERT_EQ(mDriver->QueryInterface(IID_IAsioChannelIdentification,
                                      reinterpret_cast<void**>(&identification)),
              S_OK);
    // A missing buffer and a buffer of length zero are told apart by their error codes; each call
    // has just one of the two faults.
    EXPECT_EQ(identification->GetChannelIdString(1, 0, NULL, 10), E_POINTER);
    char buffer[4];
    EXPECT_EQ(identification->GetChannelIdString(1, 0, buffer, 0), E_INVALIDARG);
    identification->Release();
    (void)c;
}

class BufferSizes : public DriverTest {};

// Two ways lead to compatible mode. The built-in one matches Pro Tools names in any case, also
// with more text after them, as in ProToolsFirst.EXE. The configured one compares whole file names
// from a comma-separated list, ignoring case, surrounding blanks and empty entries, so "Mixer"
// does not match Mixer.exe.
TEST_F(BufferSizes, CompatibleModeByHostProgram) {
    struct Case {
        const wchar_t* exe;
        const wchar_t* list;
        // The expected mode is true for either way in; builtIn is true just for hosts the driver
        // knows without the list.
        bool mode;
        bool builtIn;
    };
    const Case cases[] = {
        {L"protools.exe", L"", true, true},
        {L"ProToolsFirst.EXE", L"", true, true},
        {L"Mixer.exe", L"Foo.exe, mixer.EXE", true, false},
        {L"Mixer.exe", L"Mixer", false, false},
        {L"Mixer.exe", L"\t Mixer.exe,,", true, false},
        {L"Other.exe", L"Foo.exe, mixer.EXE", false, false},
    };
    AddDevice();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.exe << " / " << c.list);
        SetProcessExeName(c.exe);
        Configure(std::wstring(L"ReportCompatibleBufferSizesFor=") + c.list);
        // Clearing in each round means the counts after the loop belong to the last case alone.
        // Other.exe matches nothing there, so both entries are walked and traced, the second
        // without its leading blank.
        Trace().Clear();
        ASSERT_NE(CreateInitialised(), nullptr);
        AsioDriver* driver = static_cast<AsioDriver*>(mDriver);
        EXPECT_EQ(driver->IsCompatibleBufferSize(), c.mode);
        EXPECT_EQ(driver->IsCompatibleHost(), c.builtIn);
        if (!c.builtIn && c.list[0] != 0) {
            EXPECT_GT(Trace().Count("AsioDriver::CheckBufferSizeWorkaround: token = '"), 0u);
        }
    }
    EXPECT_EQ(Trace().Count("AsioDriver::CheckBufferSizeWorkaround: token = 'Foo.exe'\n"), 1u);
    EXPECT_EQ(Trace().Count("AsioDriver::CheckBufferSizeWorkaround: token = 'mixer.EXE'\n"), 1u);
}

// In compatible mode a PCM size goes up to the next power of two, 96 to 128, while 128 stays. A
// size of 0 falls back on the minimum, 48, which becomes 64. A size of 1 is already a power of two
// and stands, although it is below the minimum of 32. 0x80000001 has no higher power of two in 32
// bits and is passed on unchanged. DSD sizes, and sizes outside the mode, are not rounded.
TEST_F(BufferSizes, ReportedSizeFollowsModeFormatAndMinimum) {
    struct Case {
        bool mode;
        bool dsd;
        uint32_t deviceSize;
        uint32_t minimum;
        long expected;
    };
    const Case cases[] = {
        {true, false, 96, 32, 128},
        {true, false, 128, 32, 128},
        {true, false, 0, 48, 64},
        {true, true, 96, 32, 96},
        {false, false, 96, 32, 96},
        {true, false, 1, 32, 1},
        {true, false, 0x80000001u, 32, static_cast<long>(0x80000001u)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.deviceSize << (c.dsd ? " dsd" : "") << (c.mode ? " mode" : ""));
        Bus().Reset();
        vdev::DeviceProfile profile = vdev::DefaultDeviceProfile();
        (c.dsd ? profile.dsdBufferSize : profile.bufferSize) = c.deviceSize;
        profile.minBufferSizeAt48k = c.minimum;
        profile.dsdActive = c.dsd;
        if (c.dsd) {
            // The default rate is a PCM one, so a DSD profile needs its current rate changed along
            // with the flag.
            profile.currentSampleRate = profile.dsdRates[0];
        }
        Bus().AddDevice(profile);
        SetProcessExeName(c.mode ? L"ProTools.exe" : L"host.exe");
        ASSERT_NE(CreateInitialised(), nullptr);
        // Minimum, maximum and preferred agree and the granularity is 0: the host is offered one
        // size and no choice.
        long minSize = -1, maxSize = -1, preferred = -1, granularity = -1;
        EXPECT_EQ(mDriver->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
        EXPECT_EQ(minSize, c.expected);
        EXPECT_EQ(maxSize, c.expected);
        EXPECT_EQ(preferred, c.expected);
        EXPECT_EQ(granularity, 0);
    }
}

// One failed or timed-out query of the settings forgets nothing: every answer that
// rests on them is still what the device said last, and the run starts at its rate.
TEST_F(BufferSizes, AFailedRefreshKeepsWhatTheDriverKnows) {
    const int device = AddDevice();
    ASSERT_NE(CreateInitialised(), nullptr);
    // Drops what init asked for, so the minimum-size request looked at below is the one
    // getBufferSize made.
    Bus().ClearRequests();
    Bus().FailRequest(device, MOVRA_IOCTL_ASIO_QUERY_SETTINGS, 1, ZSTATUS_BUSY);
    long a = -7, b = -7, c = -7, d = -7;
    EXPECT_EQ(mDriver->getBufferSize(&a, &b, &c, &d), ASE_OK);
    EXPECT_EQ(a, 256);
    EXPECT_EQ(c, 256);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(Trace().Count("WARNING AsioDriver::UpdateAsioSettings: the last good settings "
                            "stand\n"),
              1u);
    // The minimum was asked for at the rate known, not at none.
    const std::vector<vdev::RequestRecord> min =
        Bus().Requests(MOVRA_IOCTL_GET_MIN_ASIO_BUFFER_SIZE);
    // Calling back() on an empty list is undefined, so the test has to stop here if no request was
    // made.
    ASSERT_FALSE(min.empty());
    // The request's input begins with the rate as a 32-bit number, hence this type for the byte
    // comparison.
    const uint32_t rate = 48000;
    EXPECT_EQ(0, memcmp(min.back().input.data(), &rate, sizeof(rate)));

    const struct {
        const char* what;
        std::function<ASIOError(IASIO*)> call;
        ASIOError expected;
    } calls[] = {
        {"getSampleRate",
         [](IASIO* driver) {
             ASIOSampleRate rate = 0;
             const ASIOError result = driver->getSampleRate(&rate);
             // Folds the check of the value into the result: ASE_OK with a wrong rate turns into
             // an error, so the loop needs to compare one code only.
             return rate == 48000.0 ? result : static_cast<ASIOError>(ASE_HWMalfunction);
         },
         ASE_OK},
        {"canSampleRate", [](IASIO* driver) { return driver->canSampleRate(44100.0); }, ASE_OK},
        {"kAsioCanDoIoFormat",
         [](IASIO* driver) {
             ASIOIoFormat format = {kASIODSDFormat, {0}};
             return driver->future(kAsioCanDoIoFormat, &format);
         },
         ASE_SUCCESS},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.what);
        // An injected failure is spent on one request, so it is set again for each call. This one
        // is a time-out where the first was a busy device, and the outcome must be the same.
        Bus().FailRequest(device, MOVRA_IOCTL_ASIO_QUERY_SETTINGS, 1, ZSTATUS_TIMEOUT);
        EXPECT_EQ(call.call(mDriver), call.expected);
    }
    // The host supplies the callbacks, so it is declared before createBuffers and lives until
    // after disposeBuffers.
    TestHost host;
    ASIOBufferInfo infos[2] = {{ASIOTrue, 0, {NULL, NULL}}, {ASIOFalse, 0, {NULL, NULL}}};
    ASSERT_EQ(mDriver->createBuffers(infos, 2, 256, host.Callbacks()), ASE_OK);
    EXPECT_EQ(mDriver->start(), ASE_OK);
    EXPECT_EQ(mDriver->stop(), ASE_OK);
    EXPECT_EQ(mDriver->disposeBuffers(), ASE_OK);
}

// A DSD session stays one after a failed query: the host is not told PCM.
TEST_F(BufferSizes, AFailedRefreshKeepsTheFormat) {
    vdev::DeviceProfile profile = vdev::DefaultDeviceProfile();
    profile.dsdActive = true;
    profile.currentSampleRate = profile.dsdRates[0];
    const int device = Bus().AddDevice(profile);
    ASSERT_NE(CreateInitialised(), nullptr);
    Bus().FailRequest(device, MOVRA_IOCTL_ASIO_QUERY_SETTINGS, 1, ZSTATUS_BUSY);
    ASIOSampleRate rate = 0;
    EXPECT_EQ(mDriver->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, static_cast<double>(profile.dsdRates[0]));
    // Starts as PCM, so a call that succeeds without writing the format is caught.
    ASIOIoFormat format = {kASIOPCMFormat, {0}};
    EXPECT_EQ(mDriver->future(kAsioGetIoFormat, &format), ASE_SUCCESS);
    EXPECT_EQ(format.FormatType, kASIODSDFormat);
}

// The latencies as the device said them last; none known is a failure, not 0/0.
TEST_F(BufferSizes, LatenciesAreTheDevicesBeforeBuffersAndTheLastGoodOnFailure) {
    vdev::DeviceProfile profile = vdev::DefaultDeviceProfile();
    profile.inputLatency = 100;
    profile.outputLatency = 200;
    const int device = Bus().AddDevice(profile);
    ASSERT_NE(CreateInitialised(), nullptr);
    long in = -1, out = -1;
    // The first latency query of this object fails, when there is nothing to fall back on. The
    // caller gets an error and its variables keep their -1.
    Bus().FailRequest(device, MOVRA_IOCTL_ASIO_QUERY_LATENCIES, 1, ZSTATUS_BUSY);
    EXPECT_EQ(mDriver->getLatencies(&in, &out), ASE_HWMalfunction);
    EXPECT_EQ(in, -1);
    EXPECT_EQ(out, -1);
    EXPECT_EQ(mDriver->getLatencies(&in, &out), ASE_OK);
    EXPECT_EQ(in, 100);
    EXPECT_EQ(out, 200);
    Bus().FailRequest(device, MOVRA_IOCTL_ASIO_QUERY_LATENCIES, 1, ZSTATUS_BUSY);
    in = out = -1;
    // The good answer just before was remembered, so the same failure now gives 100 and 200 with
    // ASE_OK. The variables were set back to -1 to show that both are written again.
    EXPECT_EQ(mDriver->getLatencies(&in, &out), ASE_OK);
    EXPECT_EQ(in, 100);
    EXPECT_EQ(out, 200);
    EXPECT_EQ(Trace().Count("WARNING AsioDriver::getLatencies: the last good latencies stand\n"),
              1u);
}

class OtherEntries : public DriverTest {};

TEST_F(OtherEntries, FutureSelectors) {
    const int device = AddDevice();
    ASSERT_NE(CreateInitialised(), nullptr);
    // Together with the check for an empty request list further down, this shows that the
    // selectors in between are answered without asking the device.
    Bus().ClearRequests();
    struct Case {
        long selector;
        ASIOError result;
    };
    // The fields differ from one another, so the trace lines show whether each value lands in its
    // own place.
    ASIOInputMonitor monitor = {1, 2, 0x20000000, ASIOTrue, 0x7FFFFFFF};
    // These selectors are called with a null parameter, which must not turn the answer into
    // ASE_InvalidParameter. The last one is a number the driver does not handle.
    const Case cases[] = {
        {kAsioEnableTimeCodeRead, ASE_NotPresent}, {kAsioDisableTimeCodeRead, ASE_NotPresent},
        {kAsioCanInputMonitor, ASE_NotPresent},    {kAsioSetInputGain, ASE_NotPresent},
        {kAsioCanTimeInfo, ASE_SUCCESS},           {kAsioCanTimeCode, ASE_NotPresent},
        {kAsioCanReportOverload, ASE_SUCCESS},    {0x7777, ASE_NotPresent}};
    for (const Case& c : cases) {
        EXPECT_EQ(mDriver->future(c.selector, NULL), c.result) << c.selector;
    }
    EXPECT_EQ(mDriver->future(kAsioSetInputMonitor, &monitor), ASE_NotPresent);
    EXPECT_EQ(Trace().Count("  Input Monitor: IN CHAN 1, OUT CHAN 2\n"), 1u);
    EXPECT_EQ(Trace().Count("                 STATE ON, GAIN 0x20000000, PAN 0x7FFFFFFF\n"), 1u);
    EXPECT_EQ(Trace().Count("AsioDriver::future: Unhandled selector 0x00007777\n"), 1u);
    EXPECT_TRUE(Bus().Requests().empty());

    uint32_t priority = 0;
    EXPECT_EQ(mDriver->future(kZarnekAsioGetThreadPrio, NULL), ASE_InvalidParameter);
    EXPECT_EQ(mDriver->future(kZarnekAsioSetThreadPrio, NULL), ASE_InvalidParameter);
    EXPECT_EQ(mDriver->future(kZarnekAsioGetThreadPrio, &priority), ASE_SUCCESS);
    // The profile on the bus is the device's live state, so it serves to check both what was read
    // and, after the set call, what was written.
    EXPECT_EQ(priority, Bus().Profile(device).threadPriority);
    priority = 7;
    EXPECT_EQ(mDriver->future(kZarnekAsioSetThreadPrio, &priority), ASE_SUCCESS);
    EXPECT_EQ(Bus().Profile(device).threadPriority, 7u);
    Bus().FailRequest(device, MOVRA_IOCTL_ASIO_GET_THREAD_PRIO, 1, ZSTATUS_BUSY);
    // A failed query must leave the caller's variable alone; 99 would otherwise be overwritten.
    priority = 99;
    EXPECT_EQ(mDriver->future(kZarnekAsioGetThreadPrio, &priority), ASE_HWMalfunction);
    EXPECT_EQ(priority, 99u);
}

TEST_F(OtherEntries, NamesVersionPositionAndErrorText) {
    AddDevice();
    Configure(L"AsioDisplayName=" + std::wstring(40, L'n'));
    // Create without init, because the first check is about an object that has not been
    // initialised.
    ASSERT_NE(Create(), nullptr);
    char name[32];
    mDriver->getDriverName(name);
    EXPECT_STREQ(name, "") << "nothing before init";
    ASSERT_EQ(mDriver->init(NULL), ASIOTrue);
    mDriver->getDriverName(name);
    // 40 characters are configured and the host's buffer holds 32, so 31 and the terminator
    // arrive.
    EXPECT_EQ(std::string(name), std::string(31, 'n'));
    EXPECT_EQ(mDriver->getDriverVersion(), 1037);
    // Set to 1 so that the zeros expected before a stream has started must come from the driver.
    // The four halves joined by OR are 0 only if each of them is.
    ASIOSamples position = {1, 1};
    ASIOTimeStamp time = {1, 1};
    EXPECT_EQ(mDriver->getSamplePosition(&position, &time), ASE_OK);
    EXPECT_EQ(position.hi | position.lo | time.hi | time.lo, 0u);
}

TEST_F(OtherEntries, ChannelIdStrings) {
    vdev::DeviceProfile profile = vdev::DefaultDeviceProfile();
    profile.channels[0].idString = "in1";
    Bus().AddDevice(profile);
    ASSERT_NE(CreateInitialised(), nullptr);
    IAsioChannelIdentification* identification = NULL;
    ASSERT_EQ(mDriver->QueryInterface(IID_IAsioChannelIdentification,
                                      reinterpret_cast<void**>(&identification)),
              S_OK);
    char id[64];
    EXPECT_EQ(identification->GetChannelIdString(1, 0, id, sizeof(id)), S_OK);
    const std::wstring instance = profile.instanceId;
    // The id is the channel's own string followed by the device's instance id. Copying wide
    // characters one by one into a narrow string works for plain ASCII text.
    EXPECT_EQ(std::string(id), "in1" + std::string(instance.begin(), instance.end()));
    // The text does not fit into 8 characters, and the call fails instead of handing over a
    // shortened id that could match the wrong channel.
    EXPECT_EQ(identification->GetChannelIdString(1, 0, id, 8), E_OUTOFMEMORY);
    EXPECT_EQ(identification->GetChannelIdString(1, 99, id, sizeof(id)), E_INVALIDARG);
    identification->Release();
}

class ControlPanel : public DriverTest {
protected:
    // What the started program saw as its command line, or "" after 10 s.
    std::wstring WaitForRecord(const std::wstring& path) {
        // 200 tries with 50 ms between them make up the ten seconds.
        for (int i = 0; i < 200; ++i) {
            // Share mode 0 makes the open fail while the started program still has the file open,
            // so a half-written record is not read.
            const HANDLE file =
                CreateFileW(path.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
            if (file != INVALID_HANDLE_VALUE) {
                wchar_t text[1024];
                DWORD read = 0;
                ReadFile(file, text, sizeof(text) - sizeof(wchar_t), &read, NULL);
                CloseHandle(file);
                // An empty file counts as not ready yet. A record that was read is deleted, so a
                // later run cannot take it for its own.
                if (read > 0) {
                    DeleteFileW(path.c_str());
                    return std::wstring(text, read / sizeof(wchar_t));
                }
            }
            Sleep(50);
        }
        return L"";
    }
};

TEST_F(ControlPanel, StartsTheProgramFromTheDllFolderQuotedWithItsArguments) {
    AddDevice();
    const std::wstring record = mFolder + L"\\panel.txt";
    Configure(L"AsioControlPanel=record_command_line.exe\r\nAsioControlPanelArgs=-x " + record);
    ASSERT_NE(CreateInitialised(), nullptr);
    EXPECT_EQ(mDriver->controlPanel(), ASE_OK);
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(NULL, exe, MAX_PATH);
    std::wstring folder(exe);
    // The + 1 keeps the trailing backslash, so the program name can be appended directly.
    folder.resize(folder.rfind(L'\\') + 1);
    // The program is configured without a folder, so the driver has to add one. The path is quoted
    // in case it contains blanks, and the arguments follow after one space as they were written.
    EXPECT_EQ(WaitForRecord(record), L"\"" + folder + L"record_command_line.exe\" -x " + record);
}

TEST_F(ControlPanel, NothingConfiguredOrNothingToStartIsNotPresent) {
    AddDevice();
    ASSERT_NE(CreateInitialised(), nullptr);
    EXPECT_EQ(mDriver->controlPanel(), ASE_NotPresent);
    EXPECT_EQ(
        Trace().Count("AsioDriver::controlPanel: control panel not supported in custom.ini\n"), 1u);
    Configure(L"AsioControlPanel=C:\\nowhere\\missing.exe");
    ASSERT_NE(CreateInitialised(), nullptr);
    // A button that cannot start its program is not done: the host is told.
    EXPECT_EQ(mDriver->controlPanel(), ASE_NotPresent);
    // The configured path is absolute and is used as it stands. The blank before the closing quote
    // separates the arguments, which are empty here.
    EXPECT_EQ(Trace().Count(
                  "AsioDriver::controlPanel: Trying to launch '\"C:\\nowhere\\missing.exe\" '\n"),
              1u);
    // Windows may report a missing path (3) or a missing file (2). Adding the counts accepts
    // either, but just one failure in all.
    EXPECT_EQ(
        Trace().Count("AsioDriver::controlPanel: CreateProcess() failed err=0x00000003\n") +
            Trace().Count("AsioDriver::controlPanel: CreateProcess() failed err=0x00000002\n"),
        1u);
}

} // namespace
