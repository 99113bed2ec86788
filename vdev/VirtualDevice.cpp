/*
 * Simulates a bus of audio devices inside the process: Install puts functions into the device API
 * table that answer from one BusCore, or pass foreign handles and paths on to Windows. A caller
 * enumerates through a Snapshot, opens a path, then registers the instance and the shared objects,
 * acquires, attaches and enables, an order that Answer enforces. Enabling starts a StreamClock
 * thread, which fills input buffers and signals the host. One lock guards what the calls, the
 * clocks and the worker for delayed requests share; clocks are retired under it and joined after
 * its release.
 */
#include "vdev/VirtualDevice.h"

#include "libwn/DeviceInterface/WnDeviceApi.h"
#include "libwn/Thread/WnThread.h"
#include "libwn/WnCriticalSection.h"
#include "libwn/WnHandle.h"
#include "libwn/WnStatusCodes.h"

#include <mmsystem.h>

#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <set>
#include <string.h>
#include <utility>

namespace vdev {

struct BusCore;

// {6A1C3D52-8B0E-4F27-9D44-5C2E7B81A3F6}
const GUID kVirtualInterfaceClass = {
    0x6a1c3d52, 0x8b0e, 0x4f27, {0x9d, 0x44, 0x5c, 0x2e, 0x7b, 0x81, 0xa3, 0xf6}};

namespace {

// Values of OVERLAPPED::Internal that GetOverlappedResult knows.
const DWORD kStatusPending = 0x00000103;
// GetOverlappedResult reports this status as ERROR_OPERATION_ABORTED, which is what a caller
// expects of a cancelled request. Close and Reset use it too for the requests they end.
const DWORD kStatusCancelled = 0xC0000120;

// The low bit of OVERLAPPED::hEvent keeps a completion out of a completion port;
// the event is the value without it.
const ULONG_PTR kEventNoPortBit = 1;

// The one property that GetDeviceProperty answers. Both the fmtid and the pid have to match.
const DEVPROPKEY kContainerIdKey = {
    {0x8c7ed206, 0x3f8a, 0x4827, {0xb3, 0xab, 0xae, 0x9e, 0x1f, 0xae, 0xfc, 0x6c}}, 2};

// A GUID has no padding, so comparing its 16 bytes compares its value.
bool SameGuid(const GUID& a, const GUID& b) {
    return memcmp(&a, &b, sizeof(GUID)) == 0;
}

// A descriptor of two zero words is one the profile left open, to be filled in by AddDevice.
bool IsZero(const AsioChannelDescriptor& d) {
    return d.First == 0 && d.Second == 0;
}

bool SameDescriptor(const AsioChannelDescriptor& a, const AsioChannelDescriptor& b) {
    return a.First == b.First && a.Second == b.Second;
}

// In DSD mode the device's PCM channels carry DSD: the format follows the stream.
uint32_t CurrentFormat(const DeviceProfile& profile, const ChannelProfile& channel) {
    // Only these three formats follow the stream. A channel with some other format reports that
    // format whether DSD is active or not.
    const bool pcm = channel.sampleFormat == MOVRA_FORMAT_INT32 ||
                     channel.sampleFormat == MOVRA_FORMAT_INT32_ALT ||
                     channel.sampleFormat == MOVRA_FORMAT_FLOAT32;
    return profile.dsdActive && pcm ? static_cast<uint32_t>(MOVRA_FORMAT_DSD_MSB)
                                    : channel.sampleFormat;
}

uint32_t CurrentBufferSize(const DeviceProfile& profile) {
    return profile.dsdActive ? profile.dsdBufferSize : profile.bufferSize;
}

// What GetOverlappedResult must turn into the status: the codes with the customer
// bit pass its mapping unchanged, Win32 error codes need the HRESULT wrapping.
DWORD ToOverlappedStatus(DWORD status) {
    // For example 5 becomes 0x80070005. Zero stays success, and values from 0x10000 up are passed
    // through as they are.
    if (status != 0 && status < 0x10000) {
        return 0x80070000u | status;
    }
    return status;
}

// Lower-case hexadecimal, zero-padded to the width.
std::wstring Hex(uint32_t value, int digits) {
    std::wstring text(digits, L'0');
    // Takes four bits a step from the right and drops what does not fit: 0x1A with 4 digits gives
    // "001a", 0x12345 gives "2345".
    for (int i = digits - 1; i >= 0; --i, value >>= 4) {
        text[i] = L"0123456789abcdef"[value & 0xF];
    }
    return text;
}

// Gives the form with braces and dashes that ends a device path. The fourth group is the first two
// bytes of Data4, and the remaining six bytes form the last group.
std::wstring GuidText(const GUID& g) {
    std::wstring text = L"{" + Hex(g.Data1, 8) + L"-" + Hex(g.Data2, 4) + L"-" + Hex(g.Data3, 4) +
                        L"-" + Hex(g.Data4[0], 2) + Hex(g.Data4[1], 2) + L"-";
    for (int i = 2; i < 8; ++i) {
        text += Hex(g.Data4[i], 2);
    }
    return text + L"}";
}

// "\\?\name" or "\\.\name" with no further separator: the namespace where device
// interfaces live. File, volume, pipe and UNC paths are not in it.
bool IsDeviceNamespacePath(LPCWSTR path) {
    // The tests run from left to right and stop at the first mismatch, so a string shorter than
    // the prefix is not read past its terminator. The prefix with no name after it is refused as
    // well.
    if (path == NULL || path[0] != L'\\' || path[1] != L'\\' ||
        (path[2] != L'?' && path[2] != L'.') || path[3] != L'\\' || path[4] == 0) {
        return false;
    }
    // A colon rules out drive paths such as "\\?\C:", and a further separator rules out paths such
    // as "\\.\pipe\name". The interface paths made by AddDevice contain neither after the prefix.
    for (LPCWSTR p = path + 4; *p != 0; ++p) {
        if (*p == L'\\' || *p == L'/' || *p == L':') {
            return false;
        }
    }
    return true;
}

bool SamePath(const std::wstring& a, LPCWSTR b) {
    // Ordinal and without regard to case, so a caller may change the case of a path it got from
    // the enumeration and still open the device.
    return CompareStringOrdinal(a.c_str(), -1, b, -1, TRUE) == CSTR_EQUAL;
}

// The input must hold at least sizeof(T) bytes. Answer makes sure of it by checking the exact
// length against the request's shape before it reads. The copy avoids any demand on the alignment
// of the bytes.
template <class T> T ReadInput(const std::vector<uint8_t>& input) {
    T value;
    memcpy(&value, input.data(), sizeof(T));
    return value;
}

// Gives the answer exactly the size of T, and that size is later reported as the number of bytes
// returned.
template <class T> void WriteOutput(std::vector<uint8_t>* output, const T& value) {
    output->resize(sizeof(T));
    memcpy(output->data(), &value, sizeof(T));
}

// The exact lengths of every request the kernel driver answers.
struct RequestShape {
    DWORD code;
    DWORD inputLength;
    DWORD outputLength;
};

// Answer checks lengths against this table before its switch, so a new request needs a row here as
// well as a case there; without the row it is refused as ZSTATUS_INVALID_IOCTL. A zero length
// means that the buffer size passed must be zero.
const RequestShape kRequestShapes[] = {
    {MOVRA_IOCTL_GET_DRIVER_INFO, 0, sizeof(DriverInfo)},
    {MOVRA_IOCTL_GET_CHANNEL_ID_STRING, sizeof(ChannelIdStringRequest), kMovraChannelIdStringBytes},
    {MOVRA_IOCTL_GET_MIN_ASIO_BUFFER_SIZE, sizeof(MinAsioBufferSizeRequest),
     sizeof(MinAsioBufferSizeRequest)},
    {MOVRA_IOCTL_GET_ASIO_BUFFER_SIZE, 0, sizeof(uint32_t)},
    {MOVRA_IOCTL_ASIO_REGISTER_INSTANCE, sizeof(uint32_t), 0},
    {MOVRA_IOCTL_ASIO_QUERY_SETTINGS, 0, sizeof(AsioSettings)},
    {MOVRA_IOCTL_ASIO_QUERY_CHANNELS, 0, sizeof(AsioChannelList)},
    {MOVRA_IOCTL_ASIO_GET_CHANNEL_INFO, sizeof(AsioChannelDescriptor), sizeof(AsioChannelProps)},
    {MOVRA_IOCTL_ASIO_QUERY_LATENCIES, 0, sizeof(AsioLatencies)},
    {MOVRA_IOCTL_ASIO_SET_SAMPLE_RATE, sizeof(uint32_t), 0},
    {MOVRA_IOCTL_ASIO_SET_FORMAT, sizeof(uint32_t), 0},
    {MOVRA_IOCTL_ASIO_GET_INSTANCE_NUM, 0, sizeof(uint32_t)},
    {MOVRA_IOCTL_ASIO_GET_THREAD_PRIO, 0, sizeof(uint32_t)},
    {MOVRA_IOCTL_ASIO_SET_THREAD_PRIO, sizeof(uint32_t), 0},
    {MOVRA_IOCTL_ASIO_REGISTER_SHARED_OBJECTS, sizeof(SharedObjectsRequest), 0},
    {MOVRA_IOCTL_ASIO_ACQUIRE_CHANNEL, sizeof(AsioChannelDescriptor), 0},
    {MOVRA_IOCTL_ASIO_RELEASE_CHANNEL, sizeof(ReleaseChannelRequest), 0},
    {MOVRA_IOCTL_ASIO_ATTACH_DOUBLE_BUFFER, sizeof(AttachDoubleBufferRequest), 0},
    {MOVRA_IOCTL_ASIO_ENABLE_CHANNELS, sizeof(uint32_t), 0},
    {MOVRA_IOCTL_ASIO_DISABLE_CHANNELS, 0, 0},
};

const RequestShape* FindShape(DWORD code) {
    for (const RequestShape& shape : kRequestShapes) {
        if (shape.code == code) {
            return &shape;
        }
    }
    return NULL;
}

// What the streaming clocks of a device's handles report.
struct StreamRecord {
    // Ticks since the last enable: StartClock sets this and the overruns back to 0, so after a
    // disable the figures of the finished stream can still be read.
    uint64_t ticks;
    uint64_t overruns;
    int32_t hostSwitches;                 // as last read: by a tick, a disable or a release
    // StartClock leaves this flag alone, so ticks stopped before an enable stay stopped after it.
    bool stopped;                         // StopTicks
    uint64_t resetAfterTicks;             // RaiseResetAfterTicks, 0 when done or none
    std::vector<LARGE_INTEGER> tickTimes; // a ring of kTickTimeCapacity, reserved at enable
};

struct Device {
    DeviceProfile profile; // descriptors assigned, settings current
    std::wstring path;
    DWORD devInst;
    // A removed device keeps its place in the list, because device numbers are indexes into it.
    // The enumeration and Open pass over it, and requests on its open handles fail.
    bool removed;
    // While nonzero, each attempt to open the device fails with this error; it is not used up by
    // being reported.
    DWORD openError;
    StreamRecord stream;
};

// A channel is acquired first and attached afterwards. The buffer has meaning only while attached
// is true, and a release sets all three fields back together.
struct ChannelUse {
    bool acquired;
    bool attached;
    AttachDoubleBufferRequest buffer;
};

struct StreamClock;

// What one open handle has set up with the kernel driver.
struct OpenHandle {
    // An index into the bus's devices, valid only while the handle is not orphaned. After a Reset
    // the same number may stand for a different device, so orphaned has to be tested first.
    int device;
    bool orphaned; // its device went away with Reset: closable, not counted
    bool instanceRegistered;
    bool sharedObjectsRegistered;
    SharedObjectsRequest sharedObjects;
    std::vector<ChannelUse> channels; // by the channel's index in the profile
    bool enabled;
    uint32_t enabledBufferSize;
    StreamClock* clock; // while enabled
};

enum class TickResult {
    Delivered, // the switch event is set
    Skipped,   // the device does not deliver now (StopTicks)
    Stop,      // the clock is stopping
};

// The clock of one enabled handle: a thread that ticks on an absolute schedule.
// Everything but the thread's schedule position is set before the thread starts,
// or read and changed under the bus lock.
struct StreamClock {
    StreamClock()
        : bus(NULL), owner(NULL), bufferSize(0), rate(0), delivered(0), lost(0), stopping(false) {
        start.QuadPart = 0;
        // Offset and WaitUntil calculate with the frequency, Offset as a factor and WaitUntil as a
        // divisor. StartClock puts in the real value before the thread starts.
        frequency.QuadPart = 1;
        wake.Create();
        callback.SetCallback(this, &StreamClock::Run);
    }
    // The thread callback holds a pointer to this object, so a copy would have a callback that
    // runs on the original.
    StreamClock(const StreamClock&) = delete;
    StreamClock& operator=(const StreamClock&) = delete;

