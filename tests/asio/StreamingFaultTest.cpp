/*
 * Puts the ASIO driver under device faults and awkward host behaviour, then checks what the host
 * is told, what the device is asked and when memory and objects go. Faults are set through Bus(),
 * which stands for the device side; mHost plays the host and counts its callbacks; Trace() shows
 * failures that no return code carries. The shared set-up leaves a prepared but stopped driver, so
 * a test arms its fault, starts the stream and watches. The driver calls back from its own thread,
 * so results are polled with a time limit before exact counts are compared. The later tests cover
 * sample rates, the clock source and format switches on the same set-up.
 */
#include "tests/support/DriverFixture.h"
#include "tests/support/ProcessResources.h"
#include "tests/support/TestHost.h"

#include <process.h>

#include <math.h>

namespace {

// After SetUp the driver holds buffers of 64 samples for four channels and has not been started. A
// test that needs other conditions at creation has to create the driver again.
class StreamFaults : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        // Tracing of the data flow is masked out before the driver exists, so it cannot slow the
        // stream or fill the trace that the tests search.
        Trace().SetTraceMask(Trace().GetTraceMask() & ~WN_TRACE_MASK_DATAFLOW);
        mDevice = AddDevice();
        ASSERT_NE(CreateInitialised(), nullptr);
        // Entries 0 and 1 are the inputs, 2 and 3 the outputs, with channel numbers 0 and 1 in
        // both directions. Later tests rely on this order, for example mInfos[2] as the first
        // output.
        for (long n = 0; n < 2; ++n) {
            mInfos[n] = {ASIOTrue, n, {NULL, NULL}};
            mInfos[2 + n] = {ASIOFalse, n, {NULL, NULL}};
        }
        ASSERT_EQ(mDriver->createBuffers(mInfos, 4, 64, mHost.Callbacks()), ASE_OK);
        // Has to follow createBuffers, which fills in the buffer pointers in mInfos.
        mHost.UseBuffers(mInfos, 4, 64, false);
    }
    AsioDriver* Driver() { return static_cast<AsioDriver*>(mDriver); }
    // Streams until the host's callback blocks, as one waiting on a thread of its own.
    void StreamUntilTheHostBlocks() {
        ASSERT_EQ(mDriver->start(), ASE_OK);
        // Ten switches take the stream past its two pre-roll switches, so the block falls in one
        // that a device event caused.
        ASSERT_TRUE(mHost.WaitForSwitches(10, 10000));
        // This only arms the block; the streaming thread reaches it at its next switch, hence the
        // polling for about five seconds.
        mHost.BlockNextSwitch();
        for (int i = 0; i < 1000 && !mHost.IsBlocked(); ++i) {
            Sleep(5);
        }
        // A failed assertion leaves just this helper, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to end the test as well.
        ASSERT_TRUE(mHost.IsBlocked());
    }

    TestHost mHost;
    ASIOBufferInfo mInfos[4];
    int mDevice = -1;
};

// Compared with the driver's trace as text, so a change to the wording or the time-out value there
// must be made here too.
const char kTimedOut[] = "ERROR AsioDriver::ThreadRun: ERROR: WAIT timed out. The driver does "
                         "not deliver switch events. (timeoutValue=500)\n";

// A device that stops ticking: five reset requests, then time-outs only; a reset
// event from the device in between starts the count again.
TEST_F(StreamFaults, ASilentDeviceGetsFiveResetRequestsPerRunOfTimeouts) {
    // Stopped before start, so the device never signals a switch and each wait of the streaming
    // thread runs out.
    Bus().StopTicks(mDevice, true);
    ASSERT_EQ(mDriver->start(), ASE_OK);
    ASSERT_TRUE(mHost.WaitForResetRequests(2, 10000));
    // Raised after two requests from time-outs, this makes the third. The count starts again, so
    // five more time-outs bring the total to 2 + 1 + 5 = 8.
    Bus().RaiseResetEvent(mDevice);
    ASSERT_TRUE(mHost.WaitForResetRequests(3, 10000)) << "the device's own reset";
    ASSERT_TRUE(mHost.WaitForResetRequests(8, 10000)) << "five more after the count restarted";
    // Keep waiting until two more time-outs went by without a request.
    for (int i = 0; i < 300 && Trace().Count(kTimedOut) < 9; ++i) {
        Sleep(10);
    }
    EXPECT_EQ(mDriver->stop(), ASE_OK);
    // Nine is two time-outs before the device's reset, five that sent a request after it, and two
    // that sent none.
    EXPECT_GE(Trace().Count(kTimedOut), 9u);
    EXPECT_EQ(mHost.ResetRequests(), 8);
    EXPECT_EQ(mHost.SwitchCount(), 2) << "only the pre-roll";
    Bus().StopTicks(mDevice, false);
}

