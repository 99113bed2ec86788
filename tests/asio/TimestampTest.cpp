// The time a host can sync to: each switch's systemTime in nanoseconds on the base of
// the host's own timeGetTime(), at the high-resolution counter's resolution, never
// running back across runs; and the streaming thread in the system's audio task for
// each run, seen through the scheduler's seam.

#include "libwn/Thread/WnProAudioTask.h"
#include "tests/support/DriverFixture.h"
#include "tests/support/TestHost.h"

#include <mmsystem.h>

#include <algorithm>
#include <vector>

namespace {

class Timestamps : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        Trace().SetTraceMask(Trace().GetTraceMask() & ~WN_TRACE_MASK_DATAFLOW);
    }
    void TearDown() override {
        WnSetMmcssFunctions(NULL);
        DriverTest::TearDown();
    }
    ASIOError CreateBuffers(long bufferSize) {
        mInfos = {{ASIOTrue, 0, {NULL, NULL}}, {ASIOFalse, 0, {NULL, NULL}}};
        const ASIOError result =
            mDriver->createBuffers(mInfos.data(), 2, bufferSize, mHost.Callbacks());
        mHost.UseBuffers(mInfos.data(), 2, bufferSize, false);
        return result;
    }
    // One run until the host has seen `switches` more switches.
    void Run(long switches) {
        const long before = mHost.SwitchCount();
        ASSERT_EQ(mDriver->start(), ASE_OK);
        const bool switched = mHost.WaitForSwitches(before + switches, 30000);
        ASSERT_EQ(mDriver->stop(), ASE_OK);
        ASSERT_TRUE(switched);
    }
    static uint64_t Time(const TestHost::Switch& s) {
        return (static_cast<uint64_t>(s.timeHi) << 32) | s.timeLo;
    }

    TestHost mHost;
    std::vector<ASIOBufferInfo> mInfos;
};

TEST_F(Timestamps, OnTheHostsTimeGetTimeBaseFinerThanItsGridAndNeverBack) {
    AddDevice();
    ASSERT_NE(CreateInitialised(), nullptr);
    ASSERT_EQ(CreateBuffers(32), ASE_OK);
    // Ten thousand switches in three runs of over two seconds each: every run
    // measures its own base.
    for (int run = 0; run < 3; ++run) {
        Run(3400);
    }
    const long count = std::min<long>(mHost.SwitchCount(), TestHost::kMaxSwitches);
    uint64_t last = 0;
    long onTheGrid = 0;
    for (long n = 0; n < count; ++n) {
        const TestHost::Switch& s = mHost.At(n);
        ASSERT_TRUE(s.timeInfo);
        ASSERT_TRUE(s.flags & kSystemTimeValid);
        const uint64_t time = Time(s);
        ASSERT_GE(time, last) << "switch " << n << " went back in time";
        last = time;
        // The host read its clock just after the driver stamped the switch: the
        // stamp lies within its millisecond, give or take a late wake.
        const int64_t apart = static_cast<int64_t>(time) - static_cast<int64_t>(s.hostMs) * 1000000;
        ASSERT_LT(apart, 2000000) << "switch " << n;
        ASSERT_GT(apart, -2000000) << "switch " << n;
        onTheGrid += time % 1000000 == 0;
    }
    // timeGetTime() x 1000000 would put every stamp on the millisecond; the counter
    // puts about one in ten thousand there.
    EXPECT_LT(onTheGrid, count / 10) << onTheGrid << " of " << count << " on whole milliseconds";
}

// What the scheduler was asked, and on which thread.
struct Call {
    char what; // 'j' join, 'p' priority, 'l' leave
    DWORD thread;
    int priority;
};
std::vector<Call>* gCalls = NULL;
bool gRefuse = false;
HANDLE const kTask = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x5150));