    DWORD Run();
    bool WaitUntil(int64_t due);
    int64_t Offset(uint64_t tick) const;

    BusCore* bus;
    OpenHandle* owner; // the handle's map entry outlives its clock
    uint32_t bufferSize;
    uint32_t rate;
    LARGE_INTEGER start; // tick 0 is due here, set by the thread
    LARGE_INTEGER frequency;
    std::vector<size_t> inputs;  // profile indexes of the device's inputs, in order
    std::vector<size_t> outputs; // and of its outputs
    uint64_t delivered;          // ticks signalled
    uint64_t lost;               // switches the host did not complete in time
    std::atomic<bool> stopping;  // set under the bus lock, read anywhere
    WnManualResetEvent wake;     // set with stopping, cuts a wait short
    WnThread thread;
    WnThreadCallbackForwarderT<StreamClock> callback;
};

typedef std::vector<StreamClock*> RetiredClocks;

// Going through uintptr_t cuts the value to the pointer size. The slot must therefore have passed
// IsRepresentableSlot, or in a 32-bit process the result could point somewhere else.
template <class T> T* SlotPointer(uint64_t slot) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(slot));
}

HANDLE SlotHandle(uint64_t slot) {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(slot));
}

// A slot names something of the caller's as the kernel driver would check it: the
// whole 64-bit value, non-zero and representable in the caller's process (a 32-bit
// caller's value has an empty upper half), never cut to 32 bits.
bool IsRepresentableSlot(uint64_t slot) {
    return slot != 0 && static_cast<uint64_t>(static_cast<uintptr_t>(slot)) == slot;
}

// Committed writable memory of the caller's over the whole range, as the kernel driver
// would find when it locks the pages.
bool IsCallerMemory(uint64_t slot, uint64_t bytes) {
    // The sum is tested for wrapping around 64 bits, and the last byte must be representable too,
    // not just the first. An empty range is refused.
    if (!IsRepresentableSlot(slot) || bytes == 0 || slot + bytes < slot ||
        !IsRepresentableSlot(slot + bytes - 1)) {
        return false;
    }
    const uintptr_t end = static_cast<uintptr_t>(slot + bytes);
    uintptr_t address = static_cast<uintptr_t>(slot);
    // VirtualQuery describes one region of equal attributes at a time, so a range over several
    // regions is walked region by region, and a single bad one fails the whole. Reserved, guarded,
    // read-only and copy-on-write pages are all refused.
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
bool IsCallerHandle(uint64_t slot) {
    DWORD flags = 0;
    // The representable test comes first, so SlotHandle is not given a value that it would cut.
    // GetHandleInformation then fails for a value that is not an open handle of this process.
    return IsRepresentableSlot(slot) && GetHandleInformation(SlotHandle(slot), &flags);
}

uint8_t* HalfAddress(const AttachDoubleBufferRequest& buffer, uint32_t half) {
    // The two halves lie one after the other: with 1024 bytes per half, half 1 starts 1024 bytes
    // after Half0. The attach request checks twice the half size for this reason.
    return SlotPointer<uint8_t>(buffer.Half0) + static_cast<size_t>(half) * buffer.HalfSizeBytes;
}

// The first wait of a tick ends this long before it is due; the rest is spent
// polling the counter, since timers wake only on a 1 ms grid.
const int64_t kSpinMs = 2;

// A request that has returned ERROR_IO_PENDING. Its effect on the device has already taken place
// and its answer is ready in data; only the delivery is outstanding. The caller's OVERLAPPED and
// output buffer must stay valid until Finish has written to them.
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

// Holds copies, not references, so an open set goes on describing a device after it has been
// removed or the bus has been reset.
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

struct RequestFault {
    int device;
    DWORD code;
    // Counts down with each matching request, and the fault fires when it gets to 0. It must start
    // at 1 or more, because it is decremented before it is tested.
    unsigned remaining;
    DWORD status;
};

struct SetupDiFault {
    SetupDiCall call;
    // Works like the counter of a request fault, but counts calls of one SetupDi function,
    // whichever set they are made on.
    unsigned remaining;
    DWORD error;
};

} // namespace

// Everything of the bus; VirtualBus::State is this under the name the header knows.
struct BusCore {
    BusCore();
    ~BusCore();

    DWORD WorkerRoutine();
    void StartWorker();

    bool TakeSetupDiFault(SetupDiCall call, DWORD* error);
    bool TakeRequestFault(int device, DWORD code, DWORD* status);
    CompletionRule FindRule(int device, DWORD code) const;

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
    static void StopClock(OpenHandle& handle, RetiredClocks* retired);
    void KeepHostSwitches(const OpenHandle& handle);
    static void JoinClocks(RetiredClocks& retired);
    TickResult Tick(StreamClock& clock);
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

    // Guards the members below it. Clocks must be joined without it, since a clock thread takes it
    // on each tick; mutable lets the const readers of VirtualBus lock it.
    mutable WnCriticalSection lock;
    std::vector<Device> devices;
    // A map, because its entries stay at their addresses while others come and go: a StreamClock
    // keeps a pointer to its entry.
    std::map<HANDLE, OpenHandle> handles;
    std::list<PendingRequest> pending;
    // The open sets, owned by the bus. An HDEVINFO is the address of a Snapshot, and this
    // collection decides whether the address is a valid one.
    std::set<Snapshot*> snapshots;
    // Raised by each Reset, and copied into a set when it is taken, so that sets from before a
    // reset can be told from later ones.
    unsigned generation;
    DWORD nextDevInst;
    // Code 0 stands for every code, and FindRule tries a rule with the exact code before one with
    // code 0.
    std::map<std::pair<int, DWORD>, CompletionRule> rules; // device -1: every device
    std::vector<RequestFault> requestFaults;
    std::vector<SetupDiFault> setupDiFaults;
    std::deque<RequestRecord> log;

    // Makes the worker look at the pending list again, either for a new due time or to end.
    WnAutoResetEvent wake;
    bool stopWorker;
    WnThread worker;
    WnThreadCallbackForwarderT<BusCore> workerCallback;
};

struct VirtualBus::State : BusCore {};

namespace {

BusCore* gBusState = NULL;

} // namespace

// The worker thread is not started here but with the first request that needs a timed completion;
// only its event and callback are prepared.
BusCore::BusCore() : generation(0), nextDevInst(0x1000), stopWorker(false) {
    wake.Create();
    workerCallback.SetCallback(this, &BusCore::WorkerRoutine);
}

BusCore::~BusCore() {
    RetiredClocks retired;
    {
        WnCriticalSectionLock hold(lock);
        // Set under the lock, where the worker reads it. The clocks are stopped in the same hold,
        // so no tick does any work once the lock is released.
        stopWorker = true;
        for (auto& entry : handles) {
            StopClock(entry.second, &retired);
        }
    }
    // The joins come after the lock is released, because both the clock threads and the worker
    // need it to get to their end. The wake ends a wait that may otherwise be infinite.
    JoinClocks(retired);
    wake.Set();
    worker.WaitForTerminationAndClose(INFINITE);
    for (Snapshot* snapshot : snapshots) {
        delete snapshot;
    }
}

void BusCore::StartWorker() {
    // RequestLocked calls this with the lock held, so two requests cannot each create a thread.
    // Later calls find the worker valid and do nothing.
    if (!worker.IsValid()) {
        worker.CreateCrtAwareThread(&workerCallback, 0, 0);
    }
}

// Completes the requests whose delay has run out; sleeps until the next one is due.
DWORD BusCore::WorkerRoutine() {
    for (;;) {
        // With no timed request pending the wait has no limit, and the thread sleeps until wake is
        // set.
        DWORD waitMs = INFINITE;
        {
            WnCriticalSectionLock hold(lock);
            if (stopWorker) {
                return 0;
            }
            const ULONGLONG now = GetTickCount64();
            for (std::list<PendingRequest>::iterator it = pending.begin(); it != pending.end();) {
                // The other pending modes have no due time of their own: they stay in the list
                // until Cancel, Close, RemoveDevice or Reset ends them.
                const bool timed = it->mode == Completion::Pending ||
                                   it->mode == Completion::PendingIgnoringCancel;
                if (timed && it->dueTick <= now) {
                    Finish(*it, ToOverlappedStatus(it->status), true);
                    it = pending.erase(it);
                    continue;
                }
                // Keeps the shortest time left. With requests due in 30 and 12 ms the thread waits
                // 12 ms, completes the one, and then finds about 18 ms left for the other.
                if (timed && it->dueTick - now < waitMs) {
                    waitMs = static_cast<DWORD>(it->dueTick - now);
                }
                ++it;
            }
        }
        // Waits without the lock, so that requests can be added meanwhile. The event resets itself
        // only when a wait takes it, so a wake set between the release of the lock and this line
        // is not lost.
        WaitForSingleObject(wake.GetHandle(), waitMs);
    }
}

bool BusCore::TakeSetupDiFault(SetupDiCall call, DWORD* error) {
    bool fired = false;
    for (std::vector<SetupDiFault>::iterator it = setupDiFaults.begin();
         it != setupDiFaults.end();) {
        // The call is compared first, so only matching faults count down. The loop goes on after a
        // hit: faults that reach zero on the same call are all removed, but the one stored first
        // supplies the error.
        if (it->call == call && --it->remaining == 0) {
            if (!fired) {
                *error = it->error;
                fired = true;
            }
            it = setupDiFaults.erase(it);
            continue;
        }
        ++it;
    }
    return fired;
}

