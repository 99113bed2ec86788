#include "movra_api_lib/MovraAsioInterface.h"
#include "libwn/WnString.h"
#include "tests/support/VirtualBusFixture.h"

#include <process.h>
#include <string>

namespace {

class DeviceAccess : public VirtualBusTest {
protected:
    // Instance 0 takes the first interface directly; a non-zero instance starts a search that asks
    // the candidates for their number.
    ZSTATUS OpenDriver(uint32_t instance) {
        return mDevice.OpenDriver(vdev::kVirtualInterfaceClass, instance);
    }
    // Adds the comparison result, 0 or 1, for each recorded instance query, so the sum is the
    // number of queries this one device received.
    size_t InstanceRequestsTo(int device) const {
        size_t n = 0;
        for (const vdev::RequestRecord& r : Bus().Requests(MOVRA_IOCTL_ASIO_GET_INSTANCE_NUM)) {
            n += r.device == device;
        }
        return n;
    }
    MovraAsioInterface mDevice;
};

// The devices answer to 5 and 6, not 0, so success here shows that 0 is not matched against their
// numbers. The empty request log confirms that nobody was asked.
TEST_F(DeviceAccess, InstanceZeroTakesTheFirstInterfaceWithoutAsking) {
    const int first = AddDevice(5);
    AddDevice(6);
    ASSERT_EQ(OpenDriver(0), ZSTATUS_SUCCESS);
    EXPECT_EQ(std::wstring(mDevice.GetDevicePath()), Bus().DevicePath(first));
    EXPECT_TRUE(Bus().Requests(MOVRA_IOCTL_ASIO_GET_INSTANCE_NUM).empty());
    EXPECT_EQ(std::wstring(mDevice.GetDeviceInstanceId()), Bus().Profile(first).instanceId);
    EXPECT_TRUE(IsEqualGUID(mDevice.GetContainerId(), Bus().Profile(first).containerId));
    EXPECT_EQ(mDevice.GetOpenedIndex(), 0u);
}

TEST_F(DeviceAccess, InstanceZeroWithNoInterfaceIsAnInvalidIndex) {
    EXPECT_EQ(OpenDriver(0), ZSTATUS_INVALID_INDEX);
    EXPECT_FALSE(mDevice.IsValid());
}

// The candidates are tried in the order they were added. Index 0 answers 1 and is rejected, index
// 1 answers 2 and is kept, and the duplicate at index 2 is never asked because the search has
// already ended.
TEST_F(DeviceAccess, TheFirstInterfaceAnsweringTheInstanceWins) {
    const int one = AddDevice(1);
    const int two = AddDevice(2);
    const int otherTwo = AddDevice(2);
    ASSERT_EQ(OpenDriver(2), ZSTATUS_SUCCESS);
    EXPECT_EQ(std::wstring(mDevice.GetDevicePath()), Bus().DevicePath(two));
    EXPECT_EQ(mDevice.GetOpenedIndex(), 1u);
    EXPECT_EQ(InstanceRequestsTo(one), 1u);
    EXPECT_EQ(InstanceRequestsTo(two), 1u);
    EXPECT_EQ(InstanceRequestsTo(otherTwo), 0u);
    // The first candidate was closed again.
    EXPECT_EQ(Bus().OpenHandleCount(), 1u);
    EXPECT_EQ(Trace().Count("MovraAsioInterface::OpenDriver: successfully opened "
                            "asioInstanceNumber=2\n"),
              1u);
}

// Each bad candidate fails at a different step: the open itself, the instance query, and the
// driver information request. All carry the wanted number 3, so only skipping them leads to index
// 3.
TEST_F(DeviceAccess, CandidatesThatFailAreSkipped) {
    const int unopenable = AddDevice(3);
    const int mute = AddDevice(3);
    const int noVersion = AddDevice(3);
    const int good = AddDevice(3);
    Bus().FailOpen(unopenable, ERROR_ACCESS_DENIED);
    Bus().FailRequest(mute, MOVRA_IOCTL_ASIO_GET_INSTANCE_NUM, 1, ZSTATUS_BUSY);
    Bus().FailRequest(noVersion, MOVRA_IOCTL_GET_DRIVER_INFO, 1, ZSTATUS_INVALID_DEVICE_STATE);
    ASSERT_EQ(OpenDriver(3), ZSTATUS_SUCCESS);
    EXPECT_EQ(std::wstring(mDevice.GetDevicePath()), Bus().DevicePath(good));
    // Two of the skipped candidates had been opened before they failed, so a single remaining
    // handle means theirs were closed.
    EXPECT_EQ(Bus().OpenHandleCount(), 1u);
    EXPECT_EQ(Trace().Count("MovraAsioInterface::OpenDriver: Open(0) failed, err=0x5\n"), 1u);
    EXPECT_EQ(Trace().Count("MovraAsioInterface::OpenDriver: IoctlAsioGetInstanceNum(1) failed, "
                            "err=0xEE000007\n"),
              1u);
    // A failed driver information request is reported as a failure of Open, with the request's
    // status as the error, because the version check is part of opening.
    EXPECT_EQ(Trace().Count("MovraAsioInterface::OpenDriver: Open(2) failed, err=0xEE000049\n"),
              1u);
}

TEST_F(DeviceAccess, OnlyInterfaceVersion413IsAccepted) {
    struct Case {
        uint32_t major;
        uint32_t minor;
        ZSTATUS expected;
    };
    const Case cases[] = {{4, 13, ZSTATUS_SUCCESS},
                          {4, 12, ZSTATUS_VERSION_MISMATCH},
                          {4, 14, ZSTATUS_VERSION_MISMATCH},
                          {5, 13, ZSTATUS_VERSION_MISMATCH}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor);
        // Leaves one device on the bus per case; otherwise instance 0 would keep finding the
        // device of the first case.
        Bus().Reset();
        vdev::DeviceProfile profile = vdev::DefaultDeviceProfile();
        profile.interfaceMajorVersion = c.major;
        profile.interfaceMinorVersion = c.minor;
        Bus().AddDevice(profile);
        MovraAsioInterface device;
        EXPECT_EQ(device.OpenDriver(vdev::kVirtualInterfaceClass, 0), c.expected);
        EXPECT_EQ(device.IsValid(), c.expected == ZSTATUS_SUCCESS);
        // In the search by instance number the candidate is skipped.
        EXPECT_EQ(device.OpenDriver(vdev::kVirtualInterfaceClass, profile.asioInstanceNumber),
                  c.expected == ZSTATUS_SUCCESS ? ZSTATUS_SUCCESS : ZSTATUS_OBJECT_NOT_FOUND);
    }
}

