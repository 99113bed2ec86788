// Host threads that query the driver at the same time as each other and as the
// streaming thread: a user-interface thread beside the audio thread, a callback
// that asks the driver something back.
#include "libwn/WnCriticalSection.h"
#include "tests/support/DriverFixture.h"
#include "tests/support/ProcessResources.h"
#include "tests/support/TestHost.h"

#include <functional>
#include <process.h>
#include <string>

namespace {

// Runs a check on several threads, round after round, until a number of rounds or
// Stop(). A check returns "" when all was as expected, otherwise what was not.
class Hammer {
public:
    Hammer(int threads, long roundsEach, std::function<std::string()> check)
        : mCheck(check), mRoundsEach(roundsEach), mStop(0), mRounds(0), mFailures(0) {
        for (int i = 0; i < threads; ++i) {
            const uintptr_t thread = _beginthreadex(NULL, 0, &Hammer::Run, this, 0, NULL);
            if (thread != 0) {
                mThreads.push_back(reinterpret_cast<HANDLE>(thread));
            }
        }
    }
    ~Hammer() { Stop(); }
    size_t Threads() const { return mThreads.size(); }
    // Waits for every thread; true when all ended within the time.
    bool Join(DWORD timeoutMs) {
        if (mThreads.empty()) {
            return true;
        }
        const DWORD waited = WaitForMultipleObjects(static_cast<DWORD>(mThreads.size()),
                                                    mThreads.data(), TRUE, timeoutMs);
        if (waited != WAIT_OBJECT_0) {
            return false;
        }
        for (HANDLE thread : mThreads) {
            CloseHandle(thread);
        }
        mThreads.clear();
        return true;
    }
    void Stop() {
        InterlockedExchange(&mStop, 1);
        Join(INFINITE);
    }
    long Rounds() const { return mRounds; }
    long Failures() const { return mFailures; }
    std::string FirstFailure() {
        WnCriticalSectionLock lock(mLock);
        return mFirstFailure;
    }

private:
    static unsigned __stdcall Run(void* p) {
        Hammer* self = static_cast<Hammer*>(p);
        for (long n = 0; n < self->mRoundsEach && self->mStop == 0; ++n) {
            const std::string failure = self->mCheck();
            InterlockedIncrement(&self->mRounds);
            // Round after round, but never holding a core against the threads the
            // checks wait for: at audio priority they would not get it back.
            SwitchToThread();
            if (!failure.empty() && InterlockedIncrement(&self->mFailures) == 1) {
                WnCriticalSectionLock lock(self->mLock);
                self->mFirstFailure = failure;
            }
        }
        return 0;
    }

    std::function<std::string()> mCheck;
    long mRoundsEach;
    volatile LONG mStop;
    volatile LONG mRounds;
    volatile LONG mFailures;
    WnCriticalSection mLock;
    std::string mFirstFailure;
    std::vector<HANDLE> mThreads;
};

std::string Describe(const char* what, ASIOError result, double value) {
    return std::string(what) + " answered " + std::to_string(result) + " with " +
           std::to_string(value);
}

class ConcurrentHost : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        // Many threads call for long: only what goes wrong is kept.
        Trace().SetTraceMask(WN_TRACE_MASK_ERROR | WN_TRACE_MASK_WARNING);
        mDevice = AddDevice();
        ASSERT_NE(CreateInitialised(), nullptr);
    }
    ASIOError CreateAll(long bufferSize) {
        for (long n = 0; n < 2; ++n) {
            mInfos[n] = {ASIOTrue, n, {NULL, NULL}};
            mInfos[2 + n] = {ASIOFalse, n, {NULL, NULL}};
        }
        mHost.UseBuffers(mInfos, 4, bufferSize, false);
        return mDriver->createBuffers(mInfos, 4, bufferSize, mHost.Callbacks());
    }

    // What a user-interface thread asks about the rate; every answer must be one
    // of the rates the device had.
    std::string CheckRate(double a, double b) {
        ASIOSampleRate rate = 0;
        ASIOError result = mDriver->getSampleRate(&rate);
        if (result != ASE_OK || (rate != a && rate != b)) {
            return Describe("getSampleRate", result, rate);
        }
        result = mDriver->canSampleRate(48000);
        if (result != ASE_OK) {
            return Describe("canSampleRate", result, 48000);
        }
        long minSize = 0, maxSize = 0, preferred = 0, granularity = -1;
        result = mDriver->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
        if (result != ASE_OK || preferred != 256 || minSize != 256) {
            return Describe("getBufferSize", result, preferred);
        }
        return "";
    }
    // The channel questions, which in the initialised state rebuild the list.
    std::string CheckChannels() {
        long in = 0, out = 0;
        ASIOError result = mDriver->getChannels(&in, &out);
        if (result != ASE_OK || in != 2 || out != 2) {
            return Describe("getChannels", result, in * 10 + out);
        }
        const char* names[2][2] = {{"Out 1", "Out 2"}, {"In 1", "In 2"}};
        for (long isInput = 0; isInput < 2; ++isInput) {
            for (long n = 0; n < 2; ++n) {
                ASIOChannelInfo info;
                memset(&info, 0, sizeof(info));
                info.channel = n;
                info.isInput = isInput;
                result = mDriver->getChannelInfo(&info);
                if (result != ASE_OK || info.type != ASIOSTInt32LSB ||
                    strcmp(info.name, names[isInput][n]) != 0) {
                    return Describe("getChannelInfo", result, isInput * 10 + n) + " '" +
                           std::string(info.name, strnlen(info.name, sizeof(info.name))) + "'";
                }
            }
        }
        ASIOIoFormat format;
        format.FormatType = kASIODSDFormat;
        result = mDriver->future(kAsioGetIoFormat, &format);
        if (result != ASE_SUCCESS || format.FormatType != kASIOPCMFormat) {
            return Describe("kAsioGetIoFormat", result, format.FormatType);
        }
        return "";
    }

    TestHost mHost;
    ASIOBufferInfo mInfos[4];
    int mDevice = -1;
};

