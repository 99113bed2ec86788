/*
 * Runs the ASIO request wrappers against a virtual bus and compares, byte for byte, what reaches
 * the device and what comes back to the caller. The fixture resets the bus, adds one device, opens
 * it and keeps its first input descriptor; the tests then call wrappers on it and read the bus's
 * request log, the trace or the values handed back. Log, trace and injected faults are shared
 * state, so their order of clearing, arming and calling matters. Two tests replace the bus's
 * device and open a local object, because they need other profile values.
 */
#include "movra_api_lib/MovraAsioInterface.h"
#include "tests/support/LowAddressSpace.h"
#include "tests/support/VirtualBusFixture.h"

#include <functional>
#include <stdio.h>
#include <string.h>

namespace {

typedef std::vector<uint8_t> Bytes;

// Copies the raw memory of the object, padding included, so T must be trivially copyable. Two
// structures compare equal only if their unset bytes agree too, which is why the tests clear a
// structure before filling it.
template <class T> Bytes BytesOf(const T& value) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&value);
    return Bytes(p, p + sizeof(T));
}

// Lays the values out low byte first, independent of the struct layouts under test. 44100 is
// 0xAC44, so U32s({44100, 0}) gives 44 AC 00 00 00 00 00 00.
Bytes U32s(std::initializer_list<uint32_t> values) {
    Bytes bytes;
    for (uint32_t v : values) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    }
    return bytes;
}

class RequestCatalogue : public VirtualBusTest {
protected:
    void SetUp() override {
        VirtualBusTest::SetUp();
        // An ASSERT inside a helper returns from that helper alone; this wrapper makes SetUp stop
        // as well, so that no test runs on a device that did not open.
        ASSERT_NO_FATAL_FAILURE(OpenFreshDevice());
        for (HANDLE& event : mEvents) {
            // Unnamed auto-reset events, not signalled. They are real handles because the tests
            // pass them to the register call and compare their values in the request.
            event = CreateEventW(NULL, FALSE, FALSE, NULL);
            ASSERT_NE(event, nullptr);
        }
        ASSERT_NE(mState.data(), nullptr);
        ASSERT_NE(mHalves.data(), nullptr);
        // Comes last: opening the device and querying its channels leave requests in the log, and
        // the tests count from an empty one.
        Bus().ClearRequests();
    }

    // A bus of one device, opened, with no fault of an earlier case left on it.
    void OpenFreshDevice() {
        // Also called in mid-test, where it drops the faults set for the previous device together
        // with that device.
        Bus().Reset();
        // Descriptors with both halves non-zero, so that every byte of them shows.
        vdev::DeviceProfile profile = vdev::DefaultDeviceProfile();
        for (size_t i = 0; i < profile.channels.size(); ++i) {
            // Channel 1 gets First 0xA5A5000000000001 and Second 0x5A5A000000000201. The low
            // digits tell the channels apart, and the high ones are lost if a wrapper cuts a half
            // to 32 bits.
            profile.channels[i].descriptor.First = 0xA5A5000000000000ULL | i;
            profile.channels[i].descriptor.Second = 0x5A5A000000000200ULL + i;
        }
        mDeviceNumber = Bus().AddDevice(profile);
        ASSERT_EQ(mDevice.OpenDriver(vdev::kVirtualInterfaceClass, 0), ZSTATUS_SUCCESS);
        AsioChannelList list;
        ASSERT_EQ(mDevice.IoctlAsioQueryChannels(&list), ZSTATUS_SUCCESS);
        // Taken from the device's answer and not from the profile, so the later calls use a
        // descriptor that has already made the trip through the driver interface. The default
        // profile must have at least one input.
        mInput = list.Inputs[0];
    }
    void TearDown() override {
        // Runs after a failed SetUp too; entries not created by then are still NULL from their
        // initializer, and closing those merely fails.
        for (HANDLE event : mEvents) {
            CloseHandle(event);
        }
        VirtualBusTest::TearDown();
    }

