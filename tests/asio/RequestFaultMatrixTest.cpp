// Every control request the driver sends, from every entry point that sends it,
// meeting each way a device can let a request down: refused with a status, the
// device pulled out while the request is under way, no answer until the request
// time limit cancels it, an answer that comes late but in time. For each the host
// gets the entry point's own answer, nothing of the process is left behind, and
// the driver goes on (or, where its device is gone, is released and a new one works).
#include "tests/support/DriverFixture.h"
#include "tests/support/ProcessResources.h"
#include "tests/support/TestHost.h"

#include "libwn/WnStatusCodes.h"

#include <algorithm>
#include <process.h>
#include <stdio.h>
#include <string.h>

namespace {

enum class Fault { Refused, Removed, NeverCompletes, Late };

struct FaultKind {
    Fault fault;
    const char* name;
    DWORD status; // what the request ends with (0: it succeeds)
};

const DWORD kTimeLimitMs = 100;
const DWORD kLateMs = 20; // well under the time limit
const DWORD kRefusal = ZSTATUS_INVALID_DEVICE_STATE;
const FaultKind kFaults[] = {
    {Fault::Refused, "refused", kRefusal},
    {Fault::Removed, "removed", ZSTATUS_DEVICE_REMOVED},
    {Fault::NeverCompletes, "never completes", ZSTATUS_TIMEOUT},
    {Fault::Late, "late", 0},
};

// The bit of each fault in a set of faults.
unsigned Bit(Fault fault) {
    return 1u << static_cast<int>(fault);
}
const unsigned kFailures = Bit(Fault::Refused) | Bit(Fault::Removed) | Bit(Fault::NeverCompletes);
const unsigned kRefusedOnce = Bit(Fault::Refused);
// A request that fails for good: every later one of its kind fails as well.
const unsigned kForGood = Bit(Fault::Removed) | Bit(Fault::NeverCompletes);

const long kBufferSize = 64;

struct Context {
    IASIO* driver;
    TestHost* host;
    ASIOBufferInfo* infos;
};

// A run that starts has either delivered switches from the device past the
// pre-roll or asked the host for a reset; a host waits for one of them.
void WaitForTheRun(const TestHost& host) {
    const long before = host.SwitchCount();
    for (int i = 0; i < 1000 && host.SwitchCount() < before + 3 && host.ResetRequests() == 0; ++i) {
        Sleep(5);
    }
}

// Where a fault of the set `faults` hits `code` (and what the call answers then).
struct Hit {
    DWORD code;
    unsigned faults;
    long result;
};

struct Entry {
    const char* name;
    AsioState from; // the state the host calls it in
    std::vector<DWORD> sends;
    long (*run)(Context& c);
    long succeeded;
    long failed; // a request it sent failed (kStatusResult: the request's status)
    std::vector<Hit> exceptions;
    // Failures after which the object cannot stream again (only a new one can): a
    // failed channel query closes its device; a channel the device did not give
    // back stays taken until the device is closed.
    std::vector<Hit> unusable;
    // Where the host is asked for a reset: a run it started whose enable failed, a
    // channel the device kept.
    std::vector<Hit> resets;
    // It releases the object.
    bool releases = false;
};

const long kStatusResult = 0x7FFF0001;
// getLatencies answered ASE_OK with latencies of 0.
const long kNoLatencies = 0x7FFF0002;

// A request's name for the messages; a code of no name by its number.
std::string Name(DWORD code) {
#define NAMED(name)                                                                                \
    { MOVRA_IOCTL_##name, #name }
    const struct {
        DWORD code;
        const char* name;
    } names[] = {
        NAMED(GET_DRIVER_INFO),
        NAMED(GET_CHANNEL_ID_STRING),
        NAMED(GET_MIN_ASIO_BUFFER_SIZE),
        NAMED(GET_ASIO_BUFFER_SIZE),
        NAMED(ASIO_REGISTER_INSTANCE),
        NAMED(ASIO_QUERY_SETTINGS),
        NAMED(ASIO_QUERY_CHANNELS),
        NAMED(ASIO_GET_CHANNEL_INFO),
        NAMED(ASIO_QUERY_LATENCIES),
        NAMED(ASIO_SET_SAMPLE_RATE),
        NAMED(ASIO_SET_FORMAT),
        NAMED(ASIO_GET_INSTANCE_NUM),
        NAMED(ASIO_ACQUIRE_CHANNEL),
        NAMED(ASIO_RELEASE_CHANNEL),
        NAMED(ASIO_REGISTER_SHARED_OBJECTS),
        NAMED(ASIO_ATTACH_DOUBLE_BUFFER),
        NAMED(ASIO_ENABLE_CHANNELS),
        NAMED(ASIO_DISABLE_CHANNELS),
        NAMED(ASIO_GET_THREAD_PRIO),
        NAMED(ASIO_SET_THREAD_PRIO),
    };
#undef NAMED
    for (const auto& n : names) {
        if (n.code == code) {
            return n.name;
        }
    }
    char text[16];
    snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(code));
    return text;
}

const DWORD kSettingsRefresh[] = {MOVRA_IOCTL_ASIO_QUERY_SETTINGS,
                                  MOVRA_IOCTL_GET_MIN_ASIO_BUFFER_SIZE,
                                  MOVRA_IOCTL_GET_ASIO_BUFFER_SIZE};

std::vector<DWORD> Concat(std::vector<DWORD> a, const std::vector<DWORD>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<DWORD> kSettings(std::begin(kSettingsRefresh), std::end(kSettingsRefresh));
const std::vector<DWORD> kChannelList = {MOVRA_IOCTL_ASIO_QUERY_CHANNELS,
                                         MOVRA_IOCTL_ASIO_GET_CHANNEL_INFO};

class RequestFaultMatrix : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        Trace().SetTraceMask(WN_TRACE_MASK_ERROR | WN_TRACE_MASK_WARNING);
        mDevice = AddDevice();
    }

