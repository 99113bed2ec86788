#include "tests/support/DriverFixture.h"
#include "tests/support/LowAddressSpace.h"
#include "tests/support/ProcessResources.h"
#include "tests/support/TestHost.h"

#include <math.h>
#include <process.h>

namespace {

// The first output's channel information says 32-bit PCM, whatever the device's stream.
void FirstOutputAsPcm(void*, vdev::RequestAnswer* answer) {
    AsioChannelProps props;
    if (answer->status != 0 || answer->bytes.size() != sizeof(props)) {
        return;
    }
    memcpy(&props, answer->bytes.data(), sizeof(props));
    if (props.Direction != kMovraDirectionInput && props.SampleFormat == MOVRA_FORMAT_DSD_MSB &&
        props.Descriptor.Second == 0x102) {
        props.SampleFormat = MOVRA_FORMAT_INT32;
        memcpy(answer->bytes.data(), &props, sizeof(props));
    }
}

class Streaming : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        // As in the field: per-switch tracing is off unless someone is looking.
        Trace().SetTraceMask(Trace().GetTraceMask() & ~WN_TRACE_MASK_DATAFLOW);
    }
    // All channels of the default device: 2 inputs, 2 outputs.
    ASIOError CreateAllBuffers(long bufferSize) {
        mInfos.clear();
        for (long n = 0; n < 2; ++n) {
            mInfos.push_back({ASIOTrue, n, {NULL, NULL}});
        }
        for (long n = 0; n < 2; ++n) {
            mInfos.push_back({ASIOFalse, n, {NULL, NULL}});
        }
        const ASIOError result = mDriver->createBuffers(
            mInfos.data(), static_cast<long>(mInfos.size()), bufferSize, mHost.Callbacks());
        mHost.UseBuffers(mInfos.data(), static_cast<long>(mInfos.size()), bufferSize, false);
        return result;
    }
    size_t Sent(DWORD code) const { return Bus().Requests(code).size(); }

    TestHost mHost;
    std::vector<ASIOBufferInfo> mInfos;
    int mDevice = -1;
};

// A refused call has no other effect: the host is not asked anything either, and it
// is asked its questions once for the call that goes on.
TEST_F(Streaming, CreateBuffersRefusesBadArgumentsWithoutEffect) {
    mDevice = AddDevice();
    ASSERT_NE(Create(), nullptr);
    ASIOBufferInfo info = {ASIOFalse, 0, {NULL, NULL}};
    EXPECT_EQ(mDriver->createBuffers(&info, 1, 64, mHost.Callbacks()), ASE_NotPresent)
        << "before init";
    ASSERT_EQ(mDriver->init(NULL), ASIOTrue);
    struct Case {
        const char* what;
        ASIOBufferInfo* infos;
        long count;
        long size;
        ASIOCallbacks* callbacks;
    };
    ASIOBufferInfo unknown = {ASIOFalse, 2, {NULL, NULL}};
    ASIOBufferInfo twice[2] = {{ASIOTrue, 1, {NULL, NULL}}, {ASIOTrue, 1, {NULL, NULL}}};
    const Case cases[] = {
        {"unknown channel", &unknown, 1, 64, mHost.Callbacks()},
        {"a channel twice", twice, 2, 64, mHost.Callbacks()},
        {"no infos", NULL, 1, 64, mHost.Callbacks()},
        {"no callbacks", &info, 1, 64, NULL},
        {"no channels", &info, 0, 64, mHost.Callbacks()},
        {"size 0", &info, 1, 0, mHost.Callbacks()},
        {"negative size", &info, 1, -64, mHost.Callbacks()},
        {"size x 1000 beyond 32 bits", &info, 1, 4294968, mHost.Callbacks()},
        {"pair bytes beyond 32 bits", &info, 1, 0x40000000, mHost.Callbacks()},
    };
    Bus().ClearRequests();
    const size_t handles = ProcessHandleCount();
    for (const Case& c : cases) {
        EXPECT_EQ(mDriver->createBuffers(c.infos, c.count, c.size, c.callbacks),
                  ASE_InvalidParameter)
            << c.what;
        EXPECT_EQ(info.buffers[0], nullptr) << c.what;
    }
    EXPECT_TRUE(Bus().Requests().empty());
    EXPECT_EQ(ProcessHandleCount(), handles) << "no thread was started";
    EXPECT_EQ(static_cast<AsioDriver*>(mDriver)->GetState(), AsioStateInitialized);
    EXPECT_EQ(mHost.Messages(), 0) << "the host was asked for refused calls";
    ASSERT_EQ(mDriver->createBuffers(&info, 1, 64, mHost.Callbacks()), ASE_OK);
    // Time info, engine version (asked and read), and five selectors.
    EXPECT_EQ(mHost.Messages(), 8);
    EXPECT_EQ(mDriver->disposeBuffers(), ASE_OK);
}