    // The one request the call sent.
    vdev::RequestRecord Sent() {
        // Held by value, so the records outlive the clearing below. Clearing here is what lets the
        // next call be checked as a single request again.
        const std::vector<vdev::RequestRecord> log = Bus().Requests();
        EXPECT_EQ(log.size(), 1u);
        Bus().ClearRequests();
        // With no request sent, back() on the empty vector would be undefined. A default record
        // lets the caller's comparisons run on after the failure noted above.
        return log.empty() ? vdev::RequestRecord() : log.back();
    }

    int mDeviceNumber = -1;
    MovraAsioInterface mDevice;
    AsioChannelDescriptor mInput;
    // What the device is handed, as the driver allocates it: committed memory, above
    // 4 GiB in a 64-bit process, and open events.
    CommittedMemory mState{sizeof(SharedDoubleBufferState)};
    // Room for two halves of 1024 bytes, the largest half size a test attaches: 2 * 1024 = 2048.
    CommittedMemory mHalves{2048};
    HANDLE mEvents[3] = {};
};

// Builds the expected request bytes by hand, then runs one wrapper per row and compares code,
// input and output length. The rows share one open device and run from top to bottom; the last
// seven follow a stream's life from registering the instance to releasing the channel, so new rows
// must fit into that order.
TEST_F(RequestCatalogue, EveryWrapperSendsItsCodeAndExactBytes) {
    // Answers are kept in members so that the kernel driver may write them.
    AsioSettings settings;
    AsioChannelList channels;
    AsioChannelProps props;
    AsioLatencies latencies;
    uint32_t value = 0;
    SharedDoubleBufferState* const state = mState.As<SharedDoubleBufferState>();
    SharedObjectsRequest shared;
    // The request is compared as raw bytes, so whatever is not assigned below must be a known zero
    // and not leftover stack content.
    memset(&shared, 0, sizeof(shared));
    shared.DoubleBufferState = MovraSlot(state);
    shared.SwitchEvent = MovraSlot(mEvents[0]);
    shared.ResetEvent = MovraSlot(mEvents[1]);
    shared.LatencyChangedEvent = MovraSlot(mEvents[2]);
    AttachDoubleBufferRequest attach;
    memset(&attach, 0, sizeof(attach));
    // Of the descriptor only the second half goes into this request; what is not set here is
    // expected as zero.
    attach.Second = mInput.Second;
    attach.HalfSizeBytes = 32;
    attach.BitsPerSample = 32;
    attach.Half0 = MovraSlot(mHalves.data());
    // The release request has zero in place of the descriptor's first half, whereas the acquire
    // request carries both halves.
    ReleaseChannelRequest release = {0, mInput.Second};

    struct Case {
        const char* name;
        // The lambdas capture by reference and run in the loop below, so building the table sends
        // nothing and each request can be matched to its row.
        std::function<ZSTATUS()> call;
        // Written out as numbers in the table instead of the header's constants, so that a changed
        // constant fails here.
        DWORD code;
        Bytes input;
        // The size of the answer buffer the wrapper offers, 0 for requests that only send.
        // GetMinAsioBufferSize offers 8 bytes although the caller receives one 32-bit value.
        DWORD outputLength;
    };
    const Case cases[] = {
        {"GetMinAsioBufferSize", [&] { return mDevice.IoctlGetMinAsioBufferSize(44100, &value); },
         0x8088219C, U32s({44100, 0}), 8},
        {"GetAsioBufferSize", [&] { return mDevice.IoctlGetAsioBufferSize(&value); }, 0x808821A0,
         Bytes(), 4},
        {"QuerySettings", [&] { return mDevice.IoctlAsioQuerySettings(&settings); }, 0x80882808,
         Bytes(), 280},
        {"QueryChannels", [&] { return mDevice.IoctlAsioQueryChannels(&channels); }, 0x8088280C,
         Bytes(), 8200},
        {"GetChannelInfo", [&] { return mDevice.IoctlAsioGetChannelInfo(mInput, &props); },
         0x80882810, BytesOf(mInput), 108},
        {"QueryLatencies", [&] { return mDevice.IoctlAsioQueryLatencies(&latencies); }, 0x80882814,
         Bytes(), 8},
        {"SetSampleRate", [&] { return mDevice.IoctlAsioSetSampleRate(96000); }, 0x80882818,
         U32s({96000}), 0},
        {"SetFormat DSD", [&] { return mDevice.IoctlAsioSetFormat(true); }, 0x8088281C, U32s({2}),
         0},
        {"SetFormat PCM", [&] { return mDevice.IoctlAsioSetFormat(false); }, 0x8088281C, U32s({1}),
         0},
        {"GetInstanceNum", [&] { return mDevice.IoctlAsioGetInstanceNum(&value); }, 0x80882820,
         Bytes(), 4},
        {"GetThreadPrio", [&] { return mDevice.IoctlAsioGetThreadPrio(&value); }, 0x808828E0,
         Bytes(), 4},
        {"SetThreadPrio", [&] { return mDevice.IoctlAsioSetThreadPrio(9); }, 0x808828E4, U32s({9}),
         0},
        {"RegisterInstance", [&] { return mDevice.IoctlAsioRegisterInstance(1); }, 0x80882804,
         U32s({1}), 0},
        {"RegisterSharedObjects",
         [&] {
             return mDevice.IoctlAsioRegisterSharedObjects(state, mEvents[0], mEvents[1],
                                                           mEvents[2]);
         },
         0x80882880, BytesOf(shared), 0},
        {"AcquireChannel", [&] { return mDevice.IoctlAsioAcquireChannel(mInput); }, 0x80882840,
         BytesOf(mInput), 0},
        {"AttachDoubleBuffer",
         [&] { return mDevice.IoctlAsioAttachDoubleBuffer(mInput, 32, 32, mHalves.data()); },
         0x808828A0, BytesOf(attach), 0},
        {"EnableChannels", [&] { return mDevice.IoctlAsioEnableChannels(8); }, 0x808828C0,
         U32s({8}), 0},
        {"DisableChannels", [&] { return mDevice.IoctlAsioDisableChannels(); }, 0x808828C4, Bytes(),
         0},
        {"ReleaseChannel", [&] { return mDevice.IoctlAsioReleaseChannel(mInput); }, 0x80882844,
         BytesOf(release), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT and not ASSERT, so that one failing wrapper does not hide the rows after it.
        EXPECT_EQ(c.call(), ZSTATUS_SUCCESS);
        const vdev::RequestRecord sent = Sent();
        EXPECT_EQ(sent.code, c.code);
        EXPECT_EQ(sent.input, c.input);
        EXPECT_EQ(sent.outputLength, c.outputLength);
    }
    // Looks at the trace of the whole table at once: a wrapper that succeeds but traces an error
    // still fails the test.
    EXPECT_EQ(Trace().Count("ERROR "), 0u);
}

// Pointers and handles travel whole in 64-bit slots: in a 64-bit process the suite's
// memory lies above 4 GiB, so a slot cut to 32 bits would show here; in a 32-bit one
// the upper halves are zero.
TEST_F(RequestCatalogue, SlotsCarryWholePointersAndReleaseStartsWithZero) {
    SharedDoubleBufferState* const state = mState.As<SharedDoubleBufferState>();
    // Proves the precondition first. If the memory lay below 4 GiB in a 64-bit process, a cut slot
    // would compare equal and the test would show nothing.
    ASSERT_EQ(HighHalf(state) != 0, kWideAddresses);
    ASSERT_EQ(HighHalf(mHalves.data()) != 0, kWideAddresses);
    ASSERT_EQ(mDevice.IoctlAsioRegisterInstance(1), ZSTATUS_SUCCESS);
    ASSERT_EQ(mDevice.IoctlAsioRegisterSharedObjects(state, mEvents[0], mEvents[1], mEvents[2]),
              ZSTATUS_SUCCESS);
    ASSERT_EQ(mDevice.IoctlAsioAcquireChannel(mInput), ZSTATUS_SUCCESS);
    ASSERT_EQ(mDevice.IoctlAsioAttachDoubleBuffer(mInput, 1024, 32, mHalves.data()),
              ZSTATUS_SUCCESS);
    ASSERT_EQ(mDevice.IoctlAsioReleaseChannel(mInput), ZSTATUS_SUCCESS);
    const std::vector<vdev::RequestRecord> log = Bus().Requests();
    // Fatal, since the fixed positions below depend on it: 1 is the shared objects, 3 the attach
    // and 4 the release.
    ASSERT_EQ(log.size(), 5u);
    const uint64_t expected[4] = {MovraSlot(state), MovraSlot(mEvents[0]), MovraSlot(mEvents[1]),
                                  MovraSlot(mEvents[2])};
    for (int slot = 0; slot < 4; ++slot) {
        uint64_t sent;
        // Slot n starts at byte 8 * n, so the last event handle is in bytes 24 to 31. memcpy reads
        // it without asking for alignment from the byte buffer.
        memcpy(&sent, log[1].input.data() + 8 * slot, 8);
        EXPECT_EQ(sent, expected[slot]) << slot;
    }
    uint64_t half0;
    // The address of the first half is the third 8-byte slot of the attach request, at byte 16.
    memcpy(&half0, log[3].input.data() + 16, 8);
    EXPECT_EQ(half0, MovraSlot(mHalves.data()));
    EXPECT_EQ(Bytes(log[4].input.begin(), log[4].input.begin() + 8), Bytes(8, 0));
    // Guards the check above: with a descriptor whose first half is zero, the release would pass
    // even if it sent the full descriptor.
    EXPECT_NE(BytesOf(mInput.First), Bytes(8, 0)) << "the acquire sent the full descriptor";
}

// Each row makes the same call twice, first failing and then succeeding, with one variable. The
// first call must leave the variable alone and the second must fill it from the profile.
TEST_F(RequestCatalogue, SingleValuesReachTheCallerOnlyOnSuccess) {
    struct Case {
        const char* name;
        DWORD code;
        std::function<ZSTATUS(uint32_t*)> call;
        uint32_t expected;
    };
    const vdev::DeviceProfile profile = Bus().Profile(mDeviceNumber);
    const Case cases[] = {
        {"GetMinAsioBufferSize", MOVRA_IOCTL_GET_MIN_ASIO_BUFFER_SIZE,
         [&](uint32_t* v) { return mDevice.IoctlGetMinAsioBufferSize(48000, v); },
         profile.minBufferSizeAt48k},
        {"GetAsioBufferSize", MOVRA_IOCTL_GET_ASIO_BUFFER_SIZE,
         [&](uint32_t* v) { return mDevice.IoctlGetAsioBufferSize(v); }, profile.bufferSize},
        {"GetInstanceNum", MOVRA_IOCTL_ASIO_GET_INSTANCE_NUM,
         [&](uint32_t* v) { return mDevice.IoctlAsioGetInstanceNum(v); },
         profile.asioInstanceNumber},
        {"GetThreadPrio", MOVRA_IOCTL_ASIO_GET_THREAD_PRIO,
         [&](uint32_t* v) { return mDevice.IoctlAsioGetThreadPrio(v); }, profile.threadPriority},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fault covers one request, so the second call of the row gets through without
        // resetting the bus.
        Bus().FailRequest(mDeviceNumber, c.code, 1, ZSTATUS_BUSY);
        // A marker that differs from the profile's values, so a write on the failing path is
        // visible.
        uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(c.call(&value), ZSTATUS_BUSY);
        EXPECT_EQ(value, 0xDEADBEEFu);
        EXPECT_EQ(c.call(&value), ZSTATUS_SUCCESS);
        EXPECT_EQ(value, c.expected);
    }
}

// An answer of another length than its layout is not an answer: every request that
// has one, cut short by a byte, to a byte and to nothing, fails with
// ZSTATUS_LENGTH_MISMATCH, traced once, and hands on nothing of it. A structure
// reads all zero afterwards, whatever the caller had put there or the device wrote;
// a single value stays as the caller had it. The channel ID string is as long as
// the device makes it, so its layout's length is the string and its terminator.
TEST_F(RequestCatalogue, AnAnswerCutShortFailsAndHandsOnNothing) {
    // kSentinel fills structures bytewise through memset; kValue is the same byte four times for
    // the single values. Both are non-zero, so a structure that reads zero afterwards must have
    // been cleared by the call.
    const int kSentinel = 0xA7;
    const uint32_t kValue = 0xA7A7A7A7u;
    AsioSettings settings;
    AsioChannelList channels;
    AsioChannelProps props;
    AsioLatencies latencies;
    uint32_t value = 0;
    char id[512];
    // Checks the whole object, padding and unused array entries included, and not just the fields
    // a caller would look at.
    const auto zero = [](const auto& answer) {
        return BytesOf(answer) == Bytes(sizeof(answer), 0);
    };
    const auto untouched = [&] { return value == kValue; };
    const std::string inputId = Bus().Profile(mDeviceNumber).channels[0].idString;
    // The ID string row takes its expected length from channels[0], which fits only if that
    // channel is the input it asks for.
    ASSERT_TRUE(Bus().Profile(mDeviceNumber).channels[0].isInput);

    struct Case {
        const char* name;
        DWORD code;
        DWORD length; // what the layout promises
        std::function<ZSTATUS()> call;
        std::function<bool()> handedOnNothing;
    };
    const Case cases[] = {
        {"GetDriverInfo", MOVRA_IOCTL_GET_DRIVER_INFO, 24,
         // The open left the device's 4.13 there.
         [&] { return mDevice.IoctlGetDriverInfo(); },
         [&] { return zero(mDevice.GetDriverInfo()); }},
        {"GetChannelIdString", MOVRA_IOCTL_GET_CHANNEL_ID_STRING,
         static_cast<DWORD>(inputId.size() + 1),
         [&] {
             memset(id, kSentinel, sizeof(id));
             return mDevice.IoctlGetChannelIdString(1, 0, id, sizeof(id));
         },
         [&] { return id[0] == 0; }},
        {"GetMinAsioBufferSize", MOVRA_IOCTL_GET_MIN_ASIO_BUFFER_SIZE, 8,
         [&] {
             value = kValue;
             return mDevice.IoctlGetMinAsioBufferSize(48000, &value);
         },
         untouched},
        {"GetAsioBufferSize", MOVRA_IOCTL_GET_ASIO_BUFFER_SIZE, 4,
         [&] {
             value = kValue;
             return mDevice.IoctlGetAsioBufferSize(&value);
         },
         untouched},
        {"QuerySettings", MOVRA_IOCTL_ASIO_QUERY_SETTINGS, 280,
         [&] {
             memset(&settings, kSentinel, sizeof(settings));
             return mDevice.IoctlAsioQuerySettings(&settings);
         },
         [&] { return zero(settings); }},
        {"QueryChannels", MOVRA_IOCTL_ASIO_QUERY_CHANNELS, 8200,
         [&] {
             memset(&channels, kSentinel, sizeof(channels));
             return mDevice.IoctlAsioQueryChannels(&channels);
         },
         [&] { return zero(channels); }},
        {"GetChannelInfo", MOVRA_IOCTL_ASIO_GET_CHANNEL_INFO, 108,
         [&] {
             memset(&props, kSentinel, sizeof(props));
             return mDevice.IoctlAsioGetChannelInfo(mInput, &props);
         },
         [&] { return zero(props); }},
        {"QueryLatencies", MOVRA_IOCTL_ASIO_QUERY_LATENCIES, 8,
         [&] {
             memset(&latencies, kSentinel, sizeof(latencies));
             return mDevice.IoctlAsioQueryLatencies(&latencies);
         },
         [&] { return zero(latencies); }},
        {"GetInstanceNum", MOVRA_IOCTL_ASIO_GET_INSTANCE_NUM, 4,
         [&] {
             value = kValue;
             return mDevice.IoctlAsioGetInstanceNum(&value);
         },
         untouched},
        {"GetThreadPrio", MOVRA_IOCTL_ASIO_GET_THREAD_PRIO, 4,
         [&] {
             value = kValue;
             return mDevice.IoctlAsioGetThreadPrio(&value);
         },
         untouched},
    };
    for (const Case& c : cases) {
        // For a 4-byte answer the cuts are 3, 1 and 0; for the channel list 8199, 1 and 0. Cutting
        // one byte from the ID string removes just its terminator.
        for (const DWORD bytes : {c.length - 1, DWORD(1), DWORD(0)}) {
            SCOPED_TRACE(testing::Message() << c.name << " cut to " << bytes << " bytes");
            // A new device for every cut: the previous fault goes, and the open fills the driver
            // info again, which the previous cut left at zero.
            ASSERT_NO_FATAL_FAILURE(OpenFreshDevice());
            Bus().ShortenAnswer(mDeviceNumber, c.code, bytes);
            // After the open and before the call, so that the count below sees the trace of this
            // call alone.
            Trace().Clear();
            EXPECT_EQ(c.call(), ZSTATUS_LENGTH_MISMATCH);
            EXPECT_TRUE(c.handedOnNothing());
            char line[160];
            // The string has no fixed length to compare with, so its wrapper reports the missing
            // terminator. The others name both lengths, for example "answered 3 bytes, expected
            // 4".
            if (c.code == MOVRA_IOCTL_GET_CHANNEL_ID_STRING) {
                snprintf(line, sizeof(line),
                         "ERROR MovraDeviceInterface::IoctlGetChannelIdString: answered %lu "
                         "bytes without a terminator\n",
                         static_cast<unsigned long>(bytes));
            } else {
                snprintf(line, sizeof(line),
                         "ERROR MovraDeviceInterface::DoSyncIoctlExact: DeviceIoControl(0x%08lX) "
                         "answered %lu bytes, expected %lu\n",
                         static_cast<unsigned long>(c.code), static_cast<unsigned long>(bytes),
                         static_cast<unsigned long>(c.length));
            }
            EXPECT_EQ(Trace().Count(line), 1u) << line;
        }
    }
}

TEST_F(RequestCatalogue, AZeroBufferSizeIsAValidAnswer) {
    Bus().Reset();
    vdev::DeviceProfile profile = vdev::DefaultDeviceProfile();
    profile.bufferSize = 0;
    Bus().AddDevice(profile);
    MovraAsioInterface device;
    ASSERT_EQ(device.OpenDriver(vdev::kVirtualInterfaceClass, 0), ZSTATUS_SUCCESS);
    // Starts non-zero, so the zero below must have been written by the call.
    uint32_t value = 77;
    EXPECT_EQ(device.IoctlGetAsioBufferSize(&value), ZSTATUS_SUCCESS);
    EXPECT_EQ(value, 0u);
}

// Counts the arrays cannot hold are cut to the arrays, never read past them.
TEST_F(RequestCatalogue, OverlongCountsAreCutToTheirArrays) {
    Bus().Reset();
    vdev::DeviceProfile profile = vdev::DefaultDeviceProfile();
    // 257 is the smallest count past the 256 entries, 300 one well past it. The answer keeps its
    // full length, so these calls succeed and only the counts are cut.
    profile.reportedInputCount = 300;
    profile.reportedOutputCount = 257;
    profile.reportedPcmRateCount = 40;
    Bus().AddDevice(profile);
    MovraAsioInterface device;
    ASSERT_EQ(device.OpenDriver(vdev::kVirtualInterfaceClass, 0), ZSTATUS_SUCCESS);
    AsioChannelList channels;
    ASSERT_EQ(device.IoctlAsioQueryChannels(&channels), ZSTATUS_SUCCESS);
    EXPECT_EQ(channels.InputCount, 256u);
    EXPECT_EQ(channels.OutputCount, 256u);
    AsioSettings settings;
    ASSERT_EQ(device.IoctlAsioQuerySettings(&settings), ZSTATUS_SUCCESS);
    EXPECT_EQ(settings.PcmRateCount, 32u);
    // The DSD count fits its array and stays as reported, though the warning names it beside the
    // PCM count.
    EXPECT_EQ(settings.DsdRateCount, profile.dsdRates.size());
    EXPECT_EQ(Trace().Count("WARNING MovraAsioInterface::IoctlAsioQueryChannels: channel counts "
                            "300/257 cut to 256\n"),
              1u);
    EXPECT_EQ(Trace().Count("WARNING MovraAsioInterface::IoctlAsioQuerySettings: rate counts "
                            "40/2 cut to 32\n"),
              1u);
}

} // namespace
