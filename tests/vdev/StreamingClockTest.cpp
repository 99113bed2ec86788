#include "vdev/VirtualDevice.h"

#include "libwn/DeviceInterface/WnDeviceApi.h"
#include "libwn/Thread/WnThread.h"
#include "libwn/WnStatusCodes.h"
#include "movra_api_lib/MovraIniFile.h"
#include "vdev/DeviceProfileFile.h"
#include "tests/support/LowAddressSpace.h"
#include "tests/support/ProcessResources.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

using vdev::VirtualBus;

const DWORD kBoundedWaitMs = 10000;
// Long against a period of the streams here: a signal that was due has come.
const DWORD kQuietMs = 60;

// Ticks done so far, signalled or not: the number of the newest one. A clock that
// got the processor late signals only the newest of the ticks it owed.
uint64_t Done(const VirtualBus::StreamStats& stats) {
    return stats.ticks + stats.skipped + stats.caughtUp;
}

VirtualBus& Bus() {
    return VirtualBus::Instance();
}

// Profile indexes of the streaming device's channels, inputs and outputs mixed:
// input numbers 0, 1, 2 are In 1, In 2 and the DSD input, output numbers 0, 1 are
// Out 1 and Out 2.
const size_t kIn1 = 0;
const size_t kOut1 = 1;
const size_t kIn2 = 2;
const size_t kOut2 = 3;
const size_t kInDsd = 4;

vdev::DeviceProfile StreamingProfile() {
    vdev::DeviceProfile p = vdev::DefaultDeviceProfile();
    const AsioChannelDescriptor assigned = {0, 0};
    p.channels = {
        {true, MOVRA_FORMAT_INT32, L"In 1", "in1", assigned, 0},
        {false, MOVRA_FORMAT_INT32, L"Out 1", "out1", assigned, 0},
        {true, MOVRA_FORMAT_INT32, L"In 2", "in2", assigned, 0},
        {false, MOVRA_FORMAT_INT32, L"Out 2", "out2", assigned, 0},
        {true, MOVRA_FORMAT_DSD_MSB, L"In DSD", "indsd", assigned, 0},
    };
    return p;
}

bool Signalled(HANDLE event, DWORD timeoutMs = 0) {
    return WaitForSingleObject(event, timeoutMs) == WAIT_OBJECT_0;
}

// One handle set up for streaming the way the driver does it: instance and shared
// objects registered, channels acquired and attached to real memory, requests
// through the seam.
class Stream {
public:
    explicit Stream(int device) : mDevice(device) {
        for (HANDLE& e : events) {
            e = CreateEventW(NULL, FALSE, FALSE, NULL);
        }
        mHandle = WnGetDeviceApi().CreateFileW(Bus().DevicePath(device).c_str(),
                                               GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                                               FILE_FLAG_OVERLAPPED, NULL);
        const uint32_t instance = Bus().Profile(device).asioInstanceNumber;
        // What the device writes the half index into must reach it whole.
        EXPECT_EQ(HighHalf(&state) != 0, kWideAddresses);
        const SharedObjectsRequest objects = {MovraSlot(&state), MovraSlot(events[0]),
                                              MovraSlot(events[1]), MovraSlot(events[2])};
        registered = Send(MOVRA_IOCTL_ASIO_REGISTER_INSTANCE, &instance, sizeof(instance)) == 0 &&
                     Send(MOVRA_IOCTL_ASIO_REGISTER_SHARED_OBJECTS, &objects, sizeof(objects)) == 0;
    }
    ~Stream() {
        Close();
        for (HANDLE e : events) {
            CloseHandle(e);
        }
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    DWORD Send(DWORD code, const void* in, DWORD inSize) {
        OVERLAPPED overlapped = {};
        overlapped.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
        DWORD bytes = 0;
        DWORD error = WnGetDeviceApi().DeviceIoControl(mHandle, code, const_cast<void*>(in), inSize,
                                                       NULL, 0, &bytes, &overlapped)
                          ? 0
                          : GetLastError();
        if (error == ERROR_IO_PENDING) {
            error = GetOverlappedResult(mHandle, &overlapped, &bytes, TRUE) ? 0 : GetLastError();
        }
        CloseHandle(overlapped.hEvent);
        return error;
    }

    // Acquires the channel and attaches a double buffer of the stream's size to it.
    DWORD Attach(size_t channel, uint32_t samples) {
        const vdev::ChannelProfile profile = Bus().Profile(mDevice).channels[channel];
        const bool dsd = profile.sampleFormat == MOVRA_FORMAT_DSD_MSB;
        const uint32_t halfBytes = dsd ? samples / 8 : samples * 4;
        std::unique_ptr<CommittedMemory>& memory = mBuffers[channel];
        memory.reset(new CommittedMemory(2 * halfBytes));
        EXPECT_EQ(HighHalf(memory->data()) != 0, kWideAddresses);
        mHalfBytes[channel] = halfBytes;
        const AttachDoubleBufferRequest attach = {profile.descriptor.Second, halfBytes,
                                                  dsd ? 1u : 32u, MovraSlot(memory->data())};
        const DWORD acquired =
            Send(MOVRA_IOCTL_ASIO_ACQUIRE_CHANNEL, &profile.descriptor, sizeof(profile.descriptor));
        return acquired != 0 ? acquired
                             : Send(MOVRA_IOCTL_ASIO_ATTACH_DOUBLE_BUFFER, &attach, sizeof(attach));
    }
    DWORD Release(size_t channel) {
        const ReleaseChannelRequest release = {
            0, Bus().Profile(mDevice).channels[channel].descriptor.Second};
        return Send(MOVRA_IOCTL_ASIO_RELEASE_CHANNEL, &release, sizeof(release));
    }
    DWORD Enable(uint32_t samples) {
        return Send(MOVRA_IOCTL_ASIO_ENABLE_CHANNELS, &samples, sizeof(samples));
    }
    DWORD Disable() { return Send(MOVRA_IOCTL_ASIO_DISABLE_CHANNELS, NULL, 0); }
    void Close() {
        if (mHandle != INVALID_HANDLE_VALUE) {
            WnGetDeviceApi().CloseHandle(mHandle);
            mHandle = INVALID_HANDLE_VALUE;
        }
    }

    uint8_t* Half(size_t channel, uint32_t half) {
        return Data(channel) + half * mHalfBytes[channel];
    }
    int32_t* Samples(size_t channel, uint32_t half) {
        return reinterpret_cast<int32_t*>(Half(channel, half));
    }
    uint32_t HalfBytes(size_t channel) { return mHalfBytes[channel]; }
    uint8_t* Data(size_t channel) { return mBuffers[channel]->data(); }
    size_t Size(size_t channel) { return mBuffers[channel]->size(); }
    // A copy of the channel's double buffer.
    std::vector<uint8_t> Memory(size_t channel) {
        return std::vector<uint8_t>(Data(channel), Data(channel) + Size(channel));
    }

    // Until the device has done that many ticks since the enable (bounded).
    bool WaitForTicks(uint64_t ticks) {
        const ULONGLONG deadline = GetTickCount64() + kBoundedWaitMs;
        while (Done(Bus().Stats(mDevice)) < ticks) {
            if (GetTickCount64() > deadline) {
                return false;
            }
            WaitForSingleObject(events[0], 100);
        }
        return true;
    }

    // The shared state and the buffers are committed memory, as the driver allocates
    // them: above 4 GiB in a 64-bit process, where the suite takes the range below.
    CommittedMemory stateMemory{sizeof(SharedDoubleBufferState)};
    SharedDoubleBufferState& state = *stateMemory.As<SharedDoubleBufferState>();
    HANDLE events[3]; // switch, reset, latency changed: auto-reset as the driver makes them
    bool registered = false;

private:
    int mDevice;
    HANDLE mHandle = INVALID_HANDLE_VALUE;
    std::map<size_t, std::unique_ptr<CommittedMemory>> mBuffers;
    std::map<size_t, uint32_t> mHalfBytes;
};

class StreamingClockTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VirtualBus::Install());
        Bus().Reset();
        mDevice = Bus().AddDevice(StreamingProfile());
        mStream.reset(new Stream(mDevice));
        ASSERT_TRUE(mStream->registered);
    }
    void TearDown() override {
        mStream.reset();
        Bus().Reset();
    }

    Stream& S() { return *mStream; }

    int mDevice = -1;
    std::unique_ptr<Stream> mStream;
};