    void ResetInfos() {
        for (long n = 0; n < 2; ++n) {
            mInfos[n] = {ASIOTrue, n, {NULL, NULL}};
            mInfos[2 + n] = {ASIOFalse, n, {NULL, NULL}};
        }
    }

    // A new object brought to the state, as a host gets there; false on any failure.
    bool Prepare(AsioState state, TestHost& host) {
        IASIO* driver = Create();
        if (driver == nullptr) {
            return false;
        }
        static_cast<AsioDriver*>(driver)->SetRequestTimeLimit(kTimeLimitMs);
        if (state >= AsioStateInitialized && driver->init(NULL) != ASIOTrue) {
            return false;
        }
        if (state >= AsioStatePrepared) {
            ResetInfos();
            host.UseBuffers(mInfos, 4, kBufferSize, false);
            if (driver->createBuffers(mInfos, 4, kBufferSize, host.Callbacks()) != ASE_OK) {
                return false;
            }
        }
        if (state >= AsioStateRunning) {
            if (driver->start() != ASE_OK || !host.WaitForSwitches(5, 10000)) {
                return false;
            }
        }
        return true;
    }

    // From whatever state the object is in, everything a host does to stream once: init,
    // the channels, buffers, a stream with the device's switches, stop and dispose.
    std::string StreamOnce(IASIO* driver, TestHost& host) {
        AsioDriver* object = static_cast<AsioDriver*>(driver);
        object->SetRequestTimeLimit(kTimeLimitMs);
        if (object->GetState() == AsioStateRunning) {
            driver->stop();
        }
        if (object->GetState() == AsioStatePrepared) {
            driver->disposeBuffers();
        }
        if (object->GetState() == AsioStateLoaded && driver->init(NULL) != ASIOTrue) {
            return "init failed";
        }
        long in = 0, out = 0;
        if (driver->getChannels(&in, &out) != ASE_OK || in != 2 || out != 2) {
            return "getChannels gave " + std::to_string(in) + "/" + std::to_string(out);
        }
        const long switches = host.SwitchCount();
        const long resets = host.ResetRequests();
        ResetInfos();
        host.UseBuffers(mInfos, 4, kBufferSize, false);
        const ASIOError created = driver->createBuffers(mInfos, 4, kBufferSize, host.Callbacks());
        if (created != ASE_OK) {
            return "createBuffers gave " + std::to_string(created);
        }
        if (driver->start() != ASE_OK || !host.WaitForSwitches(switches + 12, 10000)) {
            driver->disposeBuffers();
            return "no stream";
        }
        driver->stop();
        driver->disposeBuffers();
        return host.ResetRequests() == resets ? "" : "reset requested";
    }

    struct Runner {
        long (*run)(Context& c);
        Context context;
        long result;
        static unsigned __stdcall Main(void* p) {
            Runner* self = static_cast<Runner*>(p);
            self->result = self->run(self->context);
            return 0;
        }
    };

