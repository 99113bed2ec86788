// The host's buffers and their stream: createBuffers, disposeBuffers, start and stop.
#include "asio/AsioDriver.h"

#include "libwn/WnTrace.h"

#include <string.h>

namespace {

const DWORD kThreadEndTimeoutMs = 5000;
// Larger sizes would wrap the run's time-out arithmetic (size x 1000 in 32 bits).
const long kMaxBufferSize = 0xFFFFFFFFu / 1000;

const char* Is(bool yes) {
    return yes ? "IS" : "IS NOT";
}

} // namespace

ASIOError AsioDriver::GateTimedOut(const char* entry) const {
    WN_TRACE_ERROR("AsioDriver::%s: another thread's call kept the driver for over %u ms\n", entry,
                   kEntryGateTimeoutMs);
    return ASE_InvalidMode;
}

bool AsioDriver::OnStreamingThread() const {
    const DWORD id = mStreamingThreadId.load(std::memory_order_acquire);
    return id != 0 && id == GetCurrentThreadId();
}

bool AsioDriver::RefusedOnStreamingThread(const char* entry) const {
    if (!OnStreamingThread()) {
        return false;
    }
    WN_TRACE_WARNING("AsioDriver::%s: refused on the streaming thread\n", entry);
    return true;
}

// ---------------------------------------------------------------------------
// createBuffers

AsioHostAbilities AsioDriver::AskHost(const ASIOCallbacks* callbacks) {
    AsioHostAbilities host;
    long (*asioMessage)(long, long, void*, double*) = callbacks->asioMessage;
    if (asioMessage == NULL) {
        return host;
    }
    host.timeInfo = asioMessage(kAsioSupportsTimeInfo, 0, NULL, NULL) == 1;
    if (asioMessage(kAsioSelectorSupported, kAsioEngineVersion, NULL, NULL) >= 1) {
        host.engineVersion = asioMessage(kAsioEngineVersion, 0, NULL, NULL);
    }
    host.resetRequest = asioMessage(kAsioSelectorSupported, kAsioResetRequest, NULL, NULL) > 0;
    host.bufferSizeChange =
        asioMessage(kAsioSelectorSupported, kAsioBufferSizeChange, NULL, NULL) > 0;
    host.resyncRequest = asioMessage(kAsioSelectorSupported, kAsioResyncRequest, NULL, NULL) > 0;
    host.latenciesChanged =
        asioMessage(kAsioSelectorSupported, kAsioLatenciesChanged, NULL, NULL) > 0;
    host.overload = asioMessage(kAsioSelectorSupported, kAsioOverload, NULL, NULL) > 0;
    return host;
}

ASIOError AsioDriver::createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                    ASIOCallbacks* callbacks) {
    WN_TRACE_ASIO_STATE("AsioDriver::createBuffers[ this=0x%p numChannels=%d bufferSize=%d\n", this,
                        numChannels, bufferSize);
    if (RefusedOnStreamingThread("createBuffers")) {
        return ASE_InvalidMode;
    }
    // A call that is refused has no other effect: the host is asked nothing for it.
    ASIOError result = CheckBufferRequest(bufferInfos, numChannels, bufferSize, callbacks);
    if (result != ASE_OK) {
        WN_TRACE_ASIO_STATE("AsioDriver::createBuffers] %d\n", result);
        return result;
    }
    // What the host understands decides how the thread talks to it. The host is
    // asked before the call takes the driver: it may call back from another thread.
    const AsioHostAbilities host = AskHost(callbacks);
    WnEntryGateHold gate(mEntryGate, kEntryGateTimeoutMs);
    if (!gate.Entered()) {
        return GateTimedOut("createBuffers");
    }
    // Another host thread may have changed the state meanwhile.
    result = CheckBufferRequest(bufferInfos, numChannels, bufferSize, callbacks);
    if (result == ASE_OK) {
        result = CreateBuffersInGate(bufferInfos, numChannels, bufferSize, callbacks, host);
    }
    WN_TRACE_ASIO_STATE("AsioDriver::createBuffers] %d\n", result);
    return result;
}

