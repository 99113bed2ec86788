#include "tests/support/DriverFixture.h"
#include "tests/support/ProcessResources.h"
#include "tests/support/TestHost.h"

#include "libwn/WnStatusCodes.h"

#include <stdio.h>

namespace {

// A device that goes away in the middle of a stream, as the host meets it: the
// driver's reset requests, the teardown a host answers them with, and init again.
class DeviceFaults : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        Trace().SetTraceMask(Trace().GetTraceMask() & ~WN_TRACE_MASK_DATAFLOW);
        mDevice = AddDevice();
        for (long n = 0; n < 2; ++n) {
            mInfos[n] = {ASIOTrue, n, {NULL, NULL}};
            mInfos[2 + n] = {ASIOFalse, n, {NULL, NULL}};
        }
    }

    // init, createBuffers, start: false on any failure.
    bool Stream(TestHost& host) {
        if (CreateInitialised() == nullptr ||
            mDriver->createBuffers(mInfos, 4, 64, host.Callbacks()) != ASE_OK) {
            return false;
        }
        host.UseBuffers(mInfos, 4, 64, false);
        return mDriver->start() == ASE_OK;
    }

    // stop, disposeBuffers and Release, as a host answers a reset request.
    void TearDownAsAHostDoes() {
        EXPECT_EQ(mDriver->stop(), ASE_OK);
        EXPECT_EQ(mDriver->disposeBuffers(), ASE_OK);
        ReleaseDriver();
    }

    size_t DriverTimeouts() const {
        size_t count = 0;
        for (const std::string& line : const_cast<DeviceFaults*>(this)->Trace().Lines()) {
            count += line.find("FATAL: TIMEOUT") != std::string::npos ? 1 : 0;
        }
        return count;
    }

    ASIOBufferInfo mInfos[4];
    int mDevice = -1;
};

const char kTimedOut[] = "AsioDriver::ThreadRun: ERROR: WAIT timed out. The driver does not "
                         "deliver switch events.";

// Pulled out or stalled in the middle of a stream: the host gets its reset
// requests, five for the run of time-outs and no more; stop, disposeBuffers and
// Release then finish without any of the driver's own waits running out and leave
// no handle, memory, device handle or object behind.
TEST_F(DeviceFaults, ARemovedOrStalledDeviceGetsResetRequestsAndTearsDownWithoutLeaks) {
    const bool kRemove = true;
    for (const bool remove : {kRemove, !kRemove}) {
        SCOPED_TRACE(remove ? "removed" : "stalled");
        // The first two rounds settle what the driver objects, the trace, the log and
        // the bus's own thread allocate once; the third must end where the second did.
        size_t handles = 0;
        SIZE_T heapInUse = 0;
        SIZE_T committed = 0;
        for (int round = 0; round < 3; ++round) {
            {
                TestHost host;
                ASSERT_TRUE(Stream(host));
                if (remove) {
                    Bus().RemoveAfterTicks(mDevice, 20);
                } else {
                    Bus().StopTicksAfterTicks(mDevice, 20);
                }
                ASSERT_TRUE(host.WaitForResetRequests(1, 10000));
                // One time-out past the fifth request: the sixth must not come.
                for (int i = 0; i < 500 && Trace().Count(kTimedOut) < 6; ++i) {
                    Sleep(10);
                }
                EXPECT_EQ(Trace().Count(kTimedOut), 6u);
                EXPECT_EQ(host.ResetRequests(), 5);
                // Ticks that come while the host is still busy merge into one switch,
                // so fewer may arrive on a busy machine; none after the device went.
                EXPECT_LE(host.SwitchCount(), 2 + 20) << "the pre-roll and the device's own";
                TearDownAsAHostDoes();
            }
            EXPECT_EQ(DriverTimeouts(), 0u);
            EXPECT_EQ(Bus().OpenHandleCount(), 0u);
            EXPECT_EQ(CBaseObject::ObjectCount(), 0);
            Bus().ReturnDevice(mDevice);
            Trace().Clear();
            Bus().ClearRequests();
            if (round == 1) {
                handles = ProcessHandleCount();
                heapInUse = HeapBytesInUse();
                committed = CommittedPrivateBytes();
            }
        }
        EXPECT_EQ(ProcessHandleCount(), handles);
        // The heaps to the byte, and what is allocated outside them (the channels'
        // buffers) to the page.
        EXPECT_EQ(HeapBytesInUse(), heapInUse);
        EXPECT_EQ(CommittedPrivateBytes(), committed);
    }
}