// Switches that come back start the count of reset requests again.
TEST_F(StreamFaults, SwitchesInBetweenStartTheCountAgain) {
    Bus().StopTicks(mDevice, true);
    ASSERT_EQ(mDriver->start(), ASE_OK);
    ASSERT_TRUE(mHost.WaitForResetRequests(3, 10000));
    Bus().StopTicks(mDevice, false);
    // The number is a running total that includes the two pre-roll switches, so reaching 20 proves
    // that device events arrive again.
    ASSERT_TRUE(mHost.WaitForSwitches(20, 10000));
    Bus().StopTicks(mDevice, true);
    ASSERT_TRUE(mHost.WaitForResetRequests(8, 10000)) << "five more after the switches";
    // Taken once the eighth request is in (3 + 5). Waiting for further time-outs from here gives a
    // ninth request the chance to show itself.
    const size_t timeouts = Trace().Count(kTimedOut);
    for (int i = 0; i < 300 && Trace().Count(kTimedOut) < timeouts + 2; ++i) {
        Sleep(10);
    }
    EXPECT_EQ(mDriver->stop(), ASE_OK);
    EXPECT_EQ(mHost.ResetRequests(), 8);
    Bus().StopTicks(mDevice, false);
}

TEST_F(StreamFaults, ResetAndLatencyEventsReachTheHostIdleAndRunning) {
    // Not started yet: device events must reach the host as soon as buffers exist.
    Bus().RaiseResetEvent(mDevice);
    ASSERT_TRUE(mHost.WaitForResetRequests(1, 5000));
    Bus().RaiseLatencyEvent(mDevice);
    for (int i = 0; i < 500 && mHost.LatencyNotices() < 1; ++i) {
        Sleep(10);
    }
    EXPECT_EQ(mHost.LatencyNotices(), 1);
    ASSERT_EQ(mDriver->start(), ASE_OK);
    Bus().RaiseResetEvent(mDevice);
    // Raised right behind the reset, so the two events may be pending together; neither may
    // swallow the other.
    Bus().RaiseLatencyEvent(mDevice);
    ASSERT_TRUE(mHost.WaitForResetRequests(2, 5000));
    for (int i = 0; i < 500 && mHost.LatencyNotices() < 2; ++i) {
        Sleep(10);
    }
    EXPECT_EQ(mHost.LatencyNotices(), 2);
    EXPECT_EQ(mDriver->stop(), ASE_OK);
}

TEST_F(StreamFaults, ARefusedEnableLeavesTheStateRunningUntilStop) {
    Bus().FailRequest(mDevice, MOVRA_IOCTL_ASIO_ENABLE_CHANNELS, 1, ZSTATUS_BUSY);
    // Succeeds although the enable will fail, because the streaming thread sends that request. The
    // failure shows in the trace alone, so the test polls for it.
    ASSERT_EQ(mDriver->start(), ASE_OK);
    for (int i = 0; i < 500 && Trace().Count("IoctlAsioEnableChannels failed") == 0; ++i) {
        Sleep(10);
    }
    EXPECT_EQ(Trace().Count("ERROR AsioDriver::ThreadRun: IoctlAsioEnableChannels failed "
                            "(0xEE000007).\n"),
              1u);
    EXPECT_EQ(Driver()->GetState(), AsioStateRunning);
    // The two pre-roll switches come before the enable request, so they happen even when it is
    // refused.
    EXPECT_EQ(mHost.SwitchCount(), 2);
    EXPECT_EQ(mDriver->stop(), ASE_OK);
    EXPECT_EQ(Driver()->GetState(), AsioStatePrepared);
    // The channels were never enabled, so stop must not ask the device to disable them.
    EXPECT_TRUE(Bus().Requests(MOVRA_IOCTL_ASIO_DISABLE_CHANNELS).empty());
}