TEST_F(Streaming, AFailingChannelUndoesEverythingBeforeIt) {
    struct Case {
        const char* what;
        long badOutput; // channel number of the last entry
        DWORD failCode; // request that fails, or 0
        ASIOError expected;
    };
    const Case cases[] = {
        {"unknown channel", 5, 0, ASE_InvalidParameter},
        {"acquisition refused", 1, MOVRA_IOCTL_ASIO_ACQUIRE_CHANNEL, ASE_HWMalfunction},
        {"attachment refused", 1, MOVRA_IOCTL_ASIO_ATTACH_DOUBLE_BUFFER, ASE_HWMalfunction},
    };
    mDevice = AddDevice();
    ASSERT_NE(CreateInitialised(), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASIOBufferInfo infos[3] = {{ASIOTrue, 0, {NULL, NULL}},
                                   {ASIOFalse, 0, {NULL, NULL}},
                                   {ASIOFalse, c.badOutput, {NULL, NULL}}};
        if (c.failCode != 0) {
            Bus().FailRequest(mDevice, c.failCode, 3, ZSTATUS_BUSY);
        }
        Bus().ClearRequests();
        EXPECT_EQ(mDriver->createBuffers(infos, 3, 64, mHost.Callbacks()), c.expected);
        AsioDriver* driver = static_cast<AsioDriver*>(mDriver);
        EXPECT_EQ(driver->GetState(), AsioStateInitialized);
        // Every channel that got buffers was released again, inputs first; a set that
        // names an unknown channel is refused before any request.
        const size_t acquired = Sent(MOVRA_IOCTL_ASIO_ACQUIRE_CHANNEL);
        EXPECT_EQ(Sent(MOVRA_IOCTL_ASIO_RELEASE_CHANNEL), acquired);
        if (c.badOutput == 5) {
            EXPECT_EQ(acquired, 0u);
        }
        ASIOChannelInfo channel = {0, ASIOTrue, 0, 0, 0, ""};
        ASSERT_EQ(mDriver->getChannelInfo(&channel), ASE_OK);
        EXPECT_EQ(channel.isActive, ASIOFalse);
        Bus().FailRequest(mDevice, 0, 0, 0);
        // Nothing is left behind: a full set-up works right after.
        EXPECT_EQ(CreateAllBuffers(64), ASE_OK);
        EXPECT_EQ(mDriver->disposeBuffers(), ASE_OK);
    }
}