bool BusCore::TakeRequestFault(int device, DWORD code, DWORD* status) {
    bool fired = false;
    for (std::vector<RequestFault>::iterator it = requestFaults.begin();
         it != requestFaults.end();) {
        // Device -1 and code 0 act as wildcards. A request counts for each fault that matches it,
        // so a wildcard fault and an exact one both move on by one.
        const bool matches =
            (it->device == -1 || it->device == device) && (it->code == 0 || it->code == code);
        if (matches && --it->remaining == 0) {
            if (!fired) {
                *status = it->status;
                fired = true;
            }
            it = requestFaults.erase(it);
            continue;
        }
        ++it;
    }
    return fired;
}

// Goes from the most to the least specific, with the code weighing more than the device: a rule
// for one code on all devices wins over a rule for all codes on one device. An orphaned handle
// comes in as device -1 and so finds only the general rules.
CompletionRule BusCore::FindRule(int device, DWORD code) const {
    const std::pair<int, DWORD> keys[] = {std::make_pair(device, code), std::make_pair(-1, code),
                                          std::make_pair(device, DWORD(0)),
                                          std::make_pair(-1, DWORD(0))};
    for (const std::pair<int, DWORD>& key : keys) {
        std::map<std::pair<int, DWORD>, CompletionRule>::const_iterator it = rules.find(key);
        if (it != rules.end()) {
            return it->second;
        }
    }
    CompletionRule immediate = {Completion::Immediate, 0};
    return immediate;
}

// ---------------------------------------------------------------------------------
// SetupDi

Snapshot* BusCore::FindSnapshot(HDEVINFO set) {
    Snapshot* snapshot = static_cast<Snapshot*>(set);
    // The address is looked up and not dereferenced, so a handle that was already destroyed or
    // never came from the bus gives NULL without its memory being read.
    return snapshots.count(snapshot) != 0 ? snapshot : NULL;
}

DWORD BusCore::OpenSnapshot(SetupDiCall call, HDEVINFO set, Snapshot** snapshot) {
    DWORD error = 0;
    // The fault comes before the handle is looked at, so calls on an invalid set count towards it
    // too. The callers check their other arguments only after this function.
    if (TakeSetupDiFault(call, &error)) {
        return error;
    }
    *snapshot = FindSnapshot(set);
    return *snapshot != NULL ? ERROR_SUCCESS : static_cast<DWORD>(ERROR_INVALID_HANDLE);
}

// Reserved of the interface and device information data is the device number + 1.
const SnapshotEntry* BusCore::FindEntry(const Snapshot& snapshot, ULONG_PTR reserved) const {
    for (const SnapshotEntry& entry : snapshot.entries) {
        if (static_cast<ULONG_PTR>(entry.device) + 1 == reserved) {
            return &entry;
        }
    }
    return NULL;
}

void BusCore::FillDevInfo(const Snapshot& snapshot, const SnapshotEntry& entry,
                          PSP_DEVINFO_DATA info) {
    info->ClassGuid = snapshot.interfaceClass;
    info->DevInst = entry.devInst;
    info->Reserved = static_cast<ULONG_PTR>(entry.device) + 1;
}

HDEVINFO BusCore::GetClassDevs(const GUID* classGuid, PCWSTR enumerator, DWORD flags,
                               DWORD* error) {
    WnCriticalSectionLock hold(lock);
    if (TakeSetupDiFault(SetupDiCall::GetClassDevs, error)) {
        return INVALID_HANDLE_VALUE;
    }
    // Only the enumeration of device interfaces is simulated. A call without this flag, without a
    // class or with an enumerator fails instead of giving a partial answer.
    if ((flags & DIGCF_DEVICEINTERFACE) == 0) {
        *error = ERROR_INVALID_FLAGS;
        return INVALID_HANDLE_VALUE;
    }
    if (classGuid == NULL || enumerator != NULL) {
        *error = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    Snapshot* snapshot = new Snapshot;
    snapshot->generation = generation;
    snapshot->interfaceClass = *classGuid;
    // An unknown class is no error: the caller gets a valid set without entries, and enumerating
    // it ends at once with ERROR_NO_MORE_ITEMS.
    if (SameGuid(*classGuid, kVirtualInterfaceClass)) {
        for (size_t i = 0; i < devices.size(); ++i) {
            const Device& device = devices[i];
            if (device.removed) {
                continue;
            }
            // The entry keeps the device's index in the bus, not its position in the set. With
            // device 0 removed, the first entry stands for device 1.
            SnapshotEntry entry = {static_cast<int>(i), device.devInst, device.path,
                                   device.profile.instanceId, device.profile.containerId};
            snapshot->entries.push_back(entry);
        }
    }
    // From here the bus owns the snapshot. It is deleted by DestroyDeviceInfoList, or at the
    // latest with the bus.
    snapshots.insert(snapshot);
    *error = ERROR_SUCCESS;
    return static_cast<HDEVINFO>(snapshot);
}

DWORD BusCore::EnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA info, const GUID* interfaceClass,
                                    DWORD index, PSP_DEVICE_INTERFACE_DATA data) {
    WnCriticalSectionLock hold(lock);
    Snapshot* snapshot = NULL;
    if (const DWORD error = OpenSnapshot(SetupDiCall::EnumDeviceInterfaces, set, &snapshot)) {
        return error;
    }
    if (interfaceClass == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    if (data == NULL || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        return ERROR_INVALID_USER_BUFFER;
    }
    // Every virtual device has one interface, of the snapshot's class.
    std::vector<const SnapshotEntry*> matching;
    if (SameGuid(*interfaceClass, snapshot->interfaceClass)) {
        // With device information given, the search is limited to that device, so index 0 is its
        // one interface and index 1 is already past the end. Without it the index runs over the
        // whole set.
        if (info != NULL) {
            if (info->cbSize != sizeof(SP_DEVINFO_DATA)) {
                return ERROR_INVALID_USER_BUFFER;
            }
            const SnapshotEntry* entry = FindEntry(*snapshot, info->Reserved);
            if (entry == NULL) {
                return ERROR_INVALID_PARAMETER;
            }
            matching.push_back(entry);
        } else {
            for (const SnapshotEntry& entry : snapshot->entries) {
                matching.push_back(&entry);
            }
        }
    }
    if (index >= matching.size()) {
        return ERROR_NO_MORE_ITEMS;
    }
    data->InterfaceClassGuid = snapshot->interfaceClass;
    data->Flags = SPINT_ACTIVE;
    // The number is stored plus one, so that a zeroed structure refers to no device: device 0 is
    // stored as 1.
    data->Reserved = static_cast<ULONG_PTR>(matching[index]->device) + 1;
    return ERROR_SUCCESS;
}

DWORD BusCore::GetDeviceInterfaceDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                        PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size,
                                        PDWORD required, PSP_DEVINFO_DATA info) {
    WnCriticalSectionLock hold(lock);
    Snapshot* snapshot = NULL;
    if (const DWORD error = OpenSnapshot(SetupDiCall::GetDeviceInterfaceDetail, set, &snapshot)) {
        return error;
    }
    if (data == NULL || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        return ERROR_INVALID_USER_BUFFER;
    }
    const SnapshotEntry* entry = FindEntry(*snapshot, data->Reserved);
    if (entry == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    // The structure's cbSize must be its fixed size, not the size of the allocated buffer. No
    // buffer is allowed only together with size 0, the usual way to ask for the length.
    if ((detail != NULL && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) ||
        (detail == NULL && size != 0)) {
        return ERROR_INVALID_USER_BUFFER;
    }
    if (info != NULL && info->cbSize != sizeof(SP_DEVINFO_DATA)) {
        return ERROR_INVALID_USER_BUFFER;
    }
    // A length in bytes, terminator included. The path of device 0 has 58 characters, so 4 + 59 *
    // 2 = 122 bytes are needed.
    const DWORD needed =
        static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                           (entry->path.size() + 1) * sizeof(WCHAR));
    if (required != NULL) {
        *required = needed;
    }
    // The needed length has already been stored by now, so a first call without a buffer fails
    // with this error and still tells the caller how much to allocate. The device information is
    // not filled in then.
    if (detail == NULL || size < needed) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    memcpy(detail->DevicePath, entry->path.c_str(), (entry->path.size() + 1) * sizeof(WCHAR));
    if (info != NULL) {
        FillDevInfo(*snapshot, *entry, info);
    }
    return ERROR_SUCCESS;
}

DWORD BusCore::EnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA info) {
    WnCriticalSectionLock hold(lock);
    Snapshot* snapshot = NULL;
    if (const DWORD error = OpenSnapshot(SetupDiCall::EnumDeviceInfo, set, &snapshot)) {
        return error;
    }
    if (info == NULL || info->cbSize != sizeof(SP_DEVINFO_DATA)) {
        return ERROR_INVALID_USER_BUFFER;
    }
    // The position in the set counts here, not the device number, so a caller can go on from 0
    // until this error ends its loop.
    if (index >= snapshot->entries.size()) {
        return ERROR_NO_MORE_ITEMS;
    }
    FillDevInfo(*snapshot, snapshot->entries[index], info);
    return ERROR_SUCCESS;
}