// ---------------------------------------------------------------------------------
// The host side of a stream, on its own thread: on every switch it checks the
// input halves the device filled, writes a new pattern into the output half to
// process and completes the switch.

// What the host writes into output 1: a tag per switch in every sample.
int32_t Pattern(uint32_t tag, uint32_t sample) {
    return static_cast<int32_t>(0x40000000u | ((tag & 0xFFFFFu) << 10) | (sample & 0x3FFu));
}

class Host {
public:
    // skipRound: the round whose switch the host leaves uncompleted (none: -1).
    // delay: the samples from output 1 back to input 1 beyond the two halves.
    Host(Stream& stream, int device, uint32_t samples, unsigned rounds, int skipRound = -1,
         uint32_t delay = 512)
        : mStream(stream), mDevice(device), mSamples(samples), mRounds(rounds),
          mSkipRound(skipRound), mDelay(delay), mWrittenOnTime(rounds + 2, 0) {
        mCallback.SetCallback(this, &Host::Run);
        overrunsAtWake.reserve(rounds);
        // What the driver's two pre-roll switches left: half 1 is the one tick 0 plays.
        for (uint32_t s = 0; s < samples; ++s) {
            stream.Samples(kOut1, 0)[s] = Pattern(0xFFFFF, s);
            stream.Samples(kOut1, 1)[s] = Pattern(0, s);
        }
    }
    ~Host() { mThread.WaitForTerminationAndClose(INFINITE); }

    void Start() { mThread.CreateCrtAwareThread(&mCallback, 0, 0); }
    bool Finish() { return mThread.WaitForTerminationAndClose(2 * kBoundedWaitMs) == 0; }

    unsigned handled = 0;
    unsigned checked = 0; // rounds on time, whose inputs could be checked exactly
    std::vector<uint64_t> overrunsAtWake;
    unsigned wrongIndex = 0;
    unsigned wrongLoopback = 0;
    unsigned wrongTestSignal = 0;
    unsigned wrongDsd = 0;
    std::string firstFault;
    bool timedOut = false;

private:
    void Fault(unsigned* counter, const std::string& what, uint64_t tick) {
        if (++*counter == 1 && firstFault.empty()) {
            firstFault = what + " at tick " + std::to_string(tick);
        }
    }

    // Output 1 at stream position p (the pre-roll's half 0 holds 0 .. N - 1, half 1
    // N .. 2N - 1, the round of tick k writes from (k + 2) * N): tag p / N - 1 (tag 0
    // is half 1 of the pre-roll, 0xFFFFF half 0).
    int32_t Played(int64_t p) const {
        return p < 0 ? 0 : Pattern(static_cast<uint32_t>(p / mSamples - 1), p % mSamples);
    }
    // Whether the rounds that wrote the positions input 1 gets at tick k were all
    // done before the device played their halves.
    bool WrittenOnTime(uint64_t k) const {
        const int64_t first = static_cast<int64_t>(k * mSamples) - mDelay;
        for (int64_t tag = first / mSamples - 1; tag <= (first + mSamples - 1) / mSamples - 1;
             ++tag) {
            if (tag >= 1 && (tag >= static_cast<int64_t>(mWrittenOnTime.size()) ||
                             !mWrittenOnTime[static_cast<size_t>(tag)])) {
                return false;
            }
        }
        return true;
    }

    // Tick k announces half k & 1; its input 1 holds output 1 as played the delay
    // before (silence before the first half), input 2 the test signal of input
    // number 1, the DSD input silence.
    void Check(uint64_t k, uint32_t half) {
        if (static_cast<uint64_t>(half) != (k & 1)) {
            Fault(&wrongIndex, "index " + std::to_string(half), k);
            return;
        }
        const int32_t* in1 = mStream.Samples(kIn1, half);
        const int32_t* in2 = mStream.Samples(kIn2, half);
        bool loopback = true;
        bool signal = true;
        for (uint32_t s = 0; s < mSamples; ++s) {
            loopback =
                loopback && in1[s] == Played(static_cast<int64_t>(k * mSamples + s) - mDelay);
            signal = signal && in2[s] == VirtualBus::TestSignalSample(1, k * mSamples + s);
        }
        if (!loopback) {
            Fault(&wrongLoopback, "loopback", k);
        }
        if (!signal) {
            Fault(&wrongTestSignal, "test signal", k);
        }
        const uint8_t* dsd = mStream.Half(kInDsd, half);
        for (uint32_t b = 0; b < mStream.HalfBytes(kInDsd); ++b) {
            if (dsd[b] != 0x96) {
                Fault(&wrongDsd, "DSD silence", k);
                break;
            }
        }
    }

    DWORD Run() {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
        uint64_t expected = 0; // the tick this round handles when none was missed
        for (unsigned round = 0; round < mRounds; ++round) {
            if (!Signalled(mStream.events[0], kBoundedWaitMs)) {
                timedOut = true;
                break;
            }
            // The tick's counts are final before its signal.
            const VirtualBus::StreamStats wake = Bus().Stats(mDevice);
            const uint64_t atWake = Done(wake);
            overrunsAtWake.push_back(wake.overruns);
            const uint32_t half = static_cast<uint32_t>(mStream.state.BufferIndex);
            // A tick between the two reads would pair this count with the next index.
            const bool stable = Done(Bus().Stats(mDevice)) == atWake;
            const uint64_t k = atWake - 1;
            const bool caughtUp = k == expected && stable;
            const bool checkable = caughtUp && WrittenOnTime(k);
            if (checkable) {
                Check(k, half);
            }
            int32_t* out1 = mStream.Samples(kOut1, half);
            for (uint32_t s = 0; s < mSamples; ++s) {
                out1[s] = Pattern(static_cast<uint32_t>(k + 1), s);
            }
            if (static_cast<int>(round) != mSkipRound) {
                InterlockedIncrement(reinterpret_cast<volatile LONG*>(&mStream.state.SwitchCount));
            }
            ++handled;
            // No tick came while this round ran: what it read was stable and what it
            // wrote complete before the device's next copy.
            const bool onTime = Done(Bus().Stats(mDevice)) == atWake;
            checked += checkable && onTime ? 1 : 0;
            if (caughtUp && k + 1 < mWrittenOnTime.size()) {
                mWrittenOnTime[static_cast<size_t>(k + 1)] = onTime;
            }
            expected = atWake;
        }
        return 0;
    }

    Stream& mStream;
    int mDevice;
    uint32_t mSamples;
    unsigned mRounds;
    int mSkipRound;
    int64_t mDelay;
    std::vector<char> mWrittenOnTime; // by tag
    WnThread mThread;
    WnThreadCallbackForwarderT<Host> mCallback;
};