TEST_F(Streaming, DummyOutputsGetBuffersButNoRequests) {
    vdev::DeviceProfile profile = vdev::DefaultDeviceProfile();
    profile.channels.resize(2); // the two inputs
    mDevice = Bus().AddDevice(profile);
    ASSERT_NE(CreateInitialised(), nullptr);
    Bus().ClearRequests();
    ASIOBufferInfo infos[2] = {{ASIOFalse, 0, {NULL, NULL}}, {ASIOFalse, 1, {NULL, NULL}}};
    ASSERT_EQ(mDriver->createBuffers(infos, 2, 64, mHost.Callbacks()), ASE_OK);
    EXPECT_NE(infos[0].buffers[0], nullptr);
    EXPECT_NE(infos[1].buffers[1], nullptr);
    EXPECT_EQ(Sent(MOVRA_IOCTL_ASIO_ACQUIRE_CHANNEL), 0u);
    EXPECT_EQ(Sent(MOVRA_IOCTL_ASIO_ATTACH_DOUBLE_BUFFER), 0u);
    EXPECT_EQ(mDriver->createBuffers(infos, 2, 64, mHost.Callbacks()), ASE_NotPresent)
        << "a second set without dispose";
    EXPECT_EQ(mDriver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(Sent(MOVRA_IOCTL_ASIO_RELEASE_CHANNEL), 0u);
}

TEST_F(Streaming, BufferSizesAndBitsPerFormat) {
    mDevice = AddDevice();
    ASSERT_NE(CreateInitialised(), nullptr);
    ASSERT_EQ(CreateAllBuffers(256), ASE_OK);
    const std::vector<vdev::RequestRecord> attach =
        Bus().Requests(MOVRA_IOCTL_ASIO_ATTACH_DOUBLE_BUFFER);
    ASSERT_EQ(attach.size(), 4u);
    AttachDoubleBufferRequest request;
    memcpy(&request, attach[0].input.data(), sizeof(request));
    EXPECT_EQ(request.HalfSizeBytes, 1024u);
    EXPECT_EQ(request.BitsPerSample, 32u);
    EXPECT_EQ(request.Half0, reinterpret_cast<uintptr_t>(mInfos[0].buffers[0]));
    EXPECT_EQ(static_cast<BYTE*>(mInfos[0].buffers[1]) - static_cast<BYTE*>(mInfos[0].buffers[0]),
              1024);
    // With buffers the latencies include one host buffer.
    long in = 0, out = 0;
    EXPECT_EQ(mDriver->getLatencies(&in, &out), ASE_OK);
    EXPECT_EQ(in, static_cast<long>(Bus().Profile(mDevice).inputLatency + 256));
    EXPECT_EQ(out, static_cast<long>(Bus().Profile(mDevice).outputLatency + 256));
    EXPECT_EQ(mDriver->disposeBuffers(), ASE_OK);

    ASIOIoFormat format;
    memset(&format, 0, sizeof(format));
    format.FormatType = kASIODSDFormat;
    ASSERT_EQ(mDriver->future(kAsioSetIoFormat, &format), ASE_SUCCESS);
    EXPECT_EQ(CreateAllBuffers(2040), ASE_InvalidParameter);
    Bus().ClearRequests();
    ASSERT_EQ(CreateAllBuffers(2048), ASE_OK);
    const std::vector<vdev::RequestRecord> dsd =
        Bus().Requests(MOVRA_IOCTL_ASIO_ATTACH_DOUBLE_BUFFER);
    ASSERT_FALSE(dsd.empty());
    memcpy(&request, dsd[0].input.data(), sizeof(request));
    EXPECT_EQ(request.HalfSizeBytes, 256u);
    EXPECT_EQ(request.BitsPerSample, 1u);
    EXPECT_EQ(static_cast<uint8_t*>(mInfos[0].buffers[0])[511], 0x96);
}

// A host sizes each channel's halves by the type getChannelInfo gives it, so the
// driver must size them the same way. The made-up outputs of an input-only device
// stay 32-bit PCM in DSD mode and get PCM halves. A device that calls an output PCM
// while its settings say DSD gets 32-bit halves offered for it, which it refuses;
// never does the host write past the halves the driver allocated.
TEST_F(Streaming, EachChannelsHalvesFitTheTypeItReports) {
    struct Case {
        const char* name;
        bool inputOnly;
        ASIOError created;
    };
    const Case cases[] = {{"input-only device, dummy outputs", true, ASE_OK},
                          {"an output reported as PCM", false, ASE_HWMalfunction}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bus().Reset();
        vdev::DeviceProfile profile = vdev::DefaultDeviceProfile();
        profile.dsdActive = true;
        profile.currentSampleRate = profile.dsdRates[0];
        if (c.inputOnly) {
            profile.channels.resize(2);
        } else {
            Bus().SetAnswerHook(MOVRA_IOCTL_ASIO_GET_CHANNEL_INFO, &FirstOutputAsPcm, NULL);
        }
        Bus().AddDevice(profile);
        ASSERT_NE(CreateInitialised(), nullptr);
        ASIOChannelInfo info;
        memset(&info, 0, sizeof(info));
        ASSERT_EQ(mDriver->getChannelInfo(&info), ASE_OK);
        ASSERT_EQ(info.type, ASIOSTInt32LSB);
        ASIOBufferInfo infos[1] = {{ASIOFalse, 0, {NULL, NULL}}};
        ASSERT_EQ(mDriver->createBuffers(infos, 1, 2048, mHost.Callbacks()), c.created);
        if (c.created == ASE_OK) {
            EXPECT_EQ(static_cast<BYTE*>(infos[0].buffers[1]) -
                          static_cast<BYTE*>(infos[0].buffers[0]),
                      2048 * 4);
            EXPECT_EQ(mDriver->disposeBuffers(), ASE_OK);
        }
        ReleaseDriver();
    }
}

TEST_F(Streaming, TheHostsAnswersDecideHowItIsCalled) {
    struct Case {
        long timeInfo;
        long selector;
        bool expectTimeInfo;
        const char* engineTrace;
    };
    const Case cases[] = {
        {1, 1, true, "kAsioEngineVersion=2 returned by host"},
        {2, 1, false, "kAsioEngineVersion=2 returned by host"},
        {0, 0, false, "kAsioEngineVersion selector IS NOT supported by host"},
    };
    mDevice = AddDevice();
    ASSERT_NE(CreateInitialised(), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeInfo);
        mHost.answerTimeInfo = c.timeInfo;
        mHost.answerSelector = c.selector;
        Trace().Clear();
        ASSERT_EQ(CreateAllBuffers(64), ASE_OK);
        EXPECT_EQ(Trace().Count(c.engineTrace), 1u);
        EXPECT_EQ(Trace().Count(c.expectTimeInfo ? "bufferSwitchTimeInfo() IS supported"
                                                 : "bufferSwitchTimeInfo() IS NOT supported"),
                  1u);
        EXPECT_EQ(Trace().Count(c.selector ? "kAsioResetRequest selector IS supported"
                                           : "kAsioResetRequest selector IS NOT supported"),
                  1u);
        const long before = mHost.SwitchCount();
        ASSERT_EQ(mDriver->start(), ASE_OK);
        ASSERT_TRUE(mHost.WaitForSwitches(before + 2, 5000));
        EXPECT_EQ(mDriver->stop(), ASE_OK);
        EXPECT_EQ(mHost.At(before).timeInfo, c.expectTimeInfo);
        EXPECT_EQ(mDriver->disposeBuffers(), ASE_OK);
    }
}

