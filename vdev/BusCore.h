#pragma once

// The bus's internals, shared by its source files and not part of the public API:
// what it keeps of devices, handles, requests and snapshots, the helpers more than
// one of its files needs, and BusCore, which holds it all.

#include "vdev/VirtualDevice.h"

#include "libwn/DeviceInterface/WnDeviceApi.h"
#include "libwn/Thread/WnThread.h"
#include "libwn/WnCriticalSection.h"
#include "libwn/WnHandle.h"

#include <atomic>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vdev {
namespace internal {

struct BusCore;

// The newest requests, in a ring whose records are reused in place. Once it is
// full, a request is copied into the oldest record's storage instead of freeing
// one record and allocating another: a log that turned its blocks over for the
// whole run would move them about the heap and make it grow in steps, which a
// leak check of the process would take for the driver's.
class RequestLog {
public:
    RequestLog();
    void Add(int device, DWORD code, const uint8_t* input, DWORD inputSize, DWORD outputLength);
    // Forgets the records but keeps their storage, which the next ones reuse from the
    // first: a log cleared between rounds of a test does not grow with each round.
    void Clear() {
        mCount = 0;
        mNext = 0;
    }
    size_t Size() const { return mCount; }
    // The i-th oldest, i < Size().
    const RequestRecord& At(size_t i) const {
        return mRecords[(mNext + VirtualBus::kRequestLogCapacity - mCount + i) %
                        VirtualBus::kRequestLogCapacity];
    }

private:
    std::vector<RequestRecord> mRecords; // grows to the capacity, then is reused
    size_t mNext = 0;                    // where the next record goes
    size_t mCount = 0;
};

// Values of OVERLAPPED::Internal that GetOverlappedResult knows.
const DWORD kStatusPending = 0x00000103;
const DWORD kStatusCancelled = 0xC0000120;

// What GetOverlappedResult must turn into the status: the codes with the customer
// bit pass its mapping unchanged, Win32 error codes need the HRESULT wrapping.
inline DWORD ToOverlappedStatus(DWORD status) {
    if (status != 0 && status < 0x10000) {
        return 0x80070000u | status;
    }
    return status;
}

// Ticks number tick, tick + every, tick + 2 * every, ... (every 0: tick only; tick 0:
// none), counted from 1 at each enable.
struct TickSeries {
    uint64_t tick;
    uint64_t every;
    bool Holds(uint64_t number) const {
        if (tick == 0 || number < tick) {
            return false;
        }
        return number == tick || (every != 0 && (number - tick) % every == 0);
    }
};

// What the streaming clocks of a device's handles report.
struct StreamRecord {
    uint64_t ticks; // signalled
    uint64_t skipped;
    uint64_t late;
    uint64_t overruns;
    uint64_t caughtUp;                    // ticks the clock's thread got the processor late for
    int64_t spunCounts;                   // counter units the clock polled the counter
    int32_t hostSwitches;                 // as last read: by a tick, a disable or a release
    bool stopped;                         // StopTicks
    uint64_t resetAfterTicks;             // RaiseResetAfterTicks, 0 when done or none
    uint64_t removeAfterTicks;            // RemoveAfterTicks, 0 when done or none
    DWORD returnAfterMs;                  // and its return, or kNoReturn
    uint64_t stopAfterTicks;              // StopTicksAfterTicks, 0 when done or none
    bool indexFrozen;                     // FreezeBufferIndex
    TickSeries skipSwitches;              // SkipSwitches
    TickSeries lateSwitches;              // LateSwitches
    uint32_t latePercent;                 // and how late, in % of a period
    std::vector<VirtualBus::TickTime> tickTimes; // a ring of kTickTimeCapacity, reserved at enable
};

struct Device {
    DeviceProfile profile; // descriptors assigned, settings current
    std::wstring path;
    DWORD devInst;
    bool removed;
    ULONGLONG returnDue; // GetTickCount64 of a scheduled return, 0 for none
    DWORD openError;
    StreamRecord stream;
};

struct ChannelUse {
    bool acquired;
    bool attached;
    AttachDoubleBufferRequest buffer;
};

struct StreamClock;

// Output i played back into input i, delayed as the device's converters and line
// delay it: a ring of the units in flight (PCM samples of 32 bits, DSD bits), sized
// when the stream is enabled so that a tick only copies.
class LoopbackLine {
public:
    static constexpr uint32_t kPcmBytes = 4;
    // false: more than the device holds, or no memory for it.
    // corrupted: the unit recorded with its lowest bit flipped (counted from 1; 0: none).
    bool Prepare(bool dsd, uint32_t bufferSize, uint64_t delay, uint64_t corrupted = 0);
    // The next bufferSize units of the output, from a half (silence past its end).
    void Play(const uint8_t* half, uint32_t halfBytes);
    // The next bufferSize units that come back, into an input half (as far as it holds).
    void Record(uint8_t* half, uint32_t halfBytes);

private:
    bool WholeBytes(uint64_t at) const;