// Loopback of output 1 into input 1, the test signal on input 2 (its output 2 is
// not attached) and silence on the DSD input (no output 3 at all), tick by tick with
// the half index alternating from 0, over a thousand ticks of 64 samples at 48 kHz.
// Output 1 comes back the two halves and the delays later, whole halves or not.
TEST_F(StreamingClockTest, EveryTickFillsEachAttachedInputHalfAndAnnouncesIt) {
    const uint32_t kSamples = 64;
    const unsigned kRounds = 1000;
    const struct {
        uint32_t input, output, unreported;
    } delays[] = {{256, 256, 0}, {0, 0, 0}, {13, 4, 17}};
    for (const auto& d : delays) {
        SCOPED_TRACE(d.input + d.output + d.unreported);
        mStream.reset();
        Bus().Reset();
        vdev::DeviceProfile profile = StreamingProfile();
        profile.inputLatency = d.input;
        profile.outputLatency = d.output;
        profile.unreportedDelay = d.unreported;
        mDevice = Bus().AddDevice(profile);
        mStream.reset(new Stream(mDevice));
        ASSERT_TRUE(S().registered);
        for (size_t channel : {kIn1, kIn2, kInDsd, kOut1}) {
            ASSERT_EQ(S().Attach(channel, kSamples), 0u) << channel;
        }
        Host host(S(), mDevice, kSamples, kRounds, -1, d.input + d.output + d.unreported);
        host.Start();
        ASSERT_EQ(S().Enable(kSamples), 0u);
        const bool finished = host.Finish();
        ASSERT_EQ(S().Disable(), 0u);
        ASSERT_TRUE(finished);

        EXPECT_FALSE(host.timedOut);
        EXPECT_EQ(host.handled, kRounds);
        EXPECT_EQ(host.wrongIndex, 0u);
        EXPECT_EQ(host.wrongLoopback, 0u);
        EXPECT_EQ(host.wrongTestSignal, 0u);
        EXPECT_EQ(host.wrongDsd, 0u);
        EXPECT_EQ(host.firstFault, "");
        // Rounds the host ran late are not checked, but most must be on time.
        EXPECT_GE(host.checked, kRounds / 2);
        const VirtualBus::StreamStats stats = Bus().Stats(mDevice);
        EXPECT_FALSE(stats.enabled);
        EXPECT_GE(stats.ticks, kRounds);
        EXPECT_EQ(stats.hostSwitches, static_cast<int32_t>(kRounds));
        printf("[          ] %u of %u rounds checked, %llu ticks, %llu overruns\n", host.checked,
               kRounds, static_cast<unsigned long long>(stats.ticks),
               static_cast<unsigned long long>(stats.overruns));
    }
}

// Output 2 attached without input 2: nothing is written for it, and input 1 still
// loops output 1 back while its partner is the only output.
TEST_F(StreamingClockTest, OutputsWithoutTheirInputAreOnlyRead) {
    const uint32_t kSamples = 64;
    for (size_t channel : {kIn1, kOut1, kOut2}) {
        ASSERT_EQ(S().Attach(channel, kSamples), 0u) << channel;
    }
    for (size_t channel : {kOut1, kOut2}) {
        memset(S().Data(channel), 0x3C, S().Size(channel));
    }
    ASSERT_EQ(S().Enable(kSamples), 0u);
    // Both input halves recorded after the loopback's delay of silence.
    const vdev::DeviceProfile profile = Bus().Profile(mDevice);
    ASSERT_TRUE(S().WaitForTicks(2 + (profile.inputLatency + profile.outputLatency) / kSamples));
    ASSERT_EQ(S().Disable(), 0u);
    EXPECT_EQ(S().Memory(kOut1), std::vector<uint8_t>(S().Memory(kOut1).size(), 0x3C));
    EXPECT_EQ(S().Memory(kOut2), std::vector<uint8_t>(S().Memory(kOut2).size(), 0x3C));
    EXPECT_EQ(S().Memory(kIn1), std::vector<uint8_t>(S().Memory(kIn1).size(), 0x3C));
}

// DSD loops back bit by bit: a delay of five bits shifts the bytes across their
// boundaries, most significant bit first, with the idle pattern before the output.
// A delay of whole bytes takes the byte path, any other the bit path; both wrap
// around the ring.
TEST(StreamingClockDsd, ADelayOfBitsShiftsTheOutputBitsIntoTheInput) {
    ASSERT_TRUE(VirtualBus::Install());
    const struct { uint32_t input, output; } delays[] = {{3, 2}, {5, 3}, {16, 8}};
    for (const auto& d : delays) {
        Bus().Reset();
        vdev::DeviceProfile profile = vdev::DefaultDeviceProfile();
        const AsioChannelDescriptor assigned = {0, 0};
        profile.channels = {
            {true, MOVRA_FORMAT_DSD_MSB, L"In DSD", "in", assigned, 0},
            {false, MOVRA_FORMAT_DSD_MSB, L"Out DSD", "out", assigned, 0},
        };
        profile.inputLatency = d.input;
        profile.outputLatency = d.output;
        const int64_t kDelay = d.input + d.output;
        const int device = Bus().AddDevice(profile);
        const uint32_t kBits = 64;
        Stream stream(device);
        ASSERT_TRUE(stream.registered);
        ASSERT_EQ(stream.Attach(0, kBits), 0u);
        ASSERT_EQ(stream.Attach(1, kBits), 0u);
        const uint8_t kHalf[2] = {0xC3, 0x5A};
        memset(stream.Half(1, 0), kHalf[0], kBits / 8);
        memset(stream.Half(1, 1), kHalf[1], kBits / 8);
        ASSERT_EQ(stream.Enable(kBits), 0u);
        ASSERT_TRUE(stream.WaitForTicks(6));
        ASSERT_EQ(stream.Disable(), 0u);
        // Played: half 0, then half 1, then the other half at every tick; nothing
        // rewrites them, so block j of the output is half j & 1.
        const uint64_t ticks = Done(Bus().Stats(device));
        for (uint64_t k = ticks - 2; k < ticks; ++k) {
            const uint8_t* in = stream.Half(0, static_cast<uint32_t>(k & 1));
            std::string want, got;
            for (uint32_t b = 0; b < kBits; ++b) {
                const int64_t p = static_cast<int64_t>(k * kBits + b) - kDelay;
                const uint8_t byte = p < 0 ? 0x69 : kHalf[(p / kBits) & 1];
                const int64_t bit = p < 0 ? (p + kDelay) % 8 : p % 8;
                want += ((byte >> (7 - bit)) & 1) ? '1' : '0';
                got += ((in[b / 8] >> (7 - b % 8)) & 1) ? '1' : '0';
            }
            EXPECT_EQ(got, want) << "delay " << kDelay << ", tick " << k;
        }
    }
    Bus().Reset();
}