// A driver info answer cut short is no version at all: not one made of the bytes
// that came and what an earlier candidate's answer left behind them. The driver
// skips such a candidate; a tool that reports the version opens it, reading 0.0.
TEST_F(DeviceAccess, ADriverInfoCutShortIsNoVersionEvenAfterAGoodOne) {
    AddDevice(1);
    const int cut = AddDevice(2);
    Bus().ShortenAnswer(cut, MOVRA_IOCTL_GET_DRIVER_INFO, 4);
    EXPECT_EQ(OpenDriver(2), ZSTATUS_OBJECT_NOT_FOUND);
    EXPECT_EQ(Trace().Count("MovraAsioInterface::OpenDriver: Open(1) failed, err=0xEE000061\n"),
              1u);
    EXPECT_EQ(Trace().Count("ERROR MovraDeviceInterface::DoSyncIoctlExact: "
                            "DeviceIoControl(0x80882004) answered 4 bytes, expected 24\n"),
              1u);

    ASSERT_EQ(mDevice.OpenDriver(vdev::kVirtualInterfaceClass, 2, false), ZSTATUS_SUCCESS);
    EXPECT_EQ(std::wstring(mDevice.GetDevicePath()), Bus().DevicePath(cut));
    EXPECT_EQ(mDevice.GetDriverInfo().InterfaceMajorVersion, 0u);
    EXPECT_EQ(mDevice.GetDriverInfo().InterfaceMinorVersion, 0u);
}