    bool mDsd = false;
    uint32_t mBufferSize = 0;
    uint64_t mCapacity = 0;
    uint64_t mWritten = 0; // units played, the delay's silence included
    uint64_t mRead = 0;    // units recorded
    uint64_t mCorrupted = 0;
    std::vector<uint8_t> mRing;
};

// What one open handle has set up with the kernel driver.
struct OpenHandle {
    int device;
    bool orphaned; // its device went away with Reset: closable, not counted
    bool removed;  // its device was pulled out while it was open: dead, but counted
    bool instanceRegistered;
    bool sharedObjectsRegistered;
    SharedObjectsRequest sharedObjects;
    std::vector<ChannelUse> channels; // by the channel's index in the profile
    bool enabled;
    uint32_t enabledBufferSize;
    StreamClock* clock; // while enabled
};

enum class TickResult {
    Delivered, // the ticks were done
    Paused,    // the device does not deliver now (StopTicks)
    Stop,      // the clock is stopping
};

// The clock of one enabled handle: a thread that ticks on an absolute schedule.
// Everything but the thread's schedule position is set before the thread starts,
// or read and changed under the bus lock.
struct StreamClock {
    StreamClock()
        : bus(NULL), owner(NULL), bufferSize(0), rate(0), periodScale(1.0), done(0), lost(0),
          stopping(false) {
        start.QuadPart = 0;
        frequency.QuadPart = 1;
        wake.Create();
        callback.SetCallback(this, &StreamClock::Run);
    }
    StreamClock(const StreamClock&) = delete;
    StreamClock& operator=(const StreamClock&) = delete;

    DWORD Run();
    bool WaitUntil(int64_t due);
    // Sleeps for about that many counter units on the finest wait; false: stopping.
    bool SleepFor(int64_t counts);
    int64_t Offset(uint64_t tick) const;
    // The first tick from this one on that is due after the moment (a counter value).
    uint64_t FirstDueAfter(uint64_t tick, int64_t moment) const;

    BusCore* bus;
    OpenHandle* owner; // the handle's map entry outlives its clock
    uint32_t bufferSize;
    uint32_t rate;
    double periodScale;  // 1 / (1 + clockPpm / 10^6): the device's own clock
    LARGE_INTEGER start; // tick 0 is due here, set by the thread
    LARGE_INTEGER frequency;
    std::vector<size_t> inputs;      // profile indexes of the device's inputs, in order
    std::vector<size_t> outputs;     // and of its outputs
    std::vector<LoopbackLine> lines; // by input position, for each input with an output
    uint64_t done;                   // ticks done, signalled or not
    uint64_t lost;                   // switches the host did not complete in time, and
                                     // ticks it was never signalled
    // The wait, as the clock's thread measures it: how late a fine sleep ends on
    // average, how much later than that it ends at worst of late, and the most the
    // clock polls the counter before a tick (a share of the period). Counter units.
    int64_t wakeLag = 0;
    int64_t wakeJitter = 0;
    int64_t spinCap = 0;
    int64_t spun = 0;           // polled since the last tick
    HANDLE fineTimer = NULL;    // a high-resolution waitable timer, where it is the finest wait
    std::atomic<bool> stopping; // set under the bus lock, read anywhere
    WnManualResetEvent wake;    // set with stopping, cuts a wait short
    WnThread thread;
    WnThreadCallbackForwarderT<StreamClock> callback;
};

typedef std::vector<StreamClock*> RetiredClocks;

template <class T> T* SlotPointer(uint64_t slot) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(slot));
}