// A delay the device cannot hold fails the enable as an allocation would, and
// leaves the handle idle; a stream at the largest delay starts.
TEST(StreamingClockDelay, AnEnableBeyondTheLargestDelayFailsWithNoMemory) {
    ASSERT_TRUE(VirtualBus::Install());
    const struct {
        uint32_t input, unreported;
        DWORD result;
    } cases[] = {
        {static_cast<uint32_t>(VirtualBus::kMaxLoopbackDelay), 1, ZSTATUS_NO_MEMORY},
        {0xFFFFFFFFu, 0xFFFFFFFFu, ZSTATUS_NO_MEMORY},
        {static_cast<uint32_t>(VirtualBus::kMaxLoopbackDelay), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        Bus().Reset();
        vdev::DeviceProfile profile = StreamingProfile();
        profile.inputLatency = c.input;
        profile.outputLatency = 0;
        profile.unreportedDelay = c.unreported;
        const int device = Bus().AddDevice(profile);
        Stream stream(device);
        ASSERT_TRUE(stream.registered);
        ASSERT_EQ(stream.Attach(kIn1, 64), 0u);
        ASSERT_EQ(stream.Attach(kOut1, 64), 0u);
        EXPECT_EQ(stream.Enable(64), c.result);
        EXPECT_EQ(Bus().Stats(device).enabled, c.result == 0);
        EXPECT_EQ(stream.Disable(), 0u);
    }
    Bus().Reset();
}

// A tick counts an overrun when the host has not completed the previous tick's
// switch: here the host completes a fixed number of switches and then none.
TEST_F(StreamingClockTest, TicksAfterTheHostStoppedCompletingAreOverruns) {
    const uint32_t kSamples = 64;
    ASSERT_EQ(S().Attach(kIn2, kSamples), 0u);
    for (const int32_t completed : {0, 3, 1000000}) {
        S().state.SwitchCount = completed;
        ASSERT_EQ(S().Enable(kSamples), 0u) << completed;
        ASSERT_TRUE(S().WaitForTicks(12)) << completed;
        const VirtualBus::StreamStats running = Bus().Stats(mDevice);
        EXPECT_TRUE(running.enabled);
        EXPECT_EQ(running.hostSwitches, completed);
        ASSERT_EQ(S().Disable(), 0u);
        // Tick k needs k completed switches; each enable counts afresh.
        const VirtualBus::StreamStats stats = Bus().Stats(mDevice);
        const uint64_t late = stats.ticks - 1;
        const uint64_t expected =
            late > static_cast<uint64_t>(completed) ? late - static_cast<uint64_t>(completed) : 0;
        EXPECT_EQ(stats.overruns, expected) << completed << " completed, " << stats.ticks;
        EXPECT_EQ(stats.hostSwitches, completed);
        EXPECT_FALSE(stats.enabled);
    }
}

// A host that lost one switch and keeps pace after it overran once: the tick after
// the lost switch counts it, and no other tick. Only a run in which the host was on
// time in every round shows that: a late round is an overrun of its own, and the
// switch it completes late leaves the count ahead, so that the lost one may count
// for nothing. A run with a late round is run again, a bounded number of times, and
// the test fails when none was on time.
TEST_F(StreamingClockTest, ASwitchTheHostLeavesUncompletedIsOneOverrun) {
    const uint32_t kSamples = 256;
    const unsigned kRounds = 40;
    const int kSkip = 20;
    const int kRuns = 25;
    for (size_t channel : {kIn1, kIn2, kInDsd, kOut1}) {
        ASSERT_EQ(S().Attach(channel, kSamples), 0u) << channel;
    }
    int run = 0;
    unsigned lateRounds = 0;
    for (; run < kRuns; ++run) {
        // Each enable counts ticks from 0: so must the host.
        S().state.SwitchCount = 0;
        Host host(S(), mDevice, kSamples, kRounds, kSkip);
        host.Start();
        ASSERT_EQ(S().Enable(kSamples), 0u);
        const bool finished = host.Finish();
        ASSERT_EQ(S().Disable(), 0u);
        ASSERT_TRUE(finished);
        ASSERT_FALSE(host.timedOut);
        ASSERT_EQ(host.overrunsAtWake.size(), kRounds);
        if (host.checked != kRounds) {
            lateRounds += kRounds - host.checked;
            continue;
        }
        for (unsigned round = 0; round < kRounds; ++round) {
            EXPECT_EQ(host.overrunsAtWake[round], round > static_cast<unsigned>(kSkip) ? 1u : 0u)
                << "round " << round;
        }
        EXPECT_EQ(host.firstFault, "");
        break;
    }
    EXPECT_LT(run, kRuns) << "the host was late in every one of " << kRuns << " runs ("
                          << lateRounds << " late rounds): nothing could be judged";
    printf("[          ] judged run %d of at most %d, %u late rounds before it\n", run + 1,
           kRuns, lateRounds);
}

TEST_F(StreamingClockTest, AStoppedDeviceSignalsNothingAndResumesWithoutABurst) {
    const uint32_t kSamples = 64; // 1.33 ms
    ASSERT_EQ(S().Attach(kIn2, kSamples), 0u);
    ASSERT_EQ(S().Enable(kSamples), 0u);
    ASSERT_TRUE(S().WaitForTicks(3));

    Bus().StopTicks(mDevice, true);
    const uint64_t stoppedAt = Bus().Stats(mDevice).ticks;
    memset(S().Data(kIn2), 0x11, S().Size(kIn2));
    Signalled(S().events[0]); // the last tick's signal, if the test has not taken it
    const ULONGLONG stopStart = GetTickCount64();
    EXPECT_FALSE(Signalled(S().events[0], 300));
    EXPECT_EQ(Bus().Stats(mDevice).ticks, stoppedAt);
    EXPECT_TRUE(Bus().Stats(mDevice).enabled);
    EXPECT_EQ(S().Memory(kIn2), std::vector<uint8_t>(S().Memory(kIn2).size(), 0x11));

    Bus().StopTicks(mDevice, false);
    ASSERT_TRUE(Signalled(S().events[0], kBoundedWaitMs));
    const uint64_t resumed = Bus().Stats(mDevice).ticks;
    // The ticks missed while stopped (one per 1.33 ms) are not delivered now.
    const uint64_t missed = (GetTickCount64() - stopStart) * 48000 / 1000 / kSamples;
    EXPECT_LT(resumed - stoppedAt, missed / 2) << missed << " ticks missed";
    // The numbering went on from the last tick delivered, not from the schedule: tick
    // n announces half n & 1 and carries the test signal from frame n * N. A wake
    // whose reads a further tick came between is not one tick's; the next is taken.
    uint64_t ticks = 0;
    uint32_t half = 0;
    int32_t sample = 0;
    bool whole = false;
    for (int wake = 0; wake < 100 && !whole; ++wake) {
        if (wake > 0) {
            ASSERT_TRUE(Signalled(S().events[0], kBoundedWaitMs));
        }
        ticks = Done(Bus().Stats(mDevice));
        half = static_cast<uint32_t>(S().state.BufferIndex) & 1;
        sample = S().Samples(kIn2, half)[0];
        whole = Done(Bus().Stats(mDevice)) == ticks;
    }
    ASSERT_TRUE(whole) << "a further tick came in each of 100 wakes";
    EXPECT_EQ(static_cast<uint64_t>(half), (ticks - 1) & 1) << ticks << " ticks";
    EXPECT_EQ(sample, VirtualBus::TestSignalSample(1, (ticks - 1) * kSamples)) << ticks << " ticks";
    ASSERT_TRUE(S().WaitForTicks(ticks + 3));
    ASSERT_EQ(S().Disable(), 0u);

    // Stopped before the enable: the clock runs without a tick until resumed.
    Bus().StopTicks(mDevice, true);
    Signalled(S().events[0]);
    ASSERT_EQ(S().Enable(kSamples), 0u);
    EXPECT_FALSE(Signalled(S().events[0], kQuietMs));
    EXPECT_EQ(Bus().Stats(mDevice).ticks, 0u);
    Bus().StopTicks(mDevice, false);
    EXPECT_TRUE(S().WaitForTicks(2));
    ASSERT_EQ(S().Disable(), 0u);
}

// Channel buffers released while streaming are left alone from the release on.
TEST_F(StreamingClockTest, AReleasedChannelIsNotWrittenAgain) {
    const uint32_t kSamples = 64;
    for (size_t channel : {kIn1, kIn2, kOut1}) {
        ASSERT_EQ(S().Attach(channel, kSamples), 0u) << channel;
    }
    ASSERT_EQ(S().Enable(kSamples), 0u);
    ASSERT_TRUE(S().WaitForTicks(3));
    ASSERT_EQ(S().Release(kIn1), 0u);
    const uint64_t released = Bus().Stats(mDevice).ticks;
    memset(S().Data(kIn1), 0x5A, S().Size(kIn1));
    memset(S().Data(kIn2), 0x5A, S().Size(kIn2));
    ASSERT_TRUE(S().WaitForTicks(released + 4));
    EXPECT_TRUE(Bus().Stats(mDevice).enabled);
    EXPECT_EQ(S().Memory(kIn1), std::vector<uint8_t>(S().Memory(kIn1).size(), 0x5A));
    EXPECT_NE(S().Memory(kIn2), std::vector<uint8_t>(S().Memory(kIn2).size(), 0x5A));
}

// Every way a stream ends stops the clock before it returns: no signal, no write
// and no clock thread afterwards.
TEST_F(StreamingClockTest, EveryEndOfTheStreamStopsTheClockBeforeItReturns) {
    const uint32_t kSamples = 32;
    const struct {
        const char* what;
        void (*end)(Stream& stream, int device);
        bool deviceRemains;
    } cases[] = {
        {"disable", [](Stream& s, int) { EXPECT_EQ(s.Disable(), 0u); }, true},
        {"release of the last channel",
         [](Stream& s, int) {
             EXPECT_EQ(s.Release(kIn2), 0u);
             EXPECT_EQ(s.Release(kIn1), 0u);
         },
         true},
        {"close", [](Stream& s, int) { s.Close(); }, true},
        {"remove", [](Stream&, int device) { Bus().RemoveDevice(device); }, true},
        {"reset", [](Stream&, int) { Bus().Reset(); }, false},
    };
    mStream.reset();
    for (const auto& c : cases) {
        Bus().Reset();
        const size_t idleThreads = ProcessThreadCount();
        const int device = Bus().AddDevice(StreamingProfile());
        Stream stream(device);
        ASSERT_TRUE(stream.registered) << c.what;
        ASSERT_EQ(stream.Attach(kIn1, kSamples), 0u) << c.what;
        ASSERT_EQ(stream.Attach(kIn2, kSamples), 0u) << c.what;
        ASSERT_EQ(stream.Enable(kSamples), 0u) << c.what;
        ASSERT_TRUE(stream.WaitForTicks(3)) << c.what;
        EXPECT_EQ(ProcessThreadCount(), idleThreads + 1) << c.what;

        c.end(stream, device);
        EXPECT_EQ(ProcessThreadCount(), idleThreads) << c.what;
        const VirtualBus::StreamStats ended = Bus().Stats(device);
        EXPECT_FALSE(ended.enabled) << c.what;
        Signalled(stream.events[0]);
        for (size_t channel : {kIn1, kIn2}) {
            memset(stream.Data(channel), 0x5A, stream.Size(channel));
        }
        EXPECT_FALSE(Signalled(stream.events[0], kQuietMs)) << c.what;
        for (size_t channel : {kIn1, kIn2}) {
            EXPECT_EQ(stream.Memory(channel),
                      std::vector<uint8_t>(stream.Memory(channel).size(), 0x5A))
                << c.what;
        }
        if (c.deviceRemains) {
            EXPECT_GE(ended.ticks, 3u) << c.what;
            EXPECT_EQ(Bus().Stats(device).ticks, ended.ticks) << c.what;
        }
    }
}

// Reset and latency-changed events reach every handle of the device that registered
// its objects, idle or streaming, and no other event.
TEST_F(StreamingClockTest, RaisedEventsReachEveryRegisteredHandleOfTheDevice) {
    const uint32_t kSamples = 256;
    Stream second(mDevice);
    ASSERT_TRUE(second.registered);
    const int otherDevice = Bus().AddDevice(StreamingProfile());
    Stream other(otherDevice);
    ASSERT_TRUE(other.registered);
    ASSERT_EQ(S().Attach(kIn2, kSamples), 0u);

    const struct {
        const char* what;
        void (VirtualBus::*raise)(int);
        int event;
    } cases[] = {
        {"reset", &VirtualBus::RaiseResetEvent, 1},
        {"latency", &VirtualBus::RaiseLatencyEvent, 2},
    };
    for (const bool streaming : {false, true}) {
        if (streaming) {
            ASSERT_EQ(S().Enable(kSamples), 0u);
        }
        for (const auto& c : cases) {
            (Bus().*c.raise)(mDevice);
            for (Stream* stream : {&S(), &second}) {
                EXPECT_TRUE(Signalled(stream->events[c.event])) << c.what << " " << streaming;
                EXPECT_FALSE(Signalled(stream->events[3 - c.event])) << c.what << " " << streaming;
            }
            EXPECT_FALSE(Signalled(second.events[0])) << c.what << " " << streaming;
            for (HANDLE e : other.events) {
                EXPECT_FALSE(Signalled(e)) << c.what << " " << streaming;
            }
        }
    }
    ASSERT_EQ(S().Disable(), 0u);
}

// A device that asks for a reset mid-stream does so once, right after the switch
// of the tick it was given, and not again at the next enable.
TEST_F(StreamingClockTest, ResetAfterTicksIsRaisedOnceAtThatTick) {
    const uint32_t kSamples = 64;
    const uint64_t kTick = 20;
    ASSERT_EQ(S().Attach(kIn2, kSamples), 0u);
    Bus().RaiseResetAfterTicks(mDevice, kTick);
    ASSERT_EQ(S().Enable(kSamples), 0u);
    ASSERT_TRUE(Signalled(S().events[1], 5000));
    const uint64_t ticksAtReset = Done(Bus().Stats(mDevice));
    EXPECT_GE(ticksAtReset, kTick);
    EXPECT_FALSE(Signalled(S().events[2]));
    ASSERT_EQ(S().Disable(), 0u);

    ASSERT_EQ(S().Enable(kSamples), 0u);
    ASSERT_TRUE(S().WaitForTicks(3 * kTick));
    ASSERT_EQ(S().Disable(), 0u);
    EXPECT_FALSE(Signalled(S().events[1]));
}

// Pulled out mid-stream: the clock stops right after that tick, the device leaves
// the list and the handle answers "device removed" from then on; plugged back in,
// a new handle streams (past the tick of the removal, which came once) while the
// old one stays dead.
TEST_F(StreamingClockTest, ADeviceRemovedMidStreamStopsAtThatTickAndReturnsWhenDue) {
    const uint32_t kSamples = 64;
    const uint64_t kTick = 20;
    const std::wstring path = Bus().DevicePath(mDevice);
    const auto opens = [&path]() {
        const HANDLE h =
            WnGetDeviceApi().CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL,
                                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
        if (h == INVALID_HANDLE_VALUE) {
            return GetLastError();
        }
        WnGetDeviceApi().CloseHandle(h);
        return static_cast<DWORD>(ERROR_SUCCESS);
    };
    for (const DWORD returnAfterMs : {DWORD(500), VirtualBus::kNoReturn}) {
        SCOPED_TRACE(returnAfterMs);
        ASSERT_EQ(S().Attach(kIn2, kSamples), 0u);
        Bus().RemoveAfterTicks(mDevice, kTick, returnAfterMs);
        ASSERT_EQ(S().Enable(kSamples), 0u);
        ASSERT_TRUE(S().WaitForTicks(kTick));
        for (int i = 0; i < 1000 && Bus().Stats(mDevice).enabled; ++i) {
            Sleep(1);
        }
        EXPECT_FALSE(Bus().Stats(mDevice).enabled);
        EXPECT_EQ(opens(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        Signalled(S().events[0]);
        EXPECT_FALSE(Signalled(S().events[0], kQuietMs));
        EXPECT_EQ(Done(Bus().Stats(mDevice)), kTick);
        EXPECT_EQ(S().Disable(), ZSTATUS_DEVICE_REMOVED);
        EXPECT_EQ(Bus().OpenHandleCount(), 1u) << "dead, but open until closed";

        DWORD opened = ERROR_FILE_NOT_FOUND;
        for (int i = 0; i < 100 && opened != ERROR_SUCCESS; ++i) {
            Sleep(10);
            opened = opens();
        }
        if (returnAfterMs == VirtualBus::kNoReturn) {
            EXPECT_EQ(opened, static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "stays out";
            Bus().ReturnDevice(mDevice);
            EXPECT_EQ(opens(), static_cast<DWORD>(ERROR_SUCCESS));
        } else {
            EXPECT_EQ(opened, static_cast<DWORD>(ERROR_SUCCESS)) << "back within a second";
        }
        EXPECT_EQ(S().Disable(), ZSTATUS_DEVICE_REMOVED) << "the old handle stays dead";
        mStream.reset(new Stream(mDevice));
        ASSERT_TRUE(S().registered);
        ASSERT_EQ(S().Attach(kIn2, kSamples), 0u);
        ASSERT_EQ(S().Enable(kSamples), 0u);
        EXPECT_TRUE(S().WaitForTicks(2 * kTick));
        ASSERT_EQ(S().Disable(), 0u);
        EXPECT_EQ(Bus().OpenHandleCount(), 1u);
        mStream.reset(new Stream(mDevice));
    }
}

// A stall: the clock stops right after that tick and stays stopped at the next
// enable, while the device stays listed and answers.
TEST_F(StreamingClockTest, AStallStopsTheClockAtThatTickAndKeepsTheDevice) {
    const uint32_t kSamples = 64;
    const uint64_t kTick = 20;
    ASSERT_EQ(S().Attach(kIn2, kSamples), 0u);
    Bus().StopTicksAfterTicks(mDevice, kTick);
    ASSERT_EQ(S().Enable(kSamples), 0u);
    ASSERT_TRUE(S().WaitForTicks(kTick));
    Signalled(S().events[0]);
    EXPECT_FALSE(Signalled(S().events[0], kQuietMs));
    EXPECT_EQ(Done(Bus().Stats(mDevice)), kTick);
    EXPECT_TRUE(Bus().Stats(mDevice).enabled);
    ASSERT_EQ(S().Disable(), 0u);
    ASSERT_EQ(S().Enable(kSamples), 0u);
    EXPECT_FALSE(Signalled(S().events[0], kQuietMs));
    EXPECT_EQ(Bus().Stats(mDevice).ticks, 0u);
    ASSERT_EQ(S().Disable(), 0u);
    Stream other(mDevice);
    EXPECT_TRUE(other.registered) << "still listed and answering";
}

TEST_F(StreamingClockTest, EnableNeedsABufferSize) {
    ASSERT_EQ(S().Attach(kIn1, 64), 0u);
    EXPECT_EQ(S().Enable(0), ZSTATUS_INVALID_PARAMETER);
    EXPECT_FALSE(Bus().Stats(mDevice).enabled);
    EXPECT_FALSE(Signalled(S().events[0], kQuietMs));
}

// The tick times: one per signal, oldest first, the newest kTickTimeCapacity kept,
// each with its tick's number. The mean period against the nominal one is printed,
// not judged.
TEST_F(StreamingClockTest, TickTimesRecordTheNewestSignalsInOrder) {
    const struct {
        uint32_t samples;
        uint64_t ticks;
    } cases[] = {{32, VirtualBus::kTickTimeCapacity + 200}, {64, 1000}, {256, 300}};
    ASSERT_EQ(S().Attach(kIn2, 256), 0u);
    for (const auto& c : cases) {
        LARGE_INTEGER before, after, frequency;
        QueryPerformanceFrequency(&frequency);
        QueryPerformanceCounter(&before);
        ASSERT_EQ(S().Enable(c.samples), 0u) << c.samples;
        ASSERT_TRUE(S().WaitForTicks(c.ticks)) << c.samples;
        ASSERT_EQ(S().Disable(), 0u);
        QueryPerformanceCounter(&after);

        const VirtualBus::StreamStats stats = Bus().Stats(mDevice);
        const std::vector<VirtualBus::TickTime> times = Bus().TickTimes(mDevice);
        const size_t kept = stats.ticks < VirtualBus::kTickTimeCapacity
                                ? static_cast<size_t>(stats.ticks)
                                : static_cast<size_t>(VirtualBus::kTickTimeCapacity);
        ASSERT_EQ(times.size(), kept) << c.samples;
        EXPECT_GE(times.front().at.QuadPart, before.QuadPart) << c.samples;
        EXPECT_LE(times.back().at.QuadPart, after.QuadPart) << c.samples;
        // Every tick done is signalled but those the machine made the clock catch up
        // on: the numbers rise by one, and by more only as often as that.
        EXPECT_EQ(times.back().number, stats.ticks + stats.skipped + stats.caughtUp);
        EXPECT_EQ(stats.skipped, 0u);
        size_t backwards = 0;
        uint64_t gaps = 0;
        for (size_t i = 1; i < times.size(); ++i) {
            backwards += times[i].at.QuadPart < times[i - 1].at.QuadPart ? 1 : 0;
            backwards += times[i].number <= times[i - 1].number ? 1 : 0;
            gaps += times[i].number - times[i - 1].number - 1;
        }
        EXPECT_EQ(backwards, 0u) << c.samples;
        EXPECT_LE(gaps, stats.caughtUp) << c.samples;

        const double nominalUs = c.samples * 1e6 / 48000;
        const double usPerCount = 1e6 / static_cast<double>(frequency.QuadPart);
        const double ticksBetween = static_cast<double>(times.back().number - times.front().number);
        const double meanUs =
            static_cast<double>(times.back().at.QuadPart - times.front().at.QuadPart) *
            usPerCount / ticksBetween;
        double worstUs = 0; // from the first kept tick's schedule
        for (size_t i = 1; i < times.size(); ++i) {
            const double offUs =
                static_cast<double>(times[i].at.QuadPart - times.front().at.QuadPart) *
                    usPerCount -
                static_cast<double>(times[i].number - times.front().number) * nominalUs;
            worstUs = offUs > worstUs ? offUs : (-offUs > worstUs ? -offUs : worstUs);
        }
        printf("[          ] %u samples at 48 kHz: mean period %.3f us over %.0f ticks, nominal "
               "%.3f us (%+.1f ppm), worst off schedule %.0f us, %llu caught up, polled "
               "%.1f%% of the time\n",
               c.samples, meanUs, ticksBetween, nominalUs, (meanUs / nominalUs - 1) * 1e6,
               worstUs, static_cast<unsigned long long>(stats.caughtUp),
               100.0 * stats.spunUs /
                   (static_cast<double>(after.QuadPart - before.QuadPart) * usPerCount));
    }
}

// A device's crystal is never exact: with ClockPpm its ticks come that many parts per
// million early against the counter. The schedule, not each tick, is what is checked:
// a tick is never early, only late where the machine woke the clock late, so the
// earliest tick (against the nominal period) of the first and of the last few hundred
// lie on the schedule, and the period is the slope between them. Each signal is
// placed by its tick's number, so that ticks the clock caught up on shift nothing.
TEST_F(StreamingClockTest, AClockOfItsOwnRunsItsPpmAgainstTheCounter) {
    for (const double ppm : {1000.0, -1000.0, 0.0}) {
        mStream.reset();
        Bus().Reset();
        vdev::DeviceProfile profile = StreamingProfile();
        profile.clockPpm = ppm;
        mDevice = Bus().AddDevice(profile);
        mStream.reset(new Stream(mDevice));
        ASSERT_TRUE(S().registered);
        ASSERT_EQ(S().Attach(kIn2, 256), 0u);
        ASSERT_EQ(S().Enable(64), 0u);
        ASSERT_TRUE(S().WaitForTicks(1500)) << ppm;
        ASSERT_EQ(S().Disable(), 0u);
        const std::vector<VirtualBus::TickTime> times = Bus().TickTimes(mDevice);
        const size_t kWindow = 300;
        ASSERT_GE(times.size(), 3 * kWindow);
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        const double nominalUs = 64 * 1e6 / 48000;
        // Each tick's time (us from the first) less its nominal time: the lateness, up to
        // the clock's own drift.
        auto offsetUs = [&](size_t i) {
            return static_cast<double>(times[i].at.QuadPart - times[0].at.QuadPart) * 1e6 /
                       static_cast<double>(frequency.QuadPart) -
                   static_cast<double>(times[i].number - times[0].number) * nominalUs;
        };
        size_t first = 0, last = times.size() - kWindow;
        for (size_t i = 0; i < kWindow; ++i) {
            first = offsetUs(i) < offsetUs(first) ? i : first;
        }
        for (size_t i = times.size() - kWindow; i < times.size(); ++i) {
            last = offsetUs(i) < offsetUs(last) ? i : last;
        }
        const double periodUs =
            nominalUs + (offsetUs(last) - offsetUs(first)) /
                            static_cast<double>(times[last].number - times[first].number);
        const double measuredPpm = (nominalUs / periodUs - 1) * 1e6;
        printf("[          ] ClockPpm=%+.0f: period %.4f us, %+.1f ppm measured\n", ppm, periodUs,
               measuredPpm);
        EXPECT_NEAR(measuredPpm, ppm, 50.0);
    }
}

// ---------------------------------------------------------------------------------
// Switches the device skips or signals late. A host that keeps up stands in for the
// driver: on every switch signal it notes the device's counts, reads the index and
// completes the switch at once.

struct Wake {
    uint64_t ticks; // signalled so far, as the wake found them
    uint64_t done;  // done so far, signalled or not
    int32_t index;
    bool inTime; // no tick came between the counts, the index and the completion
};

class SwitchCounter {
public:
    SwitchCounter(Stream& stream, int device) : mStream(stream), mDevice(device) {
        mCallback.SetCallback(this, &SwitchCounter::Run);
        wakes.reserve(4096);
    }
    ~SwitchCounter() { Stop(); }

    void Start() { mThread.CreateCrtAwareThread(&mCallback, 0, 0); }
    void Stop() {
        mStop = true;
        mThread.WaitForTerminationAndClose(kBoundedWaitMs);
    }

    std::vector<Wake> wakes;

private:
    DWORD Run() {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
        while (!mStop) {
            if (!Signalled(mStream.events[0], 20)) {
                continue;
            }
            const VirtualBus::StreamStats before = Bus().Stats(mDevice);
            const int32_t index = mStream.state.BufferIndex;
            InterlockedIncrement(reinterpret_cast<volatile LONG*>(&mStream.state.SwitchCount));
            const VirtualBus::StreamStats after = Bus().Stats(mDevice);
            wakes.push_back({before.ticks, Done(before), index, Done(after) == Done(before)});
        }
        return 0;
    }

    Stream& mStream;
    int mDevice;
    std::atomic<bool> mStop{false};
    WnThread mThread;
    WnThreadCallbackForwarderT<SwitchCounter> mCallback;
};

// Tick numbers tick, tick + every, ... (every 0: tick only), counted from 1.
bool InSeries(uint64_t number, uint64_t tick, uint64_t every) {
    return tick != 0 && number >= tick &&
           (number == tick || (every != 0 && (number - tick) % every == 0));
}
uint64_t CountInSeries(uint64_t last, uint64_t tick, uint64_t every) {
    uint64_t count = 0;
    for (uint64_t n = 1; n <= last; ++n) {
        count += InSeries(n, tick, every) ? 1 : 0;
    }
    return count;
}

// What the host saw, against the device's schedule: numbers[j] is the tick number
// of the j-th signal (from 1), as the device recorded it.
struct Seen {
    std::vector<uint64_t> numbers;
    uint64_t lateSwitches = 0; // switches the host may have completed late, or never
    unsigned wrongHalf = 0;    // wakes on time whose index is not their tick's half
    unsigned sameHalf = 0;     // wakes on time after one on time naming the same half
};

Seen Judge(const std::vector<Wake>& wakes, const std::vector<VirtualBus::TickTime>& times) {
    Seen seen;
    seen.numbers.push_back(0);
    for (const VirtualBus::TickTime& t : times) {
        seen.numbers.push_back(t.number);
    }
    const uint64_t signals = times.size();
    const Wake* previous = NULL;
    uint64_t previousTicks = 0;
    bool previousOnTime = false;
    for (const Wake& w : wakes) {
        // A signal that came between the last wake and its reads wakes the host once
        // more: nothing new, and the last wake was judged late already.
        if (w.ticks <= previousTicks || w.ticks > signals) {
            continue;
        }
        const bool onTime =
            w.ticks == previousTicks + 1 && w.inTime && w.done == seen.numbers[w.ticks];
        seen.lateSwitches += w.ticks - previousTicks - 1 + (onTime ? 0 : 1);
        if (onTime) {
            seen.wrongHalf += w.index != static_cast<int32_t>((w.done - 1) & 1) ? 1 : 0;
            seen.sameHalf += previousOnTime && previous->index == w.index ? 1 : 0;
        }
        previous = &w;
        previousTicks = w.ticks;
        previousOnTime = onTime;
    }
    seen.lateSwitches += signals - previousTicks;
    return seen;
}

// A device of the streaming profile whose faults a profile file's keys set.
int AddDeviceWithKeys(const std::string& keys) {
    MovraIniFile ini;
    EXPECT_TRUE(ini.LoadText("[Device1]\n" + keys + "\n"));
    std::vector<vdev::DeviceSetup> devices;
    std::wstring error;
    EXPECT_TRUE(vdev::ReadDeviceProfiles(ini, &devices, &error)) << keys;
    if (devices.empty()) {
        return Bus().AddDevice(StreamingProfile());
    }
    devices[0].profile = StreamingProfile();
    return vdev::AddDevice(Bus(), devices[0]);
}

class SwitchFaultTest : public StreamingClockTest {
protected:
    static constexpr uint32_t kSamples = 256; // 5.3 ms at 48 kHz

    // A fresh device: of the profile file's keys, or of the bus's call.
    void NewDevice(const char* keys) {
        mStream.reset();
        Bus().Reset();
        mDevice = keys != NULL ? AddDeviceWithKeys(keys) : Bus().AddDevice(StreamingProfile());
        mStream.reset(new Stream(mDevice));
        ASSERT_TRUE(S().registered);
        ASSERT_EQ(S().Attach(kIn2, kSamples), 0u);
    }

    // One stream of at least that many signals with the host keeping up.
    void StreamWithHost(uint64_t signals, SwitchCounter& host) {
        S().state.SwitchCount = 0;
        host.Start();
        ASSERT_EQ(S().Enable(kSamples), 0u);
        const ULONGLONG deadline = GetTickCount64() + kBoundedWaitMs;
        while (Bus().Stats(mDevice).ticks < signals && GetTickCount64() < deadline) {
            Sleep(5);
        }
        ASSERT_EQ(S().Disable(), 0u);
        host.Stop();
        ASSERT_GE(Bus().Stats(mDevice).ticks, signals);
    }
};

// A skipped switch is done whole but not signalled: the host is woken only by the
// ticks around it, finds the same half named twice, and owes no switch for it, so
// that a host that keeps up has no overrun. Every enable counts the ticks afresh.
TEST_F(SwitchFaultTest, ASkippedSwitchNamesTheSameHalfTwiceAndIsNoOverrun) {
    const struct {
        const char* keys; // NULL: the fault is set by the bus's call
        uint64_t tick, every;
        bool cleared; // cleared with tick 0 before the stream
        uint64_t signals;
    } cases[] = {
        {NULL, 20, 0, false, 60},
        {"SkipSwitches=5:7", 5, 7, false, 200},
        {NULL, 5, 3, true, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys != NULL ? c.keys
                                    : "SkipSwitches(" + std::to_string(c.tick) + ", " +
                                          std::to_string(c.every) + ")");
        ASSERT_NO_FATAL_FAILURE(NewDevice(c.keys));
        if (c.keys == NULL) {
            Bus().SkipSwitches(mDevice, c.tick, c.every);
        }
        if (c.cleared) {
            Bus().SkipSwitches(mDevice, 0, 0);
        }
        for (int enable = 0; enable < 2; ++enable) {
            SCOPED_TRACE(enable);
            SwitchCounter host(S(), mDevice);
            ASSERT_NO_FATAL_FAILURE(StreamWithHost(c.signals, host));
            const VirtualBus::StreamStats stats = Bus().Stats(mDevice);
            const uint64_t done = Done(stats);
            const uint64_t tick = c.cleared ? 0 : c.tick;
            EXPECT_EQ(stats.skipped, CountInSeries(done, tick, c.every)) << done << " done";
            EXPECT_EQ(stats.late, 0u);
            const std::vector<VirtualBus::TickTime> times = Bus().TickTimes(mDevice);
            ASSERT_EQ(times.size(), stats.ticks);
            unsigned signalledInSeries = 0;
            for (const VirtualBus::TickTime& t : times) {
                signalledInSeries += InSeries(t.number, tick, c.every) ? 1 : 0;
            }
            EXPECT_EQ(signalledInSeries, 0u);
            // The host cannot wake more often than it was signalled.
            EXPECT_LE(host.wakes.size(), stats.ticks);
            const Seen seen = Judge(host.wakes, times);
            EXPECT_EQ(seen.wrongHalf, 0u);
            EXPECT_LE(stats.overruns, seen.lateSwitches) << stats.skipped << " skipped";
            if (c.every != 0 && !c.cleared) {
                EXPECT_GE(seen.sameHalf, 1u) << "no skip seen by the host in time";
            }
            if (tick == 0 && stats.caughtUp == 0) {
                EXPECT_EQ(seen.sameHalf, 0u);
            }
            printf("[          ] %llu signalled, %llu skipped, %u seen twice, %llu overruns, "
                   "%llu switches late\n",
                   static_cast<unsigned long long>(stats.ticks),
                   static_cast<unsigned long long>(stats.skipped), seen.sameHalf,
                   static_cast<unsigned long long>(stats.overruns),
                   static_cast<unsigned long long>(seen.lateSwitches));
        }
    }
}

// A late switch comes that share of a period after it was due, while the ticks after
// it keep their due times; a delay past the next due time does both ticks at the
// late moment and signals only the second. The due times are those of the earliest
// ticks before the first late one (a tick is never early, only late where the
// machine woke the clock late); the margins are a quarter period either way.
TEST_F(SwitchFaultTest, ALateSwitchComesItsShareOfAPeriodLateAndKeepsTheSchedule) {
    const struct {
        const char* keys; // NULL: the fault is set by the bus's call
        uint64_t tick, every;
        uint32_t percent;
    } cases[] = {
        {NULL, 30, 0, 50},
        {"LateSwitches=30:20:175", 30, 20, 175},
    };
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    const double period = static_cast<double>(kSamples) * frequency.QuadPart / 48000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.percent);
        ASSERT_NO_FATAL_FAILURE(NewDevice(c.keys));
        if (c.keys == NULL) {
            Bus().LateSwitches(mDevice, c.tick, c.every, c.percent);
        }
        SwitchCounter host(S(), mDevice);
        ASSERT_NO_FATAL_FAILURE(StreamWithHost(120, host));
        const VirtualBus::StreamStats stats = Bus().Stats(mDevice);
        const uint64_t done = Done(stats);
        // The ticks that fell due by the late moment come with the late one.
        const uint64_t joined = c.percent / 100;
        const uint64_t lateTicks = CountInSeries(done, c.tick, c.every);
        EXPECT_EQ(stats.late, lateTicks) << done << " done";
        EXPECT_EQ(stats.skipped, joined * lateTicks) << done << " done";
        EXPECT_LE(host.wakes.size(), stats.ticks);
        const std::vector<VirtualBus::TickTime> times = Bus().TickTimes(mDevice);
        ASSERT_EQ(times.size(), stats.ticks);
        const Seen seen = Judge(host.wakes, times);
        EXPECT_EQ(seen.wrongHalf, 0u);
        EXPECT_LE(stats.overruns, seen.lateSwitches);

        // Each signal against its tick's due time, from the schedule's origin.
        auto behind = [&](size_t signal) {
            return static_cast<double>(times[signal].at.QuadPart) -
                   static_cast<double>(times[signal].number - 1) * period;
        };
        double origin = behind(0);
        for (size_t i = 0; times[i].number < c.tick; ++i) {
            origin = behind(i) < origin ? behind(i) : origin;
        }
        const double expected = (c.percent - 100.0 * joined) / 100;
        double worst = 1e9;  // the least late of the late signals, in periods
        double onTime = 1e9; // the least late of the other signals after the first late
        for (size_t i = 0; i < times.size(); ++i) {
            const uint64_t number = times[i].number;
            const double late = (behind(i) - origin) / period;
            if (InSeries(number - joined, c.tick, c.every)) {
                worst = late < worst ? late : worst;
            } else if (number > c.tick) {
                onTime = late < onTime ? late : onTime;
            }
        }
        EXPECT_GE(worst, expected - 0.25);
        EXPECT_LT(onTime, 0.25) << "the ticks after a late one keep their due times";
        printf("[          ] %u %%: late signals %.2f periods behind at least (%.2f due), "
               "the others %.2f; %llu overruns\n",
               c.percent, worst, expected, onTime, static_cast<unsigned long long>(stats.overruns));
    }
}

} // namespace