// Besides the handles of both rejected candidates, the device information set used for the
// enumeration must be released on this failing path.
TEST_F(DeviceAccess, NoMatchingInstanceIsNotFound) {
    AddDevice(1);
    AddDevice(2);
    EXPECT_EQ(OpenDriver(7), ZSTATUS_OBJECT_NOT_FOUND);
    EXPECT_FALSE(mDevice.IsValid());
    EXPECT_EQ(Bus().OpenHandleCount(), 0u);
    EXPECT_EQ(Bus().OpenDeviceInfoSetCount(), 0u);
    EXPECT_EQ(Trace().Count("WARNING MovraAsioInterface::OpenDriver: device with "
                            "asioInstanceNumber 7 not found\n"),
              1u);
}

// The odd starting value 77 shows that the byte count is left alone when the object is closed. On
// an open device a failing request sets it to 0 instead, as the next test checks.
TEST_F(DeviceAccess, AClosedObjectAnswersNotOpenedAndWritesNoCount) {
    DWORD bytes = 77;
    uint32_t value = 0;
    EXPECT_EQ(mDevice.DoSyncIoctl(MOVRA_IOCTL_GET_ASIO_BUFFER_SIZE, NULL, 0, &value, 4, &bytes),
              ZSTATUS_NOT_OPENED);
    EXPECT_EQ(bytes, 77u);
    EXPECT_EQ(Trace().Count("INFO MovraDeviceInterface::DoSyncIoctl: not opened\n"), 1u);
    EXPECT_TRUE(Bus().Requests().empty());
}

TEST_F(DeviceAccess, FailedRequestsAreTracedOnceWithTheirNameButNoMoreItemsIsNot) {
    const int device = AddDevice();
    ASSERT_EQ(OpenDriver(0), ZSTATUS_SUCCESS);
    // The third argument picks which request of this code fails: the first three get these
    // statuses in turn and the fourth succeeds.
    Bus().FailRequest(device, MOVRA_IOCTL_ASIO_QUERY_LATENCIES, 1, ZSTATUS_NO_MORE_ITEMS);
    Bus().FailRequest(device, MOVRA_IOCTL_ASIO_QUERY_LATENCIES, 2, ZSTATUS_INVALID_PARAMETER);
    Bus().FailRequest(device, MOVRA_IOCTL_ASIO_QUERY_LATENCIES, 3, 0xEE0000FF);
    // Drops what the open traced, since the whole list of lines is compared below.
    Trace().Clear();
    AsioLatencies latencies;
    DWORD bytes = 77;
    EXPECT_EQ(mDevice.DoSyncIoctl(MOVRA_IOCTL_ASIO_QUERY_LATENCIES, NULL, 0, &latencies,
                                  sizeof(latencies), &bytes),
              ZSTATUS_NO_MORE_ITEMS);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(Trace().Count("ERROR "), 0u);
    EXPECT_EQ(mDevice.IoctlAsioQueryLatencies(&latencies), ZSTATUS_INVALID_PARAMETER);
    EXPECT_EQ(mDevice.IoctlAsioQueryLatencies(&latencies), 0xEE0000FFu);
    // The list holds just two lines: the first failure, no more items, left none. A status without
    // a known name is still traced, with its number and the word unknown.
    EXPECT_EQ(Trace().Lines(),
              (std::vector<std::string>{
                  HeaderFor(0, "ERROR") +
                      "MovraDeviceInterface::DoSyncIoctl: DeviceIoControl(0x80882814) failed, "
                      "err=0xEE000041 ZSTATUS_INVALID_PARAMETER\n",
                  HeaderFor(0, "ERROR") +
                      "MovraDeviceInterface::DoSyncIoctl: DeviceIoControl(0x80882814) failed, "
                      "err=0xEE0000FF unknown\n"}));
    EXPECT_EQ(mDevice.IoctlAsioQueryLatencies(&latencies), ZSTATUS_SUCCESS);
    EXPECT_EQ(latencies.InputLatency, Bus().Profile(device).inputLatency);
    EXPECT_EQ(latencies.OutputLatency, Bus().Profile(device).outputLatency);
}