ASIOError AsioDriver::CheckBufferRequest(const ASIOBufferInfo* bufferInfos, long numChannels,
                                         long bufferSize, const ASIOCallbacks* callbacks) {
    if (mState != AsioStateInitialized) {
        WN_TRACE_WARNING("AsioDriver::createBuffers: not initialized, state = %d\n", GetState());
        return ASE_NotPresent;
    }
    if (bufferInfos == NULL) {
        WN_TRACE_WARNING("AsioDriver::createBuffers: bufferInfos==NULL\n");
        return ASE_InvalidParameter;
    }
    if (callbacks == NULL) {
        WN_TRACE_WARNING("AsioDriver::createBuffers: callbacks==NULL\n");
        return ASE_InvalidParameter;
    }
    if (numChannels < 1) {
        WN_TRACE_WARNING("AsioDriver::createBuffers: numChannels=%d invalid\n", numChannels);
        return ASE_InvalidParameter;
    }
    if (bufferSize < 1 || bufferSize > kMaxBufferSize) {
        WN_TRACE_WARNING("AsioDriver::createBuffers: bufferSize=%d invalid\n", bufferSize);
        return ASE_InvalidParameter;
    }
    AsioKnownSettings::Settings known;
    mKnown.Get(&known, false);
    WnPreferringLockHold lock(mSettingsLock);
    if (known.dsd && bufferSize % 32 != 0) {
        WN_TRACE_WARNING("AsioDriver::createBuffers: DSD mode: bufferSize=%d not a multiple of 32\n",
                         bufferSize);
        return ASE_InvalidParameter;
    }
    // Every channel named once and known, in its direction.
    std::vector<bool> named[2] = {std::vector<bool>(mChannels.GetOutputCount()),
                                  std::vector<bool>(mChannels.GetInputCount())};
    for (long i = 0; i < numChannels; ++i) {
        const int input = bufferInfos[i].isInput != 0 ? 1 : 0;
        const long number = bufferInfos[i].channelNum;
        if (number < 0 || static_cast<size_t>(number) >= named[input].size()) {
            WN_TRACE_ERROR("AsioDriver::createBuffers: Error (input): info->channelNum=%d "
                           "invalid.\n",
                           number);
            return ASE_InvalidParameter;
        }
        if (named[input][number]) {
            WN_TRACE_WARNING("AsioDriver::createBuffers: channel named twice: isInput=%d "
                             "channelNum=%d\n",
                             input, number);
            return ASE_InvalidParameter;
        }
        named[input][number] = true;
    }
    return ASE_OK;
}

ASIOError AsioDriver::CreateBuffersInGate(ASIOBufferInfo* bufferInfos, long numChannels,
                                          long bufferSize, ASIOCallbacks* callbacks,
                                          const AsioHostAbilities& host) {
    // A thread that an earlier disposeBuffers had to leave behind must be gone first.
    if (!ReapRetiredStream(kThreadEndTimeoutMs)) {
        WN_TRACE_ERROR("AsioDriver::createBuffers: earlier streaming thread still running\n");
        return ASE_HWMalfunction;
    }
    mHostBufferSize = static_cast<uint32_t>(bufferSize);
    mCallbacks = callbacks;
    const ASIOError activated = ActivateBufferSet(bufferInfos, numChannels);
    if (activated != ASE_OK) {
        DisposeBuffersInGate();
        return activated;
    }

    WN_TRACE_EXTINFO("AsioDriver::createBuffers: bufferSwitchTimeInfo() %s supported by host\n",
                     Is(host.timeInfo));
    mHostEngineVersion = host.engineVersion;
    if (host.engineVersion != -1) {
        WN_TRACE_INFO("AsioDriver::createBuffers: kAsioEngineVersion=%d returned by host\n",
                      mHostEngineVersion);
    } else {
        WN_TRACE_INFO("AsioDriver::createBuffers: kAsioEngineVersion selector IS NOT supported "
                      "by host\n");
    }
    const struct {
        bool value;
        const char* text;
    } probes[] = {
        {host.resetRequest,
         "AsioDriver::createBuffers: kAsioResetRequest selector %s supported by host\n"},
        {host.bufferSizeChange,
         "AsioDriver::createBuffers: kAsioBufferSizeChange selector %s supported by host\n"},
        {host.resyncRequest,
         "AsioDriver::createBuffers: kAsioResyncRequest selector %s supported by host\n"},
        {host.latenciesChanged,
         "AsioDriver::createBuffers: kAsioLatenciesChanged selector %s supported by host\n"},
        {host.overload, "AsioDriver::createBuffers: kAsioOverload selector %s supported by host\n"},
    };
    for (const auto& probe : probes) {
        WN_TRACE_EXTINFO(probe.text, Is(probe.value));
    }

    // What the device told before the host could be told is not for this stream.
    mResetEvent.Reset();
    mLatencyChangedEvent.Reset();

    AsioStreamSetup setup;
    setup.owner = this;
    setup.device = &mDevice;
    setup.shared = mDBufState;
    setup.switchEvent = mSwitchEvent.GetHandle();
    setup.resetEvent = mResetEvent.GetHandle();
    setup.latencyEvent = mLatencyChangedEvent.GetHandle();
    setup.bufferSize = mHostBufferSize;
    // The thread calls the host through this copy, never through the host's
    // structure, which the host may free once disposeBuffers returns.
    setup.callbacks = *callbacks;
    setup.host = host;
    setup.timeNotBefore = &mTimeNotBefore;
    setup.positions = &mSamplePositionRecord;
    setup.threadId = &mStreamingThreadId;
    setup.settingsLock = &mSettingsLock;
    setup.instanceNumber = mAsioConfig.AsioInstanceNumber;
    setup.dropOutTotals = &mDropOutTotals;
    DescribeStream(bufferInfos, numChannels, &setup.status);
    mStream.reset(new (std::nothrow) AsioStream(setup));
    mLiveStream = mStream.get();
    if (mStream == nullptr || mStream->Launch() != ERROR_SUCCESS) {
        DisposeBuffersInGate();
        return ASE_NoMemory;
    }
    return ASE_OK;
}