// While the device is out, init fails with the driver's message; once it is back
// (at the time the device chose), init and streaming work again.
TEST_F(DeviceFaults, InitFailsWhileTheDeviceIsAbsentAndWorksOnceItIsBack) {
    {
        TestHost host;
        ASSERT_TRUE(Stream(host));
        Bus().RemoveAfterTicks(mDevice, 20, 1000);
        ASSERT_TRUE(host.WaitForResetRequests(1, 10000));
        TearDownAsAHostDoes();
    }
    IASIO* driver = Create();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->init(NULL), ASIOFalse);
    char message[124] = {0};
    driver->getErrorMessage(message);
    EXPECT_STREQ(message, "No device is connected to the PC.");
    EXPECT_EQ(Bus().OpenHandleCount(), 0u);
    ReleaseDriver();

    TestHost host;
    bool back = false;
    for (int i = 0; i < 100 && !back; ++i) {
        Sleep(50);
        back = CreateInitialised() != nullptr;
    }
    ASSERT_TRUE(back) << "init again within five seconds";
    ReleaseDriver();
    ASSERT_TRUE(Stream(host));
    EXPECT_TRUE(host.WaitForSwitches(100, 10000));
    TearDownAsAHostDoes();
}

std::string Hex(DWORD value, const char* format) {
    char text[16];
    snprintf(text, sizeof(text), format, static_cast<unsigned>(value));
    return text;
}

// A request failing with any status: the host gets the call's own error (a query
// of the settings the answer from what the driver knows of them), the request path
// traces that failure once with its status and the status's name (after a refused
// acquire the channel's release follows, which the device refuses in turn: a request
// of its own), and the driver goes on (the same call works next time) or is
// released without leaving anything.
TEST_F(DeviceFaults, AFailingRequestGivesTheCallsErrorOneTraceLineAndLeavesTheDriverUsable) {
    struct Case {
        const char* call;
        DWORD code;
        ASIOError expected;
        ASIOError succeeded; // what the call gives when the request goes through
        ASIOError (*run)(IASIO* driver, ASIOBufferInfo* infos, TestHost& host);
    };
    const Case cases[] = {
        {"getSampleRate", MOVRA_IOCTL_ASIO_QUERY_SETTINGS, ASE_OK, ASE_OK,
         [](IASIO* d, ASIOBufferInfo*, TestHost&) {
             ASIOSampleRate rate = 0;
             return d->getSampleRate(&rate);
         }},
        {"getBufferSize", MOVRA_IOCTL_GET_ASIO_BUFFER_SIZE, ASE_OK, ASE_OK,
         [](IASIO* d, ASIOBufferInfo*, TestHost&) {
             long a, b, c, g;
             return d->getBufferSize(&a, &b, &c, &g);
         }},
        {"setSampleRate", MOVRA_IOCTL_ASIO_SET_SAMPLE_RATE, ASE_HWMalfunction, ASE_OK,
         [](IASIO* d, ASIOBufferInfo*, TestHost&) { return d->setSampleRate(44100); }},
        {"future(get thread priority)", MOVRA_IOCTL_ASIO_GET_THREAD_PRIO, ASE_HWMalfunction,
         ASE_SUCCESS,
         [](IASIO* d, ASIOBufferInfo*, TestHost&) {
             uint32_t priority = 0;
             return d->future(kZarnekAsioGetThreadPrio, &priority);
         }},
        {"createBuffers (acquire)", MOVRA_IOCTL_ASIO_ACQUIRE_CHANNEL, ASE_HWMalfunction, ASE_OK,
         [](IASIO* d, ASIOBufferInfo* infos, TestHost& host) {
             return d->createBuffers(infos, 4, 64, host.Callbacks());
         }},
        {"createBuffers (attach)", MOVRA_IOCTL_ASIO_ATTACH_DOUBLE_BUFFER, ASE_HWMalfunction, ASE_OK,
         [](IASIO* d, ASIOBufferInfo* infos, TestHost& host) {
             return d->createBuffers(infos, 4, 64, host.Callbacks());
         }},
    };
    // A status of the table, one it does not know, a Win32 error.
    const DWORD statuses[] = {ZSTATUS_DEVICE_REMOVED, 0xC000009Du, ERROR_GEN_FAILURE};
    for (const Case& c : cases) {
        for (const DWORD status : statuses) {
            SCOPED_TRACE(std::string(c.call) + " " + Hex(status, "0x%X"));
            TestHost host;
            ASSERT_NE(CreateInitialised(), nullptr);
            Trace().Clear();
            // The second acquire or attach: a channel is set up before the failure.
            Bus().FailRequest(mDevice, c.code,
                              c.code == MOVRA_IOCTL_ASIO_ACQUIRE_CHANNEL ||
                                      c.code == MOVRA_IOCTL_ASIO_ATTACH_DOUBLE_BUFFER
                                  ? 2
                                  : 1,
                              status);
            EXPECT_EQ(c.run(mDriver, mInfos, host), c.expected);
            EXPECT_EQ(Trace().Count("DoSyncIoctl: DeviceIoControl(" + Hex(c.code, "0x%08X") +
                                    ") failed, err=" + Hex(status, "0x%X") + " " +
                                    StatusCodeNameOrUnknown(status) + "\n"),
                      1u)
                << Trace().Text();
            EXPECT_EQ(c.run(mDriver, mInfos, host), c.succeeded) << "usable again";
            mDriver->disposeBuffers();
            ReleaseDriver();
            EXPECT_EQ(Bus().OpenHandleCount(), 0u);
            EXPECT_EQ(CBaseObject::ObjectCount(), 0);
        }
    }
}

