#pragma once

// A stand-in for the kernel-mode driver of the device family. It answers the Win32
// calls of the device API seam (SetupDi, CreateFileW, DeviceIoControl, CancelIo)
// for a bus of virtual devices, keeping the kernel driver's contract: every request
// is answered with the exact wire layouts, and a bad request with the kernel
// driver's failure codes through the normal completion path.

#include "movra_api_lib/MovraWire.h"

#include <windows.h>

#include <string>
#include <vector>

namespace vdev {

// The device interface class the virtual devices are listed under.
extern const GUID kVirtualInterfaceClass;

struct ChannelProfile {
    bool isInput;
    uint32_t sampleFormat; // MovraSampleFormat, or any other value to test unknown codes
    std::wstring name;
    std::string idString;             // answer of the channel ID string request
    AsioChannelDescriptor descriptor; // all zero: the bus assigns a unique one
    uint32_t reportedDirection;       // 0: 1 for inputs, 2 for outputs; else answered as is
};

struct DeviceProfile {
    uint32_t asioInstanceNumber;
    uint32_t interfaceMajorVersion;
    uint32_t interfaceMinorVersion;
    std::wstring instanceId; // device instance ID
    GUID containerId;
    std::vector<ChannelProfile> channels; // inputs and outputs, in the device's order
    uint32_t currentSampleRate;
    std::vector<uint32_t> pcmRates; // more than 32 allowed, to test overlong answers
    std::vector<uint32_t> dsdRates;
    uint32_t supportedFormats; // kMovraSupports*
    bool dsdActive;
    uint32_t bufferSize;         // answer of the buffer size request (0 allowed)
    uint32_t dsdBufferSize;      // the same while the DSD format is active
    uint32_t minBufferSizeAt48k; // minimum buffer size at 44.1 and 48 kHz
    uint32_t inputLatency;
    uint32_t outputLatency;
    // Samples the loopback takes beyond what the device reports (for a device whose
    // latency report is wrong).
    uint32_t unreportedDelay;
    // A fault for tests of a host's loopback check: the Nth unit that comes back into
    // the first input of a stream (counted from 1; 0: none) has its lowest bit flipped.
    uint32_t corruptedSample;
    uint32_t threadPriority;
    // How fast the device's clock runs against the system's counter, in parts per
    // million, as a real device's crystal does: its periods are (1 + clockPpm / 10^6)
    // times shorter than nominal. -1000 to 1000.
    double clockPpm;
    // Counts answered as they stand, even above their arrays (0: the real counts).
    uint32_t reportedInputCount;
    uint32_t reportedOutputCount;
    uint32_t reportedPcmRateCount;
};

// Two inputs and two outputs at 48 kHz, instance number 1, interface version 4.13.
DeviceProfile DefaultDeviceProfile();

enum class Completion {
    Immediate,             // DeviceIoControl completes before it returns
    Pending,               // pending, completed from another thread after delayMs
    PendingUntilCancelled, // pending until CancelIo, then ERROR_OPERATION_ABORTED
    CompleteOnCancel,      // pending until CancelIo, then completes with its real result
    PendingIgnoringCancel, // pending, completed with its real result after delayMs whatever
                           // CancelIo does
};

enum class SetupDiCall {
    GetClassDevs,
    EnumDeviceInterfaces,
    GetDeviceInterfaceDetail,
    EnumDeviceInfo,
    GetDeviceInstanceId,
    GetDeviceProperty,
    DestroyDeviceInfoList, // a failed destroy leaves the set open
};

// A device's answer to one request, as an answer hook sees it before the caller does.
struct RequestAnswer {
    int device; // -1: the handle's device went away with Reset
    DWORD code;
    const std::vector<uint8_t>* input;
    DWORD outputLength;
    DWORD status;               // 0: success
    std::vector<uint8_t> bytes; // what is written to the caller's output buffer
};

// Changes an answer in place: its status, its bytes and their number. Only the first
// outputLength bytes reach the caller, as only those fit its buffer; fewer leave the
// rest of the caller's buffer as the caller left it. Runs under the bus lock, on the
// requesting thread: it must not call the bus.
typedef void (*AnswerHook)(void* context, RequestAnswer* answer);

struct RequestRecord {
    int device;
    DWORD code;
    std::vector<uint8_t> input;
    DWORD outputLength;
    DWORD threadId;
    LARGE_INTEGER time; // QueryPerformanceCounter at the call
};

// The control code of a request by its name in the catalogue: the constant's name
// (MOVRA_IOCTL_ASIO_ENABLE_CHANNELS), the same without its MOVRA_IOCTL_ prefix, or
// the wrapper's (IoctlAsioEnableChannels), in any case. false for another name.
bool FindRequestCode(const std::wstring& name, DWORD* code);

// The one bus of the process. All members may be called from any thread.
class VirtualBus {
public:
    static VirtualBus& Instance();

