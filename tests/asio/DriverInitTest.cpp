/*
 * Runs the driver object through creation, init and release against a simulated device bus. A test
 * adds a device or leaves it out, gets the object through the fixture, then compares what init
 * returned and its error text with the requests the bus recorded and the lines in the trace. The
 * resource tests also compare process handles and committed memory with a baseline, so they run
 * whole cycles before taking it and clear both logs in between.
 */
#include "tests/support/DriverFixture.h"
#include "tests/support/ProcessResources.h"

namespace {

// The buffer is filled with '#' beforehand, so a result of "" proves that the driver wrote a
// terminator into the first byte and did not just leave the buffer alone.
std::string ErrorMessage(IASIO* driver) {
    char text[124];
    memset(text, '#', sizeof(text));
    driver->getErrorMessage(text);
    return text;
}

TEST_F(DriverTest, IasioIsAtTheStartOfTheObjectAndAnswersOnlyItsOwnClsid) {
    AddDevice();
    IASIO* driver = Create();
    ASSERT_NE(driver, nullptr);
    // A non-null start value shows that the refused query itself sets the pointer to null, as COM
    // requires.
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(driver->QueryInterface(kOtherClsid, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    void* self = NULL;
    ASSERT_EQ(driver->QueryInterface(kClsid, &self), S_OK);
    EXPECT_EQ(self, static_cast<void*>(driver));
    // Gives back the reference QueryInterface added; the one from Create keeps the object alive
    // for the calls below.
    static_cast<IUnknown*>(self)->Release();
    IAsioChannelIdentification* identification = NULL;
    ASSERT_EQ(driver->QueryInterface(IID_IAsioChannelIdentification,
                                     reinterpret_cast<void**>(&identification)),
              S_OK);
    identification->Release();
    EXPECT_EQ(driver->outputReady(), ASE_NotPresent);
}

TEST_F(DriverTest, InitRegistersWithTheDeviceAndASecondInitSendsNothing) {
    AddDevice();
    IASIO* driver = CreateInitialised();
    ASSERT_NE(driver, nullptr);
    const std::vector<vdev::RequestRecord> sent = Bus().Requests();
    std::vector<DWORD> codes;
    for (const vdev::RequestRecord& r : sent) {
        codes.push_back(r.code);
    }
    // The order counts as well as the set: the instance is registered before its shared objects,
    // and the channel list is asked for before the properties, which take one request for each
    // channel listed.
    const std::vector<DWORD> expected = {
        MOVRA_IOCTL_GET_DRIVER_INFO,        MOVRA_IOCTL_ASIO_GET_INSTANCE_NUM,
        MOVRA_IOCTL_ASIO_REGISTER_INSTANCE, MOVRA_IOCTL_ASIO_REGISTER_SHARED_OBJECTS,
        MOVRA_IOCTL_ASIO_QUERY_SETTINGS,    MOVRA_IOCTL_GET_MIN_ASIO_BUFFER_SIZE,
        MOVRA_IOCTL_GET_ASIO_BUFFER_SIZE,   MOVRA_IOCTL_ASIO_QUERY_CHANNELS,
        MOVRA_IOCTL_ASIO_GET_CHANNEL_INFO,  MOVRA_IOCTL_ASIO_GET_CHANNEL_INFO,
        MOVRA_IOCTL_ASIO_GET_CHANNEL_INFO,  MOVRA_IOCTL_ASIO_GET_CHANNEL_INFO};
    EXPECT_EQ(codes, expected);
    Bus().ClearRequests();
    // Repeating init counts as success for the host: only the trace calls it an error, and the
    // error text stays empty.
    EXPECT_EQ(driver->init(NULL), ASIOTrue);
    EXPECT_TRUE(Bus().Requests().empty());
    EXPECT_EQ(Trace().Count("ERROR AsioDriver::init: already initialized\n"), 1u);
    EXPECT_EQ(ErrorMessage(driver), "");
}

TEST_F(DriverTest, InitWithoutADeviceSaysSo) {
    IASIO* driver = Create();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->init(NULL), ASIOFalse);
    EXPECT_EQ(ErrorMessage(driver), "No device is connected to the PC.");
}

TEST_F(DriverTest, InitOfAnUnconfiguredClsidFailsWithoutErrorText) {
    AddDevice();
    // The device is present, so only the missing configuration can make init fail, and the empty
    // request log shows that it gives up before talking to the device.
    const GUID unknown = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
    IASIO* driver = Create(unknown);
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->init(NULL), ASIOFalse);
    EXPECT_EQ(ErrorMessage(driver), "");
    EXPECT_TRUE(Bus().Requests().empty());
    EXPECT_EQ(Trace().Count("AsioDriver::init: configuration for this instance not found.\n"), 1u);
}

// Every failing step undoes all before it: no handle, no device, no shared memory
// stays, and init can run again.
TEST_F(DriverTest, AFailedInitLeavesNothingBehindAndCanBeRepeated) {
    struct Case {
        DWORD code;
        const char* trace;
        bool noDeviceText;
    };
    // The rows follow the order of the requests in init. The settings and the buffer size belong
    // to one update step and so share a trace text. ZSTATUS_BUSY appears in these texts as
    // EE000007.
    const Case cases[] = {
        {MOVRA_IOCTL_GET_DRIVER_INFO, "AsioDriver::init: open driver failed", true},
        {MOVRA_IOCTL_ASIO_REGISTER_INSTANCE,
         "AsioDriver::init: IoctlAsioRegisterInstance failed (0xEE000007)", true},
        {MOVRA_IOCTL_ASIO_REGISTER_SHARED_OBJECTS,
         "AsioDriver::init: IoctlAsioRegisterSharedObjects failed, EE000007", false},
        {MOVRA_IOCTL_ASIO_QUERY_SETTINGS,
         "AsioDriver::init: UpdateAsioSettings failed, err=0xEE000007", false},
        {MOVRA_IOCTL_GET_ASIO_BUFFER_SIZE,
         "AsioDriver::init: UpdateAsioSettings failed, err=0xEE000007", false},
        {MOVRA_IOCTL_ASIO_QUERY_CHANNELS,
         "AsioDriver::init: UpdateAsioChannels failed, err=0xEE000007", true},
    };
    const int device = AddDevice();
    // Settle what the first driver object, trace and log allocate once.
    ASSERT_NE(CreateInitialised(), nullptr);
    ReleaseDriver();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace);
        Trace().Clear();
        Bus().ClearRequests();
        IASIO* driver = Create();
        ASSERT_NE(driver, nullptr);
        // Taken after Create, so the object's own allocations are part of the baseline and the
        // differences below come from init alone.
        const size_t handles = ProcessHandleCount();
        const SIZE_T committed = CommittedPrivateBytes();
        Bus().FailRequest(device, c.code, 1, ZSTATUS_BUSY);
        EXPECT_EQ(driver->init(NULL), ASIOFalse);
        EXPECT_EQ(Trace().Count(c.trace), 1u);
        EXPECT_EQ(Bus().OpenHandleCount(), 0u);
        EXPECT_EQ(Bus().OpenDeviceInfoSetCount(), 0u);
        // The request path keeps its one event for the object's life and reuses it.
        EXPECT_EQ(ProcessHandleCount(), handles + 1);
        EXPECT_EQ(CommittedPrivateBytes(), committed);
        EXPECT_EQ(ErrorMessage(driver), c.noDeviceText ? "No device is connected to the PC." : "");
        // The failure was set for one request only, so the same object now gets through every
        // step.
        EXPECT_EQ(driver->init(NULL), ASIOTrue);
        EXPECT_EQ(Bus().OpenHandleCount(), 1u);
        ReleaseDriver();
        EXPECT_EQ(Bus().OpenHandleCount(), 0u);
        // The event kept by the request path goes with the object, which takes the count from one
        // above the baseline back to it.
        EXPECT_EQ(ProcessHandleCount(), handles);
    }
}

TEST_F(DriverTest, ReleasingTheDriverClosesTheDeviceAndFreesItsResources) {
    AddDevice();
    for (int i = 0; i < 2; ++i) {
        ASSERT_NE(CreateInitialised(), nullptr);
        ReleaseDriver();
        Trace().Clear();
        Bus().ClearRequests();
    }
    const size_t handles = ProcessHandleCount();
    const SIZE_T committed = CommittedPrivateBytes();
    for (int i = 0; i < 3; ++i) {
        // The test's own log and trace must not grow the heap between the counts.
        Trace().Clear();
        Bus().ClearRequests();
        ASSERT_NE(CreateInitialised(), nullptr);
        // Guards the equality after the loop: if init opened no handles at all, equal counts would
        // prove nothing about release.
        EXPECT_GT(ProcessHandleCount(), handles);
        ReleaseDriver();
    }
    Trace().Clear();
    Bus().ClearRequests();
    EXPECT_EQ(Bus().OpenHandleCount(), 0u);
    EXPECT_EQ(ProcessHandleCount(), handles);
    EXPECT_EQ(CommittedPrivateBytes(), committed);
    EXPECT_EQ(CBaseObject::ObjectCount(), 0);
}

} // namespace