    // The entry point on a host thread of its own; with the device pulled out once
    // the request is under way. False when the call never returned.
    bool Call(const Entry& entry, DWORD code, bool removeOnceSent, TestHost& host, long* result) {
        const size_t sentBefore = Bus().Requests(code).size();
        Runner runner = {entry.run, {mDriver, &host, mInfos}, 0};
        const HANDLE thread =
            reinterpret_cast<HANDLE>(_beginthreadex(NULL, 0, &Runner::Main, &runner, 0, NULL));
        if (thread == NULL) {
            return false;
        }
        if (removeOnceSent) {
            for (int i = 0; i < 2000 && Bus().Requests(code).size() == sentBefore; ++i) {
                Sleep(5);
            }
            Bus().RemoveDevice(mDevice);
        }
        const DWORD waited = WaitForSingleObject(thread, 30000);
        if (waited != WAIT_OBJECT_0) {
            // Let whatever is held go, so that the thread can end.
            Bus().Reset();
            WaitForSingleObject(thread, INFINITE);
        }
        CloseHandle(thread);
        if (entry.releases) {
            mDriver = nullptr;
        }
        *result = runner.result;
        return waited == WAIT_OBJECT_0;
    }

    void ApplyFault(DWORD code, Fault fault) {
        switch (fault) {
        case Fault::Refused:
            Bus().FailRequest(mDevice, code, 1, kRefusal);
            break;
        case Fault::Removed:
            // Held until the removal ends it.
            Bus().SetCompletion(mDevice, code, vdev::Completion::PendingUntilCancelled);
            break;
        case Fault::NeverCompletes:
            Bus().SetCompletion(mDevice, code, vdev::Completion::PendingUntilCancelled);
            break;
        case Fault::Late:
            Bus().SetCompletion(mDevice, code, vdev::Completion::Pending, kLateMs);
            break;
        }
    }

    // The codes the entry point sends with a device that answers everything.
    std::vector<DWORD> Sent(const Entry& entry) {
        TestHost host;
        if (!Prepare(entry.from, host)) {
            ADD_FAILURE() << "no " << entry.name << " state";
            return {};
        }
        Bus().ClearRequests();
        long result = 0;
        EXPECT_TRUE(Call(entry, 0, false, host, &result));
        EXPECT_EQ(result, entry.succeeded);
        std::vector<DWORD> codes;
        for (const vdev::RequestRecord& record : Bus().Requests()) {
            codes.push_back(record.code);
        }
        ReleaseDriver();
        std::sort(codes.begin(), codes.end());
        codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
        return codes;
    }

    void RunCell(const Entry& entry, DWORD code, const FaultKind& kind);

    ASIOBufferInfo mInfos[4];
    int mDevice = -1;
};

long Expected(const Entry& entry, DWORD code, const FaultKind& kind) {
    for (const Hit& e : entry.exceptions) {
        if (e.code == code && (e.faults & Bit(kind.fault)) != 0) {
            return e.result == kStatusResult ? static_cast<long>(kind.status) : e.result;
        }
    }
    if (kind.fault == Fault::Late) {
        return entry.succeeded;
    }
    return entry.failed == kStatusResult ? static_cast<long>(kind.status) : entry.failed;
}

