#include "movra_api_lib/MovraStreamStatus.h"
#include "tests/support/DriverFixture.h"
#include "tests/support/TestHost.h"

#include <string>
#include <vector>

namespace {

// A host that streams one looped-back pair and one input of the device's test
// signal, whose samples count the device's own frames: what the positions must
// match at every switch.
class DropOuts : public DriverTest {
protected:
    // 21.3 ms at 48 kHz: long enough that a busy machine does not add drop-outs
    // of its own to those a test makes.
    static const long kSize = 1024;
    static const DWORD kSlowMs = 32; // 1.5 periods

    void SetUp() override {
        DriverTest::SetUp();
        Trace().SetTraceMask(Trace().GetTraceMask() & ~WN_TRACE_MASK_DATAFLOW);
        mDevice = AddDevice();
        ASSERT_NE(CreateInitialised(), nullptr);
    }
    void Create(long size = kSize) {
        mInfos[0] = {ASIOTrue, 0, {NULL, NULL}};
        mInfos[1] = {ASIOTrue, 1, {NULL, NULL}};
        mInfos[2] = {ASIOFalse, 0, {NULL, NULL}};
        ASSERT_EQ(mDriver->createBuffers(mInfos, 3, size, mHost.Callbacks()), ASE_OK);
        mHost.UseBuffers(mInfos, 3, size, false);
        mSize = size;
    }

    // Every switch of the device's (after the pre-roll) carries the position of the
    // device's frame its test signal names.
    std::string PositionsOffTheDevice(long first, long last) const {
        for (long n = first + 2; n < last; ++n) {
            const TestHost::Switch& s = mHost.At(n);
            const uint32_t frame = static_cast<uint32_t>(s.firstInput[1]) & 0xFFFFFF;
            const uint64_t position = s.position - static_cast<uint64_t>(2 * mSize);
            if (s.firstInputs < 2 || (position & 0xFFFFFF) != frame) {
                std::string text = "switch " + std::to_string(n) + ": position " +
                                   std::to_string(s.position) + ", the device's frame " +
                                   std::to_string(frame) + " + 2 buffers; before:";
                for (long m = n - 6 > first ? n - 6 : first; m < n; ++m) {
                    const TestHost::Switch& b = mHost.At(m);
                    text += " [" + std::to_string(m) + " pos " + std::to_string(b.position) +
                            " frame " +
                            std::to_string(static_cast<uint32_t>(b.firstInput[1]) & 0xFFFFFF) +
                            " half " + std::to_string(b.index) + " ms " +
                            std::to_string(b.hostMs) + "]";
                }
                return text;
            }
        }
        return std::string();
    }

    // This process's published streams.
    std::vector<MovraStreamStatus> Published() const {
        std::vector<MovraStreamStatus> streams;
        MovraReadStreamStatusOfProcess(GetCurrentProcessId(), &streams);
        return streams;
    }

