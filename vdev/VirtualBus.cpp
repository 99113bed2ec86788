// The public bus: VirtualBus and the default device profile.

#include "vdev/BusCore.h"

#include "libwn/WnStatusCodes.h"

#include <string.h>

namespace vdev {

// {6A1C3D52-8B0E-4F27-9D44-5C2E7B81A3F6}
const GUID kVirtualInterfaceClass = {
    0x6a1c3d52, 0x8b0e, 0x4f27, {0x9d, 0x44, 0x5c, 0x2e, 0x7b, 0x81, 0xa3, 0xf6}};

namespace internal {

// Points at the state of the one VirtualBus: its constructor sets it and its destructor clears it.
// A second VirtualBus would redirect the pointer, and destroying either one would leave it NULL,
// so code should go through VirtualBus::Instance().
BusCore* gBusState = NULL;

} // namespace internal

using namespace internal;

namespace {

bool IsZero(const AsioChannelDescriptor& d) {
    return d.First == 0 && d.Second == 0;
}

// Lower-case hexadecimal, zero-padded to the width.
std::wstring Hex(uint32_t value, int digits) {
    // Digits are filled from the right, so Hex(0x1A, 4) gives "001a". A value too wide for the
    // width loses its upper digits without notice.
    std::wstring text(digits, L'0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4) {
        text[i] = L"0123456789abcdef"[value & 0xF];
    }
    return text;
}

std::wstring GuidText(const GUID& g) {
    std::wstring text = L"{" + Hex(g.Data1, 8) + L"-" + Hex(g.Data2, 4) + L"-" + Hex(g.Data3, 4) +
                        L"-" + Hex(g.Data4[0], 2) + Hex(g.Data4[1], 2) + L"-";
    // The first two bytes of Data4 form the fourth group, and the other six run together as the
    // last one.
    for (int i = 2; i < 8; ++i) {
        text += Hex(g.Data4[i], 2);
    }
    return text + L"}";
}

} // namespace

// Adds nothing to BusCore. It gives the private State type a definition, and as a derived class
// its pointer can also be stored in gBusState.
struct VirtualBus::State : BusCore {};

DeviceProfile DefaultDeviceProfile() {
    DeviceProfile p;
    p.asioInstanceNumber = 1;
    p.interfaceMajorVersion = kMovraInterfaceMajorVersion;
    p.interfaceMinorVersion = kMovraInterfaceMinorVersion;
    p.instanceId = L"USB\\VID_1D50&PID_6180\\MV0001";
    // {3F5A9C21-7D4E-4B68-A1C0-9E2B6D4F8A13}
    p.containerId = {0x3f5a9c21, 0x7d4e, 0x4b68, {0xa1, 0xc0, 0x9e, 0x2b, 0x6d, 0x4f, 0x8a, 0x13}};
    // A descriptor of zeros is a placeholder: AddDevice replaces it with a value made from the
    // device number and the channel index, so the same profile can be added several times without
    // two channels sharing a descriptor.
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
    p.unreportedDelay = 0;
    p.corruptedSample = 0;
    p.threadPriority = 15;
    p.clockPpm = 0.0;
    p.reportedInputCount = 0;
    p.reportedOutputCount = 0;
    p.reportedPcmRateCount = 0;
    return p;
}

VirtualBus::VirtualBus() : mState(new State) {
    gBusState = mState;
}

VirtualBus::~VirtualBus() {
    // Cleared before the delete, so that the global pointer does not refer to freed memory at any
    // moment.
    gBusState = NULL;
    delete mState;
}

// Never destroyed: requests may still arrive from threads that outlive static
// destruction.
VirtualBus& VirtualBus::Instance() {
    // A local static is initialised once even when several threads arrive together, so they all
    // get the same bus.
    static VirtualBus* bus = new VirtualBus();
    return *bus;
}

bool VirtualBus::Install() {
    // Creates the bus before its functions go into the seam, so that gBusState is set by the time
    // the first call can come in.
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
    if (WnSetDeviceApi(api)) {
        return true;
    }
    // The seam was already taken. That still counts as success when this bus is the one that holds
    // it, which makes a repeated Install harmless; one function pointer is enough to tell.
    return WnGetDeviceApi().DeviceIoControl == &BusDeviceIoControl;
}

void VirtualBus::Reset() {
    // Collects the clocks stopped under the lock so that they can be joined after it is released.
    // A clock thread waiting for the lock could not end while this thread held it and waited for
    // the join.
    RetiredClocks retired;
    {
        WnCriticalSectionLock hold(mState->lock);
        // The predicate accepts every request, so whatever is still pending ends as cancelled
        // before the devices and handles it belongs to are changed.
        mState->CompleteAll([](const PendingRequest&, const void*) { return true; }, NULL,
                            kStatusCancelled);
        for (auto& entry : mState->handles) {
            BusCore::StopClock(entry.second, &retired);
            entry.second.enabled = false;
            // The entries stay in the map because the program may still hold these handles. The
            // mark keeps them out of OpenHandleCount and Stats, where their old device number
            // could otherwise match a device added after the reset.
            entry.second.orphaned = true;
        }
        mState->devices.clear();
        // Device information sets taken before this point carry the old generation and no longer
        // count as open. nextDevInst is not set back, so devices added later get fresh instance
        // numbers.
        ++mState->generation;
        mState->rules.clear();
        mState->requestFaults.clear();
        mState->answerFaults.clear();
        mState->setupDiFaults.clear();
        mState->answerHooks.clear();
        mState->log.Clear();
    }
    BusCore::JoinClocks(retired);
    mState->JoinDetachedClocks();
}

int VirtualBus::AddDevice(const DeviceProfile& profile) {
    WnCriticalSectionLock hold(mState->lock);
    // The number is the index in the devices vector, starting at 0 and starting again at 0 after
    // Reset. The other methods use it directly as an index.
    const int number = static_cast<int>(mState->devices.size());
    Device device;
    device.profile = profile;
    for (size_t i = 0; i < device.profile.channels.size(); ++i) {
        AsioChannelDescriptor& d = device.profile.channels[i].descriptor;
        // Descriptors that the profile sets itself are kept. For a blank one, channel index 2 of
        // device 1 gets First 1 and Second 0x102; the 0x100 keeps the result from being all zero
        // even for the first channel of device 0.
        if (IsZero(d)) {
            d.First = static_cast<uint64_t>(number);
            d.Second = 0x100 + i;
        }
    }
    // The path counts from 1, so device 0 gets \\?\vdev#movra#0001# followed by the interface
    // class GUID in braces.
    device.path = L"\\\\?\\vdev#movra#" + Hex(static_cast<uint32_t>(number + 1), 4) + L"#" +
                  GuidText(kVirtualInterfaceClass);
    device.devInst = mState->nextDevInst++;
    device.removed = false;
    device.returnDue = 0;
    device.openError = 0;
    device.stream = StreamRecord();
    mState->devices.push_back(device);
    return number;
}

// Works in two steps like Reset: the device is removed under the lock, and its clocks are joined
// after the lock is released. A number out of range is ignored.
void VirtualBus::RemoveDevice(int device) {
    RetiredClocks retired;
    {
        WnCriticalSectionLock hold(mState->lock);
        if (device < 0 || static_cast<size_t>(device) >= mState->devices.size()) {
            return;
        }
        mState->RemoveLocked(device, &retired);
    }
    BusCore::JoinClocks(retired);
}

void VirtualBus::ReturnDevice(int device) {
    WnCriticalSectionLock hold(mState->lock);
    if (device >= 0 && static_cast<size_t>(device) < mState->devices.size()) {
        Device& d = mState->devices[device];
        d.removed = false;
        // Drops a timed return that may still be due, since the device is back already. The next
        // line also undoes an earlier StopTicks.
        d.returnDue = 0;
        d.stream.stopped = false;
    }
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
        // An unknown number gives an empty profile, not the one from DefaultDeviceProfile. A known
        // one gives a copy, so changing the result does not change the device.
        return DeviceProfile();
    }
    return mState->devices[device].profile;
}