void RequestFaultMatrix::RunCell(const Entry& entry, DWORD code, const FaultKind& kind) {
    SCOPED_TRACE(std::string(entry.name) + " / " + Name(code) + " / " + kind.name);
    // Each cell meets a device of its own, as it was first plugged in.
    Bus().Reset();
    mDevice = AddDevice();
    // One host for the whole cell, made before anything is counted: the heap keeps
    // the last of its large blocks for the next one.
    TestHost host;
    const size_t handles = ProcessHandleCount();
    const size_t threads = ProcessThreadCount();
    {
        ASSERT_TRUE(Prepare(entry.from, host));
        Trace().Clear();
        ApplyFault(code, kind.fault);
        long result = 0;
        ASSERT_TRUE(Call(entry, code, kind.fault == Fault::Removed, host, &result))
            << "the call never returned";
        EXPECT_EQ(result, Expected(entry, code, kind));
        Bus().SetCompletion(mDevice, code, vdev::Completion::Immediate);
        bool reset = false;
        for (const Hit& e : entry.resets) {
            reset = reset || (e.code == code && (e.faults & Bit(kind.fault)) != 0);
        }
        EXPECT_EQ(host.ResetRequests() > 0, reset) << "reset requests";
        if (kind.fault == Fault::Removed) {
            Bus().ReturnDevice(mDevice);
        }
        bool unusable = kind.fault == Fault::Removed;
        for (const Hit& e : entry.unusable) {
            unusable = unusable || (e.code == code && (e.faults & Bit(kind.fault)) != 0);
        }
        if (mDriver != nullptr && !unusable) {
            EXPECT_EQ(StreamOnce(mDriver, host), "") << "the same object afterwards";
        }
        ReleaseDriver();
    }
    {
        IASIO* driver = Create();
        ASSERT_NE(driver, nullptr);
        EXPECT_EQ(StreamOnce(driver, host), "") << "a new object afterwards";
        ReleaseDriver();
    }
    EXPECT_EQ(Bus().OpenHandleCount(), 0u);
    EXPECT_EQ(CBaseObject::ObjectCount(), 0);
    // Counted as at the start: with the bus as the next cell finds it.
    Bus().Reset();
    mDevice = AddDevice();
    EXPECT_EQ(ProcessHandleCount(), handles);
    EXPECT_EQ(ProcessThreadCount(), threads);
}

