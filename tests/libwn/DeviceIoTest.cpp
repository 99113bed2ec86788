/*
 * Tests requests that look synchronous to the caller but run over an overlapped handle, against a
 * simulated device that completes at once, later, on cancellation or in spite of it. The fixture
 * opens one device and keeps a file, a request context and an output buffer, which its request
 * helper uses together. The device's behaviour has to be arranged before a request is sent.
 * Outcomes are judged by status, byte count, trace lines and the device's own request log.
 */
#include "libwn/DeviceInterface/WnDeviceApi.h"
#include "libwn/DeviceInterface/WnFileHandle.h"
#include "libwn/WnStatusCodes.h"
#include "tests/support/VirtualBusFixture.h"

#include <process.h>
#include <string.h>

namespace {

const char kTimedOut[] = "TIMED OUT after CancelIo. Trying again.";

class DeviceIo : public VirtualBusTest {
public:
    void SetUp() override {
        VirtualBusTest::SetUp();
        mDevice = AddDevice();
        // The overlapped flag is what lets a request stay pending, so that it can be timed out and
        // cancelled.
        ASSERT_EQ(mFile.Create(Bus().DevicePath(mDevice).c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, NULL),
                  0u);
    }
    // Runs in the reverse order of SetUp: the file is closed before the base fixture cleans up.
    void TearDown() override {
        mFile.Close();
        VirtualBusTest::TearDown();
    }

    // The driver-information request: no input, 24 bytes out.
    DWORD GetDriverInfo(DWORD timeoutMs, DWORD* bytes) {
        // Clearing the buffer keeps the answer to an earlier request from passing for the current
        // one.
        memset(&mInfo, 0, sizeof(mInfo));
        return mFile.DeviceIoControlOverlappedSync(MOVRA_IOCTL_GET_DRIVER_INFO, NULL, 0, &mInfo,
                                                   sizeof(mInfo), mContext, bytes, timeoutMs);
    }