// The latency request on a thread of its own, so that a request that never comes
// back fails the test instead of holding it.
class LatencyQuery {
public:
    explicit LatencyQuery(MovraAsioInterface& device) : mDevice(&device), status(ZSTATUS_PENDING) {
        // The fill pattern keeps an answer that was never written from passing for a real one. It
        // has to be in place before the thread starts, because the thread writes to the same
        // member.
        memset(&latencies, 0xCC, sizeof(latencies));
        mThread =
            reinterpret_cast<HANDLE>(_beginthreadex(NULL, 0, &LatencyQuery::Run, this, 0, NULL));
    }
    // False when the request did not come back in time; the bus then lets it go.
    bool Finish(DWORD timeoutMs) {
        // Covers both a thread that could not be created and a second call after the handle was
        // closed.
        if (mThread == NULL) {
            return false;
        }
        const DWORD waited = WaitForSingleObject(mThread, timeoutMs);
        if (waited != WAIT_OBJECT_0) {
            // The reset makes the bus let go of the stuck request. The wait that follows has no
            // limit because the thread still writes into this object, which must outlive it.
            vdev::VirtualBus::Instance().Reset();
            WaitForSingleObject(mThread, INFINITE);
        }
        CloseHandle(mThread);
        mThread = NULL;
        return waited == WAIT_OBJECT_0;
    }
    // Joins the thread if a failed assertion left the test before Finish. After an explicit Finish
    // the handle is NULL and this returns at once.
    ~LatencyQuery() { Finish(INFINITE); }

private:
    // Results are stored without a lock, so status and latencies may be read only after Finish has
    // waited for the thread.
    static unsigned __stdcall Run(void* p) {
        LatencyQuery* self = static_cast<LatencyQuery*>(p);
        self->status = self->mDevice->IoctlAsioQueryLatencies(&self->latencies);
        return 0;
    }
    MovraAsioInterface* mDevice;
    HANDLE mThread;

public:
    AsioLatencies latencies;
    ZSTATUS status;
};

// A request the device does not complete in time is cancelled and waited for; the
// caller's buffer is only let go once the device has given it back, and a request
// the device completes after all keeps its real answer.
TEST_F(DeviceAccess, RequestsHaveATimeLimitAfterWhichTheyAreCancelledAndWaitedFor) {
    EXPECT_EQ(mDevice.GetRequestTimeLimit(), 10000u) << "far above any request's normal time";
    struct Case {
        const char* what;
        vdev::Completion mode;
        DWORD delayMs;
        ZSTATUS expected;
    };
    // With the limit of 200 ms set below, the third case passes the limit, is cancelled, and still
    // holds the buffer until 1500 ms; the call must wait that long and then report success. The
    // last case answers after 20 ms and is not cancelled.
    const Case cases[] = {
        {"never completes until cancelled", vdev::Completion::PendingUntilCancelled, 0,
         ZSTATUS_TIMEOUT},
        {"completes when cancelled", vdev::Completion::CompleteOnCancel, 0, ZSTATUS_SUCCESS},
        {"ignores the cancellation for a while", vdev::Completion::PendingIgnoringCancel, 1500,
         ZSTATUS_SUCCESS},
        {"answers within the limit", vdev::Completion::Pending, 20, ZSTATUS_SUCCESS},
    };
    const int device = AddDevice();
    ASSERT_EQ(OpenDriver(0), ZSTATUS_SUCCESS);
    mDevice.SetRequestTimeLimit(200);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bus().SetCompletion(device, MOVRA_IOCTL_ASIO_QUERY_LATENCIES, c.mode, c.delayMs);
        LatencyQuery query(mDevice);
        // 30 seconds is far above the longest case, so running out means a hang and not a slow
        // machine.
        ASSERT_TRUE(query.Finish(30000)) << "the request never came back";
        EXPECT_EQ(query.status, c.expected);
        if (c.expected == ZSTATUS_SUCCESS) {
            EXPECT_EQ(query.latencies.InputLatency, Bus().Profile(device).inputLatency);
        }
    }
}

