// Requests: the kernel driver's answer to each request, its exact lengths and the
// channel bookkeeping.

#include "vdev/BusCore.h"

#include "libwn/WnStatusCodes.h"

#include <string.h>

namespace vdev {
namespace internal {

namespace {

// The low bit of OVERLAPPED::hEvent keeps a completion out of a completion port;
// the event is the value without it.
const ULONG_PTR kEventNoPortBit = 1;

// RELEASE_CHANNEL and ATTACH_DOUBLE_BUFFER carry only the Second word, so they cannot use this
// comparison and go through FindChannelBySecond.
bool SameDescriptor(const AsioChannelDescriptor& a, const AsioChannelDescriptor& b) {
    return a.First == b.First && a.Second == b.Second;
}

// PCM and DSD keep separate sizes in the profile, so SET_FORMAT changes the size that
// GET_ASIO_BUFFER_SIZE and QUERY_SETTINGS report merely by flipping dsdActive.
uint32_t CurrentBufferSize(const DeviceProfile& profile) {
    return profile.dsdActive ? profile.dsdBufferSize : profile.bufferSize;
}

// Copies instead of casting, because the byte vector promises nothing about the alignment of T.
// The input must hold at least sizeof(T) bytes; Answer has compared its length with the request's
// shape before any case reads it.
template <class T> T ReadInput(const std::vector<uint8_t>& input) {
    T value;
    memcpy(&value, input.data(), sizeof(T));
    return value;
}

// T is deduced from the argument, so the type of the value passed decides the answer's length. It
// has to agree with outputLength in kRequestShapes, since RequestLocked later copies the whole
// answer into the caller's buffer.
template <class T> void WriteOutput(std::vector<uint8_t>* output, const T& value) {
    output->resize(sizeof(T));
    memcpy(output->data(), &value, sizeof(T));
}

// The exact lengths of every request the kernel driver answers, and its name in the
// catalogue.
struct RequestShape {
    DWORD code;
    // Both lengths are compared for equality in Answer: a buffer that is too long is refused just
    // like one that is too short, and 0 means that the request takes or gives nothing.
    DWORD inputLength;
    DWORD outputLength;
    const wchar_t* name; // without the MOVRA_IOCTL_ prefix
};

// Builds the code and the text from one word, so the two cannot drift apart: GET_DRIVER_INFO
// becomes MOVRA_IOCTL_GET_DRIVER_INFO and L"GET_DRIVER_INFO".
#define VDEV_SHAPE(code, in, out)                                                                  \
    { MOVRA_IOCTL_##code, in, out, L## #code }

// A request needs a row here and a case in Answer. Without the row it is refused with
// ZSTATUS_INVALID_IOCTL before the switch is reached; the row also makes its name known to
// FindRequestCode.
const RequestShape kRequestShapes[] = {
    VDEV_SHAPE(GET_DRIVER_INFO, 0, sizeof(DriverInfo)),
    VDEV_SHAPE(GET_CHANNEL_ID_STRING, sizeof(ChannelIdStringRequest), kMovraChannelIdStringBytes),
    VDEV_SHAPE(GET_MIN_ASIO_BUFFER_SIZE, sizeof(MinAsioBufferSizeRequest),
               sizeof(MinAsioBufferSizeRequest)),
    VDEV_SHAPE(GET_ASIO_BUFFER_SIZE, 0, sizeof(uint32_t)),
    VDEV_SHAPE(ASIO_REGISTER_INSTANCE, sizeof(uint32_t), 0),
    VDEV_SHAPE(ASIO_QUERY_SETTINGS, 0, sizeof(AsioSettings)),
    VDEV_SHAPE(ASIO_QUERY_CHANNELS, 0, sizeof(AsioChannelList)),
    VDEV_SHAPE(ASIO_GET_CHANNEL_INFO, sizeof(AsioChannelDescriptor), sizeof(AsioChannelProps)),
    VDEV_SHAPE(ASIO_QUERY_LATENCIES, 0, sizeof(AsioLatencies)),
    VDEV_SHAPE(ASIO_SET_SAMPLE_RATE, sizeof(uint32_t), 0),
    VDEV_SHAPE(ASIO_SET_FORMAT, sizeof(uint32_t), 0),
    VDEV_SHAPE(ASIO_GET_INSTANCE_NUM, 0, sizeof(uint32_t)),
    VDEV_SHAPE(ASIO_GET_THREAD_PRIO, 0, sizeof(uint32_t)),
    VDEV_SHAPE(ASIO_SET_THREAD_PRIO, sizeof(uint32_t), 0),
    VDEV_SHAPE(ASIO_REGISTER_SHARED_OBJECTS, sizeof(SharedObjectsRequest), 0),
    VDEV_SHAPE(ASIO_ACQUIRE_CHANNEL, sizeof(AsioChannelDescriptor), 0),
    VDEV_SHAPE(ASIO_RELEASE_CHANNEL, sizeof(ReleaseChannelRequest), 0),
    VDEV_SHAPE(ASIO_ATTACH_DOUBLE_BUFFER, sizeof(AttachDoubleBufferRequest), 0),
    VDEV_SHAPE(ASIO_ENABLE_CHANNELS, sizeof(uint32_t), 0),
    VDEV_SHAPE(ASIO_DISABLE_CHANNELS, 0, 0),
};

#undef VDEV_SHAPE

// Upper case without underscores and without a leading MOVRA_IOCTL_ or Ioctl, so
// that the constant's name and the wrapper's compare equal.
std::wstring RequestKey(const std::wstring& name) {
    std::wstring key;
    for (wchar_t c : name) {
        if (c != L'_') {
            key += (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
        }
    }
    // The underscores are gone by now, so the prefixes are spelled without them.
    // MOVRA_IOCTL_GET_DRIVER_INFO and IoctlGetDriverInfo both end up as GETDRIVERINFO. At most one
    // prefix is cut, and a key shorter than the prefix simply compares unequal.
    for (const wchar_t* prefix : {L"MOVRAIOCTL", L"IOCTL"}) {
        const std::wstring p(prefix);
        if (key.compare(0, p.size(), p) == 0) {
            return key.substr(p.size());
        }
    }
    return key;
}

// Returns NULL for a code without a row. The pointer goes into the static table, so it stays
// valid.
const RequestShape* FindShape(DWORD code) {
    for (const RequestShape& shape : kRequestShapes) {
        if (shape.code == code) {
            return &shape;
        }
    }
    return NULL;
}

} // namespace

} // namespace internal

// The given name and each table name pass through RequestKey, so case, underscores and prefix make
// no difference. When nothing matches, *code is left as it was.
bool FindRequestCode(const std::wstring& name, DWORD* code) {
    const std::wstring key = internal::RequestKey(name);
    for (const internal::RequestShape& shape : internal::kRequestShapes) {
        // A name that is only underscores or only a prefix reduces to an empty key, which must not
        // match.
        if (!key.empty() && internal::RequestKey(shape.name) == key) {
            *code = shape.code;
            return true;
        }
    }
    return false;
}

namespace internal {

// Returns false when the handle is not one of the bus's; *bytes and *error are then untouched.
// True means that the bus took the request, whether it succeeded or not; the outcome is in *error.
bool BusCore::Request(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                      LPOVERLAPPED overlapped, DWORD* bytes, DWORD* error) {
    // Lives outside the locked block, because the clocks put into it under the lock are joined
    // only after the lock is released.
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

// Most inputs are a few words; a record keeps room for this many bytes from the
// start, so that a record reused for a slightly longer one need not grow.
const size_t kLoggedInputReserve = 64;

// With the full capacity reserved, adding records while the log fills does not move the earlier
// ones.
RequestLog::RequestLog() {
    mRecords.reserve(VirtualBus::kRequestLogCapacity);
}

// The log is a ring: it grows up to kRequestLogCapacity records and then overwrites the oldest.
// With a capacity of 4, the fifth request lands in record 0 and mNext becomes 1.
void RequestLog::Add(int device, DWORD code, const uint8_t* input, DWORD inputSize,
                     DWORD outputLength) {
    // True only while the log is still filling; once mNext has wrapped to 0 it points at existing
    // records, which are reused.
    if (mNext == mRecords.size()) {
        mRecords.emplace_back();
        mRecords.back().input.reserve(kLoggedInputReserve);
    }
    RequestRecord& record = mRecords[mNext];
    record.device = device;
    record.code = code;
    // Assigning reuses the storage the record already has, so an input that fits needs no
    // allocation. A NULL input comes with size 0 and leaves an empty vector.
    record.input.assign(input, input + inputSize);
    record.outputLength = outputLength;
    record.threadId = GetCurrentThreadId();
    QueryPerformanceCounter(&record.time);
    mNext = (mNext + 1) % VirtualBus::kRequestLogCapacity;
    // The count stops at the capacity, while mNext keeps going round.
    if (mCount < VirtualBus::kRequestLogCapacity) {
        ++mCount;
    }
}

// The caller holds the lock. The order is fixed: log the request, look for an injected fault,
// compute the answer, let answer faults and hooks change it, and then deliver it at once or leave
// it pending.
bool BusCore::RequestLocked(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                            DWORD outSize, LPOVERLAPPED overlapped, DWORD* bytes, DWORD* error,
                            RetiredClocks* retired) {
    std::map<HANDLE, OpenHandle>::iterator found = handles.find(h);
    if (found == handles.end()) {
        return false;
    }
    *bytes = 0;
    // A missing buffer with a nonzero length fails before the request is logged or any fault is
    // looked up, and before the bytes are read below.
    if ((in == NULL && inSize != 0) || (out == NULL && outSize != 0)) {
        *error = ERROR_NOACCESS;
        return true;
    }
    OpenHandle& handle = found->second;
    // An orphaned handle counts as device -1: it is logged under that number, takes no request
    // fault and is answered as removed.
    const int deviceNumber = handle.orphaned ? -1 : handle.device;
    const uint8_t* inBytes = static_cast<const uint8_t*>(in);
    std::vector<uint8_t> input(inBytes, inBytes + inSize);

    log.Add(deviceNumber, code, inBytes, inSize, outSize);

    DWORD status = 0;
    std::vector<uint8_t> answer;
    const bool faulted = deviceNumber >= 0 && TakeRequestFault(deviceNumber, code, &status);
    // A removed device outranks an injected fault, whose status is overwritten here. The test for
    // a negative number has to come first, as it guards the index into devices.
    if (deviceNumber < 0 || handle.removed || devices[deviceNumber].removed) {
        status = ZSTATUS_DEVICE_REMOVED;
    } else if (!faulted) {
        status = Answer(handle, code, input, outSize, &answer, retired);
    }
    // A failed request carries no output, so answer faults apply only to successful ones.
    if (status != 0) {
        answer.clear();
    } else if (!answerFaults.empty()) {
        ApplyAnswerFaults(deviceNumber, code, &answer);
    }
    // Hooks run for failed requests too and see the input as well as the answer. They may replace
    // both the status and the bytes, so this comes after every other step that shapes the answer.
    if (!answerHooks.empty()) {
        RequestAnswer changed = {deviceNumber, code, &input, outSize, status, answer};
        ApplyAnswerHook(&changed);
        status = changed.status;
        answer.swap(changed.bytes);
    }

    // As in Windows, an OVERLAPPED without an event signals the file handle itself. Otherwise the
    // low bit is stripped: an hEvent of 0x125 signals the handle 0x124.
    const HANDLE event =
        overlapped == NULL
            ? NULL
            : (overlapped->hEvent == NULL
                   ? h
                   : reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(overlapped->hEvent) &
                                              ~kEventNoPortBit));
    const CompletionRule rule = FindRule(deviceNumber, code);
    // Without an OVERLAPPED there is nowhere to report a later completion, so such a call
    // completes at once whatever the rule says.
    if (overlapped == NULL || rule.mode == Completion::Immediate) {
        // An empty answer skips the copy, since out may be NULL when the request has no output.
        if (!answer.empty()) {
            memcpy(out, answer.data(), answer.size());
        }
        *bytes = static_cast<DWORD>(answer.size());
        *error = status;
        if (overlapped != NULL) {
            // The length goes in before the status, and both before the event is set, so that a
            // thread that polls Internal or wakes on the event finds the final result.
            overlapped->InternalHigh = *bytes;
            overlapped->Internal = ToOverlappedStatus(status);
            SetEvent(event);
        }
        return true;
    }

    // A signal left from an earlier request would look like the completion of this one, so the
    // event is cleared before the request becomes pending.
    ResetEvent(event);
    overlapped->InternalHigh = 0;
    overlapped->Internal = kStatusPending;
    // The answer is already computed and its effects on the device have taken place; only the
    // delivery waits. The record keeps the caller's raw output and OVERLAPPED pointers, so both
    // must outlive the request. The last field is a due time in ticks, not a delay: at tick 5000
    // with delayMs 20 it is 5020.
    PendingRequest request = {h,      deviceNumber, overlapped,
                              event,  out,          status,
                              answer, rule.mode,    GetTickCount64() + rule.delayMs};
    pending.push_back(request);
    // Only these two modes need the worker. In other modes the request just stays in the pending
    // list here.
    if (rule.mode == Completion::Pending || rule.mode == Completion::PendingIgnoringCancel) {
        StartWorker();
        wake.Set();
    }
    *error = ERROR_IO_PENDING;
    return true;
}

// The index returned is good for both profile.channels and the channels of an open handle, which
// run in parallel. It is -1 when no channel has this descriptor.
int BusCore::FindChannel(const DeviceProfile& profile,
                         const AsioChannelDescriptor& descriptor) const {
    for (size_t i = 0; i < profile.channels.size(); ++i) {
        if (SameDescriptor(profile.channels[i].descriptor, descriptor)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// For requests that name a channel by its Second word alone. If two channels shared that word, the
// first in the profile would be found.
int BusCore::FindChannelBySecond(const DeviceProfile& profile, uint64_t second) const {
    for (size_t i = 0; i < profile.channels.size(); ++i) {
        if (profile.channels[i].descriptor.Second == second) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Looks through the handles of the whole device, the asking one included, because a channel can be
// acquired by one handle at a time. Orphaned handles no longer count.
bool BusCore::ChannelAcquiredOnDevice(int device, size_t channel) const {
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

// One enabled handle is enough to block a change of sample rate for the whole device, even when it
// is the handle that asks.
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
    // The checks run in the order code, input length, output length, so a request wrong in several
    // ways reports the first of these. No case below has to check a length again.
    const RequestShape* shape = FindShape(code);
    if (shape == NULL) {
        return ZSTATUS_INVALID_IOCTL;
    }
    if (input.size() != shape->inputLength) {
        return ZSTATUS_INVALID_INBUF_SIZE;
    }
    if (outputLength != shape->outputLength) {
        return ZSTATUS_INVALID_OUTBUF_SIZE;
    }
    // A reference, not a copy: the SET requests change the profile of the device, and every handle
    // open on it sees the change.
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
        uint32_t index = 0;
        // ChannelIndex counts only the channels of the wanted direction. With the channels input,
        // output, input, index 1 among the inputs is the third entry.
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
        // The minimum grows with the rate and both limits are inclusive: with 64 samples at 48k, a
        // rate of 48000 gives 64, 88200 and 96000 give 128, and 192000 gives 256. The input is
        // sent back with MinBufferSize filled in.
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
        // The instance number has to be the one GET_INSTANCE_NUM reports. Registering is the first
        // step of the setup: REGISTER_SHARED_OBJECTS refuses a handle that has not done it.
        if (ReadInput<uint32_t>(input) != profile.asioInstanceNumber) {
            return ZSTATUS_INVALID_PARAMETER;
        }
        handle.instanceRegistered = true;
        return 0;
    case MOVRA_IOCTL_ASIO_QUERY_SETTINGS: {
        AsioSettings settings = {};
        settings.CurrentSampleRate = profile.currentSampleRate;
        // A nonzero reported count replaces the real one, so the answer can claim a number of
        // rates that differs from the rates filled in below.
        settings.PcmRateCount = profile.reportedPcmRateCount != 0
                                    ? profile.reportedPcmRateCount
                                    : static_cast<uint32_t>(profile.pcmRates.size());
        // The fixed array limits what is copied but not the count above: rates past kMovraMaxRates
        // are counted and left out.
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
            // The counter runs on past the last slot, so the totals stay true even when the
            // descriptors no longer fit.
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
        // A nonzero reportedDirection overrides the real direction in this answer only; isInput
        // still decides how the channel is listed.
        props.Direction = channel.reportedDirection != 0
                              ? channel.reportedDirection
                              : (channel.isInput ? kMovraDirectionInput : kMovraDirectionOutput);
        props.SampleFormat = CurrentFormat(profile, channel);
        // Stops one short of the array, so the last element keeps the zero from the initialisation
        // and a long name still ends with a terminator.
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
        // Only the rates of the active format are accepted: a PCM rate is refused while DSD is
        // active unless the DSD list has it too.
        const std::vector<uint32_t>& rates =
            profile.dsdActive ? profile.dsdRates : profile.pcmRates;
        bool listed = false;
        for (uint32_t r : rates) {
            listed = listed || r == rate;
        }
        if (!listed) {
            return ZSTATUS_SAMPLE_RATE_NOT_SUPPORTED;
        }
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
        // The format is stricter than the sample rate: an acquired channel on any handle of the
        // device blocks it, even with no stream enabled, because the attached buffers were checked
        // against the sample size of the format.
        if (AnyChannelAcquiredOnDevice(handle.device)) {
            return ZSTATUS_SWITCH_STREAM_FORMAT_NOT_ALLOWED;
        }
        profile.dsdActive = dsd;
        const std::vector<uint32_t>& rates = dsd ? profile.dsdRates : profile.pcmRates;
        bool listed = false;
        for (uint32_t r : rates) {
            listed = listed || r == profile.currentSampleRate;
        }
        // A rate the new format lacks gives way to the first listed one. Going from PCM at 48000
        // to a DSD list that starts with 2822400 sets 2822400. An empty list leaves the rate
        // alone.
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
        // The memory and the three handles are checked before the registration, so bad objects
        // give ZSTATUS_INVALID_PARAMETER even on a handle that has not registered its instance.
        if (!IsCallerMemory(request.DoubleBufferState, sizeof(SharedDoubleBufferState)) ||
            !IsCallerHandle(request.SwitchEvent) || !IsCallerHandle(request.ResetEvent) ||
            !IsCallerHandle(request.LatencyChangedEvent)) {
            return ZSTATUS_INVALID_PARAMETER;
        }
        if (!handle.instanceRegistered) {
            return ZSTATUS_WRONG_DEVICE_STATE;
        }
        // Registering again replaces the earlier objects.
        handle.sharedObjects = request;
        handle.sharedObjectsRegistered = true;
        return 0;
    }
    case MOVRA_IOCTL_ASIO_ACQUIRE_CHANNEL: {
        const int index = FindChannel(profile, ReadInput<AsioChannelDescriptor>(input));
        if (index < 0) {
            return ZSTATUS_INVALID_DESCRIPTOR;
        }
        // A second acquire through the same handle is refused as well. This check comes before the
        // one for shared objects, so a taken channel reports ZSTATUS_IN_USE even to a handle that
        // is not set up yet.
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
        // Only the handle that acquired the channel can release it, since the flag is looked up in
        // this handle's own channels.
        if (!handle.channels[index].acquired) {
            return ZSTATUS_WRONG_DEVICE_STATE;
        }
        // A fresh ChannelUse also drops the attached buffer, so a channel acquired again must be
        // attached again.
        handle.channels[index] = ChannelUse();
        bool anyAcquired = false;
        for (const ChannelUse& use : handle.channels) {
            anyAcquired = anyAcquired || use.acquired;
        }
        if (!anyAcquired) {
            // Nothing left to stream: the handle is idle again.
            KeepHostSwitches(handle);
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
        // DSD packs one bit per sample, any other format uses 32 bits; the host has to state the
        // same number.
        const uint32_t bits =
            CurrentFormat(profile, profile.channels[index]) == MOVRA_FORMAT_DSD_MSB ? 1 : 32;
        // The two halves lie one after the other from Half0, so twice the half size must be the
        // caller's memory. The product is taken in 64 bits: a half of 0x80000000 bytes gives
        // 0x100000000 instead of wrapping to 0.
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
        for (const ChannelUse& use : handle.channels) {
            anyAttached = anyAttached || use.attached;
        }
        // One attached channel is enough to start; channels without a buffer do not prevent it.
        if (!handle.sharedObjectsRegistered || !anyAttached) {
            return ZSTATUS_WRONG_DEVICE_STATE;
        }
        const uint32_t bufferSize = ReadInput<uint32_t>(input);
        if (bufferSize == 0) {
            return ZSTATUS_INVALID_PARAMETER;
        }
        // Enabling again starts over with the new size.
        StopClock(handle, retired);
        handle.enabled = true;
        handle.enabledBufferSize = bufferSize;
        return StartClock(handle, bufferSize);
    }
    case MOVRA_IOCTL_ASIO_DISABLE_CHANNELS:
        // The channels stay acquired and attached, so ENABLE_CHANNELS can follow directly.
        // Disabling a handle that is not enabled succeeds too.
        KeepHostSwitches(handle);
        StopClock(handle, retired);
        handle.enabled = false;
        return 0;
    }
    // Reached only by a code that has a row in kRequestShapes but no case above.
    return ZSTATUS_INVALID_IOCTL;
}

} // namespace internal
} // namespace vdev