void VirtualBus::SetCompletion(int device, DWORD code, Completion mode, DWORD delayMs) {
    WnCriticalSectionLock hold(mState->lock);
    // Device -1 stands for all devices. Earlier rules of single devices for the same code are
    // erased first, as they would otherwise remain beside the general one; a rule set for one
    // device afterwards is stored next to it.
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
    // Requests are counted from 1, so 0 names none and adds no fault. Faults accumulate until
    // Reset: a second call adds to the first and does not replace it.
    if (nth == 0) {
        return;
    }
    WnCriticalSectionLock hold(mState->lock);
    const RequestFault fault = {device, code, nth, status};
    mState->requestFaults.push_back(fault);
}

void VirtualBus::ShortenAnswer(int device, DWORD code, DWORD bytes) {
    WnCriticalSectionLock hold(mState->lock);
    // Both kinds of answer fault share one list. Here the flag is true and the number is a length,
    // with the value unused; OverwriteAnswerWord passes false, and the number is an offset.
    const AnswerFault fault = {device, code, true, bytes, 0};
    mState->answerFaults.push_back(fault);
}

void VirtualBus::OverwriteAnswerWord(int device, DWORD code, DWORD offset, uint32_t value) {
    WnCriticalSectionLock hold(mState->lock);
    const AnswerFault fault = {device, code, false, offset, value};
    mState->answerFaults.push_back(fault);
}