    // Puts the bus into the device API seam. Must run before the seam is first used;
    // returns false when that is too late. Calling it again is harmless.
    static bool Install();

    // Removes every device, open handle, fault and completion rule; clears the log.
    // Pending requests complete as cancelled. Handles and device information sets
    // still open stay valid for CloseHandle and SetupDiDestroyDeviceInfoList but are
    // no longer counted; requests on such a handle fail with ZSTATUS_DEVICE_REMOVED.
    // Device numbers start again at 0.
    void Reset();

    // Devices are listed in the order they were added; returns the device's number.
    int AddDevice(const DeviceProfile& profile);
    // The device disappears: it is no longer listed, opening its path gives 2, and
    // requests on handles still open fail with ZSTATUS_DEVICE_REMOVED (requests
    // pending at the removal complete with it).
    void RemoveDevice(int device);
    // A removed device is plugged back in: listed again under its path, it can be
    // opened and streams. Handles opened before the removal stay dead, as a kernel
    // driver's handles do after a surprise removal; a device stopped by StopTicks
    // or StopTicksAfterTicks delivers again.
    void ReturnDevice(int device);
    std::wstring DevicePath(int device) const;
    // The device's current settings and channels as the requests answer them.
    DeviceProfile Profile(int device) const;

    // How requests complete: for one code, or for every code with code 0. A rule for
    // one code wins over the rule for all. device -1 applies to every device: it
    // replaces the rules of single devices for that code.
    void SetCompletion(int device, DWORD code, Completion mode, DWORD delayMs = 0);

    // The nth request (1 = the next) of the code fails with the status; code 0 counts
    // every request, device -1 every device; nth 0 does nothing. The status reaches
    // the caller as the request's error unchanged (a Win32 error code below 0x10000
    // travels in the OVERLAPPED as 0x8007xxxx, which GetOverlappedResult unwraps). A
    // failed request does nothing on the device.
    void FailRequest(int device, DWORD code, unsigned nth, DWORD status);
    // A kernel driver that answers other than its layout: every successful answer of
    // the code (device -1: of every device) carries only its first `bytes` bytes,
    // so that the caller's buffer past them keeps what it held; or carries value as
    // the u32 at offset, where the answer reaches that far. Hold until Reset.
    void ShortenAnswer(int device, DWORD code, DWORD bytes);
    void OverwriteAnswerWord(int device, DWORD code, DWORD offset, uint32_t value);
    // The nth call of that SetupDi function fails with the error.
    void FailSetupDi(SetupDiCall call, unsigned nth, DWORD error);
    // Opening the device fails with the error (until cleared with 0).
    void FailOpen(int device, DWORD error);

    // Every answer to requests of the code (0: of every code) passes through the
    // hook first; a hook for one code wins over the hook for all. A null hook removes
    // it. Requests only: the streaming clock never calls it. Holds until Reset.
    void SetAnswerHook(DWORD code, AnswerHook hook, void* context);