    TestHost mHost;
    ASIOBufferInfo mInfos[3];
    long mSize = kSize;
    int mDevice = -1;
};

// A host that says it can take kAsioOverload is told once for each callback that
// ran past the next switch, and for nothing else; the positions count the periods
// its slowness cost, and other processes see the same counts.
TEST_F(DropOuts, EachHostOverrunIsToldOnceAndPublished) {
    EXPECT_EQ(mDriver->future(kAsioCanReportOverload, NULL), ASE_SUCCESS);
    Create();
    // The streaming thread publishes the buffers as it starts.
    std::vector<MovraStreamStatus> streams = Published();
    for (int i = 0; i < 500 && streams.empty(); ++i) {
        Sleep(10);
        streams = Published();
    }
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].state, kMovraStreamPrepared);
    EXPECT_EQ(streams[0].bufferSize, static_cast<uint32_t>(kSize));
    EXPECT_EQ(streams[0].inputs, 2u);
    EXPECT_EQ(streams[0].outputs, 1u);
    EXPECT_EQ(std::wstring(streams[0].hostName), L"asio_stream_fault_tests.exe");

    ASSERT_EQ(mDriver->start(), ASE_OK);
    const long kSlow = 5;
    for (long i = 0; i < kSlow; ++i) {
        // One slow callback, then the host keeps pace for a while.
        ASSERT_TRUE(mHost.WaitForSwitches(10 + 10 * i, 20000));
        mHost.SlowSwitches(1, kSlowMs);
    }
    ASSERT_TRUE(mHost.WaitForSwitches(10 + 10 * kSlow, 20000));
    streams = Published();
    EXPECT_EQ(mDriver->stop(), ASE_OK);
    const long last = mHost.SwitchCount();

    ASSERT_EQ(streams.size(), 1u);
    const MovraStreamStatus& s = streams[0];
    EXPECT_EQ(s.state, kMovraStreamRunning);
    EXPECT_EQ(s.sampleRate, 48000u);
    EXPECT_NE(s.runStarted, 0u);
    // Each slow callback is told once, right after it. A busy machine can add a
    // drop-out of its own (a thread held up past half a period): it is told too,
    // once, and counted, but never in place of one of these.
    long slowed = 0;
    for (long n = 0; n < last; ++n) {
        if (mHost.At(n).slowed) {
            ++slowed;
            EXPECT_EQ(mHost.At(n).overloads, 1) << "switch " << n;
        }
        EXPECT_LE(mHost.At(n).overloads, 1) << "switch " << n;
    }
    EXPECT_EQ(slowed, kSlow);
    const std::vector<MovraDropOut> recent = MovraRecentDropOuts(s);
    ASSERT_EQ(recent.size(), MovraStreamStatus::kRecentDropOuts);
    EXPECT_GT(recent[0].atUs, recent[1].atUs) << "newest first";
    long slowRecords = 0;
    for (const MovraDropOut& d : recent) {
        EXPECT_EQ(d.periodUs, 21333u);
        slowRecords += d.kind == kMovraDropOutHostOverrun && d.figureUs >= kSlowMs * 1000;
    }
    EXPECT_GE(slowRecords, 1) << "the callback's own time";
    EXPECT_EQ(mHost.PositionFault(0, last), "");
    EXPECT_EQ(PositionsOffTheDevice(0, last), "");
    EXPECT_GE(Trace().Count("the host's callback took"), 1u);

    // Stopped, the stream stays shown with its final counts until its buffers go.
    streams = Published();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].state, kMovraStreamPrepared);
    EXPECT_NE(streams[0].runStopped, 0u);
    // A slow callback after a wake the machine made late is that wake's drop-out.
    EXPECT_GE(streams[0].run.dropOuts, static_cast<uint32_t>(kSlow));
    EXPECT_GE(streams[0].run.hostOverruns, 1u);
    EXPECT_EQ(streams[0].run.dropOuts, static_cast<uint32_t>(mHost.Overloads()));
    EXPECT_EQ(streams[0].total.dropOuts, streams[0].run.dropOuts);
    EXPECT_EQ(mDriver->disposeBuffers(), ASE_OK);
    EXPECT_TRUE(Published().empty());
}

// A host that does not take the selector is told nothing; the counts are kept all
// the same, drop-outs close together share a trace line, and the object's totals go
// on over its next buffers and runs.
TEST_F(DropOuts, AHostWithoutTheSelectorIsNotToldAndTotalsGoOn) {
    mHost.answerSelector = 0;
    Create();
    ASSERT_EQ(mDriver->start(), ASE_OK);
    ASSERT_TRUE(mHost.WaitForSwitches(10, 20000));
    mHost.SlowSwitches(3, kSlowMs);
    ASSERT_TRUE(mHost.WaitForSwitches(20, 20000));
    EXPECT_EQ(mDriver->stop(), ASE_OK);
    EXPECT_EQ(mDriver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(mHost.Overloads(), 0);
    EXPECT_EQ(Trace().Count("the host's callback took"), 1u)
        << "the second and third came within 100 ms of the first";
    EXPECT_EQ(Trace().Count("drop-outs in this run"), 1u) << "one line for the run";

    mHost.answerSelector = 1;
    Create();
    ASSERT_EQ(mDriver->start(), ASE_OK);
    ASSERT_TRUE(mHost.WaitForSwitches(30, 20000));
    mHost.SlowSwitches(1, kSlowMs);
    ASSERT_TRUE(mHost.WaitForSwitches(40, 20000));
    EXPECT_EQ(mDriver->stop(), ASE_OK);
    const std::vector<MovraStreamStatus> streams = Published();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].run.dropOuts, static_cast<uint32_t>(mHost.Overloads()));
    EXPECT_GE(streams[0].run.dropOuts, 1u);
    EXPECT_GE(streams[0].total.dropOuts, 4u) << "three of the first buffers, one of these";
    EXPECT_GT(streams[0].total.dropOuts, streams[0].run.dropOuts);
    EXPECT_EQ(streams[0].runs, 1u) << "runs of these buffers";
}