TEST_F(StreamFaults, ASuppressedResetDropsExactlyOneRequest) {
    // A built-in host: a rate change while running suppresses the next reset.
    SetProcessExeName(L"ProTools.exe");
    // The driver from SetUp was created under the test's own process name. A new one is created
    // after the renaming, and it needs buffers of its own.
    ASSERT_NE(CreateInitialised(), nullptr);
    ASSERT_EQ(mDriver->createBuffers(mInfos, 4, 64, mHost.Callbacks()), ASE_OK);
    ASSERT_EQ(mDriver->start(), ASE_OK);
    ASSERT_EQ(mDriver->setSampleRate(44100), ASE_OK);
    Bus().RaiseResetEvent(mDevice);
    for (int i = 0; i < 500 && Trace().Count("ASIO RESET Request suppressed") == 0; ++i) {
        Sleep(10);
    }
    EXPECT_EQ(Trace().Count("WARNING AsioDriver::RequestReset ASIO RESET Request suppressed\n"),
              1u);
    EXPECT_EQ(mHost.ResetRequests(), 0);
    // The first reset used up the suppression, so this second one must get through.
    Bus().RaiseResetEvent(mDevice);
    EXPECT_TRUE(mHost.WaitForResetRequests(1, 5000));
    EXPECT_EQ(mDriver->stop(), ASE_OK);
}

// The reset the host's own rate change would bring is suppressed; one the device does
// not raise lets the suppression lapse, and a later real reset reaches the host.
TEST_F(StreamFaults, ASuppressionLapsesWhenTheDeviceRaisesNoReset) {
    SetProcessExeName(L"ProTools.exe");
    ASSERT_NE(CreateInitialised(), nullptr);
    ASSERT_EQ(mDriver->createBuffers(mInfos, 4, 64, mHost.Callbacks()), ASE_OK);
    ASSERT_EQ(mDriver->start(), ASE_OK);
    ASSERT_EQ(mDriver->setSampleRate(44100), ASE_OK);
    // No reset comes for the change; well past the time one would have come in:
    Sleep(2000);
    // Two seconds after the rate change the suppression must have lapsed by itself, with no reset
    // to use it up.
    Bus().RaiseResetEvent(mDevice);
    EXPECT_TRUE(mHost.WaitForResetRequests(1, 5000)) << "the device's later reset was dropped";
    EXPECT_EQ(Trace().Count("ASIO RESET Request suppressed"), 0u);
    EXPECT_EQ(mDriver->stop(), ASE_OK);
}