// There is one hook per code, for all devices; a new one replaces the old and NULL removes it. The
// context is kept as a bare pointer, so it must stay valid as long as the entry does.
void VirtualBus::SetAnswerHook(DWORD code, AnswerHook hook, void* context) {
    WnCriticalSectionLock hold(mState->lock);
    if (hook == NULL) {
        mState->answerHooks.erase(code);
        return;
    }
    const AnswerHookEntry entry = {hook, context};
    mState->answerHooks[code] = entry;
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
        // Kept in the device itself, unlike the faults in lists: a later call replaces the error,
        // and 0, the value AddDevice sets, clears it.
        mState->devices[device].openError = error;
    }
}

// Returns copies made under the lock, so the caller can go through them while new requests are
// being logged.
std::vector<RequestRecord> VirtualBus::Requests() const {
    WnCriticalSectionLock hold(mState->lock);
    std::vector<RequestRecord> result;
    result.reserve(mState->log.Size());
    for (size_t i = 0; i < mState->log.Size(); ++i) {
        result.push_back(mState->log.At(i));
    }
    return result;
}

std::vector<RequestRecord> VirtualBus::Requests(DWORD code) const {
    WnCriticalSectionLock hold(mState->lock);
    std::vector<RequestRecord> result;
    for (size_t i = 0; i < mState->log.Size(); ++i) {
        const RequestRecord& record = mState->log.At(i);
        if (record.code == code) {
            result.push_back(record);
        }
    }
    return result;
}

void VirtualBus::ClearRequests() {
    WnCriticalSectionLock hold(mState->lock);
    mState->log.Clear();
}