HANDLE WINAPI RecordJoin(LPCWSTR task, LPDWORD index) {
    if (gRefuse || wcscmp(task, L"Pro Audio") != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return NULL;
    }
    *index = 1;
    gCalls->push_back({'j', GetCurrentThreadId(), 0});
    return kTask;
}
BOOL WINAPI RecordPriority(HANDLE task, AVRT_PRIORITY priority) {
    gCalls->push_back({'p', GetCurrentThreadId(), task == kTask ? static_cast<int>(priority) : -9});
    return TRUE;
}
BOOL WINAPI RecordLeave(HANDLE task) {
    gCalls->push_back({'l', GetCurrentThreadId(), task == kTask ? 0 : -9});
    return TRUE;
}

TEST_F(Timestamps, TheStreamingThreadJoinsProAudioAtEachRunsStartAndLeavesAtItsEnd) {
    std::vector<Call> calls;
    calls.reserve(64);
    gCalls = &calls;
    gRefuse = false;
    const WnMmcssFunctions recorder = {&RecordJoin, &RecordPriority, &RecordLeave};
    WnSetMmcssFunctions(&recorder);
    AddDevice();
    ASSERT_NE(CreateInitialised(), nullptr);
    ASSERT_EQ(CreateBuffers(256), ASE_OK);
    Run(20);
    const long firstRun = mHost.SwitchCount();
    ASSERT_EQ(calls.size(), 3u) << "one join, its priority and one leave per run";
    Run(20);
    WnSetMmcssFunctions(NULL);
    gCalls = NULL;
    ASSERT_EQ(calls.size(), 6u);
    const DWORD streaming = mHost.At(0).threadId;
    EXPECT_NE(streaming, GetCurrentThreadId());
    EXPECT_EQ(mHost.At(firstRun).threadId, streaming);
    const char order[] = "jpljpl";
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].what, order[i]) << i;
        EXPECT_EQ(calls[i].thread, streaming) << i;
    }
    EXPECT_EQ(calls[1].priority, AVRT_PRIORITY_HIGH);
    EXPECT_EQ(calls[2].priority, 0) << "the task handle it was given";
    EXPECT_EQ(Trace().Count("Pro Audio"), 0u);
}

TEST_F(Timestamps, ARefusedJoinIsTracedOnceAndTheThreadStreamsAtTimeCriticalPriority) {
    std::vector<Call> calls;
    gCalls = &calls;
    gRefuse = true;
    const WnMmcssFunctions recorder = {&RecordJoin, &RecordPriority, &RecordLeave};
    WnSetMmcssFunctions(&recorder);
    AddDevice();
    ASSERT_NE(CreateInitialised(), nullptr);
    ASSERT_EQ(CreateBuffers(256), ASE_OK);
    volatile LONG priority = THREAD_PRIORITY_ERROR_RETURN;
    mHost.CallInEverySwitch([&priority] { priority = GetThreadPriority(GetCurrentThread()); });
    Run(20);
    Run(20);
    WnSetMmcssFunctions(NULL);
    gCalls = NULL;
    gRefuse = false;
    EXPECT_TRUE(calls.empty()) << "nothing to set or leave without a task";
    EXPECT_EQ(priority, THREAD_PRIORITY_TIME_CRITICAL);
    EXPECT_EQ(Trace().Count("AsioDriver::ThreadRun: joining the \"Pro Audio\" task failed (5); the "
                            "streaming thread stays at time-critical priority\n"),
              1u);
}

TEST_F(Timestamps, ASystemWithoutTheSchedulersFunctionsStreamsAsBefore) {
    const WnMmcssFunctions none = {NULL, NULL, NULL};
    WnSetMmcssFunctions(&none);
    AddDevice();
    ASSERT_NE(CreateInitialised(), nullptr);
    ASSERT_EQ(CreateBuffers(256), ASE_OK);
    Run(20);
    WnSetMmcssFunctions(NULL);
    EXPECT_EQ(Trace().Count("AsioDriver::ThreadRun: joining the \"Pro Audio\" task failed (127); "
                            "the streaming thread stays at time-critical priority\n"),
              1u);
}

} // namespace