inline HANDLE SlotHandle(uint64_t slot) {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(slot));
}

// A slot names something of the caller's as the kernel driver would check it: the
// whole 64-bit value, non-zero and representable in the caller's process (a 32-bit
// caller's value has an empty upper half), never cut to 32 bits.
inline bool IsRepresentableSlot(uint64_t slot) {
    return slot != 0 && static_cast<uint64_t>(static_cast<uintptr_t>(slot)) == slot;
}

// Committed writable memory of the caller's over the whole range, as the kernel driver
// would find when it locks the pages.
inline bool IsCallerMemory(uint64_t slot, uint64_t bytes) {
    if (!IsRepresentableSlot(slot) || bytes == 0 || slot + bytes < slot ||
        !IsRepresentableSlot(slot + bytes - 1)) {
        return false;
    }
    const uintptr_t end = static_cast<uintptr_t>(slot + bytes);
    uintptr_t address = static_cast<uintptr_t>(slot);
    while (address < end) {
        MEMORY_BASIC_INFORMATION info;
        if (VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof(info)) == 0 ||
            info.State != MEM_COMMIT || (info.Protect & PAGE_GUARD) != 0 ||
            (info.Protect & (PAGE_READWRITE | PAGE_EXECUTE_READWRITE)) == 0) {
            return false;
        }
        address = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
    }
    return true;
}

// An open handle of the caller's, as the kernel driver would find when it references
// the object.
inline bool IsCallerHandle(uint64_t slot) {
    DWORD flags = 0;
    return IsRepresentableSlot(slot) && GetHandleInformation(SlotHandle(slot), &flags);
}

inline uint8_t* HalfAddress(const AttachDoubleBufferRequest& buffer, uint32_t half) {
    return SlotPointer<uint8_t>(buffer.Half0) + static_cast<size_t>(half) * buffer.HalfSizeBytes;
}

// In DSD mode the device's PCM channels carry DSD: the format follows the stream.
inline uint32_t CurrentFormat(const DeviceProfile& profile, const ChannelProfile& channel) {
    const bool pcm = channel.sampleFormat == MOVRA_FORMAT_INT32 ||
                     channel.sampleFormat == MOVRA_FORMAT_INT32_ALT ||
                     channel.sampleFormat == MOVRA_FORMAT_FLOAT32;
    return profile.dsdActive && pcm ? static_cast<uint32_t>(MOVRA_FORMAT_DSD_MSB)
                                    : channel.sampleFormat;
}

struct PendingRequest {
    HANDLE handle;
    int device;
    OVERLAPPED* overlapped;
    HANDLE event;
    void* output;
    DWORD status;              // the real result, computed at the request
    std::vector<uint8_t> data; // the answer, written at completion
    Completion mode;
    ULONGLONG dueTick;
};

struct SnapshotEntry {
    int device;
    DWORD devInst;
    std::wstring path;
    std::wstring instanceId;
    GUID containerId;
};

// One device information set: what was present when it was taken.
struct Snapshot {
    unsigned generation;
    GUID interfaceClass;
    std::vector<SnapshotEntry> entries;
};

struct CompletionRule {
    Completion mode;
    DWORD delayMs;
};

struct AnswerHookEntry {
    AnswerHook hook;
    void* context;
};