    // The newest requests, oldest first (bounded: a long stream does not grow it).
    static constexpr size_t kRequestLogCapacity = 4096;
    std::vector<RequestRecord> Requests() const;
    std::vector<RequestRecord> Requests(DWORD code) const;
    void ClearRequests();

    // The streaming clock. Between enable and disable the device ticks once per
    // buffer period at its current rate: it plays the output half the host wrote at
    // the previous switch, records the input halves of the same channel numbers as
    // hardware with converters does, fills inputs without such an output with the
    // test signal, writes the half to process into the shared state and signals the
    // switch event.
    //
    // Each enable with N samples starts one clock for that handle at the device's
    // rate R. Tick k (0, 1, 2, ...) is due at t0 + k * N / R, t0 being the clock's
    // start just after the enable: the first tick comes at once. The clock sleeps
    // between ticks and polls the counter only for the last stretch of a period
    // that its measured wake-up requires (at most kSpinSharePercent of the period).
    // A clock whose thread got the processor late does what hardware does: the ticks
    // that fell due meanwhile are all done, in order, and only the newest is
    // signalled (never a burst of signals); the host's position and the device's
    // frames stay on one timeline. At tick k, with n = k & 1:
    //  - an overrun is counted when the shared switch count is below k less the
    //    overruns the clock has counted (a switch the host lost counts once) and
    //    less the ticks it left unsignalled (the host owes no switch for those);
    //  - for every input channel i attached on the handle (i: its position among the
    //    device's inputs): when output i is attached too, the output half 1 - n is
    //    played (at tick 0 half 0 first, then half 1: both came from the driver's
    //    pre-roll), and input half n gets what comes back, each output unit exactly
    //    L = inputLatency + outputLatency + unreportedDelay units after it was played.
    //    A unit is a 32-bit sample in PCM and a bit in DSD (most significant bit of a
    //    byte first). So a unit the host writes at stream position p comes back at
    //    input position p + 2 * N + L, where the driver reports 2 * N + L less
    //    unreportedDelay; before the first output unit the line carries silence
    //    (zero samples, DSD 0x69 bytes), and a half shorter than N units plays
    //    silence past its end. Otherwise a PCM input gets TestSignalSample(i, k * N + s)
    //    for s = 0 .. N - 1 (as far as the half holds) and a DSD input 0x96 bytes.
    //    An enable whose L exceeds kMaxLoopbackDelay fails with ZSTATUS_NO_MEMORY;
    //  - n is written into the shared buffer index and the switch event is set
    //    (but for ticks that SkipSwitches or LateSwitches leave unsignalled).
    // Disable, the release of the handle's last channel, closing the handle,
    // RemoveDevice and Reset stop the clock and return only once its thread has
    // ended: nothing touches the host's memory or events after them.
    static constexpr uint64_t kMaxLoopbackDelay = 1u << 24;
    static constexpr uint32_t kSpinSharePercent = 10;
    struct StreamStats {
        uint64_t ticks;       // switch events signalled since the last enable
        uint64_t skipped;     // ticks done without a signal (SkipSwitches, LateSwitches)
        uint64_t late;        // ticks signalled late (LateSwitches)
        uint64_t overruns;    // ticks that found the host's previous switch unfinished
        uint64_t caughtUp;    // ticks done without a signal because the machine held the
                              // clock's thread past their due time
        double spunUs;        // time the clock polled the counter, since the last enable
        int32_t hostSwitches; // the shared state's switch count, as the host left it
        bool enabled;
    };
    // hostSwitches is read live while the device streams; otherwise it is the value
    // the disable or the last release read, or else the last tick (0 before any).
    StreamStats Stats(int device) const;
    // QueryPerformanceCounter at each switch signal since the last enable (the newest
    // ones, bounded like the request log), oldest first, with the number of the tick
    // signalled (counted from 1 at each enable, done and unsignalled ticks alike).
    static constexpr size_t kTickTimeCapacity = 4096;
    struct TickTime {
        uint64_t number;
        LARGE_INTEGER at;
    };
    std::vector<TickTime> TickTimes(int device) const;
    // A device that stops delivering: no more ticks until resumed (false). The
    // schedule runs on meanwhile; resuming continues at its current point, without
    // the ticks missed. Holds across enables, until Reset.
    void StopTicks(int device, bool stopped);
    // Signals the registered reset or latency-changed event of every open handle of
    // the device that registered its shared objects, streaming or not.
    void RaiseResetEvent(int device);
    void RaiseLatencyEvent(int device);
    // A device that asks for a reset in the middle of a stream: right after the
    // switch signal of tick number ticks (counted from 1 at each enable), the clock
    // sets the handle's reset event, once (0 clears it). Holds until Reset.
    void RaiseResetAfterTicks(int device, uint64_t ticks);
    // A device pulled out in the middle of a stream: right after the switch signal of
    // tick number ticks (counted from 1 at each enable) it is removed as by
    // RemoveDevice, once (0 clears it). Unless returnAfterMs is kNoReturn it is
    // plugged back in (ReturnDevice) that many milliseconds after the removal.
    // Holds until Reset.
    static constexpr DWORD kNoReturn = 0xFFFFFFFF;
    void RemoveAfterTicks(int device, uint64_t ticks, DWORD returnAfterMs = kNoReturn);
    // A device that stalls in the middle of a stream: right after the switch signal
    // of tick number ticks it stops delivering as by StopTicks(device, true), once
    // (0 clears it). It stays listed and its handles keep working. Holds until Reset.
    void StopTicksAfterTicks(int device, uint64_t ticks);
    // A device that does not alternate the halves: at every switch it writes 0 as
    // the buffer index, while the data goes on into the half due. Holds until Reset.
    void FreezeBufferIndex(int device, bool frozen);
    // A device that misses a switch interrupt: tick number tick (counted from 1 at
    // each enable, done and skipped ticks alike) and then every `every`-th tick after
    // it (0: that one only) do everything a tick does, the buffer index of their half
    // included, but set no switch event. The next tick signals as usual, so that the
    // host sees the same half named twice in a row. A skipped tick is no overrun: the
    // host was never asked to complete it. tick 0 clears it. Holds until Reset.
    void SkipSwitches(int device, uint64_t tick, uint64_t every);
    // A device whose switch interrupt is served late: tick number tick and then every
    // `every`-th tick after it (0: that one only) are done whole (data, index and
    // signal) percent % of a period (1 to 1000) after they were due. The schedule
    // stays the device's own: the ticks after keep their due times. Ticks that fell
    // due meanwhile, at or before that late moment, are done with it there, in order,
    // and only the last of them is signalled (the others count as skipped), as
    // hardware that serves one interrupt for what has piled up: never a burst of
    // signals. The ticks that came with a late one are not delayed again. tick 0 or
    // percent 0 clears it; a percent above kMaxLatePercent is taken as that. Holds
    // until Reset.
    static constexpr uint32_t kMaxLatePercent = 1000;
    void LateSwitches(int device, uint64_t tick, uint64_t every, uint32_t percent);
    // The known test signal of an input channel without a looped-back output:
    // one 32-bit PCM sample per frame (DSD inputs carry silence, 0x96). The sample
    // of input i at frame f is ((i + 1) << 24) | (f & 0xFFFFFF), as 32 bits: the
    // channel in the top byte, the frame counting up below it.
    static int32_t TestSignalSample(uint32_t inputChannel, uint64_t frame);

    // Handles of the bus that are open now (for leak checks).
    unsigned OpenHandleCount() const;
    unsigned OpenDeviceInfoSetCount() const;

private:
    VirtualBus();
    ~VirtualBus();
    VirtualBus(const VirtualBus&) = delete;
    VirtualBus& operator=(const VirtualBus&) = delete;

    struct State;
    State* mState;
};

} // namespace vdev
