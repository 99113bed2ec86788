// Hosts that call the driver where or when they should not: from inside its own
// callbacks, with a channel named twice, releasing it while it streams, falling
// behind the device, or talking to a device that stopped answering.
#include "asio/AsioServer.h"
#include "tests/support/DriverFixture.h"
#include "tests/support/ProcessResources.h"
#include "tests/support/TestHost.h"

#include <functional>
#include <process.h>

namespace {

class CarelessHost : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        Trace().SetTraceMask(Trace().GetTraceMask() & ~WN_TRACE_MASK_DATAFLOW);
        mDevice = AddDevice();
        ASSERT_NE(CreateInitialised(), nullptr);
    }
    // Both inputs and both outputs of the default device.
    ASIOError CreateAll(long bufferSize = 64) {
        for (long n = 0; n < 2; ++n) {
            mInfos[n] = {ASIOTrue, n, {NULL, NULL}};
            mInfos[2 + n] = {ASIOFalse, n, {NULL, NULL}};
        }
        mHost.UseBuffers(mInfos, 4, bufferSize, false);
        const vdev::DeviceProfile device = Bus().Profile(mDevice);
        mHost.SetLoopbackDelay(2 * bufferSize + device.inputLatency + device.outputLatency);
        return mDriver->createBuffers(mInfos, 4, bufferSize, mHost.Callbacks());
    }
    AsioDriver* Driver() { return static_cast<AsioDriver*>(mDriver); }
    size_t Sent(DWORD code) const { return Bus().Requests(code).size(); }
    static bool WaitFor(volatile LONG& flag, DWORD timeoutMs) {
        for (DWORD waited = 0; flag == 0; waited += 5) {
            if (waited >= timeoutMs) {
                return false;
            }
            Sleep(5);
        }
        return true;
    }

    static bool WaitForNoObjects(DWORD timeoutMs) {
        for (DWORD waited = 0; CBaseObject::ObjectCount() != 0; waited += 5) {
            if (waited >= timeoutMs) {
                return false;
            }
            Sleep(5);
        }
        return true;
    }
    static bool WaitForThreads(size_t count, DWORD timeoutMs) {
        for (DWORD waited = 0; ProcessThreadCount() > count; waited += 5) {
            if (waited >= timeoutMs) {
                return false;
            }
            Sleep(5);
        }
        return true;
    }

    // What the host saw of its last Release, made inside a callback.
    struct InsideRelease {
        volatile LONG done = 0;
        ULONG remaining = 1;
        LONG objects = -1; // the object count right after it
        HRESULT canUnload = E_FAIL;
        long switches = -1; // the host's switch count at it
    };
    // An action that releases the driver from inside the callback that runs it. The
    // fixture's reference is handed over to it, so that nothing else releases it.
    std::function<void()> ReleaseInside(InsideRelease& seen) {
        IASIO* const driver = mDriver;
        mDriver = nullptr;
        return [this, driver, &seen] {
            if (seen.done != 0) {
                return;
            }
            seen.remaining = driver->Release();
            seen.objects = CBaseObject::ObjectCount();
            seen.canUnload = AsioDllCanUnloadNow();
            seen.switches = mHost.SwitchCount();
            InterlockedExchange(&seen.done, 1);
        };
    }

    TestHost mHost;
    ASIOBufferInfo mInfos[4];
    int mDevice = -1;
};