struct RequestFault {
    int device;
    DWORD code;
    unsigned remaining;
    DWORD status;
};

// A successful answer changed before it reaches the caller: cut to `bytes`, or one
// u32 at `offset` overwritten with `value`.
struct AnswerFault {
    int device; // -1: every device
    DWORD code;
    bool shorten;
    DWORD bytesOrOffset;
    uint32_t value;
};

struct SetupDiFault {
    SetupDiCall call;
    unsigned remaining;
    DWORD error;
};

// Everything of the bus; VirtualBus::State is this under the name the header knows.
struct BusCore {
    BusCore();
    ~BusCore();

    DWORD WorkerRoutine();
    void StartWorker();

    bool TakeSetupDiFault(SetupDiCall call, DWORD* error);
    bool TakeRequestFault(int device, DWORD code, DWORD* status);
    CompletionRule FindRule(int device, DWORD code) const;
    void ApplyAnswerHook(RequestAnswer* answer) const;
    // Words first, then the cut, in the order the faults were set.
    void ApplyAnswerFaults(int device, DWORD code, std::vector<uint8_t>* answer) const;

    Snapshot* FindSnapshot(HDEVINFO set);
    // The common start of a SetupDi call on a set: its injected fault, then the set.
    DWORD OpenSnapshot(SetupDiCall call, HDEVINFO set, Snapshot** snapshot);
    const SnapshotEntry* FindEntry(const Snapshot& snapshot, ULONG_PTR reserved) const;
    static void FillDevInfo(const Snapshot& snapshot, const SnapshotEntry& entry,
                            PSP_DEVINFO_DATA info);

    int FindChannel(const DeviceProfile& profile, const AsioChannelDescriptor& descriptor) const;
    int FindChannelBySecond(const DeviceProfile& profile, uint64_t second) const;
    bool ChannelAcquiredOnDevice(int device, size_t channel) const;
    bool AnyChannelAcquiredOnDevice(int device) const;
    bool AnyHandleEnabledOnDevice(int device) const;
    DWORD Answer(OpenHandle& handle, DWORD code, const std::vector<uint8_t>& input,
                 DWORD outputLength, std::vector<uint8_t>* output, RetiredClocks* retired);

    // The streaming clock. A stopped clock is retired under the lock, from when on
    // it touches nothing; JoinClocks, called without the lock, waits for its end.
    DWORD StartClock(OpenHandle& handle, uint32_t bufferSize);
    // The device is pulled out: unlisted, every handle of it dead, its requests
    // pending complete with ZSTATUS_DEVICE_REMOVED, its clocks retired.
    void RemoveLocked(int device, RetiredClocks* retired);
    // Clocks a tick retired cannot be joined by their own thread: the worker joins them.
    void JoinDetachedClocks();
    static void StopClock(OpenHandle& handle, RetiredClocks* retired);
    void KeepHostSwitches(const OpenHandle& handle);
    static void JoinClocks(RetiredClocks& retired);
    // The next count ticks of the clock at once, in order; only the last is
    // signalled, and it counts as late when late is set. Of the others, the first
    // scheduled - 1 came with a late tick (skipped), the rest fell due while the
    // clock's thread waited for the processor (caught up).
    TickResult Tick(StreamClock& clock, uint64_t scheduled, uint64_t count, bool late);
    // How late the clock's next tick comes, in % of a period (0: on time).
    uint32_t LatePercent(const StreamClock& clock);
    // Tick k's overrun count and its data, without its index and signal.
    void DoTickData(StreamClock& clock, const OpenHandle& handle,
                    const SharedDoubleBufferState& state, uint64_t k);
    // The faults due right after a tick.
    void AfterTick(StreamClock& clock, StreamRecord& stream);
    void RaiseEvent(int device, uint64_t SharedObjectsRequest::*event);