// A host that releases the object while its callback blocks (on a message to the
// very thread that releases, say) gets its Release back within a bounded time; the
// object goes once the thread has left the host, and nothing is left behind.
TEST_F(StreamFaults, ReleaseWhileTheCallbackBlocksReturnsAndTheObjectGoesAfter) {
    ASSERT_NO_FATAL_FAILURE(StreamUntilTheHostBlocks());
    struct Releaser {
        static unsigned __stdcall Run(void* driver) {
            // Release runs on a thread of its own so that a hang becomes a failed wait instead of
            // stopping the whole test run.
            static_cast<IASIO*>(driver)->Release();
            return 0;
        }
    };
    IASIO* const driver = mDriver;
    // The reference now belongs to the releasing thread; clearing the member keeps the fixture
    // from releasing it a second time.
    mDriver = nullptr;
    const HANDLE thread =
        reinterpret_cast<HANDLE>(_beginthreadex(NULL, 0, &Releaser::Run, driver, 0, NULL));
    ASSERT_NE(thread, nullptr);
    // The disposal's own wait for the thread and the Release's, with room to spare.
    const DWORD returned = WaitForSingleObject(thread, 30000);
    EXPECT_EQ(returned, static_cast<DWORD>(WAIT_OBJECT_0)) << "Release waited for the host";
    EXPECT_EQ(CBaseObject::ObjectCount(), 1) << "gone while the thread was inside the host";
    // The blocked switch is not in this count yet. It adds one when it finishes, so anything above
    // switches + 1 would be a new call into the host.
    const long switches = mHost.SwitchCount();
    mHost.Release();
    // If Release was still waiting for the host, it can finish now. The thread must end before the
    // test does, as it still uses the driver.
    if (returned != WAIT_OBJECT_0) {
        WaitForSingleObject(thread, INFINITE);
    }
    CloseHandle(thread);
    for (int i = 0; i < 1000 && CBaseObject::ObjectCount() != 0; ++i) {
        Sleep(10);
    }
    EXPECT_EQ(CBaseObject::ObjectCount(), 0) << "the object went once the thread left the host";
    EXPECT_EQ(mHost.SwitchCount(), switches + 1) << "the host was not called again";
    // Polled separately, since the object count can reach zero a moment before the last device
    // handle is closed.
    for (int i = 0; i < 1000 && Bus().OpenHandleCount() != 0; ++i) {
        Sleep(10);
    }
    EXPECT_EQ(Bus().OpenHandleCount(), 0u);
}