// The rate a host thread refreshes while the stream runs is the rate the stream
// reports: never 0 and never "changed" for a device whose rate stayed. A real
// change still reaches the host once, on the first switch at the new rate.
TEST_F(ConcurrentHost, ARefreshOnAnotherThreadChangesNothingTheStreamReports) {
    ASSERT_EQ(CreateAll(32), ASE_OK);
    ASSERT_EQ(mDriver->start(), ASE_OK);
    {
        Hammer ui(2, 1000000, [this] { return CheckRate(48000, 48000); });
        ASSERT_EQ(ui.Threads(), 2u);
        EXPECT_TRUE(mHost.WaitForSwitches(1500, 60000));
        ui.Stop();
        EXPECT_EQ(ui.Failures(), 0) << ui.FirstFailure() << " (of " << ui.Rounds() << ")";
        EXPECT_GT(ui.Rounds(), 10);
    }
    const long atOldRate = mHost.SwitchCount();
    ASSERT_EQ(mDriver->setSampleRate(44100), ASE_OK);
    ASSERT_TRUE(mHost.WaitForSwitches(atOldRate + 100, 10000));
    EXPECT_EQ(mDriver->stop(), ASE_OK);

    long changes = 0;
    long firstAtNewRate = -1;
    for (long n = 0; n < mHost.SwitchCount(); ++n) {
        const TestHost::Switch& s = mHost.At(n);
        ASSERT_TRUE(s.timeInfo);
        if (firstAtNewRate < 0 && s.sampleRate == 44100) {
            firstAtNewRate = n;
        }
        ASSERT_EQ(s.sampleRate, firstAtNewRate < 0 ? 48000 : 44100) << n;
        changes += (s.flags & kSampleRateChanged) != 0;
        if ((s.flags & kSampleRateChanged) != 0) {
            EXPECT_EQ(n, firstAtNewRate) << "a change flagged where the rate stayed";
        }
    }
    EXPECT_GE(firstAtNewRate, atOldRate);
    EXPECT_EQ(changes, 1);
}

// Several host threads asking at once, while nothing streams (so that the channel
// questions rebuild the list): every answer is whole, and so is what they leave.
TEST_F(ConcurrentHost, QueriesFromSeveralThreadsAtOnceSeeAndLeaveWholeSettings) {
    {
        Hammer hosts(4, 400, [this] {
            const std::string rate = CheckRate(48000, 48000);
            return rate.empty() ? CheckChannels() : rate;
        });
        ASSERT_EQ(hosts.Threads(), 4u);
        ASSERT_TRUE(hosts.Join(120000));
        EXPECT_EQ(hosts.Failures(), 0) << hosts.FirstFailure() << " (of " << hosts.Rounds() << ")";
        EXPECT_EQ(hosts.Rounds(), 4 * 400);
    }
    EXPECT_EQ(CheckRate(48000, 48000), "");
    EXPECT_EQ(CheckChannels(), "");
    ASSERT_EQ(CreateAll(64), ASE_OK);
    ASSERT_EQ(mDriver->start(), ASE_OK);
    ASSERT_TRUE(mHost.WaitForSwitches(20, 10000));
    EXPECT_EQ(mDriver->stop(), ASE_OK);
    EXPECT_EQ(mHost.At(10).sampleRate, 48000);
    EXPECT_EQ(Trace().Count("ERROR"), 0u) << Trace().Text();
}