// Converter delays of no whole half: every sample comes back exactly two buffers and
// both delays after the host wrote it, which is what the driver reports.
TEST_F(Streaming, APrerollOfTwoSwitchesThenTheDevicesHalvesWithLoopedBackData) {
    vdev::DeviceProfile profile = vdev::DefaultDeviceProfile();
    profile.inputLatency = 37;
    profile.outputLatency = 11;
    mDevice = Bus().AddDevice(profile);
    ASSERT_NE(CreateInitialised(), nullptr);
    ASSERT_EQ(CreateAllBuffers(64), ASE_OK);
    long in = 0, out = 0;
    ASSERT_EQ(mDriver->getLatencies(&in, &out), ASE_OK);
    EXPECT_EQ(in + out, 2 * 64 + 37 + 11);
    mHost.SetLoopbackDelay(2 * 64 + 37 + 11);
    Bus().ClearRequests();
    long lastRunStart = 0;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const long first = mHost.SwitchCount();
        lastRunStart = first;
        ASSERT_EQ(mDriver->start(), ASE_OK);
        EXPECT_EQ(mDriver->start(), ASE_OK) << "a second start changes nothing";
        ASSERT_TRUE(mHost.WaitForSwitches(first + 2000, 30000));
        EXPECT_EQ(mDriver->stop(), ASE_OK);
        const long last = mHost.SwitchCount();
        // The device names the half; when the host's thread wakes too late for a
        // tick, two ticks meet in one wake and the index repeats, or the device plays
        // a half before the late host wrote it. Every compared input must hold the
        // output of the loopback delay before or, after such a late wake, an older
        // write of that frame; nearly all hold the former.
        long compared = 0;
        EXPECT_EQ(mHost.At(first).position, 0u);
        EXPECT_EQ(mHost.PositionFault(first, last), "");
        for (long n = first; n < last; ++n) {
            const TestHost::Switch& s = mHost.At(n);
            ASSERT_EQ(s.directProcess, ASIOTrue);
            if (n - first < 2) {
                ASSERT_EQ(s.index, n - first) << "the pre-roll";
                ASSERT_TRUE(s.inputsSilent) << "every run starts silent";
            } else if (s.index != mHost.At(n - 1).index) {
                ASSERT_TRUE(s.loopbackMatched || s.loopbackStale) << n;
                compared += s.loopbackMatched;
            }
        }
        EXPECT_GT(compared, (last - first) / 2);
        // After stop the position of the last switch stays.
        ASIOSamples position;
        ASIOTimeStamp time;
        ASSERT_EQ(mDriver->getSamplePosition(&position, &time), ASE_OK);
        EXPECT_EQ(position.lo, mHost.At(last - 1).positionLo);
        EXPECT_EQ(time.lo, mHost.At(last - 1).timeLo);
    }
    EXPECT_EQ(Sent(MOVRA_IOCTL_ASIO_ENABLE_CHANNELS), 2u) << "one enable per run";
    EXPECT_EQ(Sent(MOVRA_IOCTL_ASIO_DISABLE_CHANNELS), 2u);
    // Between enable and disable nothing but the host's own requests.
    const std::vector<vdev::RequestRecord> log = Bus().Requests();
    ASSERT_EQ(log.size(), 4u);
    // Every switch after a device signal is counted in the shared state; the two
    // pre-roll switches of each run are not. The device ticked at least as often
    // as the last run switched (more when the host's thread missed a tick).
    const vdev::VirtualBus::StreamStats stats = Bus().Stats(mDevice);
    EXPECT_EQ(stats.hostSwitches, mHost.SwitchCount() - 4);
    EXPECT_GE(stats.ticks, static_cast<uint64_t>(mHost.SwitchCount() - lastRunStart - 2));
    Bus().ClearRequests();
    EXPECT_EQ(mDriver->stop(), ASE_OK);
    EXPECT_TRUE(Bus().Requests().empty()) << "stop on a prepared driver sends nothing";
}