// The host blocks in its buffer switch: disposeBuffers gives up after its waits,
// and neither the buffers the host is writing nor the object may go before the
// thread has left the host.
TEST_F(StreamFaults, AHostBlockingInItsCallbackNeverSeesFreedMemory) {
    ASSERT_NO_FATAL_FAILURE(StreamUntilTheHostBlocks());
    // The first half of the first output, which is memory the host writes. The pointer is kept
    // because disposal may clear the entry.
    void* buffer = mInfos[2].buffers[0];
    // Reports success even though the thread is still inside the host; the time-out appears in the
    // trace only, and the state goes back to initialised.
    EXPECT_EQ(mDriver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(Trace().Count("AsioDriver::disposeBuffers: FATAL: TIMEOUT while waiting for Thread "
                            "to terminate\n"),
              1u);
    EXPECT_EQ(Driver()->GetState(), AsioStateInitialized);
    MEMORY_BASIC_INFORMATION region;
    // VirtualQuery reads the state of the page without touching it, so a freed buffer is reported
    // as MEM_FREE instead of causing an access violation.
    ASSERT_EQ(VirtualQuery(buffer, &region, sizeof(region)), sizeof(region));
    EXPECT_EQ(region.State, static_cast<DWORD>(MEM_COMMIT)) << "still inside the host";
    const long switches = mHost.SwitchCount();
    mHost.Release();
    // The next disposal waits for the old thread, then frees what it kept.
    EXPECT_EQ(mDriver->disposeBuffers(), ASE_OK);
    ASSERT_EQ(VirtualQuery(buffer, &region, sizeof(region)), sizeof(region));
    EXPECT_EQ(region.State, static_cast<DWORD>(MEM_FREE)) << "freed once the thread ended";
    EXPECT_EQ(mHost.SwitchCount(), switches + 1) << "the host was not called again";
    // A new set of buffers must be possible once the old thread and its memory are gone.
    EXPECT_EQ(mDriver->createBuffers(mInfos, 4, 64, mHost.Callbacks()), ASE_OK);
}

// A device that did not give a channel back may still write its buffers: they
// stay until the device is closed, while the buffers it gave back go at once.
TEST_F(StreamFaults, BuffersTheDeviceDidNotGiveBackStayUntilItIsClosed) {
    ASSERT_EQ(mDriver->start(), ASE_OK);
    ASSERT_TRUE(mHost.WaitForSwitches(10, 10000));
    // The device streams on: its disable and the release of the first input fail.
    Bus().FailRequest(mDevice, MOVRA_IOCTL_ASIO_DISABLE_CHANNELS, 1, ZSTATUS_BUSY);
    // The first release request alone fails, and that is for input 0. The release of input 1
    // succeeds, which gives one held and one returned buffer to compare.
    Bus().FailRequest(mDevice, MOVRA_IOCTL_ASIO_RELEASE_CHANNEL, 1, ZSTATUS_BUSY);
    void* const held = mInfos[0].buffers[0];
    void* const given = mInfos[1].buffers[0];
    // No tick while the pages are looked at, so that a freed page shows as freed.
    Bus().StopTicks(mDevice, true);
    EXPECT_EQ(mDriver->disposeBuffers(), ASE_OK);
    // A failed query gives 0, which equals neither MEM_COMMIT nor MEM_FREE, so it fails either
    // comparison.
    auto state = [](void* p) {
        MEMORY_BASIC_INFORMATION region;
        return VirtualQuery(p, &region, sizeof(region)) == sizeof(region) ? region.State : 0;
    };
    EXPECT_EQ(state(given), static_cast<DWORD>(MEM_FREE));
    // Fatal on purpose: the ticks resumed below make the device write to this memory, which would
    // crash the test if it had been freed.
    ASSERT_EQ(state(held), static_cast<DWORD>(MEM_COMMIT)) << "the device still has it";
    ASSERT_TRUE(Bus().Stats(mDevice).enabled);
    // The device writes into it on its next ticks.
    const uint64_t ticks = Bus().Stats(mDevice).ticks;
    Bus().StopTicks(mDevice, false);
    for (int i = 0; i < 1000 && Bus().Stats(mDevice).ticks < ticks + 5; ++i) {
        Sleep(2);
    }
    EXPECT_GE(Bus().Stats(mDevice).ticks, ticks + 5);
    ReleaseDriver();
    EXPECT_EQ(Bus().OpenHandleCount(), 0u);
    EXPECT_EQ(state(held), static_cast<DWORD>(MEM_FREE)) << "freed once the device was closed";
}

TEST_F(StreamFaults, ReleasingARunningDriverStopsAndTearsDownInOrder) {
    ASSERT_EQ(mDriver->start(), ASE_OK);
    ASSERT_TRUE(mHost.WaitForSwitches(10, 10000));
    // Drops the requests of set-up and start, so the log holds the teardown alone.
    Bus().ClearRequests();
    ReleaseDriver();
    std::vector<DWORD> codes;
    for (const vdev::RequestRecord& r : Bus().Requests()) {
        codes.push_back(r.code);
    }
    // The disable must come first, so that the device has stopped before its channels go; then one
    // release follows for each of the four channels. Comparing the whole list also rules out extra
    // requests.
    const std::vector<DWORD> expected = {
        MOVRA_IOCTL_ASIO_DISABLE_CHANNELS, MOVRA_IOCTL_ASIO_RELEASE_CHANNEL,
        MOVRA_IOCTL_ASIO_RELEASE_CHANNEL, MOVRA_IOCTL_ASIO_RELEASE_CHANNEL,
        MOVRA_IOCTL_ASIO_RELEASE_CHANNEL};
    EXPECT_EQ(codes, expected);
    EXPECT_EQ(Bus().OpenHandleCount(), 0u) << "the device is closed";
    EXPECT_FALSE(Bus().Stats(mDevice).enabled);
    EXPECT_EQ(CBaseObject::ObjectCount(), 0);
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class SampleRates : public StreamFaults {};

TEST_F(SampleRates, CanSampleRateSearchesBothListsSetSampleRateOnlyTheCurrent) {
    Bus().ClearRequests();
    // This is a DSD rate while the device runs in PCM: the query finds it in the other list, but
    // setting it would need a format switch first.
    EXPECT_EQ(mDriver->canSampleRate(2822400.0), ASE_OK);
    EXPECT_EQ(mDriver->setSampleRate(2822400.0), ASE_NoClock);
    EXPECT_TRUE(Bus().Requests(MOVRA_IOCTL_ASIO_SET_SAMPLE_RATE).empty());
    // Fractions are cut off, not rounded: 44100.7 becomes 44100, which is supported, while 44099.9
    // becomes 44099, which is not.
    EXPECT_EQ(mDriver->canSampleRate(44100.7), ASE_OK);
    EXPECT_EQ(mDriver->canSampleRate(44099.9), ASE_NoClock);
    // None of these fits an unsigned 32-bit rate, and converting such a double is undefined in
    // C++, so they must be refused before the conversion. 4294967296 is 2^32, the first value too
    // large.
    for (double bad :
         {-48000.0, static_cast<double>(NAN), 4294967296.0, static_cast<double>(INFINITY)}) {
        EXPECT_EQ(mDriver->canSampleRate(bad), ASE_NoClock) << bad;
        EXPECT_EQ(mDriver->setSampleRate(bad), ASE_NoClock) << bad;
    }
    EXPECT_TRUE(Bus().Requests(MOVRA_IOCTL_ASIO_SET_SAMPLE_RATE).empty());
    EXPECT_EQ(mDriver->setSampleRate(44100.9), ASE_OK);
    const std::vector<vdev::RequestRecord> set = Bus().Requests(MOVRA_IOCTL_ASIO_SET_SAMPLE_RATE);
    ASSERT_EQ(set.size(), 1u);
    uint32_t sent = 0;
    // The rate is read from the first four bytes of the request: 44100.9 must go out as 44100, and
    // getSampleRate must report that same whole number.
    memcpy(&sent, set[0].input.data(), 4);
    EXPECT_EQ(sent, 44100u);
    ASIOSampleRate rate = 0;
    EXPECT_EQ(mDriver->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 44100.0);
}

TEST_F(SampleRates, AChangeWhileRunningRestartsTheStreamWithoutRebuildingChannels) {
    ASSERT_EQ(mDriver->start(), ASE_OK);
    ASSERT_TRUE(mHost.WaitForSwitches(10, 10000));
    Bus().ClearRequests();
    EXPECT_EQ(mDriver->setSampleRate(96000), ASE_OK);
    EXPECT_EQ(Driver()->GetState(), AsioStateRunning);
    // WaitForSwitches takes a running total, so the count after the change is the base; ten more
    // switches prove that the restarted stream runs.
    const long before = mHost.SwitchCount();
    EXPECT_TRUE(mHost.WaitForSwitches(before + 10, 10000)) << "streaming again";
    std::vector<DWORD> codes;
    for (const vdev::RequestRecord& r : Bus().Requests()) {
        // Queries for settings and buffer sizes change nothing on the device, so they are left out
        // and the order of the remaining requests is compared.
        if (r.code != MOVRA_IOCTL_ASIO_QUERY_SETTINGS &&
            r.code != MOVRA_IOCTL_GET_MIN_ASIO_BUFFER_SIZE &&
            r.code != MOVRA_IOCTL_GET_ASIO_BUFFER_SIZE) {
            codes.push_back(r.code);
        }
    }
    // No acquire, attach or release appears between these, so the host's buffer pointers stay
    // valid across the rate change.
    const std::vector<DWORD> expected = {MOVRA_IOCTL_ASIO_DISABLE_CHANNELS,
                                         MOVRA_IOCTL_ASIO_SET_SAMPLE_RATE,
                                         MOVRA_IOCTL_ASIO_ENABLE_CHANNELS};
    EXPECT_EQ(codes, expected);
    EXPECT_EQ(Bus().Profile(mDevice).currentSampleRate, 96000u);
    EXPECT_EQ(mDriver->stop(), ASE_OK);
}

TEST_F(SampleRates, ADeviceInUseIsInvalidModeAndTheStreamRunsAgain) {
    ASSERT_EQ(mDriver->start(), ASE_OK);
    // The driver has stopped the stream by the time this request fails, so it must start it again
    // at the old rate. A device in use gives ASE_InvalidMode; the busy status below gives
    // ASE_HWMalfunction.
    Bus().FailRequest(mDevice, MOVRA_IOCTL_ASIO_SET_SAMPLE_RATE, 1, ZSTATUS_SOUND_DEVICE_IN_USE);
    EXPECT_EQ(mDriver->setSampleRate(44100), ASE_InvalidMode);
    EXPECT_EQ(Driver()->GetState(), AsioStateRunning);
    const long before = mHost.SwitchCount();
    EXPECT_TRUE(mHost.WaitForSwitches(before + 10, 10000));
    Bus().FailRequest(mDevice, MOVRA_IOCTL_ASIO_SET_SAMPLE_RATE, 1, ZSTATUS_BUSY);
    EXPECT_EQ(mDriver->setSampleRate(44100), ASE_HWMalfunction);
    EXPECT_EQ(mDriver->stop(), ASE_OK);
}

TEST_F(SampleRates, OneClockSourceNamedComputer) {
    ASIOClockSource clocks[4];
    // The pattern shows which entries the driver writes: clocks[1].index must still be 0x5A5A5A5A
    // afterwards, although there was room for four.
    memset(clocks, 0x5A, sizeof(clocks));
    long count = 4;
    EXPECT_EQ(mDriver->getClockSources(clocks, &count), ASE_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(clocks[0].index, 0);
    EXPECT_EQ(clocks[0].associatedChannel, -1);
    EXPECT_EQ(clocks[0].associatedGroup, -1);
    EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
    EXPECT_STREQ(clocks[0].name, "Computer");
    EXPECT_EQ(clocks[1].index, 0x5A5A5A5A);
    // With no room for even one entry the call is refused.
    count = 0;
    EXPECT_EQ(mDriver->getClockSources(clocks, &count), ASE_InvalidParameter);
    EXPECT_EQ(mDriver->setClockSource(0), ASE_OK);
    EXPECT_EQ(mDriver->setClockSource(1), ASE_InvalidParameter);
}

TEST_F(SampleRates, FormatSwitchIsRefusedWhileBuffersExistAndRebuildsChannelsAfter) {
    ASIOIoFormat format;
    memset(&format, 0, sizeof(format));
    format.FormatType = kASIODSDFormat;
    // Asking whether a format is possible is allowed while buffers exist; switching to it is not,
    // and the refusal must come before any request to the device.
    EXPECT_EQ(mDriver->future(kAsioCanDoIoFormat, &format), ASE_SUCCESS);
    Bus().ClearRequests();
    EXPECT_EQ(mDriver->future(kAsioSetIoFormat, &format), ASE_NotPresent);
    EXPECT_TRUE(Bus().Requests(MOVRA_IOCTL_ASIO_SET_FORMAT).empty());
    EXPECT_EQ(mInfos[0].buffers[0] != NULL, true);
    ASSERT_EQ(mDriver->disposeBuffers(), ASE_OK);

    EXPECT_EQ(mDriver->future(kAsioSetIoFormat, &format), ASE_SUCCESS);
    ASIOIoFormat current;
    memset(&current, 0, sizeof(current));
    EXPECT_EQ(mDriver->future(kAsioGetIoFormat, &current), ASE_SUCCESS);
    EXPECT_EQ(current.FormatType, kASIODSDFormat);
    ASIOChannelInfo info = {0, ASIOTrue, 0, 0, 0, ""};
    // The channel type must follow the format: one-bit DSD after this switch, 32-bit integers
    // again after the switch back to PCM.
    ASSERT_EQ(mDriver->getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.type, ASIOSTDSDInt8MSB1);
    format.FormatType = kASIOPCMFormat;
    EXPECT_EQ(mDriver->future(kAsioSetIoFormat, &format), ASE_SUCCESS);
    ASSERT_EQ(mDriver->getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.type, ASIOSTInt32LSB);
    // A type that is neither PCM nor DSD is refused by both the query and the switch, and so is a
    // null format.
    format.FormatType = static_cast<ASIOIoFormatType>(2);
    EXPECT_EQ(mDriver->future(kAsioCanDoIoFormat, &format), ASE_NotPresent);
    EXPECT_EQ(mDriver->future(kAsioSetIoFormat, &format), ASE_NotPresent);
    EXPECT_EQ(mDriver->future(kAsioSetIoFormat, NULL), ASE_NotPresent);
}

} // namespace