// A channel list that does not come after a rate change or a format switch means the
// device is gone (the driver closes it): the call says so instead of "done", and the
// host's next object opens the device afresh.
TEST_F(DeviceFaults, AFailedChannelQueryAfterARateOrFormatChangeIsNotReportedAsDone) {
    const struct {
        const char* call;
        ASIOError (*run)(IASIO* driver);
    } cases[] = {
        {"setSampleRate", [](IASIO* d) { return d->setSampleRate(44100); }},
        {"kAsioSetIoFormat", [](IASIO* d) {
             ASIOIoFormat format = {kASIODSDFormat, {0}};
             return d->future(kAsioSetIoFormat, &format);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        ASSERT_NE(CreateInitialised(), nullptr);
        // init has asked for the list once; the call's own request is the next.
        Bus().FailRequest(mDevice, MOVRA_IOCTL_ASIO_QUERY_CHANNELS, 1, ZSTATUS_DEVICE_REMOVED);
        EXPECT_EQ(c.run(mDriver), ASE_NotPresent);
        char message[128] = {0};
        mDriver->getErrorMessage(message);
        EXPECT_STREQ(message, "No device is connected to the PC.");
        // The old object still exists, holding nothing of the device.
        IASIO* old = mDriver;
        mDriver = nullptr;
        ASSERT_NE(CreateInitialised(), nullptr) << "a new object's init";
        long in = 0, out = 0;
        EXPECT_EQ(mDriver->getChannels(&in, &out), ASE_OK);
        ReleaseDriver();
        old->Release();
        EXPECT_EQ(Bus().OpenHandleCount(), 0u);
        Bus().Reset();
        mDevice = AddDevice();
    }
}

// A channel the device does not give back cannot be acquired again by the object
// that holds it: the host is asked for a reset, and the object it then makes streams.
TEST_F(DeviceFaults, AChannelTheDeviceKeepsAsksTheHostForAReset) {
    TestHost host;
    ASSERT_TRUE(Stream(host));
    ASSERT_TRUE(host.WaitForSwitches(5, 10000));
    Bus().FailRequest(mDevice, MOVRA_IOCTL_ASIO_RELEASE_CHANNEL, 1, ZSTATUS_BUSY);
    EXPECT_EQ(mDriver->stop(), ASE_OK);
    EXPECT_EQ(host.ResetRequests(), 0);
    EXPECT_EQ(mDriver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(host.ResetRequests(), 1);
    // Released and made again, as a host answers a reset.
    ReleaseDriver();
    TestHost again;
    ASSERT_TRUE(Stream(again));
    EXPECT_TRUE(again.WaitForSwitches(5, 10000));
    TearDownAsAHostDoes();
    EXPECT_EQ(Bus().OpenHandleCount(), 0u);
}

} // namespace