// The callback asks the driver about the rate and a channel on every switch while
// another thread queries and the host's own thread stops, starts and changes the
// rate: nothing the driver holds may make one wait for the other.
TEST_F(ConcurrentHost, CallbacksThatCallBackNeverWaitForTheHostsThreads) {
    ASSERT_EQ(CreateAll(64), ASE_OK);
    volatile LONG callbackFailures = 0;
    mHost.CallInEverySwitch([&] {
        ASIOSampleRate rate = 0;
        ASIOChannelInfo info;
        memset(&info, 0, sizeof(info));
        long in = 0, out = 0;
        if (mDriver->getSampleRate(&rate) != ASE_OK || (rate != 48000 && rate != 44100) ||
            mDriver->getChannelInfo(&info) != ASE_OK ||
            mDriver->getLatencies(&in, &out) != ASE_OK) {
            InterlockedIncrement(&callbackFailures);
        }
    });
    Hammer ui(1, 1000000, [this] {
        const std::string rate = CheckRate(48000, 44100);
        return rate.empty() ? CheckChannels() : rate;
    });
    ASSERT_EQ(ui.Threads(), 1u);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const long before = mHost.SwitchCount();
        ASSERT_EQ(mDriver->start(), ASE_OK);
        ASSERT_TRUE(mHost.WaitForSwitches(before + 50, 10000));
        EXPECT_EQ(mDriver->setSampleRate(run == 1 ? 44100 : 48000), ASE_OK);
        ASSERT_TRUE(mHost.WaitForSwitches(mHost.SwitchCount() + 50, 10000));
        EXPECT_EQ(mDriver->stop(), ASE_OK);
    }
    ui.Stop();
    EXPECT_EQ(mDriver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(callbackFailures, 0);
    EXPECT_EQ(ui.Failures(), 0) << ui.FirstFailure();
    EXPECT_EQ(Trace().Count("TIMEOUT"), 0u) << Trace().Text();
}

// A callback that asks the driver something while another host thread's request is
// held by the device: answered from what the driver knows, without waiting for that
// request, which is still under way when the answers are in.
TEST_F(ConcurrentHost, QueriesFromTheCallbackDoNotWaitForAnotherThreadsRequest) {
    ASSERT_EQ(CreateAll(64), ASE_OK);
    long in = 0, out = 0;
    ASSERT_EQ(mDriver->getLatencies(&in, &out), ASE_OK);
    static_cast<AsioDriver*>(mDriver)->SetRequestTimeLimit(5000);
    Bus().SetCompletion(mDevice, MOVRA_IOCTL_ASIO_GET_THREAD_PRIO,
                        vdev::Completion::PendingUntilCancelled);
    struct Held {
        IASIO* driver;
        volatile LONG done;
        static unsigned __stdcall Run(void* p) {
            Held* self = static_cast<Held*>(p);
            uint32_t priority = 0;
            self->driver->future(kZarnekAsioGetThreadPrio, &priority);
            InterlockedExchange(&self->done, 1);
            return 0;
        }
    } held = {mDriver, 0};
    ASSERT_EQ(mDriver->start(), ASE_OK);
    ASSERT_TRUE(mHost.WaitForSwitches(10, 10000));
    const HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(NULL, 0, &Held::Run, &held, 0, NULL));
    ASSERT_NE(thread, nullptr);
    for (int i = 0; i < 500 && Bus().Requests(MOVRA_IOCTL_ASIO_GET_THREAD_PRIO).empty(); ++i) {
        Sleep(2);
    }
    volatile LONG answered = 0;
    volatile LONG heldMeanwhile = 0;
    volatile LONG failures = 0;
    mHost.CallInSwitch(mHost.SwitchCount() + 2, [&] {
        ASIOSampleRate rate = 0;
        long a = 0, b = 0, c = 0, d = 0;
        const bool ok = mDriver->getSampleRate(&rate) == ASE_OK && rate == 48000 &&
                        mDriver->canSampleRate(44100) == ASE_OK &&
                        mDriver->getBufferSize(&a, &b, &c, &d) == ASE_OK &&
                        mDriver->getLatencies(&a, &b) == ASE_OK &&
                        mDriver->getChannels(&a, &b) == ASE_OK;
        if (!ok) {
            InterlockedIncrement(&failures);
        }
        InterlockedExchange(&heldMeanwhile, held.done == 0 ? 1 : 0);
        InterlockedExchange(&answered, 1);
    });
    for (int i = 0; i < 2000 && answered == 0; ++i) {
        Sleep(5);
    }
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(heldMeanwhile, 1) << "the callback's queries waited for the held request";
    WaitForSingleObject(thread, 30000);
    CloseHandle(thread);
    Bus().SetCompletion(mDevice, MOVRA_IOCTL_ASIO_GET_THREAD_PRIO, vdev::Completion::Immediate);
    EXPECT_EQ(mDriver->stop(), ASE_OK);
    EXPECT_EQ(mDriver->disposeBuffers(), ASE_OK);
}