// What cannot be done without waiting for the streaming thread is refused on it,
// at once and without effect; the stream runs on.
TEST_F(CarelessHost, CallsThatNeedTheStreamingThreadIdleAreRefusedFromItsCallback) {
    ASSERT_EQ(CreateAll(), ASE_OK);
    ASIOIoFormat dsd;
    memset(&dsd, 0, sizeof(dsd));
    dsd.FormatType = kASIODSDFormat;
    // Entries a refused createBuffers must leave as they are.
    void* const untouched = &dsd;
    ASIOBufferInfo another = {ASIOTrue, 0, {untouched, untouched}};
    struct Case {
        const char* entry;
        std::function<ASIOError()> call;
    };
    const Case cases[] = {
        {"disposeBuffers", [&] { return mDriver->disposeBuffers(); }},
        {"createBuffers",
         [&] { return mDriver->createBuffers(&another, 1, 64, mHost.Callbacks()); }},
        {"setSampleRate", [&] { return mDriver->setSampleRate(44100); }},
        {"future", [&] { return mDriver->future(kAsioSetIoFormat, &dsd); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        Trace().Clear();
        const long at = mHost.SwitchCount() + 10;
        ASIOError result = ASE_OK;
        std::vector<vdev::RequestRecord> sent;
        volatile LONG done = 0;
        mHost.CallInSwitch(at, [&] {
            Bus().ClearRequests();
            result = c.call();
            sent = Bus().Requests();
            InterlockedExchange(&done, 1);
        });
        ASSERT_EQ(mDriver->start(), ASE_OK);
        ASSERT_TRUE(WaitFor(done, 30000));
        EXPECT_TRUE(mHost.WaitForSwitches(at + 20, 10000)) << "the stream runs on";
        EXPECT_EQ(result, ASE_InvalidMode);
        EXPECT_TRUE(sent.empty()) << sent.size() << " requests, the first 0x" << std::hex
                                  << (sent.empty() ? 0 : sent[0].code);
        EXPECT_EQ(Driver()->GetState(), AsioStateRunning);
        EXPECT_EQ(Trace().Count(std::string("WARNING AsioDriver::") + c.entry +
                                ": refused on the streaming thread\n"),
                  1u);
        EXPECT_EQ(another.buffers[0], untouched);
        EXPECT_EQ(mDriver->stop(), ASE_OK);
        EXPECT_EQ(Trace().Count("TIMEOUT"), 0u);
    }
    EXPECT_EQ(Bus().Profile(mDevice).currentSampleRate, 48000u);
    EXPECT_FALSE(Bus().Profile(mDevice).dsdActive);
    EXPECT_EQ(mDriver->disposeBuffers(), ASE_OK);
}

// stop() in the callback ends the run once the callback has returned: no switch
// after it, the device disabled (or, in the pre-roll, never enabled). A start from
// there would need the thread that runs it, and is refused.
TEST_F(CarelessHost, StopInsideTheBufferSwitchEndsTheRunWhenTheCallbackReturns) {
    struct Case {
        const char* what;
        long at;        // the switch of the run that calls stop
        size_t enables; // enable (and disable) requests of the run
    };
    const Case cases[] = {
        {"first pre-roll switch", 0, 0},
        {"second pre-roll switch", 1, 0},
        {"a device's switch", 20, 1},
    };
    ASSERT_EQ(CreateAll(), ASE_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Trace().Clear();
        Bus().ClearRequests();
        const long first = mHost.SwitchCount();
        ASIOError result = ASE_NotPresent;
        ASIOError restarted = ASE_OK;
        long state = -1;
        volatile LONG done = 0;
        mHost.CallInSwitch(first + c.at, [&] {
            result = mDriver->stop();
            state = Driver()->GetState();
            restarted = mDriver->start();
            InterlockedExchange(&done, 1);
        });
        ASSERT_EQ(mDriver->start(), ASE_OK);
        ASSERT_TRUE(WaitFor(done, 10000));
        // From the host's own thread, stop returns once the run has ended.
        EXPECT_EQ(mDriver->stop(), ASE_OK);
        EXPECT_EQ(result, ASE_OK);
        EXPECT_EQ(state, AsioStatePrepared);
        EXPECT_EQ(restarted, ASE_InvalidMode);
        EXPECT_EQ(Trace().Count("WARNING AsioDriver::start: refused on the streaming thread\n"),
                  1u);
        EXPECT_EQ(mHost.SwitchCount() - first, c.at + 1) << "no switch after the stopping one";
        EXPECT_EQ(Sent(MOVRA_IOCTL_ASIO_ENABLE_CHANNELS), c.enables);
        EXPECT_EQ(Sent(MOVRA_IOCTL_ASIO_DISABLE_CHANNELS), c.enables);
        EXPECT_FALSE(Bus().Stats(mDevice).enabled);
        EXPECT_EQ(Trace().Count("TIMEOUT"), 0u);
    }
    // The driver streams again as usual afterwards.
    const long before = mHost.SwitchCount();
    ASSERT_EQ(mDriver->start(), ASE_OK);
    EXPECT_TRUE(mHost.WaitForSwitches(before + 50, 10000));
    EXPECT_EQ(mDriver->stop(), ASE_OK);
    EXPECT_EQ(mDriver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(Trace().Count("TIMEOUT"), 0u);
    // A run stopped from inside and started again keeps one timer period: as many
    // ended as begun, so no stop-then-start leaves one raised.
    const size_t begun = Trace().Count("AsioStream: timer period 1 ms begun\n");
    EXPECT_GE(begun, 1u);
    EXPECT_EQ(Trace().Count("AsioStream: timer period 1 ms ended\n"), begun);
}

// A host that answers a reset request inside the message, idle and running: its
// stop is honoured, its disposeBuffers refused, and its own thread does the rest.
TEST_F(CarelessHost, AResetRequestAnsweredInsideTheMessageNeitherWaitsNorTearsDown) {
    ASSERT_EQ(CreateAll(), ASE_OK);
    ASIOError stopped = ASE_NotPresent;
    ASIOError disposed = ASE_OK;
    mHost.CallInResetRequest([&] {
        stopped = mDriver->stop();
        disposed = mDriver->disposeBuffers();
    });
    for (bool running : {false, true}) {
        SCOPED_TRACE(running ? "running" : "idle");
        Trace().Clear();
        stopped = ASE_NotPresent;
        disposed = ASE_OK;
        const long requests = mHost.ResetRequests();
        if (running) {
            ASSERT_EQ(mDriver->start(), ASE_OK);
            ASSERT_TRUE(mHost.WaitForSwitches(mHost.SwitchCount() + 10, 10000));
        }
        Bus().RaiseResetEvent(mDevice);
        ASSERT_TRUE(mHost.WaitForResetRequests(requests + 1, 10000));
        EXPECT_EQ(stopped, ASE_OK);
        EXPECT_EQ(disposed, ASE_InvalidMode);
        EXPECT_EQ(mDriver->stop(), ASE_OK);
        EXPECT_EQ(Driver()->GetState(), AsioStatePrepared);
        EXPECT_FALSE(Bus().Stats(mDevice).enabled);
        EXPECT_NE(mInfos[0].buffers[0], nullptr);
        EXPECT_EQ(Trace().Count("TIMEOUT"), 0u);
    }
    EXPECT_EQ(mDriver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(Driver()->GetState(), AsioStateInitialized);
}

// The device would refuse a second acquisition of a channel: a set that names a
// channel twice is turned away before anything is allocated or sent.
TEST_F(CarelessHost, ABufferSetNamingAChannelTwiceIsRefusedBeforeAnythingHappens) {
    struct Case {
        const char* what;
        std::vector<ASIOBufferInfo> infos;
    };
    const Case cases[] = {
        {"an input twice in a row", {{ASIOTrue, 0, {NULL, NULL}}, {ASIOTrue, 0, {NULL, NULL}}}},
        {"an output twice among others",
         {{ASIOFalse, 1, {NULL, NULL}},
          {ASIOTrue, 0, {NULL, NULL}},
          {ASIOTrue, 1, {NULL, NULL}},
          {ASIOFalse, 1, {NULL, NULL}}}},
        {"any non-zero isInput is an input", {{ASIOTrue, 1, {NULL, NULL}}, {2, 1, {NULL, NULL}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ASIOBufferInfo> infos = c.infos;
        Trace().Clear();
        Bus().ClearRequests();
        const size_t handles = ProcessHandleCount();
        const SIZE_T committed = CommittedPrivateBytes();
        EXPECT_EQ(mDriver->createBuffers(infos.data(), static_cast<long>(infos.size()), 64,
                                         mHost.Callbacks()),
                  ASE_InvalidParameter);
        EXPECT_TRUE(Bus().Requests().empty());
        EXPECT_EQ(CommittedPrivateBytes(), committed);
        EXPECT_EQ(ProcessHandleCount(), handles) << "no thread was started";
        EXPECT_EQ(Trace().Count("WARNING AsioDriver::createBuffers: channel named twice"), 1u);
        EXPECT_EQ(Driver()->GetState(), AsioStateInitialized);
        for (const ASIOBufferInfo& info : infos) {
            EXPECT_EQ(info.buffers[0], nullptr);
        }
    }
    // The same channels, each once, are taken.
    ASSERT_EQ(CreateAll(), ASE_OK);
    EXPECT_EQ(Sent(MOVRA_IOCTL_ASIO_ACQUIRE_CHANNEL), 4u);

    // The outputs made up for a device without any are never acquired, so the device
    // would not object: the second entry would free the buffer handed to the first.
    ReleaseDriver();
    Bus().Reset();
    vdev::DeviceProfile inputsOnly = vdev::DefaultDeviceProfile();
    inputsOnly.channels.resize(2);
    Bus().AddDevice(inputsOnly);
    ASSERT_NE(CreateInitialised(), nullptr);
    ASIOBufferInfo dummies[2] = {{ASIOFalse, 0, {NULL, NULL}}, {ASIOFalse, 0, {NULL, NULL}}};
    EXPECT_EQ(mDriver->createBuffers(dummies, 2, 64, mHost.Callbacks()), ASE_InvalidParameter);
    EXPECT_EQ(dummies[0].buffers[0], nullptr);
}

// A host that releases its last reference while streaming, without stop or
// disposeBuffers: the object goes, and with it every thread, handle and page it
// had, and the device is left with nothing acquired and its clock stopped.
TEST_F(CarelessHost, ReleasingARunningDriverLeavesNothingBehind) {
    // Only what goes wrong is kept: the captured lines would grow the heap.
    Trace().SetTraceMask(WN_TRACE_MASK_ERROR | WN_TRACE_MASK_WARNING);
    ReleaseDriver();
    size_t handles = 0;
    SIZE_T committed = 0;
    size_t threads = 0;
    // The first rounds settle what the first objects, the request log and the checks
    // allocate once; the counts are taken before the fourth. (No SCOPED_TRACE: its
    // first use starts a thread of the test framework.)
    for (int i = 0; i < 6; ++i) {
        Trace().Clear();
        Bus().ClearRequests();
        if (i == 3) {
            // In the order of the checks: the first thread count allocates.
            threads = ProcessThreadCount();
            handles = ProcessHandleCount();
            committed = CommittedPrivateBytes();
        }
        ASSERT_NE(CreateInitialised(), nullptr);
        ASSERT_EQ(CreateAll(), ASE_OK);
        ASSERT_EQ(mDriver->start(), ASE_OK);
        ASSERT_TRUE(mHost.WaitForSwitches(mHost.SwitchCount() + 20, 10000));
        ReleaseDriver();
        const std::vector<vdev::RequestRecord> log = Bus().Requests();
        EXPECT_EQ(Sent(MOVRA_IOCTL_ASIO_RELEASE_CHANNEL), Sent(MOVRA_IOCTL_ASIO_ACQUIRE_CHANNEL))
            << i;
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().code, static_cast<DWORD>(MOVRA_IOCTL_ASIO_RELEASE_CHANNEL)) << i;
        EXPECT_EQ(Sent(MOVRA_IOCTL_ASIO_DISABLE_CHANNELS), 1u) << i;
        EXPECT_FALSE(Bus().Stats(mDevice).enabled) << i;
        EXPECT_EQ(Bus().OpenHandleCount(), 0u) << i;
    }
    Trace().Clear();
    Bus().ClearRequests();
    EXPECT_EQ(ProcessThreadCount(), threads);
    EXPECT_EQ(ProcessHandleCount(), handles);
    EXPECT_EQ(CommittedPrivateBytes(), committed);
    EXPECT_EQ(CBaseObject::ObjectCount(), 0);
}

// A host that lets go of its last reference from inside a callback on the driver's
// thread, which the destructor would have to wait for: Release returns at once, the
// host is called no more, and once the callback has returned the thread itself ends
// the run and tears the object down. The object goes last, with the device idle,
// every channel given back and its handle closed; until then the DLL stays loaded.
TEST_F(CarelessHost, ReleasingTheLastReferenceInsideACallbackReturnsAndTearsDownAfterIt) {
    struct Case {
        const char* what;
        long timeInfo; // the host's answer to kAsioSupportsTimeInfo
        bool running;  // a run is under way
        long at;       // the switch of the run that releases; -1: a reset request
    };
    const Case cases[] = {
        {"bufferSwitchTimeInfo", 1, true, 20},
        {"bufferSwitch", 0, true, 20},
        {"the first pre-roll switch", 1, true, 0},
        {"a reset request while running", 1, true, -1},
        {"a reset request while idle", 1, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReleaseDriver();
        Trace().Clear();
        Bus().ClearRequests();
        // Slow channel releases: a teardown that let the object go before it had
        // finished would show its count at 0 with channels still held.
        Bus().SetCompletion(mDevice, MOVRA_IOCTL_ASIO_RELEASE_CHANNEL, vdev::Completion::Pending,
                            50);
        mHost.answerTimeInfo = c.timeInfo;
        ASSERT_NE(CreateInitialised(), nullptr);
        ASSERT_EQ(CreateAll(), ASE_OK);
        IASIO* const driver = mDriver;
        InsideRelease seen;
        const std::function<void()> release = ReleaseInside(seen);
        if (c.at >= 0) {
            mHost.CallInSwitch(mHost.SwitchCount() + c.at, release);
        } else {
            mHost.CallInResetRequest(release);
        }
        if (c.running) {
            ASSERT_EQ(driver->start(), ASE_OK);
        }
        if (c.at < 0) {
            if (c.running) {
                ASSERT_TRUE(mHost.WaitForSwitches(mHost.SwitchCount() + 10, 10000));
            }
            Bus().RaiseResetEvent(mDevice);
        }
        const bool returned = WaitFor(seen.done, 10000);
        mHost.CallInSwitch(-1, nullptr);
        mHost.CallInResetRequest(nullptr);
        ASSERT_TRUE(returned) << "Release on the driver's thread never returned";
        EXPECT_EQ(seen.remaining, 0u);
        EXPECT_EQ(seen.objects, 1) << "the object lives until the callback has returned";
        EXPECT_EQ(seen.canUnload, S_FALSE);

        ASSERT_TRUE(WaitForNoObjects(10000)) << "the object was never freed";
        // All of it was done before the object went.
        EXPECT_EQ(Sent(MOVRA_IOCTL_ASIO_RELEASE_CHANNEL), 4u);
        EXPECT_EQ(Sent(MOVRA_IOCTL_ASIO_DISABLE_CHANNELS), Sent(MOVRA_IOCTL_ASIO_ENABLE_CHANNELS));
        EXPECT_FALSE(Bus().Stats(mDevice).enabled);
        EXPECT_EQ(Bus().OpenHandleCount(), 0u);
        EXPECT_EQ(AsioDllCanUnloadNow(), S_OK);
        // The switch that released ran to its end; nothing came after it.
        EXPECT_EQ(mHost.SwitchCount(), seen.switches + (c.at >= 0 ? 1 : 0));
        EXPECT_EQ(Trace().Count("TIMEOUT"), 0u);
    }
    Bus().SetCompletion(mDevice, MOVRA_IOCTL_ASIO_RELEASE_CHANNEL, vdev::Completion::Immediate);
}

// Released from inside its buffer switch, round after round: the thread, its
// handle, the events and every page go with the object.
TEST_F(CarelessHost, ReleasingInsideTheBufferSwitchLeavesNothingBehind) {
    Trace().SetTraceMask(WN_TRACE_MASK_ERROR | WN_TRACE_MASK_WARNING);
    ReleaseDriver();
    size_t handles = 0;
    SIZE_T committed = 0;
    size_t threads = 0;
    // As above: the first rounds settle what is allocated once.
    for (int i = 0; i < 6; ++i) {
        Trace().Clear();
        Bus().ClearRequests();
        // The thread frees the object before it ends: a round is over when its
        // streaming thread is gone, not when the object is.
        const size_t before = ProcessThreadCount();
        if (i == 3) {
            threads = ProcessThreadCount();
            handles = ProcessHandleCount();
            committed = CommittedPrivateBytes();
        }
        ASSERT_NE(CreateInitialised(), nullptr);
        ASSERT_EQ(CreateAll(), ASE_OK);
        IASIO* const driver = mDriver;
        InsideRelease seen;
        mHost.CallInSwitch(mHost.SwitchCount() + 20, ReleaseInside(seen));
        ASSERT_EQ(driver->start(), ASE_OK);
        ASSERT_TRUE(WaitFor(seen.done, 10000)) << i;
        ASSERT_TRUE(WaitForNoObjects(10000)) << i;
        EXPECT_EQ(Bus().OpenHandleCount(), 0u) << i;
        ASSERT_TRUE(WaitForThreads(before, 10000)) << i << ": the streaming thread never ended";
    }
    mHost.CallInSwitch(-1, nullptr);
    Trace().Clear();
    Bus().ClearRequests();
    EXPECT_TRUE(WaitForThreads(threads, 10000)) << "the streaming thread never ended";
    EXPECT_EQ(ProcessThreadCount(), threads);
    EXPECT_EQ(ProcessHandleCount(), handles);
    EXPECT_EQ(CommittedPrivateBytes(), committed);
}

// A host slower than the buffer period, for a while, then once for longer than the
// run's switch time-out: it is called on, never asked to reset for its slowness,
// and the stream is whole again once it keeps pace.
TEST_F(CarelessHost, AHostSlowerThanTheBufferPeriodIsCalledOnAndRecovers) {
    const long kSize = 64; // 1.3 ms at 48 kHz
    ASSERT_EQ(CreateAll(kSize), ASE_OK);
    ASSERT_EQ(mDriver->start(), ASE_OK);
    ASSERT_TRUE(mHost.WaitForSwitches(100, 10000));
    struct Phase {
        long switches;
        DWORD sleepMs;
    };
    for (const Phase& phase : {Phase{40, 5}, Phase{1, 800}, Phase{40, 5}}) {
        const long before = mHost.SwitchCount();
        mHost.SlowSwitches(phase.switches, phase.sleepMs);
        ASSERT_TRUE(mHost.WaitForSwitches(before + phase.switches + 1, 30000));
    }
    const long recovered = mHost.SwitchCount() + 10;
    ASSERT_TRUE(mHost.WaitForSwitches(recovered + 1000, 30000));
    EXPECT_EQ(mDriver->stop(), ASE_OK);
    EXPECT_EQ(mHost.ResetRequests(), 0);
    EXPECT_EQ(Trace().Count("WAIT timed out"), 0u);
    EXPECT_EQ(Trace().Count("RequestReset"), 0u);
    // Once the host keeps pace the halves alternate and carry the looped-back data.
    long matched = 0;
    const long last = mHost.SwitchCount();
    // The slow switches cost the device's periods, which the positions count.
    EXPECT_EQ(mHost.PositionFault(0, last), "");
    EXPECT_GT(mHost.At(last - 1).position, static_cast<uint64_t>(last) * kSize);
    EXPECT_GE(mHost.Overloads(), 81) << "a drop-out for each slow switch";
    for (long n = recovered; n < last; ++n) {
        const TestHost::Switch& s = mHost.At(n);
        if (s.index != mHost.At(n - 1).index) {
            ASSERT_TRUE(s.loopbackMatched || s.loopbackStale) << n;
            matched += s.loopbackMatched;
        }
    }
    EXPECT_GT(matched, (last - recovered) / 2);
}

// A device that stops answering a request: the host's call comes back after the
// request time limit with the entry point's usual answer to a failed request (a
// query of the settings with what the driver knows of them), and the same call works
// again once the device answers.
TEST_F(CarelessHost, ARequestTheDeviceNeverCompletesEndsAfterTheTimeLimit) {
    struct Call {
        IASIO* driver;
        std::function<ASIOError(IASIO*)> entry;
        ASIOError result;
        static unsigned __stdcall Run(void* p) {
            Call* self = static_cast<Call*>(p);
            self->result = self->entry(self->driver);
            return 0;
        }
    };
    struct Case {
        const char* what;
        DWORD code;
        std::function<ASIOError(IASIO*)> entry;
        ASIOError expected;
        ASIOError answered; // once the device answers again
    };
    const Case cases[] = {
        {"getSampleRate", MOVRA_IOCTL_ASIO_QUERY_SETTINGS,
         [](IASIO* d) {
             ASIOSampleRate rate = 0;
             return d->getSampleRate(&rate);
         },
         ASE_OK, ASE_OK},
        {"setSampleRate", MOVRA_IOCTL_ASIO_SET_SAMPLE_RATE,
         [](IASIO* d) { return d->setSampleRate(44100); }, ASE_HWMalfunction, ASE_OK},
        {"thread priority", MOVRA_IOCTL_ASIO_GET_THREAD_PRIO,
         [](IASIO* d) {
             uint32_t priority = 0;
             return d->future(kZarnekAsioGetThreadPrio, &priority);
         },
         ASE_HWMalfunction, ASE_SUCCESS},
    };
    Driver()->SetRequestTimeLimit(100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Trace().Clear();
        Bus().SetCompletion(mDevice, c.code, vdev::Completion::PendingUntilCancelled);
        Call call = {mDriver, c.entry, ASE_OK};
        const HANDLE thread =
            reinterpret_cast<HANDLE>(_beginthreadex(NULL, 0, &Call::Run, &call, 0, NULL));
        ASSERT_NE(thread, nullptr);
        const DWORD waited = WaitForSingleObject(thread, 30000);
        if (waited != WAIT_OBJECT_0) {
            // Let the held request go, so that the thread can end.
            Bus().Reset();
            WaitForSingleObject(thread, INFINITE);
        }
        CloseHandle(thread);
        ASSERT_EQ(waited, WAIT_OBJECT_0) << "the host's call never returned";
        EXPECT_EQ(call.result, c.expected);
        EXPECT_EQ(Trace().Count("0xEE000003 ZSTATUS_TIMEOUT"), 1u);
        Bus().SetCompletion(mDevice, c.code, vdev::Completion::Immediate);
        EXPECT_EQ(c.entry(mDriver), c.answered);
    }
}

} // namespace