// A device that skips signals, or gives them late: each is one drop-out of the
// device's or of the wake, told the host once, with the periods it cost; the
// positions stay the device's frames at every switch.
TEST_F(DropOuts, SkippedAndLateSignalsAreToldOnceAndPositionsStayTheDevices) {
    const struct {
        const char* name;
        void (*fault)(int device);
        uint32_t kind;
        uint64_t lostEach; // periods each drop-out costs
    } cases[] = {
        {"a signal skipped every 10th switch",
         [](int device) { Bus().SkipSwitches(device, 20, 10); }, kMovraDropOutMissedSwitch, 1},
        {"a signal 75 % of a period late every 10th switch",
         [](int device) { Bus().LateSwitches(device, 20, 10, 75); }, kMovraDropOutLateWake, 0},
        {"a signal 175 % late every 10th switch: one period merged into it",
         [](int device) { Bus().LateSwitches(device, 20, 10, 175); }, kMovraDropOutLateWake, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.fault(mDevice);
        Create();
        const long first = mHost.SwitchCount();
        const long overloads = mHost.Overloads();
        ASSERT_EQ(mDriver->start(), ASE_OK);
        ASSERT_TRUE(mHost.WaitForSwitches(first + 70, 20000));
        EXPECT_EQ(mDriver->stop(), ASE_OK);
        const std::vector<MovraStreamStatus> streams = Published();
        const long last = mHost.SwitchCount();
        const vdev::VirtualBus::StreamStats stats = Bus().Stats(mDevice);
        EXPECT_EQ(mDriver->disposeBuffers(), ASE_OK);

        const uint64_t faults = c.kind == kMovraDropOutMissedSwitch ? stats.skipped : stats.late;
        EXPECT_GE(faults, 5u);
        ASSERT_EQ(streams.size(), 1u);
        const MovraDropOutCounts& run = streams[0].run;
        // Every drop-out is told once, right after its switch; a busy machine may add
        // one of its own, never take one of the device's away (but the last fault,
        // whose next switch the stop may have come before).
        EXPECT_EQ(static_cast<uint64_t>(mHost.Overloads() - overloads), run.dropOuts);
        EXPECT_GE(run.dropOuts + 1, faults);
        for (long n = first + 1; n < last; ++n) {
            const TestHost::Switch& s = mHost.At(n);
            EXPECT_LE(s.overloads, 1) << "switch " << n;
            if (s.position - mHost.At(n - 1).position > static_cast<uint64_t>(mSize)) {
                EXPECT_EQ(s.overloads, 1) << "switch " << n << ": periods lost, not told";
            }
        }
        long ofFault = 0;
        for (const MovraDropOut& d : MovraRecentDropOuts(streams[0])) {
            ofFault += d.kind == c.kind && d.periodsLost == c.lostEach;
        }
        EXPECT_GE(ofFault, 1);
        EXPECT_EQ(mHost.PositionFault(first, last), "");
        EXPECT_EQ(PositionsOffTheDevice(first, last), "");
        Bus().SkipSwitches(mDevice, 0, 0);
        Bus().LateSwitches(mDevice, 0, 0, 0);
    }
}

} // namespace