// Closing the device object while another thread's request is under way waits for
// that request: its handle and its block are not taken away underneath it.
TEST_F(DeviceAccess, CloseWaitsForARequestUnderWayOnAnotherThread) {
    const int device = AddDevice();
    ASSERT_EQ(OpenDriver(0), ZSTATUS_SUCCESS);
    Bus().SetCompletion(device, MOVRA_IOCTL_ASIO_QUERY_LATENCIES, vdev::Completion::Pending, 300);
    LatencyQuery query(mDevice);
    // Waits until the request has reached the bus. Closing earlier could beat the thread to the
    // device, and the query would then find it not opened.
    for (int i = 0; i < 2000 && Bus().Requests(MOVRA_IOCTL_ASIO_QUERY_LATENCIES).empty(); ++i) {
        Sleep(1);
    }
    ASSERT_EQ(Bus().Requests(MOVRA_IOCTL_ASIO_QUERY_LATENCIES).size(), 1u);
    // The request completes after 300 ms, well inside the default limit of 10000 ms, so Close has
    // to wait for it and the caller must see success, not a timeout.
    mDevice.Close();
    ASSERT_TRUE(query.Finish(30000));
    EXPECT_EQ(query.status, ZSTATUS_SUCCESS) << "the request was taken from under the caller";
    EXPECT_EQ(query.latencies.OutputLatency, Bus().Profile(device).outputLatency);
    EXPECT_FALSE(mDevice.IsValid());
    EXPECT_EQ(Bus().OpenHandleCount(), 0u);
    EXPECT_EQ(Trace().Count("ASSERT"), 0u);
}

// The channel ID string is the device's own text followed by the device instance ID, so these
// tests control both parts.
class ChannelIdString : public DeviceAccess {
protected:
    // One input whose ID is the text, on a device whose instance ID is instanceId.
    void OpenWith(const std::string& idText, const std::wstring& instanceId) {
        vdev::DeviceProfile profile = vdev::DefaultDeviceProfile();
        profile.instanceId = instanceId;
        // Only the first input gets the text; it is the channel the tests ask for with the
        // arguments 1 and 0.
        for (vdev::ChannelProfile& channel : profile.channels) {
            if (channel.isInput) {
                channel.idString = idText;
                break;
            }
        }
        Bus().AddDevice(profile);
        ASSERT_EQ(OpenDriver(0), ZSTATUS_SUCCESS);
    }
};

TEST_F(ChannelIdString, BothPartsMustFitWithTheTerminator) {
    OpenWith("abc", L"USB\\\x141\x142\\001");
    ASSERT_EQ(WnStringLength(mDevice.GetDeviceInstanceId()), 10u);
    char buffer[32];
    memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(mDevice.IoctlGetChannelIdString(1, 0, buffer, 14), ZSTATUS_SUCCESS);
    EXPECT_STREQ(buffer, "abcUSB\\AB\\001");
    EXPECT_EQ(buffer[14], '#');
    EXPECT_EQ(mDevice.IoctlGetChannelIdString(1, 0, buffer, 13), ZSTATUS_BUFFER_TOO_SMALL);
    EXPECT_STREQ(buffer, "") << "the ID of the call before is no answer to this one";
    EXPECT_EQ(Trace().Count("channelIdMaxChars=13 too small\n"), 1u);

    const std::vector<vdev::RequestRecord> log = Bus().Requests(MOVRA_IOCTL_GET_CHANNEL_ID_STRING);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().input, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(log.back().outputLength, 256u);
}

TEST_F(ChannelIdString, AnUnterminatedAnswerIsRefused) {
    OpenWith(std::string(256, 'z'), L"USB\\0001");
    char buffer[600];
    memset(buffer, 'z', sizeof(buffer));
    EXPECT_EQ(mDevice.IoctlGetChannelIdString(1, 0, buffer, sizeof(buffer)),
              ZSTATUS_UNEXPECTED_DEVICE_RESPONSE);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(Trace().Count("answer not terminated"), 1u);
}

TEST_F(ChannelIdString, WithoutAnInstanceIdNothingIsAsked) {
    Bus().FailSetupDi(vdev::SetupDiCall::GetDeviceInstanceId, 1, ERROR_GEN_FAILURE);
    OpenWith("abc", L"USB\\0001");
    EXPECT_STREQ(mDevice.GetDeviceInstanceId(), L"");
    char buffer[64] = "left by the caller";
    EXPECT_EQ(mDevice.IoctlGetChannelIdString(1, 0, buffer, sizeof(buffer)), ZSTATUS_NOT_AVAILABLE);
    EXPECT_STREQ(buffer, "");
    EXPECT_TRUE(Bus().Requests(MOVRA_IOCTL_GET_CHANNEL_ID_STRING).empty());
}

} // namespace