// A host that only counts its switches: two of its threads share the driver below.
volatile LONG gCountedSwitches = 0;
void __cdecl CountSwitch(long, ASIOBool) {
    InterlockedIncrement(&gCountedSwitches);
}
ASIOTime* __cdecl CountSwitchTimeInfo(ASIOTime* time, long, ASIOBool) {
    InterlockedIncrement(&gCountedSwitches);
    return time;
}
void __cdecl IgnoreRate(ASIOSampleRate) {}
long __cdecl AnswerNothing(long, long, void*, double*) {
    return 0;
}
ASIOCallbacks gCountingHost = {&CountSwitch, &IgnoreRate, &AnswerNothing, &CountSwitchTimeInfo};

// Each thread's own buffer set: 2 in, 2 out.
ASIOError CreateOwnSet(IASIO* driver) {
    ASIOBufferInfo infos[4];
    for (long n = 0; n < 2; ++n) {
        infos[n] = {ASIOTrue, n, {NULL, NULL}};
        infos[2 + n] = {ASIOFalse, n, {NULL, NULL}};
    }
    return driver->createBuffers(infos, 4, 256, &gCountingHost);
}

// Two host threads that set the stream up, start, stop and tear it down at random
// for ten seconds, as an engine thread that stops the stream beside a user-interface
// thread that restarts it: every call answers what its state allows, nothing stays
// behind, and the driver streams afterwards.
TEST_F(ConcurrentHost, TwoThreadsChangingTheStreamAtOnceEachGetADefinedAnswer) {
    // What a process fills once, filled before counting.
    ASSERT_EQ(CreateOwnSet(mDriver), ASE_OK);
    ASSERT_EQ(mDriver->start(), ASE_OK);
    Sleep(50);
    ASSERT_EQ(mDriver->disposeBuffers(), ASE_OK);
    const size_t handles = ProcessHandleCount();
    const size_t threads = ProcessThreadCount();

    volatile LONG seed = 1;
    volatile LONG calls = 0;
    IASIO* driver = mDriver;
    Hammer hammer(2, 1 << 30, [&seed, &calls, driver]() -> std::string {
        // A small generator per call: the two threads interleave anyway.
        const LONG r = InterlockedIncrement(&seed) * 1103515245 + 12345;
        InterlockedIncrement(&calls);
        ASIOError result = ASE_OK;
        const char* what = "";
        switch ((r >> 8) & 3) {
        case 0:
            what = "createBuffers";
            result = CreateOwnSet(driver);
            break;
        case 1:
            what = "start";
            result = driver->start();
            break;
        case 2:
            what = "stop";
            result = driver->stop();
            break;
        default:
            what = "disposeBuffers";
            result = driver->disposeBuffers();
            break;
        }
        // A call the state does not allow is refused with "not present"; nothing else.
        if (result != ASE_OK && result != ASE_NotPresent) {
            return std::string(what) + " answered " + std::to_string(result);
        }
        return "";
    });
    ASSERT_EQ(hammer.Threads(), 2u);
    Sleep(10000);
    hammer.Stop();
    EXPECT_EQ(hammer.Failures(), 0) << hammer.FirstFailure();
    EXPECT_GT(calls, 100);

    ASSERT_EQ(mDriver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(ProcessHandleCount(), handles);
    EXPECT_EQ(ProcessThreadCount(), threads);
    // And it streams as it did before.
    const LONG before = gCountedSwitches;
    ASSERT_EQ(CreateOwnSet(mDriver), ASE_OK);
    ASSERT_EQ(mDriver->start(), ASE_OK);
    const ULONGLONG deadline = GetTickCount64() + 10000;
    while (gCountedSwitches < before + 20 && GetTickCount64() < deadline) {
        Sleep(10);
    }
    EXPECT_GE(gCountedSwitches, before + 20);
    EXPECT_EQ(mDriver->disposeBuffers(), ASE_OK);
}

} // namespace