    static void Finish(const PendingRequest& request, DWORD overlappedStatus, bool withAnswer);
    void CompleteAll(bool (*match)(const PendingRequest&, const void*), const void* context,
                     DWORD overlappedStatus);

    // The seam's functions.
    HDEVINFO GetClassDevs(const GUID* classGuid, PCWSTR enumerator, DWORD flags, DWORD* error);
    DWORD EnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA info, const GUID* interfaceClass,
                               DWORD index, PSP_DEVICE_INTERFACE_DATA data);
    DWORD GetDeviceInterfaceDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                   PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size,
                                   PDWORD required, PSP_DEVINFO_DATA info);
    DWORD EnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA info);
    DWORD GetDeviceInstanceId(HDEVINFO set, PSP_DEVINFO_DATA info, PWSTR buffer, DWORD size,
                              PDWORD required);
    DWORD GetDeviceProperty(HDEVINFO set, PSP_DEVINFO_DATA info, const DEVPROPKEY* key,
                            DEVPROPTYPE* type, PBYTE buffer, DWORD size, PDWORD required,
                            DWORD flags);
    DWORD DestroyDeviceInfoList(HDEVINFO set);
    // false: the path is not the bus's.
    bool Open(LPCWSTR path, HANDLE* handle, DWORD* error);
    bool Close(HANDLE handle);
    bool Request(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                 LPOVERLAPPED overlapped, DWORD* bytes, DWORD* error);
    bool RequestLocked(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                       DWORD outSize, LPOVERLAPPED overlapped, DWORD* bytes, DWORD* error,
                       RetiredClocks* retired);
    bool Cancel(HANDLE handle);

    mutable WnCriticalSection lock;
    std::vector<Device> devices;
    std::map<HANDLE, OpenHandle> handles;
    std::list<PendingRequest> pending;
    std::set<Snapshot*> snapshots;
    unsigned generation;
    DWORD nextDevInst;
    std::map<std::pair<int, DWORD>, CompletionRule> rules; // device -1: every device
    std::map<DWORD, AnswerHookEntry> answerHooks;          // code 0: every code
    std::vector<RequestFault> requestFaults;
    std::vector<AnswerFault> answerFaults;
    std::vector<SetupDiFault> setupDiFaults;
    RequestLog log;
    RetiredClocks detachedClocks; // retired by a tick, for the worker to join

    WnAutoResetEvent wake;
    bool stopWorker;
    WnThread worker;
    WnThreadCallbackForwarderT<BusCore> workerCallback;
};

// Set while the one bus exists; the seam's entry points reach it through this.
extern BusCore* gBusState;

// The seam's functions, installed into the device API by VirtualBus::Install.
HDEVINFO WINAPI BusSetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND,
                                        DWORD flags);
BOOL WINAPI BusSetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA info,
                                           const GUID* interfaceClass, DWORD index,
                                           PSP_DEVICE_INTERFACE_DATA data);
BOOL WINAPI BusSetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                                PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                                DWORD size, PDWORD required, PSP_DEVINFO_DATA info);
BOOL WINAPI BusSetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA info);
BOOL WINAPI BusSetupDiGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA info, PWSTR buffer,
                                           DWORD size, PDWORD required);
BOOL WINAPI BusSetupDiGetDevicePropertyW(HDEVINFO set, PSP_DEVINFO_DATA info, const DEVPROPKEY* key,
                                         DEVPROPTYPE* type, PBYTE buffer, DWORD size,
                                         PDWORD required, DWORD flags);
BOOL WINAPI BusSetupDiDestroyDeviceInfoList(HDEVINFO set);
HANDLE WINAPI BusCreateFileW(LPCWSTR path, DWORD access, DWORD share,
                             LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                             HANDLE templateFile);
BOOL WINAPI BusCloseHandle(HANDLE handle);
BOOL WINAPI BusDeviceIoControl(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                               DWORD outSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped);
BOOL WINAPI BusCancelIo(HANDLE handle);

} // namespace internal
} // namespace vdev