DWORD BusCore::GetDeviceInstanceId(HDEVINFO set, PSP_DEVINFO_DATA info, PWSTR buffer, DWORD size,
                                   PDWORD required) {
    WnCriticalSectionLock hold(lock);
    Snapshot* snapshot = NULL;
    if (const DWORD error = OpenSnapshot(SetupDiCall::GetDeviceInstanceId, set, &snapshot)) {
        return error;
    }
    if (info == NULL || info->cbSize != sizeof(SP_DEVINFO_DATA)) {
        return ERROR_INVALID_USER_BUFFER;
    }
    const SnapshotEntry* entry = FindEntry(*snapshot, info->Reserved);
    if (entry == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    if (buffer == NULL && size != 0) {
        return ERROR_INVALID_USER_BUFFER;
    }
    // Counts characters with the terminator, not bytes as the interface detail does. The default
    // profile's ID has 28 characters and therefore needs 29.
    const DWORD needed = static_cast<DWORD>(entry->instanceId.size() + 1);
    if (required != NULL) {
        *required = needed;
    }
    if (buffer == NULL || size < needed) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    memcpy(buffer, entry->instanceId.c_str(), needed * sizeof(WCHAR));
    return ERROR_SUCCESS;
}

DWORD BusCore::GetDeviceProperty(HDEVINFO set, PSP_DEVINFO_DATA info, const DEVPROPKEY* key,
                                 DEVPROPTYPE* type, PBYTE buffer, DWORD size, PDWORD required,
                                 DWORD flags) {
    WnCriticalSectionLock hold(lock);
    Snapshot* snapshot = NULL;
    if (const DWORD error = OpenSnapshot(SetupDiCall::GetDeviceProperty, set, &snapshot)) {
        return error;
    }
    if (flags != 0) {
        return ERROR_INVALID_FLAGS;
    }
    if (info == NULL || info->cbSize != sizeof(SP_DEVINFO_DATA) || (buffer == NULL && size != 0)) {
        return ERROR_INVALID_USER_BUFFER;
    }
    if (key == NULL || type == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    const SnapshotEntry* entry = FindEntry(*snapshot, info->Reserved);
    if (entry == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    // Other properties are treated as not present on the device, after the set and the device
    // themselves have been found valid.
    if (!SameGuid(key->fmtid, kContainerIdKey.fmtid) || key->pid != kContainerIdKey.pid) {
        return ERROR_NOT_FOUND;
    }
    *type = DEVPROP_TYPE_GUID;
    if (required != NULL) {
        *required = sizeof(GUID);
    }
    // The type and the needed size of 16 bytes are set before this test, so the caller learns both
    // even though its buffer is too small.
    if (buffer == NULL || size < sizeof(GUID)) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    memcpy(buffer, &entry->containerId, sizeof(GUID));
    return ERROR_SUCCESS;
}

DWORD BusCore::DestroyDeviceInfoList(HDEVINFO set) {
    WnCriticalSectionLock hold(lock);
    Snapshot* snapshot = NULL;
    // When an injected fault fires, the set is not destroyed. It stays valid and counted as open,
    // and the caller can try again.
    if (const DWORD error = OpenSnapshot(SetupDiCall::DestroyDeviceInfoList, set, &snapshot)) {
        return error;
    }
    snapshots.erase(snapshot);
    delete snapshot;
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------------
// Handles

bool BusCore::Open(LPCWSTR path, HANDLE* handle, DWORD* error) {
    // False hands the path over to the real CreateFileW. From here on the result is true, even for
    // errors, and so a path in this namespace does not reach the system.
    if (!IsDeviceNamespacePath(path)) {
        return false;
    }
    WnCriticalSectionLock hold(lock);
    *handle = INVALID_HANDLE_VALUE;
    for (size_t i = 0; i < devices.size(); ++i) {
        Device& device = devices[i];
        // Removed devices are passed over, so opening one ends in ERROR_FILE_NOT_FOUND like an
        // unknown path.
        if (device.removed || !SamePath(device.path, path)) {
            continue;
        }
        if (device.openError != 0) {
            *error = device.openError;
            return true;
        }
        // A real kernel object, so that the value is unique and valid while open.
        const HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
        if (event == NULL) {
            *error = GetLastError();
            return true;
        }
        OpenHandle state = {};
        // The channel list gets one entry for each channel of the profile, and the two are indexed
        // alike from then on. A device may be opened more than once; each handle has its own
        // state.
        state.device = static_cast<int>(i);
        state.channels.resize(device.profile.channels.size());
        handles[event] = state;
        *handle = event;
        *error = ERROR_SUCCESS;
        return true;
    }
    *error = ERROR_FILE_NOT_FOUND;
    return true;
}

bool BusCore::Close(HANDLE handle) {
    // Filled under the lock and joined after the inner block: a clock's thread may be waiting for
    // the lock in Tick, and joining it with the lock held would never end.
    RetiredClocks retired;
    {
        WnCriticalSectionLock hold(lock);
        std::map<HANDLE, OpenHandle>::iterator found = handles.find(handle);
        if (found == handles.end()) {
            return false;
        }
        // Must come before the handle is closed: a request without an event of its own signals the
        // handle itself, and SetEvent needs it open.
        CompleteAll([](const PendingRequest& r, const void* h) { return r.handle == h; }, handle,
                    kStatusCancelled);
        // The clock points to this map entry, so it has to be stopped before the entry is erased.
        // Tick then sees the stop before it looks at the entry.
        StopClock(found->second, &retired);
        // Erasing and closing happen in one hold of the lock. Otherwise the system could give the
        // same value to a new handle while the map still had the old entry.
        handles.erase(found);
        ::CloseHandle(handle);
    }
    JoinClocks(retired);
    return true;
}

bool BusCore::Cancel(HANDLE handle) {
    WnCriticalSectionLock hold(lock);
    if (handles.find(handle) == handles.end()) {
        return false;
    }
    // Goes through the requests of this handle whichever thread issued them, and leaves those of
    // other handles on the same device alone.
    for (std::list<PendingRequest>::iterator it = pending.begin(); it != pending.end();) {
        if (it->handle != handle) {
            ++it;
            continue;
        }
        switch (it->mode) {
        case Completion::Pending:
        case Completion::PendingUntilCancelled:
            Finish(*it, kStatusCancelled, false);
            break;
        // This mode plays the race in which a request finishes just as it is cancelled: the caller
        // gets the real status and answer, not a cancellation.
        case Completion::CompleteOnCancel:
            Finish(*it, ToOverlappedStatus(it->status), true);
            break;
        // PendingIgnoringCancel stays in the list, and the worker completes it when its delay is
        // over. The call still succeeds, so a caller must wait for the request before it frees the
        // buffers.
        default:
            ++it;
            continue;
        }
        it = pending.erase(it);
    }
    return true;
}

// Delivers one pending result to the caller's memory. It is called with the lock held and does not
// remove the entry; the caller erases it right afterwards, so that no request is finished twice.
void BusCore::Finish(const PendingRequest& request, DWORD overlappedStatus, bool withAnswer) {
    DWORD bytes = 0;
    // Output is copied only for a request that succeeded and was not cancelled; otherwise the
    // buffer is left untouched and the byte count is 0.
    if (withAnswer && request.status == 0 && !request.data.empty()) {
        memcpy(request.output, request.data.data(), request.data.size());
        bytes = static_cast<DWORD>(request.data.size());
    }
    // GetOverlappedResult reads Internal before it waits: it must be final first.
    request.overlapped->InternalHigh = bytes;
    MemoryBarrier();
    request.overlapped->Internal = overlappedStatus;
    SetEvent(request.event);
}

// Ends the matching requests without an answer, whatever their mode, so even those that ignore
// Cancel are finished here. The context pointer lets lambdas without captures serve as the test.
void BusCore::CompleteAll(bool (*match)(const PendingRequest&, const void*), const void* context,
                          DWORD overlappedStatus) {
    for (std::list<PendingRequest>::iterator it = pending.begin(); it != pending.end();) {
        if (match(*it, context)) {
            Finish(*it, overlappedStatus, false);
            it = pending.erase(it);
        } else {
            ++it;
        }
    }
}

// ---------------------------------------------------------------------------------
// Requests

bool BusCore::Request(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                      LPOVERLAPPED overlapped, DWORD* bytes, DWORD* error) {
    // Release, enable and disable can retire a clock while the lock is held. Their clocks are
    // carried out here and joined after the lock is released.
    RetiredClocks retired;
    bool ours = false;
    {
        WnCriticalSectionLock hold(lock);
        ours = RequestLocked(h, code, in, inSize, out, outSize, overlapped, bytes, error, &retired);
    }
    // A request that stopped a clock returns only once the clock is gone.
    JoinClocks(retired);
    return ours;
}

bool BusCore::RequestLocked(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                            DWORD outSize, LPOVERLAPPED overlapped, DWORD* bytes, DWORD* error,
                            RetiredClocks* retired) {
    std::map<HANDLE, OpenHandle>::iterator found = handles.find(h);
    if (found == handles.end()) {
        return false;
    }
    *bytes = 0;
    // Such a call is rejected before it is logged, so it does not appear in Requests and does not
    // count towards a fault.
    if ((in == NULL && inSize != 0) || (out == NULL && outSize != 0)) {
        *error = ERROR_NOACCESS;
        return true;
    }
    OpenHandle& handle = found->second;
    // An orphaned handle gets -1, because its old number may already belong to a new device.
    const int deviceNumber = handle.orphaned ? -1 : handle.device;
    const uint8_t* inBytes = static_cast<const uint8_t*>(in);
    std::vector<uint8_t> input(inBytes, inBytes + inSize);

    RequestRecord record;
    record.device = deviceNumber;
    record.code = code;
    record.input = input;
    record.outputLength = outSize;
    record.threadId = GetCurrentThreadId();
    QueryPerformanceCounter(&record.time);
    // Logged before faults, removal and the answer are considered, so the log also shows requests
    // that fail. Beyond the capacity the oldest records are dropped.
    log.push_back(record);
    while (log.size() > VirtualBus::kRequestLogCapacity) {
        log.pop_front();
    }

    DWORD status = 0;
    std::vector<uint8_t> answer;
    // Evaluated before the test for removal: a request to a removed device uses up a fault's
    // count, though the removal decides the status. A fault that fires skips Answer, so the
    // request does not change the device.
    const bool faulted = deviceNumber >= 0 && TakeRequestFault(deviceNumber, code, &status);
    if (deviceNumber < 0 || devices[deviceNumber].removed) {
        status = ZSTATUS_DEVICE_REMOVED;
    } else if (!faulted) {
        status = Answer(handle, code, input, outSize, &answer, retired);
    }
    // Keeps a failing request from handing over output; its byte count is then 0.
    if (status != 0) {
        answer.clear();
    }

    // Without an event in the OVERLAPPED the handle itself is signalled, as with real files. This
    // works because Open made the handle from an event object.
    const HANDLE event =
        overlapped == NULL
            ? NULL
            : (overlapped->hEvent == NULL
                   ? h
                   : reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(overlapped->hEvent) &
                                              ~kEventNoPortBit));
    const CompletionRule rule = FindRule(deviceNumber, code);
    // Without an OVERLAPPED there is nothing to report a later end to, so a synchronous call is
    // answered at once, even if a rule asks for a delay.
    if (overlapped == NULL || rule.mode == Completion::Immediate) {
        if (!answer.empty()) {
            memcpy(out, answer.data(), answer.size());
        }
        *bytes = static_cast<DWORD>(answer.size());
        *error = status;
        // The OVERLAPPED is completed too, so a caller that goes straight to GetOverlappedResult
        // gets the same status and length as from the call.
        if (overlapped != NULL) {
            overlapped->InternalHigh = *bytes;
            overlapped->Internal = ToOverlappedStatus(status);
            SetEvent(event);
        }
        return true;
    }

    // The event and the status must show a pending request before it is added to the list. The
    // lock is held throughout, so the worker cannot complete the request and then have its signal
    // wiped out here.
    ResetEvent(event);
    overlapped->InternalHigh = 0;
    overlapped->Internal = kStatusPending;
    // The status and answer computed above are stored with the request. A set request that is
    // cancelled later has therefore changed the device all the same.
    PendingRequest request = {h,      deviceNumber, overlapped,
                              event,  out,          status,
                              answer, rule.mode,    GetTickCount64() + rule.delayMs};
    pending.push_back(request);
    // Only these modes end by time. Waking the worker makes it work out its wait again, in case
    // the new request is due before the others.
    if (rule.mode == Completion::Pending || rule.mode == Completion::PendingIgnoringCancel) {
        StartWorker();
        wake.Set();
    }
    *error = ERROR_IO_PENDING;
    return true;
}

// Compares both words of the descriptor. Returns the profile index, which is also the index in a
// handle's channel list, or -1.
int BusCore::FindChannel(const DeviceProfile& profile,
                         const AsioChannelDescriptor& descriptor) const {
    for (size_t i = 0; i < profile.channels.size(); ++i) {
        if (SameDescriptor(profile.channels[i].descriptor, descriptor)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// For the requests that carry only the second word. If several channels share it, the first one in
// the profile is taken.
int BusCore::FindChannelBySecond(const DeviceProfile& profile, uint64_t second) const {
    for (size_t i = 0; i < profile.channels.size(); ++i) {
        if (profile.channels[i].descriptor.Second == second) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool BusCore::ChannelAcquiredOnDevice(int device, size_t channel) const {
    // Looks at all open handles of the device, the asking one included. Orphaned handles are
    // excluded before their channel list is indexed, since its length belongs to a device that is
    // gone.
    for (const auto& entry : handles) {
        const OpenHandle& h = entry.second;
        if (!h.orphaned && h.device == device && h.channels[channel].acquired) {
            return true;
        }
    }
    return false;
}

bool BusCore::AnyChannelAcquiredOnDevice(int device) const {
    for (size_t i = 0; i < devices[device].profile.channels.size(); ++i) {
        if (ChannelAcquiredOnDevice(device, i)) {
            return true;
        }
    }
    return false;
}

bool BusCore::AnyHandleEnabledOnDevice(int device) const {
    for (const auto& entry : handles) {
        if (!entry.second.orphaned && entry.second.device == device && entry.second.enabled) {
            return true;
        }
    }
    return false;
}

// The kernel driver's answer to one request: the status, and on success the output.
DWORD BusCore::Answer(OpenHandle& handle, DWORD code, const std::vector<uint8_t>& input,
                      DWORD outputLength, std::vector<uint8_t>* output, RetiredClocks* retired) {
    const RequestShape* shape = FindShape(code);
    if (shape == NULL) {
        return ZSTATUS_INVALID_IOCTL;
    }
    // The lengths must match exactly. A buffer that is larger than needed is refused too, and the
    // cases below can read their input without checking it again.
    if (input.size() != shape->inputLength) {
        return ZSTATUS_INVALID_INBUF_SIZE;
    }
    if (outputLength != shape->outputLength) {
        return ZSTATUS_INVALID_OUTBUF_SIZE;
    }
    DeviceProfile& profile = devices[handle.device].profile;

    switch (code) {
    case MOVRA_IOCTL_GET_DRIVER_INFO: {
        DriverInfo info = {};
        info.InterfaceMajorVersion = profile.interfaceMajorVersion;
        info.InterfaceMinorVersion = profile.interfaceMinorVersion;
        WriteOutput(output, info);
        return 0;
    }
    case MOVRA_IOCTL_GET_CHANNEL_ID_STRING: {
        const ChannelIdStringRequest request = ReadInput<ChannelIdStringRequest>(input);
        const bool wantInput = request.IsInput != 0;
        // The index counts within one direction only. In the default profile, output 0 is the
        // channel at profile index 2.
        uint32_t index = 0;
        for (const ChannelProfile& channel : profile.channels) {
            if (channel.isInput != wantInput) {
                continue;
            }
            if (index++ == request.ChannelIndex) {
                // An overlong string arrives cut, without terminator.
                output->assign(kMovraChannelIdStringBytes, 0);
                const size_t n = channel.idString.size() < kMovraChannelIdStringBytes
                                     ? channel.idString.size()
                                     : kMovraChannelIdStringBytes;
                memcpy(output->data(), channel.idString.data(), n);
                return 0;
            }
        }
        return ZSTATUS_INVALID_INDEX;
    }
    case MOVRA_IOCTL_GET_MIN_ASIO_BUFFER_SIZE: {
        MinAsioBufferSizeRequest request = ReadInput<MinAsioBufferSizeRequest>(input);
        // Scales the minimum with the rate so that its duration stays about the same: a minimum of
        // 32 gives 32 at 44100, 64 at 96000 and 128 at 192000. Rates above that also use the
        // factor 4.
        const uint32_t factor =
            request.SampleRate <= 48000 ? 1 : (request.SampleRate <= 96000 ? 2 : 4);
        request.MinBufferSize = profile.minBufferSizeAt48k * factor;
        WriteOutput(output, request);
        return 0;
    }
    case MOVRA_IOCTL_GET_ASIO_BUFFER_SIZE:
        WriteOutput(output, CurrentBufferSize(profile));
        return 0;
    case MOVRA_IOCTL_ASIO_REGISTER_INSTANCE:
        if (ReadInput<uint32_t>(input) != profile.asioInstanceNumber) {
            return ZSTATUS_INVALID_PARAMETER;
        }
        handle.instanceRegistered = true;
        return 0;
    case MOVRA_IOCTL_ASIO_QUERY_SETTINGS: {
        AsioSettings settings = {};
        settings.CurrentSampleRate = profile.currentSampleRate;
        // A profile may report a count that differs from its list. Only the count changes then;
        // the entries still come from the list, limited to what the array holds.
        settings.PcmRateCount = profile.reportedPcmRateCount != 0
                                    ? profile.reportedPcmRateCount
                                    : static_cast<uint32_t>(profile.pcmRates.size());
        for (size_t i = 0; i < profile.pcmRates.size() && i < kMovraMaxRates; ++i) {
            settings.PcmRates[i] = profile.pcmRates[i];
        }
        settings.DsdRateCount = static_cast<uint32_t>(profile.dsdRates.size());
        for (size_t i = 0; i < profile.dsdRates.size() && i < kMovraMaxRates; ++i) {
            settings.DsdRates[i] = profile.dsdRates[i];
        }
        settings.CurrentBufferSize = CurrentBufferSize(profile);
        settings.SupportedFormats = profile.supportedFormats;
        settings.StateFlags = profile.dsdActive ? kMovraStateDsdActive : 0;
        WriteOutput(output, settings);
        return 0;
    }
    case MOVRA_IOCTL_ASIO_QUERY_CHANNELS: {
        AsioChannelList list = {};
        uint32_t inputs = 0;
        uint32_t outputs = 0;
        for (const ChannelProfile& channel : profile.channels) {
            uint32_t& count = channel.isInput ? inputs : outputs;
            AsioChannelDescriptor* slots = channel.isInput ? list.Inputs : list.Outputs;
            // Channels beyond the array's size are counted but not stored, so the reported count
            // can be larger than the number of descriptors in the answer.
            if (count < kMovraMaxChannels) {
                slots[count] = channel.descriptor;
            }
            ++count;
        }
        list.InputCount = profile.reportedInputCount != 0 ? profile.reportedInputCount : inputs;
        list.OutputCount = profile.reportedOutputCount != 0 ? profile.reportedOutputCount : outputs;
        WriteOutput(output, list);
        return 0;
    }
    case MOVRA_IOCTL_ASIO_GET_CHANNEL_INFO: {
        const AsioChannelDescriptor descriptor = ReadInput<AsioChannelDescriptor>(input);
        const int index = FindChannel(profile, descriptor);
        if (index < 0) {
            return ZSTATUS_INVALID_DESCRIPTOR;
        }
        const ChannelProfile& channel = profile.channels[index];
        AsioChannelProps props = {};
        props.Descriptor = descriptor;
        // A nonzero reportedDirection replaces the true one in this answer only; the channel is
        // still streamed and listed by isInput.
        props.Direction = channel.reportedDirection != 0
                              ? channel.reportedDirection
                              : (channel.isInput ? kMovraDirectionInput : kMovraDirectionOutput);
        props.SampleFormat = CurrentFormat(profile, channel);
        // Stops one short of the array, and since the structure was zeroed, the name ends with a
        // terminator even when it is cut.
        for (size_t i = 0; i < channel.name.size() && i + 1 < kMovraChannelNameChars; ++i) {
            props.Name[i] = static_cast<uint16_t>(channel.name[i]);
        }
        WriteOutput(output, props);
        return 0;
    }
    case MOVRA_IOCTL_ASIO_QUERY_LATENCIES: {
        AsioLatencies latencies = {profile.inputLatency, profile.outputLatency};
        WriteOutput(output, latencies);
        return 0;
    }
    case MOVRA_IOCTL_ASIO_SET_SAMPLE_RATE: {
        const uint32_t rate = ReadInput<uint32_t>(input);
        const std::vector<uint32_t>& rates =
            profile.dsdActive ? profile.dsdRates : profile.pcmRates;
        bool listed = false;
        for (uint32_t r : rates) {
            listed = listed || r == rate;
        }
        if (!listed) {
            return ZSTATUS_SAMPLE_RATE_NOT_SUPPORTED;
        }
        // A running clock took its rate when it started and would go on with the old one. The rate
        // must be in the list of the current mode before this is looked at, so an unknown rate is
        // reported as such even during streaming.
        if (AnyHandleEnabledOnDevice(handle.device)) {
            return ZSTATUS_SOUND_DEVICE_IN_USE;
        }
        profile.currentSampleRate = rate;
        return 0;
    }
    case MOVRA_IOCTL_ASIO_SET_FORMAT: {
        const uint32_t format = ReadInput<uint32_t>(input);
        if (format != kMovraStreamFormatPcm && format != kMovraStreamFormatDsd) {
            return ZSTATUS_INVALID_PARAMETER;
        }
        const bool dsd = format == kMovraStreamFormatDsd;
        if ((profile.supportedFormats & (dsd ? kMovraSupportsDsd : kMovraSupportsPcm)) == 0) {
            return ZSTATUS_FORMAT_NOT_SUPPORTED;
        }
        // The bits per sample of an attached buffer were checked against the current format.
        // Changing the mode with a channel acquired on any handle, this one included, would make
        // those buffers wrong.
        if (AnyChannelAcquiredOnDevice(handle.device)) {
            return ZSTATUS_SWITCH_STREAM_FORMAT_NOT_ALLOWED;
        }
        profile.dsdActive = dsd;
        const std::vector<uint32_t>& rates = dsd ? profile.dsdRates : profile.pcmRates;
        bool listed = false;
        for (uint32_t r : rates) {
            listed = listed || r == profile.currentSampleRate;
        }
        // A rate that the new mode lacks is replaced by the first in its list. With the default
        // profile, switching to DSD takes 48000 to 2822400, and switching back gives 44100, not
        // the earlier 48000.
        if (!listed && !rates.empty()) {
            profile.currentSampleRate = rates[0];
        }
        return 0;
    }
    case MOVRA_IOCTL_ASIO_GET_INSTANCE_NUM:
        WriteOutput(output, profile.asioInstanceNumber);
        return 0;
    case MOVRA_IOCTL_ASIO_GET_THREAD_PRIO:
        WriteOutput(output, profile.threadPriority);
        return 0;
    case MOVRA_IOCTL_ASIO_SET_THREAD_PRIO:
        profile.threadPriority = ReadInput<uint32_t>(input);
        return 0;
    case MOVRA_IOCTL_ASIO_REGISTER_SHARED_OBJECTS: {
        const SharedObjectsRequest request = ReadInput<SharedObjectsRequest>(input);
        // The memory and the events are used later from the clock's thread, so they are checked
        // now. The check covers this moment only: the host must keep them in place while it
        // streams. Bad values are reported before a missing instance registration.
        if (!IsCallerMemory(request.DoubleBufferState, sizeof(SharedDoubleBufferState)) ||
            !IsCallerHandle(request.SwitchEvent) || !IsCallerHandle(request.ResetEvent) ||
            !IsCallerHandle(request.LatencyChangedEvent)) {
            return ZSTATUS_INVALID_PARAMETER;
        }
        if (!handle.instanceRegistered) {
            return ZSTATUS_WRONG_DEVICE_STATE;
        }
        handle.sharedObjects = request;
        handle.sharedObjectsRegistered = true;
        return 0;
    }
    case MOVRA_IOCTL_ASIO_ACQUIRE_CHANNEL: {
        const int index = FindChannel(profile, ReadInput<AsioChannelDescriptor>(input));
        if (index < 0) {
            return ZSTATUS_INVALID_DESCRIPTOR;
        }
        // Applies to the same handle as well: acquiring a channel twice without a release in
        // between fails.
        if (ChannelAcquiredOnDevice(handle.device, index)) {
            return ZSTATUS_IN_USE;
        }
        if (!handle.sharedObjectsRegistered) {
            return ZSTATUS_WRONG_DEVICE_STATE;
        }
        handle.channels[index].acquired = true;
        return 0;
    }
    case MOVRA_IOCTL_ASIO_RELEASE_CHANNEL: {
        const ReleaseChannelRequest request = ReadInput<ReleaseChannelRequest>(input);
        if (request.Zero != 0) {
            return ZSTATUS_INVALID_PARAMETER;
        }
        const int index = FindChannelBySecond(profile, request.Second);
        if (index < 0) {
            return ZSTATUS_INVALID_DESCRIPTOR;
        }
        if (!handle.channels[index].acquired) {
            return ZSTATUS_WRONG_DEVICE_STATE;
        }
        // Forgets the buffer together with the acquisition. The lock is held, so no tick is
        // writing to it now, and later ticks find the channel not attached; the host may free the
        // memory after this request.
        handle.channels[index] = ChannelUse();
        bool anyAcquired = false;
        for (const ChannelUse& use : handle.channels) {
            anyAcquired = anyAcquired || use.acquired;
        }
        if (!anyAcquired) {
            // Nothing left to stream: the handle is idle again.
            KeepHostSwitches(handle);
            // The switch count has to be read before this call, because KeepHostSwitches does
            // nothing once the handle has no clock.
            StopClock(handle, retired);
            handle.enabled = false;
        }
        return 0;
    }
    case MOVRA_IOCTL_ASIO_ATTACH_DOUBLE_BUFFER: {
        const AttachDoubleBufferRequest request = ReadInput<AttachDoubleBufferRequest>(input);
        const int index = FindChannelBySecond(profile, request.Second);
        if (index < 0) {
            return ZSTATUS_INVALID_DESCRIPTOR;
        }
        if (!handle.channels[index].acquired) {
            return ZSTATUS_WRONG_DEVICE_STATE;
        }
        // A DSD channel carries 1 bit per sample and any other channel 32, so the default DSD
        // buffer of 16384 samples takes 2048 bytes per half.
        const uint32_t bits =
            CurrentFormat(profile, profile.channels[index]) == MOVRA_FORMAT_DSD_MSB ? 1 : 32;
        // Both halves have to be writable memory. The factor is a 64-bit constant, so doubling a
        // large half size does not overflow 32 bits.
        if (request.BitsPerSample != bits || request.HalfSizeBytes == 0 ||
            !IsCallerMemory(request.Half0, 2ull * request.HalfSizeBytes)) {
            return ZSTATUS_INVALID_PARAMETER;
        }
        handle.channels[index].attached = true;
        handle.channels[index].buffer = request;
        return 0;
    }
    case MOVRA_IOCTL_ASIO_ENABLE_CHANNELS: {
        bool anyAttached = false;
        // One attached channel is enough. Tick skips inputs without a buffer, and an output
        // without one simply supplies no data.
        for (const ChannelUse& use : handle.channels) {
            anyAttached = anyAttached || use.attached;
        }
        if (!handle.sharedObjectsRegistered || !anyAttached) {
            return ZSTATUS_WRONG_DEVICE_STATE;
        }
        const uint32_t bufferSize = ReadInput<uint32_t>(input);
        if (bufferSize == 0) {
            return ZSTATUS_INVALID_PARAMETER;
        }
        // Enabling again starts over with the new size.
        StopClock(handle, retired);
        // Set before the clock is started, since StartClock takes it back if the thread cannot be
        // created.
        handle.enabled = true;
        handle.enabledBufferSize = bufferSize;
        return StartClock(handle, bufferSize);
    }
    case MOVRA_IOCTL_ASIO_DISABLE_CHANNELS:
        KeepHostSwitches(handle);
        StopClock(handle, retired);
        handle.enabled = false;
        return 0;
    }
    return ZSTATUS_INVALID_IOCTL;
}

// ---------------------------------------------------------------------------------
// The streaming clock

DWORD BusCore::StartClock(OpenHandle& handle, uint32_t bufferSize) {
    Device& device = devices[handle.device];
    StreamRecord& stream = device.stream;
    // The figures describe one stream, so they begin again here. The ring's memory is reserved now
    // so that adding a time in Tick does not have to allocate.
    stream.ticks = 0;
    stream.overruns = 0;
    stream.tickTimes.clear();
    stream.tickTimes.reserve(VirtualBus::kTickTimeCapacity);

    StreamClock* clock = new StreamClock;
    clock->bus = this;
    clock->owner = &handle;
    clock->bufferSize = bufferSize;
    clock->rate = device.profile.currentSampleRate;
    // Splits the profile's channels by direction, keeping their order. Tick pairs the lists by
    // position: the first output is played back into the first input.
    for (size_t i = 0; i < device.profile.channels.size(); ++i) {
        (device.profile.channels[i].isInput ? clock->inputs : clock->outputs).push_back(i);
    }
    QueryPerformanceFrequency(&clock->frequency);
    const DWORD error = clock->thread.CreateCrtAwareThread(&clock->callback, 0, 0);
    // Without a thread there is no clock: the handle goes back to not enabled, and handle.clock
    // keeps the NULL that StopClock left.
    if (error != ERROR_SUCCESS) {
        delete clock;
        handle.enabled = false;
        return ZSTATUS_NO_MEMORY;
    }
    // The new thread may already be running, but its first Tick waits for the lock that the caller
    // holds, and by then the handle is complete.
    handle.clock = clock;
    return 0;
}

// At the host's own disable or release its shared state is still there: the
// switch count it leaves is kept for Stats.
void BusCore::KeepHostSwitches(const OpenHandle& handle) {
    if (handle.clock != NULL) {
        devices[handle.device].stream.hostSwitches =
            SlotPointer<SharedDoubleBufferState>(handle.sharedObjects.DoubleBufferState)
                ->SwitchCount;
    }
}

// Must be called with the lock held. Ownership moves to the retired list, and the NULL makes a
// second call harmless, so the callers need not know whether a clock is running.
void BusCore::StopClock(OpenHandle& handle, RetiredClocks* retired) {
    if (handle.clock == NULL) {
        return;
    }
    handle.clock->stopping = true;
    handle.clock->wake.Set();
    retired->push_back(handle.clock);
    handle.clock = NULL;
}

// Must be called without the lock. Each clock is deleted only after its thread has ended, because
// the thread uses the object up to its last step.
void BusCore::JoinClocks(RetiredClocks& retired) {
    for (StreamClock* clock : retired) {
        clock->thread.WaitForTerminationAndClose(INFINITE);
        delete clock;
    }
    retired.clear();
}

// One tick under the lock, so that no channel is released or handle closed while
// its buffers are written, and no signal follows a stop. The work is a copy of one
// half per channel and one event: short.
TickResult BusCore::Tick(StreamClock& clock) {
    WnCriticalSectionLock hold(lock);
    // Checked before owner is used: after Close the map entry is gone, although this thread may
    // only now have got the lock.
    if (clock.stopping) {
        return TickResult::Stop;
    }
    const OpenHandle& handle = *clock.owner;
    StreamRecord& stream = devices[handle.device].stream;
    // Returns before anything is counted or signalled, so a stopped device causes no overruns.
    if (stream.stopped) {
        return TickResult::Skipped;
    }
    SharedDoubleBufferState* state =
        SlotPointer<SharedDoubleBufferState>(handle.sharedObjects.DoubleBufferState);
    // The number of ticks delivered, not the position in the schedule, decides the half, so the
    // halves go on alternating after ticks were skipped.
    const uint64_t k = clock.delivered;
    const uint32_t half = static_cast<uint32_t>(k & 1);
    // Tick k needs the switches of ticks 0 .. k - 1 completed, less those already
    // found missing: a host that lost one switch and keeps pace after it overran
    // once, not on every tick from then on.
    if (static_cast<int64_t>(state->SwitchCount) < static_cast<int64_t>(k - clock.lost)) {
        // For example, at tick 5 with 4 switches completed, 4 < 5 counts an overrun and lost
        // becomes 1. If the host has 5 switches at tick 6, then 5 < 6 - 1 is false and nothing
        // more is counted.
        ++stream.overruns;
        ++clock.lost;
    }

    for (size_t i = 0; i < clock.inputs.size(); ++i) {
        const ChannelUse& in = handle.channels[clock.inputs[i]];
        if (!in.attached) {
            continue;
        }
        uint8_t* target = HalfAddress(in.buffer, half);
        const ChannelUse* out =
            i < clock.outputs.size() ? &handle.channels[clock.outputs[i]] : NULL;
        if (out != NULL && out->attached) {
            // The output half the host filled at the previous switch.
            const uint32_t size = in.buffer.HalfSizeBytes < out->buffer.HalfSizeBytes
                                      ? in.buffer.HalfSizeBytes
                                      : out->buffer.HalfSizeBytes;
            // Copies the smaller of the two half sizes, so neither buffer is overrun when the host
            // attached them with different sizes. This loopback delivers on an input what the host
            // wrote to the output at the same position.
            memcpy(target, HalfAddress(out->buffer, 1 - half), size);
        } else if (in.buffer.BitsPerSample == 1) {
            memset(target, 0x96, in.buffer.HalfSizeBytes);
        } else {
            // The half may be smaller than the enabled buffer size asks for, so the number of
            // samples is limited to what fits. Any room beyond them keeps its old content.
            const uint32_t fits = in.buffer.HalfSizeBytes / sizeof(int32_t);
            const uint32_t samples = clock.bufferSize < fits ? clock.bufferSize : fits;
            // Counted in delivered ticks, so the signal continues without a gap after a stop: with
            // 256 samples, tick 3 starts at frame 768.
            const uint64_t frame = k * clock.bufferSize;
            for (uint32_t s = 0; s < samples; ++s) {
                const int32_t sample =
                    VirtualBus::TestSignalSample(static_cast<uint32_t>(i), frame + s);
                memcpy(target + s * sizeof(int32_t), &sample, sizeof(int32_t));
            }
        }
    }

    // The data must be in place before the host can see the index.
    MemoryBarrier();
    state->BufferIndex = static_cast<int32_t>(half);
    MemoryBarrier();

    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // Fills the ring first, then overwrites the oldest entry. Relies on ticks not yet being raised
    // for this tick, so that it is the index of the slot to write.
    if (stream.tickTimes.size() < VirtualBus::kTickTimeCapacity) {
        stream.tickTimes.push_back(now);
    } else {
        stream.tickTimes[stream.ticks % VirtualBus::kTickTimeCapacity] = now;
    }
    ++stream.ticks;
    ++clock.delivered;
    // Kept on each tick so that Stats still has a recent count after RemoveDevice, which stops the
    // clock without reading the host's memory.
    stream.hostSwitches = state->SwitchCount;
    // The signal comes after the index and the counters. A host that wakes up finds the new half
    // selected, and a call to Stats, which needs the lock, already includes this tick.
    SetEvent(SlotHandle(handle.sharedObjects.SwitchEvent));
    // Compared after delivered was raised, so a value of 3 fires with the third tick of the clock.
    // It is cleared and so fires once; a number the clock has already passed stays armed until a
    // later clock reaches it.
    if (stream.resetAfterTicks != 0 && stream.resetAfterTicks == clock.delivered) {
        stream.resetAfterTicks = 0;
        if (handle.sharedObjectsRegistered) {
            SetEvent(SlotHandle(handle.sharedObjects.ResetEvent));
        }
    }
    return TickResult::Delivered;
}

// The member pointer selects the event to set. Handles that have registered their objects are
// signalled whether or not they are streaming.
void BusCore::RaiseEvent(int device, uint64_t SharedObjectsRequest::*event) {
    WnCriticalSectionLock hold(lock);
    for (const auto& entry : handles) {
        const OpenHandle& h = entry.second;
        if (!h.orphaned && h.device == device && h.sharedObjectsRegistered) {
            SetEvent(SlotHandle(h.sharedObjects.*event));
        }
    }
}

// Counter units from tick 0 to the tick, to the unit: the schedule does not drift.
int64_t StreamClock::Offset(uint64_t tick) const {
    // Whole seconds and the remainder are converted apart, which keeps the products small. At
    // 48000 Hz, 256 samples and a 10 MHz counter, tick 1 is at 53333 and tick 375 at exactly
    // 20000000; adding 53333 each time would give 19999875.
    const uint64_t samples = tick * bufferSize;
    const uint64_t f = static_cast<uint64_t>(frequency.QuadPart);
    return static_cast<int64_t>((samples / rate) * f + (samples % rate) * f / rate);
}

// false: the clock is stopping.
bool StreamClock::WaitUntil(int64_t due) {
    for (;;) {
        // Tested on each round, also right after a wait was cut short. The event stays set after a
        // stop, so a stop just before the wait is noticed too.
        if (stopping) {
            return false;
        }
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        const int64_t remaining = due - now.QuadPart;
        if (remaining <= 0) {
            return true;
        }
        // With 5 ms left the thread waits 3 ms and looks at the counter again. A wait that returns
        // early or late does no harm, as the remaining time is worked out anew each round.
        const int64_t ms = remaining * 1000 / frequency.QuadPart;
        if (ms > kSpinMs) {
            WaitForSingleObject(wake.GetHandle(), static_cast<DWORD>(ms - kSpinMs));
        } else {
            YieldProcessor();
            Sleep(0);
        }
    }
}

DWORD StreamClock::Run() {
    // The thread sleeps or polls most of the time, and at this priority other threads of the
    // process rarely delay a tick.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    // Asks for timer steps of 1 ms, on which the waits in WaitUntil depend. The matching
    // timeEndPeriod follows the loop, and each way out of the loop leads there.
    timeBeginPeriod(1);
    // From the thread's start, so that its start-up does not make tick 0 late.
    QueryPerformanceCounter(&start);
    uint64_t next = 0; // the position in the schedule
    for (;;) {
        // The due time comes from the start and not from the previous tick, so a late tick does
        // not move the later ones. A thread that has fallen behind delivers the ticks it owes one
        // after another.
        if (!WaitUntil(start.QuadPart + Offset(next))) {
            break;
        }
        const TickResult result = bus->Tick(*this);
        if (result == TickResult::Stop) {
            break;
        }
        ++next;
        if (result == TickResult::Delivered) {
            continue;
        }
        // A device that does not deliver owes nothing: when it resumes, it goes on
        // from the schedule's present point.
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        // Moves on to the first position still in the future, so that a long stop is not followed
        // by a burst of ticks.
        while (start.QuadPart + Offset(next) <= now.QuadPart) {
            ++next;
        }
    }
    timeEndPeriod(1);
    return 0;
}

// ---------------------------------------------------------------------------------
// The seam's entry points

namespace {

// The call to Instance creates the bus if needed, and its constructor sets gBusState, so the
// pointer is valid on return.
BusCore& Bus() {
    VirtualBus::Instance();
    return *gBusState;
}

// Turns an error code into the Win32 convention. The last error is set on success too, to 0.
BOOL Done(DWORD error) {
    SetLastError(error);
    return error == ERROR_SUCCESS ? TRUE : FALSE;
}

HDEVINFO WINAPI BusSetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND,
                                        DWORD flags) {
    DWORD error = 0;
    const HDEVINFO set = Bus().GetClassDevs(classGuid, enumerator, flags, &error);
    // Set in both cases: the set returned is INVALID_HANDLE_VALUE when the error is not 0, and a
    // valid set, perhaps empty, otherwise.
    SetLastError(error);
    return set;
}

BOOL WINAPI BusSetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA info,
                                           const GUID* interfaceClass, DWORD index,
                                           PSP_DEVICE_INTERFACE_DATA data) {
    return Done(Bus().EnumDeviceInterfaces(set, info, interfaceClass, index, data));
}

BOOL WINAPI BusSetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                                PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                                DWORD size, PDWORD required,
                                                PSP_DEVINFO_DATA info) {
    return Done(Bus().GetDeviceInterfaceDetail(set, data, detail, size, required, info));
}

BOOL WINAPI BusSetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA info) {
    return Done(Bus().EnumDeviceInfo(set, index, info));
}

BOOL WINAPI BusSetupDiGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA info, PWSTR buffer,
                                           DWORD size, PDWORD required) {
    return Done(Bus().GetDeviceInstanceId(set, info, buffer, size, required));
}

BOOL WINAPI BusSetupDiGetDevicePropertyW(HDEVINFO set, PSP_DEVINFO_DATA info, const DEVPROPKEY* key,
                                         DEVPROPTYPE* type, PBYTE buffer, DWORD size,
                                         PDWORD required, DWORD flags) {
    return Done(Bus().GetDeviceProperty(set, info, key, type, buffer, size, required, flags));
}

BOOL WINAPI BusSetupDiDestroyDeviceInfoList(HDEVINFO set) {
    return Done(Bus().DestroyDeviceInfoList(set));
}

HANDLE WINAPI BusCreateFileW(LPCWSTR path, DWORD access, DWORD share,
                             LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                             HANDLE templateFile) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    // For a device of the bus only the path counts; access, sharing and flags are ignored. In
    // particular, requests can be overlapped without the flag for it.
    if (!Bus().Open(path, &handle, &error)) {
        return ::CreateFileW(path, access, share, security, disposition, flags, templateFile);
    }
    SetLastError(error);
    return handle;
}

BOOL WINAPI BusCloseHandle(HANDLE handle) {
    // A handle that the bus does not know is closed by the system, so one function serves for
    // files and events as well as for virtual devices.
    if (!Bus().Close(handle)) {
        return ::CloseHandle(handle);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI BusDeviceIoControl(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                               DWORD outSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
    DWORD bytes = 0;
    DWORD error = 0;
    if (!Bus().Request(handle, code, in, inSize, out, outSize, overlapped, &bytes, &error)) {
        return ::DeviceIoControl(handle, code, in, inSize, out, outSize, bytesReturned, overlapped);
    }
    if (bytesReturned != NULL) {
        *bytesReturned = bytes;
    }
    // A pending request takes this way too: the caller sees FALSE with ERROR_IO_PENDING, as it
    // would from a real overlapped call.
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI BusCancelIo(HANDLE handle) {
    // Success means that the handle belongs to the bus, not that something was cancelled; a handle
    // with nothing pending also gives TRUE.
    if (!Bus().Cancel(handle)) {
        return ::CancelIo(handle);
    }
    return TRUE;
}

} // namespace

// ---------------------------------------------------------------------------------
// VirtualBus

DeviceProfile DefaultDeviceProfile() {
    DeviceProfile p;
    p.asioInstanceNumber = 1;
    p.interfaceMajorVersion = kMovraInterfaceMajorVersion;
    p.interfaceMinorVersion = kMovraInterfaceMinorVersion;
    p.instanceId = L"USB\\VID_1D50&PID_6180\\MV0001";
    // {3F5A9C21-7D4E-4B68-A1C0-9E2B6D4F8A13}
    p.containerId = {0x3f5a9c21, 0x7d4e, 0x4b68, {0xa1, 0xc0, 0x9e, 0x2b, 0x6d, 0x4f, 0x8a, 0x13}};
    // Left zero here, since the final descriptors contain the device number that AddDevice gives
    // out.
    const AsioChannelDescriptor assigned = {0, 0};
    p.channels = {
        {true, MOVRA_FORMAT_INT32, L"In 1", "in1", assigned, 0},
        {true, MOVRA_FORMAT_INT32, L"In 2", "in2", assigned, 0},
        {false, MOVRA_FORMAT_INT32, L"Out 1", "out1", assigned, 0},
        {false, MOVRA_FORMAT_INT32, L"Out 2", "out2", assigned, 0},
    };
    p.currentSampleRate = 48000;
    p.pcmRates = {44100, 48000, 88200, 96000, 176400, 192000};
    p.dsdRates = {2822400, 5644800};
    p.supportedFormats = kMovraSupportsPcm | kMovraSupportsDsd;
    p.dsdActive = false;
    p.bufferSize = 256;
    // About the period of 256 samples at 48 kHz at DSD64 (5.8 ms), half of it at DSD128.
    p.dsdBufferSize = 16384;
    p.minBufferSizeAt48k = 32;
    p.inputLatency = 256;
    p.outputLatency = 256;
    p.threadPriority = 15;
    // Zero means that the true number of list entries is reported. A test can set another value to
    // see how a caller handles a count that does not fit the list.
    p.reportedInputCount = 0;
    p.reportedOutputCount = 0;
    p.reportedPcmRateCount = 0;
    return p;
}

VirtualBus::VirtualBus() : mState(new State) {
    // The entry points are plain functions without a context argument and find the state through
    // this pointer.
    gBusState = mState;
}

VirtualBus::~VirtualBus() {
    gBusState = NULL;
    delete mState;
}

// Never destroyed: requests may still arrive from threads that outlive static
// destruction.
VirtualBus& VirtualBus::Instance() {
    static VirtualBus* bus = new VirtualBus();
    return *bus;
}

bool VirtualBus::Install() {
    Instance();
    WnDeviceApi api;
    api.SetupDiGetClassDevsW = &BusSetupDiGetClassDevsW;
    api.SetupDiEnumDeviceInterfaces = &BusSetupDiEnumDeviceInterfaces;
    api.SetupDiGetDeviceInterfaceDetailW = &BusSetupDiGetDeviceInterfaceDetailW;
    api.SetupDiEnumDeviceInfo = &BusSetupDiEnumDeviceInfo;
    api.SetupDiGetDeviceInstanceIdW = &BusSetupDiGetDeviceInstanceIdW;
    api.SetupDiGetDevicePropertyW = &BusSetupDiGetDevicePropertyW;
    api.SetupDiDestroyDeviceInfoList = &BusSetupDiDestroyDeviceInfoList;
    api.CreateFileW = &BusCreateFileW;
    api.CloseHandle = &BusCloseHandle;
    api.DeviceIoControl = &BusDeviceIoControl;
    api.CancelIo = &BusCancelIo;
    // If the table is refused, for instance because Install ran before, the call still succeeds
    // when the bus's own DeviceIoControl is the one in force.
    if (WnSetDeviceApi(api)) {
        return true;
    }
    return WnGetDeviceApi().DeviceIoControl == &BusDeviceIoControl;
}

void VirtualBus::Reset() {
    RetiredClocks retired;
    {
        WnCriticalSectionLock hold(mState->lock);
        mState->CompleteAll([](const PendingRequest&, const void*) { return true; }, NULL,
                            kStatusCancelled);
        for (auto& entry : mState->handles) {
            // Stopped in the same hold of the lock in which the devices are cleared, so no tick
            // can look up a device that is gone.
            BusCore::StopClock(entry.second, &retired);
            entry.second.enabled = false;
            // The caller still owns these handles and has to close them. Until then their requests
            // fail with ZSTATUS_DEVICE_REMOVED, even when a new device has taken the old number.
            entry.second.orphaned = true;
        }
        mState->devices.clear();
        // The old sets are not deleted, as a caller may still be using them, but they no longer
        // count as open.
        ++mState->generation;
        mState->rules.clear();
        mState->requestFaults.clear();
        mState->setupDiFaults.clear();
        mState->log.clear();
    }
    BusCore::JoinClocks(retired);
}

int VirtualBus::AddDevice(const DeviceProfile& profile) {
    WnCriticalSectionLock hold(mState->lock);
    const int number = static_cast<int>(mState->devices.size());
    Device device;
    device.profile = profile;
    for (size_t i = 0; i < device.profile.channels.size(); ++i) {
        AsioChannelDescriptor& d = device.profile.channels[i].descriptor;
        // Descriptors given in the profile are kept. An open one gets the device number and 0x100
        // plus its index, so channel 3 of device 2 becomes {2, 0x103}.
        if (IsZero(d)) {
            d.First = static_cast<uint64_t>(number);
            d.Second = 0x100 + i;
        }
    }
    device.path = L"\\\\?\\vdev#movra#" + Hex(static_cast<uint32_t>(number + 1), 4) + L"#" +
                  GuidText(kVirtualInterfaceClass);
    // Continues through Reset, unlike the device numbers, which start again at 0.
    device.devInst = mState->nextDevInst++;
    device.removed = false;
    device.openError = 0;
    device.stream = StreamRecord();
    mState->devices.push_back(device);
    return number;
}

void VirtualBus::RemoveDevice(int device) {
    RetiredClocks retired;
    {
        WnCriticalSectionLock hold(mState->lock);
        if (device < 0 || static_cast<size_t>(device) >= mState->devices.size()) {
            return;
        }
        // Only marked, not erased, so the numbers of the other devices stay valid. New requests on
        // open handles fail from here on.
        mState->devices[device].removed = true;
        // Requests already pending end with the removal status instead of a cancellation, and
        // those that ignore Cancel end here as well. The number is passed by address, which is
        // fine because the call returns before the local goes away.
        mState->CompleteAll([](const PendingRequest& r,
                               const void* d) { return r.device == *static_cast<const int*>(d); },
                            &device, ZSTATUS_DEVICE_REMOVED);
        for (auto& entry : mState->handles) {
            if (!entry.second.orphaned && entry.second.device == device) {
                BusCore::StopClock(entry.second, &retired);
                entry.second.enabled = false;
            }
        }
    }
    BusCore::JoinClocks(retired);
}

std::wstring VirtualBus::DevicePath(int device) const {
    WnCriticalSectionLock hold(mState->lock);
    if (device < 0 || static_cast<size_t>(device) >= mState->devices.size()) {
        return std::wstring();
    }
    return mState->devices[device].path;
}

DeviceProfile VirtualBus::Profile(int device) const {
    WnCriticalSectionLock hold(mState->lock);
    if (device < 0 || static_cast<size_t>(device) >= mState->devices.size()) {
        return DeviceProfile();
    }
    return mState->devices[device].profile;
}

void VirtualBus::SetCompletion(int device, DWORD code, Completion mode, DWORD delayMs) {
    WnCriticalSectionLock hold(mState->lock);
    // Without this, older rules for single devices would win over the new general one, since
    // FindRule looks for them first. Rules with a different code are kept.
    if (device == -1) {
        for (auto it = mState->rules.begin(); it != mState->rules.end();) {
            if (it->first.second == code) {
                it = mState->rules.erase(it);
            } else {
                ++it;
            }
        }
    }
    const CompletionRule rule = {mode, delayMs};
    mState->rules[std::make_pair(device, code)] = rule;
}

void VirtualBus::FailRequest(int device, DWORD code, unsigned nth, DWORD status) {
    // TakeRequestFault decrements before it compares, so a count of 0 would wrap around to the
    // largest value and the fault would practically never fire.
    if (nth == 0) {
        return;
    }
    WnCriticalSectionLock hold(mState->lock);
    const RequestFault fault = {device, code, nth, status};
    mState->requestFaults.push_back(fault);
}

void VirtualBus::FailSetupDi(SetupDiCall call, unsigned nth, DWORD error) {
    if (nth == 0) {
        return;
    }
    WnCriticalSectionLock hold(mState->lock);
    const SetupDiFault fault = {call, nth, error};
    mState->setupDiFaults.push_back(fault);
}

void VirtualBus::FailOpen(int device, DWORD error) {
    WnCriticalSectionLock hold(mState->lock);
    if (device >= 0 && static_cast<size_t>(device) < mState->devices.size()) {
        // Stays in force for all later opens until it is set back to 0. Handles that are already
        // open are not affected.
        mState->devices[device].openError = error;
    }
}

std::vector<RequestRecord> VirtualBus::Requests() const {
    WnCriticalSectionLock hold(mState->lock);
    return std::vector<RequestRecord>(mState->log.begin(), mState->log.end());
}

std::vector<RequestRecord> VirtualBus::Requests(DWORD code) const {
    WnCriticalSectionLock hold(mState->lock);
    std::vector<RequestRecord> result;
    for (const RequestRecord& record : mState->log) {
        if (record.code == code) {
            result.push_back(record);
        }
    }
    return result;
}

void VirtualBus::ClearRequests() {
    WnCriticalSectionLock hold(mState->lock);
    mState->log.clear();
}

VirtualBus::StreamStats VirtualBus::Stats(int device) const {
    WnCriticalSectionLock hold(mState->lock);
    StreamStats stats = {};
    if (device < 0 || static_cast<size_t>(device) >= mState->devices.size()) {
        return stats;
    }
    const StreamRecord& stream = mState->devices[device].stream;
    stats.ticks = stream.ticks;
    stats.overruns = stream.overruns;
    stats.hostSwitches = stream.hostSwitches;
    // For an enabled handle the count is read live from the host's memory; otherwise the value
    // kept by the last tick, disable or release is returned. The lock keeps the stream from being
    // disabled during the read.
    for (const auto& entry : mState->handles) {
        const OpenHandle& h = entry.second;
        if (!h.orphaned && h.device == device && h.enabled) {
            stats.enabled = true;
            // While it streams the host keeps the shared state.
            stats.hostSwitches =
                SlotPointer<SharedDoubleBufferState>(h.sharedObjects.DoubleBufferState)
                    ->SwitchCount;
        }
    }
    return stats;
}

std::vector<LARGE_INTEGER> VirtualBus::TickTimes(int device) const {
    WnCriticalSectionLock hold(mState->lock);
    std::vector<LARGE_INTEGER> times;
    if (device < 0 || static_cast<size_t>(device) >= mState->devices.size()) {
        return times;
    }
    const StreamRecord& stream = mState->devices[device].stream;
    const size_t size = stream.tickTimes.size();
    // When the ring is full, the next slot to be overwritten holds the oldest time, so the result
    // is in order of time. With an empty ring the loop does not run, and the division by size is
    // not reached.
    const size_t oldest = size < kTickTimeCapacity ? 0 : stream.ticks % kTickTimeCapacity;
    times.reserve(size);
    for (size_t i = 0; i < size; ++i) {
        times.push_back(stream.tickTimes[(oldest + i) % size]);
    }
    return times;
}

// The clock keeps running while stopped and skips its ticks. When it is allowed to deliver again,
// it continues at the next position of the same schedule.
void VirtualBus::StopTicks(int device, bool stopped) {
    WnCriticalSectionLock hold(mState->lock);
    if (device >= 0 && static_cast<size_t>(device) < mState->devices.size()) {
        mState->devices[device].stream.stopped = stopped;
    }
}

void VirtualBus::RaiseResetEvent(int device) {
    mState->RaiseEvent(device, &SharedObjectsRequest::ResetEvent);
}

void VirtualBus::RaiseLatencyEvent(int device) {
    mState->RaiseEvent(device, &SharedObjectsRequest::LatencyChangedEvent);
}

void VirtualBus::RaiseResetAfterTicks(int device, uint64_t ticks) {
    WnCriticalSectionLock hold(mState->lock);
    if (device >= 0 && static_cast<size_t>(device) < mState->devices.size()) {
        // Just stores the number; Tick does the comparison, and it counts from the start of the
        // clock, not from this call. Zero takes back a planned reset.
        mState->devices[device].stream.resetAfterTicks = ticks;
    }
}

int32_t VirtualBus::TestSignalSample(uint32_t inputChannel, uint64_t frame) {
    // Puts the channel plus one in the top byte and the low 24 bits of the frame below it, so
    // channel 0 starts with 0x01000000 and no sample of the first channels is zero. The bits are
    // copied into the signed result unchanged.
    const uint32_t bits = ((inputChannel + 1) << 24) | static_cast<uint32_t>(frame & 0xFFFFFF);
    int32_t sample;
    memcpy(&sample, &bits, sizeof(sample));
    return sample;
}

unsigned VirtualBus::OpenHandleCount() const {
    WnCriticalSectionLock hold(mState->lock);
    unsigned count = 0;
    for (const auto& entry : mState->handles) {
        count += entry.second.orphaned ? 0 : 1;
    }
    return count;
}

unsigned VirtualBus::OpenDeviceInfoSetCount() const {
    WnCriticalSectionLock hold(mState->lock);
    unsigned count = 0;
    for (const Snapshot* snapshot : mState->snapshots) {
        // Lets a test find sets that were never destroyed, without counting those left over from
        // before the last Reset.
        count += snapshot->generation == mState->generation ? 1 : 0;
    }
    return count;
}

} // namespace vdev