// The suite runs with the address space below 4 GiB taken, so in a 64-bit process
// the shared state and every buffer lie above it: the device must be handed each
// whole pointer, and it reaches the driver's memory only through those.
TEST_F(Streaming, TheDeviceGetsEveryPointerWhole) {
    mDevice = AddDevice();
    ASSERT_NE(CreateInitialised(), nullptr);
    ASSERT_EQ(CreateAllBuffers(64), ASE_OK);

    const std::vector<vdev::RequestRecord> shared =
        Bus().Requests(MOVRA_IOCTL_ASIO_REGISTER_SHARED_OBJECTS);
    ASSERT_EQ(shared.size(), 1u);
    SharedObjectsRequest objects;
    ASSERT_EQ(shared[0].input.size(), sizeof(objects));
    memcpy(&objects, shared[0].input.data(), sizeof(objects));
    EXPECT_EQ(HighHalf(objects.DoubleBufferState) != 0, kWideAddresses);
    // Handle values are indices into the process's handle table, so their upper
    // half is empty on every architecture; each slot must still be an open handle.
    for (uint64_t event : {objects.SwitchEvent, objects.ResetEvent, objects.LatencyChangedEvent}) {
        DWORD flags = 0;
        EXPECT_TRUE(
            GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(event)), &flags))
            << std::hex << event;
    }

    const std::vector<vdev::RequestRecord> attach =
        Bus().Requests(MOVRA_IOCTL_ASIO_ATTACH_DOUBLE_BUFFER);
    ASSERT_EQ(attach.size(), mInfos.size());
    for (size_t n = 0; n < attach.size(); ++n) {
        AttachDoubleBufferRequest request;
        memcpy(&request, attach[n].input.data(), sizeof(request));
        EXPECT_EQ(request.Half0, MovraSlot(mInfos[n].buffers[0])) << n;
        EXPECT_EQ(HighHalf(mInfos[n].buffers[0]) != 0, kWideAddresses) << n;
        EXPECT_EQ(HighHalf(mInfos[n].buffers[1]) != 0, kWideAddresses) << n;
    }

    // The device writes the half to process into that shared state and counts the
    // host's switches from it; both reach the host only if it used the whole value.
    ASSERT_EQ(mDriver->start(), ASE_OK);
    ASSERT_TRUE(mHost.WaitForSwitches(200, 30000));
    EXPECT_EQ(mDriver->stop(), ASE_OK);
    bool bothHalves[2] = {false, false};
    for (long n = 2; n < mHost.SwitchCount(); ++n) {
        bothHalves[mHost.At(n).index & 1] = true;
    }
    EXPECT_TRUE(bothHalves[0] && bothHalves[1]);
    EXPECT_EQ(Bus().Stats(mDevice).hostSwitches, mHost.SwitchCount() - 2);
}