// What other processes are shown of the host and its buffers.
void AsioDriver::DescribeStream(const ASIOBufferInfo* bufferInfos, long numChannels,
                                MovraStreamStatus* status) {
    memset(status, 0, sizeof(*status));
    status->processId = GetCurrentProcessId();
    status->bufferSize = mHostBufferSize;
    for (long i = 0; i < numChannels; ++i) {
        const bool input = bufferInfos[i].isInput != 0;
        ++(input ? status->inputs : status->outputs);
        const AsioChannel* channel = input ? mChannels.GetInputChannel(bufferInfos[i].channelNum)
                                           : mChannels.GetOutputChannel(bufferInfos[i].channelNum);
        if (channel != NULL && channel->IsDsd()) {
            status->dsd = 1;
        }
    }
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(NULL, path, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        const wchar_t* name = path;
        for (const wchar_t* c = path; *c != L'\0'; ++c) {
            if (*c == L'\\' || *c == L'/') {
                name = c + 1;
            }
        }
        wcsncpy(status->hostName, name, MovraStreamStatus::kHostNameChars - 1);
    }
}

// Buffers for the host's channels, each acquired from the device and attached to
// it; the set and the state change as one for the other host threads.
ASIOError AsioDriver::ActivateBufferSet(ASIOBufferInfo* bufferInfos, long numChannels) {
    WnPreferringLockHold lock(mSettingsLock);
    mChannels.DeactivateAllChannels();
    WN_ASSERT_TEXT(mDBufState != NULL, "mDBufState!=NULL");
    mDBufState->BufferIndex = 0;
    mDBufState->SwitchCount = 0;

    WN_TRACE_EXTINFO("AsioDriver::createBuffers: activating %d channels\n", numChannels);
    for (long i = 0; i < numChannels; ++i) {
        ASIOBufferInfo& info = bufferInfos[i];
        info.buffers[0] = NULL;
        info.buffers[1] = NULL;
        AsioChannel* channel = info.isInput != 0 ? mChannels.GetInputChannel(info.channelNum)
                                                 : mChannels.GetOutputChannel(info.channelNum);
        // Sized by the channel's own format, the type getChannelInfo gives the host,
        // even where the device's settings say otherwise (or a dummy output in DSD mode).
        const bool dsd = channel->IsDsd();
        const DWORD halfSize = dsd ? mHostBufferSize / 8 : mHostBufferSize * 4;
        const uint32_t bitsPerSample = dsd ? 1 : 32;
        if (!mChannels.AllocateBuffer(channel, halfSize)) {
            WN_TRACE_ERROR("AsioDriver::createBuffers: allocation failed\n");
            return ASE_NoMemory;
        }
        if (!channel->IsDummy()) {
            WN_TRACE_EXTINFO("AsioDriver::createBuffers: IoctlAsioAcquireChannel %d\n",
                             info.channelNum);
            ZSTATUS status = mDevice.IoctlAsioAcquireChannel(channel->GetDescriptor());
            if (status != ZSTATUS_SUCCESS) {
                WN_TRACE_ERROR("AsioDriver::createBuffers: IoctlAsioAcquireChannel failed "
                               "(0x%08X).\n",
                               status);
                return ASE_HWMalfunction;
            }
            WN_TRACE_EXTINFO("AsioDriver::createBuffers: IoctlAsioAttachDoubleBuffer)\n");
            // Even a refused or timed-out attachment may have reached the device.
            channel->MarkBufferShared();
            status = mDevice.IoctlAsioAttachDoubleBuffer(channel->GetDescriptor(), halfSize,
                                                         bitsPerSample, channel->GetBuffer0());
            if (status != ZSTATUS_SUCCESS) {
                WN_TRACE_ERROR("AsioDriver::createBuffers: IoctlAsioAttachDoubleBuffer failed "
                               "(0x%08X).\n",
                               status);
                return ASE_HWMalfunction;
            }
        }
        info.buffers[0] = channel->GetBuffer0();
        info.buffers[1] = channel->GetBuffer1();
        WN_TRACE_EXTINFO("AsioDriver::createBuffers: Buffers: 0x%p 0x%p\n", info.buffers[0],
                         info.buffers[1]);
    }
    mState = AsioStatePrepared;
    return ASE_OK;
}