TEST_F(RequestFaultMatrix, EveryRequestOfEveryEntryPointUnderEveryFault) {
    const Entry entries[] = {
        {"init",
         AsioStateLoaded,
         Concat(
             Concat({MOVRA_IOCTL_GET_DRIVER_INFO, MOVRA_IOCTL_ASIO_GET_INSTANCE_NUM,
                     MOVRA_IOCTL_ASIO_REGISTER_INSTANCE, MOVRA_IOCTL_ASIO_REGISTER_SHARED_OBJECTS},
                    kSettings),
             kChannelList),
         [](Context& c) -> long { return c.driver->init(NULL); },
         ASIOTrue,
         // Also for one channel the device does not describe: a list without it would
         // give every later channel another's number.
         ASIOFalse,
         {},
         {},
         {}},
        {"getChannels",
         AsioStateInitialized,
         Concat(kSettings, kChannelList),
         [](Context& c) -> long {
             long in = 0, out = 0;
             return c.driver->getChannels(&in, &out);
         },
         ASE_OK,
         // The settings and channels the driver knows stand: a query answers them.
         ASE_OK,
         {},
         {},
         {}},
        {"getBufferSize",
         AsioStateInitialized,
         kSettings,
         [](Context& c) -> long {
             long a = 0, b = 0, p = 0, g = 0;
             return c.driver->getBufferSize(&a, &b, &p, &g);
         },
         ASE_OK,
         // Answered from the settings the driver knows.
         ASE_OK,
         {},
         {},
         {}},
        {"getSampleRate",
         AsioStateInitialized,
         kSettings,
         [](Context& c) -> long {
             ASIOSampleRate rate = 0;
             return c.driver->getSampleRate(&rate);
         },
         ASE_OK,
         // Answered from the settings the driver knows.
         ASE_OK,
         {},
         {},
         {}},
        {"canSampleRate",
         AsioStateInitialized,
         kSettings,
         [](Context& c) -> long { return c.driver->canSampleRate(48000); },
         ASE_OK,
         // Answered from the settings the driver knows.
         ASE_OK,
         {},
         {},
         {}},
        {"getLatencies",
         AsioStatePrepared,
         {MOVRA_IOCTL_ASIO_QUERY_LATENCIES},
         [](Context& c) -> long {
             long in = -1, out = -1;
             const ASIOError result = c.driver->getLatencies(&in, &out);
             return result == ASE_OK && in == 0 && out == 0 ? kNoLatencies : result;
         },
         ASE_OK,
         // With none known a failure, never latencies of 0 as if they were known.
         ASE_HWMalfunction,
         {},
         {},
         {}},
        {"setSampleRate",
         AsioStateInitialized,
         Concat(Concat(kSettings, {MOVRA_IOCTL_ASIO_SET_SAMPLE_RATE}), kChannelList),
         [](Context& c) -> long { return c.driver->setSampleRate(44100); },
         ASE_OK,
         ASE_NoClock,
         // The rate has changed, but without the whole channel list the host cannot go
         // on: not done, and the device is closed.
         {{MOVRA_IOCTL_ASIO_SET_SAMPLE_RATE, kFailures, ASE_HWMalfunction},
          {MOVRA_IOCTL_ASIO_QUERY_CHANNELS, kFailures, ASE_NotPresent},
          {MOVRA_IOCTL_ASIO_GET_CHANNEL_INFO, kFailures, ASE_NotPresent}},
         {{MOVRA_IOCTL_ASIO_QUERY_CHANNELS, kFailures, 0},
          {MOVRA_IOCTL_ASIO_GET_CHANNEL_INFO, kFailures, 0}},
         {}},
        {"setSampleRate while running",
         AsioStateRunning,
         Concat(Concat({MOVRA_IOCTL_ASIO_DISABLE_CHANNELS}, kSettings),
                {MOVRA_IOCTL_ASIO_SET_SAMPLE_RATE, MOVRA_IOCTL_ASIO_ENABLE_CHANNELS}),
         [](Context& c) -> long {
             const ASIOError result = c.driver->setSampleRate(44100);
             WaitForTheRun(*c.host);
             return result;
         },
         ASE_OK,
         ASE_NoClock,
         // A device still streaming after a refused disable refuses the rate as in use.
         {{MOVRA_IOCTL_ASIO_DISABLE_CHANNELS, kRefusedOnce, ASE_InvalidMode},
          {MOVRA_IOCTL_ASIO_DISABLE_CHANNELS, Bit(Fault::NeverCompletes), ASE_OK},
          {MOVRA_IOCTL_ASIO_SET_SAMPLE_RATE, kFailures, ASE_HWMalfunction},
          {MOVRA_IOCTL_ASIO_ENABLE_CHANNELS, kFailures, ASE_OK}},
         {},
         // The run restarts at the rate known; on a device that is gone its enable
         // fails, and the host is asked for a reset.
         {{MOVRA_IOCTL_ASIO_DISABLE_CHANNELS, Bit(Fault::Removed), 0},
          {MOVRA_IOCTL_ASIO_QUERY_SETTINGS, Bit(Fault::Removed), 0},
          {MOVRA_IOCTL_GET_MIN_ASIO_BUFFER_SIZE, Bit(Fault::Removed), 0},
          {MOVRA_IOCTL_GET_ASIO_BUFFER_SIZE, Bit(Fault::Removed), 0},
          {MOVRA_IOCTL_ASIO_SET_SAMPLE_RATE, Bit(Fault::Removed), 0},
          {MOVRA_IOCTL_ASIO_ENABLE_CHANNELS, kFailures, 0}}},
        {"future(kAsioSetIoFormat)",
         AsioStateInitialized,
         Concat(Concat({MOVRA_IOCTL_ASIO_SET_FORMAT}, kSettings), kChannelList),
         [](Context& c) -> long {
             ASIOIoFormat format;
             memset(&format, 0, sizeof(format));
             format.FormatType = kASIOPCMFormat;
             return c.driver->future(kAsioSetIoFormat, &format);
         },
         ASE_SUCCESS,
         ASE_NoClock,
         {{MOVRA_IOCTL_ASIO_SET_FORMAT, kFailures, ASE_NotPresent},
          {MOVRA_IOCTL_ASIO_QUERY_CHANNELS, kFailures, ASE_NotPresent},
          {MOVRA_IOCTL_ASIO_GET_CHANNEL_INFO, kFailures, ASE_NotPresent}},
         {{MOVRA_IOCTL_ASIO_QUERY_CHANNELS, kFailures, 0},
          {MOVRA_IOCTL_ASIO_GET_CHANNEL_INFO, kFailures, 0}},
         {}},
        {"future(get thread priority)",
         AsioStateInitialized,
         {MOVRA_IOCTL_ASIO_GET_THREAD_PRIO},
         [](Context& c) -> long {
             uint32_t priority = 0;
             return c.driver->future(kZarnekAsioGetThreadPrio, &priority);
         },
         ASE_SUCCESS,
         ASE_HWMalfunction,
         {},
         {},
         {}},
        {"future(set thread priority)",
         AsioStateInitialized,
         {MOVRA_IOCTL_ASIO_SET_THREAD_PRIO},
         [](Context& c) -> long {
             uint32_t priority = 2;
             return c.driver->future(kZarnekAsioSetThreadPrio, &priority);
         },
         ASE_SUCCESS,
         ASE_HWMalfunction,
         {},
         {},
         {}},
        {"GetChannelIdString",
         AsioStateInitialized,
         {MOVRA_IOCTL_GET_CHANNEL_ID_STRING},
         [](Context& c) -> long {
             IAsioChannelIdentification* ids = NULL;
             if (FAILED(c.driver->QueryInterface(IID_IAsioChannelIdentification,
                                                 reinterpret_cast<void**>(&ids)))) {
                 return E_NOINTERFACE;
             }
             char text[256];
             const HRESULT result = ids->GetChannelIdString(TRUE, 0, text, sizeof(text));
             ids->Release();
             return result;
         },
         S_OK,
         kStatusResult,
         {},
         {},
         {}},
        {"createBuffers",
         AsioStateInitialized,
         {MOVRA_IOCTL_ASIO_ACQUIRE_CHANNEL, MOVRA_IOCTL_ASIO_ATTACH_DOUBLE_BUFFER},
         [](Context& c) -> long {
             c.host->UseBuffers(c.infos, 4, kBufferSize, false);
             return c.driver->createBuffers(c.infos, 4, kBufferSize, c.host->Callbacks());
         },
         ASE_OK,
         ASE_HWMalfunction,
         {},
         {},
         {}},
        {"start",
         AsioStatePrepared,
         {MOVRA_IOCTL_ASIO_ENABLE_CHANNELS},
         [](Context& c) -> long {
             const ASIOError result = c.driver->start();
             WaitForTheRun(*c.host);
             return result;
         },
         ASE_OK,
         ASE_OK,
         {},
         {},
         {{MOVRA_IOCTL_ASIO_ENABLE_CHANNELS, kFailures, 0}}},
        {"stop",
         AsioStateRunning,
         {MOVRA_IOCTL_ASIO_DISABLE_CHANNELS},
         [](Context& c) -> long { return c.driver->stop(); },
         ASE_OK,
         ASE_OK,
         {},
         {},
         {}},
        {"disposeBuffers",
         AsioStatePrepared,
         {MOVRA_IOCTL_ASIO_RELEASE_CHANNEL},
         [](Context& c) -> long { return c.driver->disposeBuffers(); },
         ASE_OK,
         ASE_OK,
         {},
         {{MOVRA_IOCTL_ASIO_RELEASE_CHANNEL, kRefusedOnce, 0}},
         // A channel the device kept: the host sets up anew.
         {{MOVRA_IOCTL_ASIO_RELEASE_CHANNEL, kRefusedOnce, 0}}},
        {"Release while running",
         AsioStateRunning,
         {MOVRA_IOCTL_ASIO_DISABLE_CHANNELS, MOVRA_IOCTL_ASIO_RELEASE_CHANNEL},
         [](Context& c) -> long { return static_cast<long>(c.driver->Release()); },
         0,
         0,
         {},
         {},
         {},
         true},
    };
    // What each entry point sends today is what the table knows of it.
    for (const Entry& entry : entries) {
        std::vector<DWORD> known = entry.sends;
        std::sort(known.begin(), known.end());
        std::vector<std::string> sent, listed;
        for (const DWORD code : Sent(entry)) {
            sent.push_back(Name(code));
        }
        for (const DWORD code : known) {
            listed.push_back(Name(code));
        }
        EXPECT_EQ(sent, listed) << entry.name;
    }
    ASSERT_FALSE(HasFailure());
    // What the bus and the driver set up once, on the first late answer and the first
    // stream, is there before anything is counted.
    Bus().SetCompletion(mDevice, 0, vdev::Completion::Pending, kLateMs);
    {
        TestHost host;
        ASSERT_NE(Create(), nullptr);
        ASSERT_EQ(StreamOnce(mDriver, host), "");
        ReleaseDriver();
    }
    // The first walk meets every path once, so that what the heap keeps for later
    // is in place; over the second, committed memory may not grow. The heap commits
    // in steps of 64 KiB, as the timing of a cell's threads happens to need it, so a
    // single cell is not judged by it; a page kept by every cell of the walk (some
    // 200 of them) is far above the slack.
    const SIZE_T kHeapSlack = 256 * 1024;
    SIZE_T committed = 0;
    for (int walk = 0; walk < 2; ++walk) {
        if (walk == 1) {
            committed = CommittedPrivateBytes();
        }
        for (const Entry& entry : entries) {
            for (const DWORD code : entry.sends) {
                for (const FaultKind& kind : kFaults) {
                    RunCell(entry, code, kind);
                }
            }
        }
    }
    EXPECT_LE(CommittedPrivateBytes(), committed + kHeapSlack);
}

} // namespace