    int mDevice = -1;
    WnFileHandle mFile;
    WnOverlappedSync mContext;
    DriverInfo mInfo;
};

TEST_F(DeviceIo, CompletionModesGiveTheRealResultOrTimeout) {
    struct Case {
        const char* what;
        vdev::Completion mode;
        DWORD delayMs;
        DWORD timeoutMs;
        DWORD expected;
        DWORD expectedBytes;
    };
    // The last two cases settle what happens when the time limit runs out. If cancellation ends
    // the request, the caller gets ZSTATUS_TIMEOUT and 0 bytes. If the device completes while
    // being cancelled, the real result wins: status 0 and 24 bytes, although the 20 ms have
    // passed.
    const Case cases[] = {
        {"at once", vdev::Completion::Immediate, 0, INFINITE, 0, 24},
        {"later from another thread", vdev::Completion::Pending, 50, INFINITE, 0, 24},
        {"cancelled after the time limit", vdev::Completion::PendingUntilCancelled, 0, 0,
         ZSTATUS_TIMEOUT, 0},
        {"completes while being cancelled", vdev::Completion::CompleteOnCancel, 0, 20, 0, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bus().SetCompletion(mDevice, 0, c.mode, c.delayMs);
        // No case expects 12345, so a byte count that is never written fails the comparison.
        DWORD bytes = 12345;
        EXPECT_EQ(GetDriverInfo(c.timeoutMs, &bytes), c.expected);
        EXPECT_EQ(bytes, c.expectedBytes);
        if (c.expected == 0) {
            EXPECT_EQ(mInfo.InterfaceMajorVersion, 4u);
            EXPECT_EQ(mInfo.InterfaceMinorVersion, 13u);
        }
        // The next case uses the same context and buffer, so no request may still be in flight
        // when the call returns.
        EXPECT_FALSE(mContext.mOverlapped.IsPending());
    }
    EXPECT_EQ(Trace().Count(kTimedOut), 0u);
}

TEST_F(DeviceIo, FailureStatusesReachTheCallerUnchanged) {
    // A failure can come straight from the call or later from the completed request. Both ways
    // must deliver the device's status and set the byte count to 0.
    for (vdev::Completion mode : {vdev::Completion::Immediate, vdev::Completion::Pending}) {
        Bus().SetCompletion(mDevice, 0, mode, 10);
        Bus().FailRequest(mDevice, MOVRA_IOCTL_GET_DRIVER_INFO, 1, ZSTATUS_NOT_OPENED);
        DWORD bytes = 12345;
        EXPECT_EQ(GetDriverInfo(INFINITE, &bytes), ZSTATUS_NOT_OPENED);
        EXPECT_EQ(bytes, 0u);
    }
    // A wrong length is the device's own refusal, through the same path.
    DWORD bytes = 12345;
    // Offers 8 bytes where the answer takes 24.
    EXPECT_EQ(mFile.DeviceIoControlOverlappedSync(MOVRA_IOCTL_GET_DRIVER_INFO, NULL, 0, &mInfo, 8,
                                                  mContext, &bytes, INFINITE),
              ZSTATUS_INVALID_OUTBUF_SIZE);
    EXPECT_EQ(bytes, 0u);
}

TEST_F(DeviceIo, ADeviceIgnoringCancellationIsWaitedForWithAWarningPerSecond) {
    Bus().SetCompletion(mDevice, 0, vdev::Completion::PendingIgnoringCancel, 2500);
    DWORD bytes = 0;
    // The limit of 0 leads to a cancel right away, but the device finishes only after 2500 ms.
    // Waiting goes on in steps of a second, which run out at about 1000 and 2000 ms: two warnings,
    // then the real result. Returning earlier would leave the device with a buffer and context
    // that the caller may reuse.
    EXPECT_EQ(GetDriverInfo(0, &bytes), 0u);
    EXPECT_EQ(bytes, 24u);
    EXPECT_EQ(Trace().Count(kTimedOut), 2u);
    // Matching the whole line also fixes its level, its method prefix and its end.
    EXPECT_EQ(Trace().Count("WARNING WnFileHandle::DeviceIoControlOverlappedSync: TIMED OUT "
                            "after CancelIo. Trying again.\n"),
              2u);
}

TEST_F(DeviceIo, TheFirstRequestCreatesTheContextsEvent) {
    // The event is made on demand, not by the context's constructor. The NULL below shows that a
    // caller may decline the byte count.
    EXPECT_FALSE(mContext.mOverlapped.IsValid());
    EXPECT_EQ(GetDriverInfo(INFINITE, NULL), 0u);
    EXPECT_TRUE(mContext.mOverlapped.IsValid());
    const HANDLE event = mContext.mOverlapped.GetOverlapped()->hEvent;
    EXPECT_EQ(GetDriverInfo(INFINITE, NULL), 0u);
    // An unchanged handle is the sign that the event is kept for later requests.
    EXPECT_EQ(mContext.mOverlapped.GetOverlapped()->hEvent, event);
}

// Two threads share one handle and context: every request must have completed
// before the next is sent, which the device's pending delay makes visible.
TEST_F(DeviceIo, OneRequestAtATimePerContext) {
    const DWORD kDelayMs = 30;
    Bus().SetCompletion(mDevice, 0, vdev::Completion::Pending, kDelayMs);
    // Each thread counts its failures in its own Sender, so no lock is needed. The totals are read
    // only after both threads have ended.
    struct Sender {
        DeviceIo* test;
        DWORD failures;
        static unsigned __stdcall Run(void* p) {
            Sender* self = static_cast<Sender*>(p);
            // Two threads with four requests each make up the 8 log entries expected below.
            for (int i = 0; i < 4; ++i) {
                uint32_t value = 0;
                if (self->test->mFile.DeviceIoControlOverlappedSync(
                        MOVRA_IOCTL_GET_ASIO_BUFFER_SIZE, NULL, 0, &value, sizeof(value),
                        self->test->mContext, NULL, INFINITE) != 0) {
                    ++self->failures;
                }
            }
            return 0;
        }
    };
    Sender senders[2] = {{this, 0}, {this, 0}};
    HANDLE threads[2];
    for (int i = 0; i < 2; ++i) {
        threads[i] =
            reinterpret_cast<HANDLE>(_beginthreadex(NULL, 0, &Sender::Run, &senders[i], 0, NULL));
        ASSERT_NE(threads[i], nullptr);
    }
    ASSERT_EQ(WaitForMultipleObjects(2, threads, TRUE, 30000), WAIT_OBJECT_0);
    CloseHandle(threads[0]);
    CloseHandle(threads[1]);
    EXPECT_EQ(senders[0].failures + senders[1].failures, 0u);

    const std::vector<vdev::RequestRecord> log = Bus().Requests(MOVRA_IOCTL_GET_ASIO_BUFFER_SIZE);
    ASSERT_EQ(log.size(), 8u);
    // Log times are performance counter ticks, so the gap is converted by the counter's frequency.
    // At 10,000,000 ticks a second, half of 30 ms is 10,000,000 * 30 / 2000 = 150,000 ticks.
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    // Unserialised requests would start at nearly the same moment; serialised ones
    // are a pending delay apart (half of it leaves room for the timer grid).
    const LONGLONG minGap = frequency.QuadPart * kDelayMs / 2000;
    // Requests from a single thread would be spaced out anyway. The log must therefore hold at
    // least one entry from a thread other than the first entry's.
    bool bothThreads = false;
    for (size_t i = 1; i < log.size(); ++i) {
        EXPECT_GE(log[i].time.QuadPart - log[i - 1].time.QuadPart, minGap) << i;
        bothThreads |= log[i].threadId != log[0].threadId;
    }
    EXPECT_TRUE(bothThreads);
}

TEST_F(DeviceIo, OverlappedModeFollowsTheFlag) {
    EXPECT_TRUE(mFile.IsOverlappedMode());
    WnFileHandle plain;
    ASSERT_EQ(plain.Create(Bus().DevicePath(mDevice).c_str(), GENERIC_READ, FILE_SHARE_READ, NULL,
                           OPEN_EXISTING, 0, NULL),
              0u);
    EXPECT_FALSE(plain.IsOverlappedMode());
    // Close resets the mode along with the handle. TearDown closes mFile once more, so closing an
    // empty object has to be harmless.
    mFile.Close();
    EXPECT_FALSE(mFile.IsOverlappedMode());
    EXPECT_FALSE(mFile.IsValid());
}

TEST_F(DeviceIo, CreateOfAMissingPathFailsAndStaysEmpty) {
    WnFileHandle file;
    const std::wstring path = Bus().DevicePath(mDevice) + L"-gone";
    // Although the overlapped flag is passed, a failed Create must not leave the object in
    // overlapped mode. The failure is traced at INFO level.
    EXPECT_EQ(
        file.Create(path.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL),
        static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(file.IsValid());
    EXPECT_FALSE(file.IsOverlappedMode());
    EXPECT_EQ(Trace().Count("INFO WnFileHandle::Create: CreateFile("), 1u);
}

} // namespace

namespace {

// Once a request has gone through the table, nothing may swap it underneath.
TEST_F(DeviceIo, TheSeamCannotBeReplacedAfterUse) {
    ASSERT_EQ(GetDriverInfo(INFINITE, NULL), 0u);
    // Taken by value, so a swapped table would show up as a difference.
    const WnDeviceApi before = WnGetDeviceApi();
    EXPECT_FALSE(WnSetDeviceApi(WnSystemDeviceApi()));
    EXPECT_EQ(WnGetDeviceApi().DeviceIoControl, before.DeviceIoControl);
    // The comparison before this one would also hold if the system table had been active from the
    // start. This one shows that the simulated table is still in place.
    EXPECT_NE(WnGetDeviceApi().DeviceIoControl, WnSystemDeviceApi().DeviceIoControl);
}

} // namespace