// ---------------------------------------------------------------------------
// disposeBuffers

ASIOError AsioDriver::disposeBuffers() {
    return DisposeBuffers(true);
}

ASIOError AsioDriver::DisposeBuffers(bool mayAskReset) {
    WN_TRACE_ASIO_STATE("AsioDriver::disposeBuffers[ this=0x%p\n", this);
    if (RefusedOnStreamingThread("disposeBuffers")) {
        return ASE_InvalidMode;
    }
    ASIOCallbacks host = {};
    bool hostResets = false;
    bool released = true;
    {
        WnEntryGateHold gate(mEntryGate, kEntryGateTimeoutMs);
        if (!gate.Entered()) {
            return GateTimedOut("disposeBuffers");
        }
        // Read inside the gate: a createBuffers on another host thread writes them.
        if (mStream != nullptr && mCallbacks != NULL) {
            host = *mCallbacks;
            hostResets = mayAskReset && mStream->HostTakesResetRequests();
        }
        released = DisposeBuffersInGate();
    }
    // A channel the device kept cannot be had again by this object: the host, told
    // outside the driver's gate, sets it up anew, and a new object opens afresh.
    if (!released && hostResets && host.asioMessage != NULL) {
        WN_TRACE_WARNING("AsioDriver::disposeBuffers: a channel was not given back, ASIO RESET "
                         "Request\n");
        host.asioMessage(kAsioResetRequest, 0, NULL, NULL);
    }
    WN_TRACE_ASIO_STATE("AsioDriver::disposeBuffers]\n");
    return ASE_OK;
}

bool AsioDriver::DisposeBuffersInGate() {
    bool threadEnded = true;
    if (mStream != nullptr) {
        mLiveStream = nullptr;
        threadEnded = mStream->End(kThreadEndTimeoutMs);
        if (threadEnded) {
            mStream.reset();
        } else {
            // The thread is stuck, most likely inside a host callback: it may call the
            // host no more, and what it may still touch stays allocated until it has
            // ended.
            mRetiredStream = std::move(mStream);
        }
    }
    // Also a thread that an earlier call had to leave behind.
    if (threadEnded && !ReapRetiredStream(kThreadEndTimeoutMs)) {
        WN_TRACE_ERROR("AsioDriver::disposeBuffers: FATAL: TIMEOUT while waiting for Thread to "
                       "terminate\n");
    }
    mCallbacks = NULL;
    WnPreferringLockHold lock(mSettingsLock);
    WN_TRACE_EXTINFO("AsioDriver::disposeBuffers: ReleaseAllChannels\n");
    const bool released = mChannels.ReleaseChannels(mDevice, mDeviceHeldBuffers);
    WN_TRACE_EXTINFO("AsioDriver::disposeBuffers: DeactivateAllChannels\n");
    if (threadEnded) {
        mChannels.DeactivateAllChannels();
    } else {
        mChannels.DetachAllBuffers(mRetiredBuffers);
    }
    if (mState > AsioStateInitialized) {
        mState = AsioStateInitialized;
    }
    return released;
}