// Host threads poll the position while the stream runs, as hosts do for display
// and sync: every answer must be the position and the time that one switch handed
// to bufferSwitchTimeInfo, never the position of one switch with the time of the
// next. Each poller keeps every change it sees, through the whole stream.
TEST_F(Streaming, SamplePositionAndTimeComeFromOneSwitch) {
    const long kSwitches = 3000;
    mDevice = AddDevice();
    ASSERT_NE(CreateInitialised(), nullptr);
    ASSERT_EQ(CreateAllBuffers(32), ASE_OK);
    struct Poller {
        IASIO* driver = nullptr;
        volatile LONG* stop = nullptr;
        std::vector<std::pair<uint64_t, uint64_t>> seen;
        ASIOError failed = ASE_OK;
        static unsigned __stdcall Run(void* p) {
            Poller* self = static_cast<Poller*>(p);
            while (*self->stop == 0 && self->seen.size() < self->seen.capacity()) {
                ASIOSamples position;
                ASIOTimeStamp time;
                const ASIOError result = self->driver->getSamplePosition(&position, &time);
                if (result != ASE_OK) {
                    self->failed = result;
                    break;
                }
                const std::pair<uint64_t, uint64_t> answer(
                    (static_cast<uint64_t>(position.hi) << 32) | position.lo,
                    (static_cast<uint64_t>(time.hi) << 32) | time.lo);
                if (self->seen.empty() || self->seen.back() != answer) {
                    self->seen.push_back(answer);
                }
                // As often as the processor allows, but giving way to the streaming
                // thread at its own priority.
                SwitchToThread();
            }
            return 0;
        }
    };
    volatile LONG stop = 0;
    Poller pollers[2];
    HANDLE threads[2] = {NULL, NULL};
    ASSERT_EQ(mDriver->start(), ASE_OK);
    for (int i = 0; i < 2; ++i) {
        pollers[i].driver = mDriver;
        pollers[i].stop = &stop;
        pollers[i].seen.reserve(4 * kSwitches);
        threads[i] =
            reinterpret_cast<HANDLE>(_beginthreadex(NULL, 0, &Poller::Run, &pollers[i], 0, NULL));
        ASSERT_NE(threads[i], nullptr);
    }
    const bool switched = mHost.WaitForSwitches(kSwitches, 60000);
    InterlockedExchange(&stop, 1);
    EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, 10000), WAIT_OBJECT_0);
    for (HANDLE thread : threads) {
        CloseHandle(thread);
    }
    mDriver->stop();
    ASSERT_TRUE(switched);
    // Each switch reported its position and time; the pollers stopped before
    // the stream, so every switch they can have seen was reported by then.
    const long count = mHost.SwitchCount();
    for (const Poller& poller : pollers) {
        EXPECT_EQ(poller.failed, ASE_OK);
        size_t n = 0;
        // Before the first switch the position and time are those of the start.
        while (n < poller.seen.size() && poller.seen[n] == std::make_pair(0ull, 0ull)) {
            ++n;
        }
        uint64_t last = 0;
        for (; n < poller.seen.size(); ++n) {
            const uint64_t position = poller.seen[n].first;
            const uint64_t time = poller.seen[n].second;
            ASSERT_EQ(position % 32, 0u) << "answer " << n;
            const long at = mHost.SwitchAt(position);
            ASSERT_GE(at, 0) << "answer " << n << ": position " << position << " of no switch";
            ASSERT_LT(at, count) << "answer " << n;
            const TestHost::Switch& s = mHost.At(at);
            ASSERT_EQ(time, (static_cast<uint64_t>(s.timeHi) << 32) | s.timeLo)
                << "answer " << n << ": position " << position << " with another switch's time";
            ASSERT_GE(position, last) << "answer " << n;
            last = position;
        }
        // The pollers saw the stream advance, not one early switch.
        EXPECT_GT(last, static_cast<uint64_t>(kSwitches / 2) * 32);
    }
}

} // namespace