VirtualBus::StreamStats VirtualBus::Stats(int device) const {
    WnCriticalSectionLock hold(mState->lock);
    StreamStats stats = {};
    if (device < 0 || static_cast<size_t>(device) >= mState->devices.size()) {
        return stats;
    }
    const StreamRecord& stream = mState->devices[device].stream;
    stats.ticks = stream.ticks;
    stats.skipped = stream.skipped;
    stats.late = stream.late;
    stats.overruns = stream.overruns;
    stats.caughtUp = stream.caughtUp;
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    // Converts performance counter units to microseconds: 25000 counts at 10 MHz make 2500.
    stats.spunUs = static_cast<double>(stream.spunCounts) * 1e6 /
                   static_cast<double>(frequency.QuadPart);
    // The count kept in the stream record holds for a device that is not streaming; the loop below
    // replaces it with the live one when an enabled handle is found.
    stats.hostSwitches = stream.hostSwitches;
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

std::vector<VirtualBus::TickTime> VirtualBus::TickTimes(int device) const {
    WnCriticalSectionLock hold(mState->lock);
    std::vector<TickTime> times;
    if (device < 0 || static_cast<size_t>(device) >= mState->devices.size()) {
        return times;
    }
    const StreamRecord& stream = mState->devices[device].stream;
    const size_t size = stream.tickTimes.size();
    // The tick times form a ring. Until it is full the oldest entry is at 0; after that it is the
    // slot the next tick will overwrite. With a capacity of 4 and 6 ticks, reading starts at slot
    // 2 and goes 2, 3, 0, 1, oldest first.
    const size_t oldest = size < kTickTimeCapacity ? 0 : stream.ticks % kTickTimeCapacity;
    times.reserve(size);
    for (size_t i = 0; i < size; ++i) {
        times.push_back(stream.tickTimes[(oldest + i) % size]);
    }
    return times;
}

void VirtualBus::StopTicks(int device, bool stopped) {
    WnCriticalSectionLock hold(mState->lock);
    if (device >= 0 && static_cast<size_t>(device) < mState->devices.size()) {
        mState->devices[device].stream.stopped = stopped;
    }
}

void VirtualBus::RaiseResetEvent(int device) {
    // The pointer to member selects which event of the shared objects is raised; it is all that
    // differs from RaiseLatencyEvent.
    mState->RaiseEvent(device, &SharedObjectsRequest::ResetEvent);
}

void VirtualBus::RaiseLatencyEvent(int device) {
    mState->RaiseEvent(device, &SharedObjectsRequest::LatencyChangedEvent);
}

void VirtualBus::RaiseResetAfterTicks(int device, uint64_t ticks) {
    WnCriticalSectionLock hold(mState->lock);
    if (device >= 0 && static_cast<size_t>(device) < mState->devices.size()) {
        // Only stores the threshold in the stream record; nothing is raised by this call.
        mState->devices[device].stream.resetAfterTicks = ticks;
    }
}

void VirtualBus::RemoveAfterTicks(int device, uint64_t ticks, DWORD returnAfterMs) {
    WnCriticalSectionLock hold(mState->lock);
    if (device >= 0 && static_cast<size_t>(device) < mState->devices.size()) {
        // Both values are set under one hold of the lock, so that no reader holding it sees the
        // new count with the old delay.
        mState->devices[device].stream.removeAfterTicks = ticks;
        mState->devices[device].stream.returnAfterMs = returnAfterMs;
    }
}

void VirtualBus::StopTicksAfterTicks(int device, uint64_t ticks) {
    WnCriticalSectionLock hold(mState->lock);
    if (device >= 0 && static_cast<size_t>(device) < mState->devices.size()) {
        mState->devices[device].stream.stopAfterTicks = ticks;
    }
}

void VirtualBus::FreezeBufferIndex(int device, bool frozen) {
    WnCriticalSectionLock hold(mState->lock);
    if (device >= 0 && static_cast<size_t>(device) < mState->devices.size()) {
        mState->devices[device].stream.indexFrozen = frozen;
    }
}

void VirtualBus::SkipSwitches(int device, uint64_t tick, uint64_t every) {
    WnCriticalSectionLock hold(mState->lock);
    if (device >= 0 && static_cast<size_t>(device) < mState->devices.size()) {
        mState->devices[device].stream.skipSwitches = {tick, every};
    }
}

void VirtualBus::LateSwitches(int device, uint64_t tick, uint64_t every, uint32_t percent) {
    WnCriticalSectionLock hold(mState->lock);
    if (device >= 0 && static_cast<size_t>(device) < mState->devices.size()) {
        StreamRecord& stream = mState->devices[device].stream;
        // A tick on time is no late tick: 0 % clears it as tick 0 does.
        stream.lateSwitches = {percent != 0 ? tick : 0, every};
        // Larger values are cut to the maximum and not rejected.
        stream.latePercent = percent < kMaxLatePercent ? percent : kMaxLatePercent;
    }
}

int32_t VirtualBus::TestSignalSample(uint32_t inputChannel, uint64_t frame) {
    // The top byte is the channel plus one and the lower 24 bits are the frame, so a sample shows
    // where it came from: channel 0, frame 5 gives 0x01000005. The plus one keeps channel 0 apart
    // from silence. The frame part repeats after 16777216 frames, about 350 seconds at 48 kHz.
    const uint32_t bits = ((inputChannel + 1) << 24) | static_cast<uint32_t>(frame & 0xFFFFFF);
    int32_t sample;
    // Copies the bits as they are: from channel 127 on the top bit is set, and the sample is
    // negative.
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
        // Sets from before the last Reset are still in the list but belong to an older generation,
        // so they are not counted.
        count += snapshot->generation == mState->generation ? 1 : 0;
    }
    return count;
}

} // namespace vdev