bool AsioDriver::ReapRetiredStream(DWORD timeoutMs) {
    if (mRetiredStream != nullptr) {
        if (!mRetiredStream->Ended(timeoutMs)) {
            return false;
        }
        mRetiredStream.reset();
    }
    for (void* buffer : mRetiredBuffers) {
        VirtualFree(buffer, 0, MEM_RELEASE);
    }
    mRetiredBuffers.clear();
    return true;
}

// ---------------------------------------------------------------------------
// start and stop

ASIOError AsioDriver::start() {
    WN_TRACE_ASIO_STATE("AsioDriver::start[ this=0x%p\n", this);
    if (mState == AsioStateRunning) {
        WN_TRACE_INFO("AsioDriver::start: already started\n");
        return ASE_OK;
    }
    // A run cannot be handed to the thread that would have to take it.
    if (RefusedOnStreamingThread("start")) {
        return ASE_InvalidMode;
    }
    WnEntryGateHold gate(mEntryGate, kEntryGateTimeoutMs);
    if (!gate.Entered()) {
        return GateTimedOut("start");
    }
    if (mState == AsioStateRunning) {
        WN_TRACE_INFO("AsioDriver::start: already started\n");
        return ASE_OK;
    }
    const ASIOError result = startImpl(true);
    WN_TRACE_ASIO_STATE("AsioDriver::start] %d\n", result);
    return result;
}

ASIOError AsioDriver::startImpl(bool fresh) {
    WN_TRACE_ASIO_STATE("AsioDriver::startImpl[ this=0x%p\n", this);
    if (mState != AsioStatePrepared || mStream == nullptr) {
        WN_TRACE_ERROR("AsioDriver::startImpl: invalid state %d\n", GetState());
        return ASE_NotPresent;
    }
    if (mCallbacks == NULL) {
        WN_TRACE_ERROR("AsioDriver::startImpl: no callbacks\n");
        return ASE_NotPresent;
    }
    // The rate as known: a refresh that failed since left it as it was.
    AsioKnownSettings::Settings known;
    const uint32_t rate = mKnown.Get(&known, false) ? known.asio.CurrentSampleRate : 0;
    if (rate == 0) {
        WN_TRACE_ERROR("AsioDriver::startImpl: no current sample rate\n");
        return ASE_NoClock;
    }
    // A run that a callback stopped may still be ending; a fresh one starts silent.
    mStream->Stop();
    if (fresh) {
        WnPreferringLockHold lock(mSettingsLock);
        mChannels.ClearInputBuffers();
        mChannels.ClearOutputBuffers();
    }
    mState = AsioStateRunning;
    mStream->Start(rate, fresh);
    WN_TRACE_ASIO_STATE("AsioDriver::startImpl]\n");
    return ASE_OK;
}

ASIOError AsioDriver::stop() {
    WN_TRACE_ASIO_STATE("AsioDriver::stop[ this=0x%p\n", this);
    if (OnStreamingThread()) {
        // The callback cannot wait for the thread it runs on: the run ends once it
        // has returned, and the host's next call from its own thread finds it over.
        if (mState == AsioStateRunning) {
            mState = AsioStatePrepared;
            mLiveStream.load()->StopOnThread();
        }
        WN_TRACE_ASIO_STATE("AsioDriver::stop]\n");
        return ASE_OK;
    }
    WnEntryGateHold gate(mEntryGate, kEntryGateTimeoutMs);
    if (!gate.Entered()) {
        return GateTimedOut("stop");
    }
    if (mStream != nullptr) {
        mStream->Stop();
        if (mState == AsioStateRunning) {
            mState = AsioStatePrepared;
        }
    }
    WN_TRACE_ASIO_STATE("AsioDriver::stop]\n");
    return ASE_OK;
}
