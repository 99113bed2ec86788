// Buffers, the streaming thread and the buffer switch, sample rate, clock sources
// and stream format.
#include "asio/AsioDriver.h"

#include "libwn/WnClock.h"
#include "libwn/WnString.h"
#include "libwn/WnTrace.h"

#include <math.h>
#include <mmsystem.h>
#include <string.h>

namespace {

const DWORD kHandshakeTimeoutMs = 5000;

const DWORD kMinRunTimeoutMs = 500;
const int kMaxResetRequestsPerRun = 5;
// Larger sizes would wrap the run's time-out arithmetic (size x 1000 in 32 bits).
const long kMaxBufferSize = 0xFFFFFFFFu / 1000;

const char* Is(bool yes) {
    return yes ? "IS" : "IS NOT";
}

void SplitU64(uint64_t value, unsigned long& hi, unsigned long& lo) {
    hi = static_cast<unsigned long>(value >> 32);
    lo = static_cast<unsigned long>(value & 0xFFFFFFFFu);
}

// A host rate the device could be asked for: finite, not negative, within u32.
bool ToDeviceRate(ASIOSampleRate rate, uint32_t* hz) {
    if (!(rate >= 0.0) || rate >= 4294967296.0) {
        return false;
    }
    *hz = static_cast<uint32_t>(rate);
    return true;
}

bool InList(uint32_t value, const uint32_t* list, uint32_t count) {
    for (uint32_t i = 0; i < count && i < kMovraMaxRates; ++i) {
        if (list[i] == value) {
            return true;
        }
    }
    return false;
}

} // namespace

// ---------------------------------------------------------------------------
// Buffers

ASIOError AsioDriver::GateTimedOut(const char* entry) const {
    WN_TRACE_ERROR("AsioDriver::%s: another thread's call kept the driver for over %u ms\n", entry,
                   kEntryGateTimeoutMs);
    return ASE_InvalidMode;
}

AsioDriver::HostAbilities AsioDriver::AskHost(const ASIOCallbacks* callbacks) {
    HostAbilities host = {false, false, false, false, false, -1};
    long (*asioMessage)(long, long, void*, double*) =
        callbacks != NULL ? callbacks->asioMessage : NULL;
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
    return host;
}

ASIOError AsioDriver::createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                    ASIOCallbacks* callbacks) {
    WN_TRACE_ASIO_STATE("AsioDriver::createBuffers[ this=0x%p numChannels=%d bufferSize=%d\n", this,
                        numChannels, bufferSize);
    if (RefusedOnStreamingThread("createBuffers")) {
        return ASE_InvalidMode;
    }
    // What the host understands decides how the thread talks to it. The host is
    // asked before the call takes the driver: it may call back from another thread.
    const HostAbilities host = AskHost(callbacks);
    WnEntryGateHold gate(mEntryGate, kEntryGateTimeoutMs);
    if (!gate.Entered()) {
        return GateTimedOut("createBuffers");
    }
    const ASIOError result =
        CreateBuffersInGate(bufferInfos, numChannels, bufferSize, callbacks, host);
    WN_TRACE_ASIO_STATE("AsioDriver::createBuffers] %d\n", result);
    return result;
}

ASIOError AsioDriver::CreateBuffersInGate(ASIOBufferInfo* bufferInfos, long numChannels,
                                          long bufferSize, ASIOCallbacks* callbacks,
                                          const HostAbilities& host) {
    if (mState != AsioStateInitialized) {
        WN_TRACE_WARNING("AsioDriver::createBuffers: not initialized, state = %d\n", mState);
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
    bool dsd = false;
    {
        WnPreferringLockHold lock(mSettingsLock);
        dsd = mDsdFormat;
        if (dsd && bufferSize % 32 != 0) {
            WN_TRACE_WARNING(
                "AsioDriver::createBuffers: DSD mode: bufferSize=%d not a multiple of 32\n",
                bufferSize);
            return ASE_InvalidParameter;
        }
        if (NamesAChannelTwice(bufferInfos, numChannels)) {
            return ASE_InvalidParameter;
        }
    }
    // A thread that an earlier disposeBuffers had to leave behind must be gone first.
    if (!ReapRetiredThread(kHandshakeTimeoutMs)) {
        WN_TRACE_ERROR("AsioDriver::createBuffers: earlier streaming thread still running\n");
        return ASE_HWMalfunction;
    }

    mHostBufferSize = static_cast<uint32_t>(bufferSize);
    mCallbacks = callbacks;
    mHostCallbacks = *callbacks;
    const ASIOError activated = ActivateBufferSet(bufferInfos, numChannels);
    if (activated != ASE_OK) {
        DisposeBuffersInGate();
        return activated;
    }

    mHostSupportsTimeInfo = host.timeInfo;
    WN_TRACE_EXTINFO("AsioDriver::createBuffers: bufferSwitchTimeInfo() %s supported by host\n",
                     Is(mHostSupportsTimeInfo));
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
        bool* flag;
        const char* text;
    } probes[] = {
        {host.resetRequest, &mHostSupportsResetRequest,
         "AsioDriver::createBuffers: kAsioResetRequest selector %s supported by host\n"},
        {host.bufferSizeChange, &mHostSupportsBufferSizeChange,
         "AsioDriver::createBuffers: kAsioBufferSizeChange selector %s supported by host\n"},
        {host.resyncRequest, &mHostSupportsResyncRequest,
         "AsioDriver::createBuffers: kAsioResyncRequest selector %s supported by host\n"},
        {host.latenciesChanged, &mHostSupportsLatenciesChanged,
         "AsioDriver::createBuffers: kAsioLatenciesChanged selector %s supported by host\n"},
    };
    for (const auto& probe : probes) {
        *probe.flag = probe.value;
        WN_TRACE_EXTINFO(probe.text, Is(*probe.flag));
    }

    if (mHandshakeSignalled) {
        ClearRunHandshake();
        mTerminateEvent.Reset();
        mHandshakeSignalled = false;
    }
    // What the device told before the host could be told is not for this stream.
    mResetEvent.Reset();
    mLatencyChangedEvent.Reset();

    WN_TRACE_INFO("AsioDriver::createBuffers: start ASIO thread\n");
    InterlockedExchange(&mThreadRetired, 0);
    InterlockedExchange(&mThreadUp, 0);
    InterlockedExchange(&mRunEndRequested, 0);
    if (mThread.CreateCrtAwareThread(&mThreadCallback, 0, 0) != ERROR_SUCCESS) {
        WN_TRACE_ERROR("AsioDriver::createBuffers: CreateThread failed\n");
        DisposeBuffersInGate();
        return ASE_NoMemory;
    }
    return ASE_OK;
}

// Two entries for one channel would acquire it twice, which the device refuses;
// channel numbers out of range are left to the checks of the set-up itself.
bool AsioDriver::NamesAChannelTwice(const ASIOBufferInfo* bufferInfos, long numChannels) const {
    // Up to every listed channel in one direction, as the list files by direction.
    const long kMaxPerDirection = 2 * kMovraMaxChannels;
    bool named[2][kMaxPerDirection];
    memset(named, 0, sizeof(named));
    const long counts[2] = {static_cast<long>(mChannels.GetOutputCount()),
                            static_cast<long>(mChannels.GetInputCount())};
    for (long i = 0; i < numChannels; ++i) {
        const int input = bufferInfos[i].isInput != 0 ? 1 : 0;
        const long number = bufferInfos[i].channelNum;
        if (number < 0 || number >= counts[input] || number >= kMaxPerDirection) {
            continue;
        }
        if (named[input][number]) {
            WN_TRACE_WARNING("AsioDriver::createBuffers: channel named twice: isInput=%d "
                             "channelNum=%d\n",
                             input, number);
            return true;
        }
        named[input][number] = true;
    }
    return false;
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
        if (channel == NULL) {
            WN_TRACE_ERROR("AsioDriver::createBuffers: Error (input): info->channelNum=%d "
                           "invalid.\n",
                           info.channelNum);
            return ASE_InvalidParameter;
        }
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

ASIOError AsioDriver::disposeBuffers() {
    return DisposeBuffers(true);
}

ASIOError AsioDriver::DisposeBuffers(bool mayAskReset) {
    WN_TRACE_ASIO_STATE("AsioDriver::disposeBuffers[ this=0x%p\n", this);
    if (RefusedOnStreamingThread("disposeBuffers")) {
        return ASE_InvalidMode;
    }
    const ASIOCallbacks host = mHostCallbacks;
    const bool hostResets = mayAskReset && mCallbacks != NULL && mHostSupportsResetRequest;
    bool released = true;
    {
        WnEntryGateHold gate(mEntryGate, kEntryGateTimeoutMs);
        if (!gate.Entered()) {
            return GateTimedOut("disposeBuffers");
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
    stop();
    bool threadEnded = true;
    if (mTerminateEvent.IsValid()) {
        mHandshakeSignalled = true;
        mTerminateEvent.Set();
    }
    WN_TRACE_EXTINFO("AsioDriver::disposeBuffers: WaitForTerminationAndClose\n");
    // Also reaps a thread that an earlier call had to leave behind.
    if (!ReapRetiredThread(kHandshakeTimeoutMs)) {
        WN_TRACE_ERROR("AsioDriver::disposeBuffers: FATAL: TIMEOUT while waiting for Thread to "
                       "terminate\n");
        // The thread is stuck, most likely inside a host callback: it may call the host
        // no more, and what it may still touch stays allocated until it has ended.
        InterlockedExchange(&mThreadRetired, 1);
        threadEnded = false;
    }
    mCallbacks = NULL;
    mHostSupportsTimeInfo = false;
    mHostSupportsResetRequest = false;
    mHostSupportsBufferSizeChange = false;
    mHostSupportsResyncRequest = false;
    mHostSupportsLatenciesChanged = false;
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

bool AsioDriver::ReapRetiredThread(DWORD timeoutMs) {
    if (mThread.IsValid() && mThread.WaitForTerminationAndClose(timeoutMs) != ERROR_SUCCESS) {
        return false;
    }
    for (void* buffer : mRetiredBuffers) {
        VirtualFree(buffer, 0, MEM_RELEASE);
    }
    mRetiredBuffers.clear();
    return true;
}

// ---------------------------------------------------------------------------
// Start and stop

bool AsioDriver::OnStreamingThread() const {
    const LONG id = mStreamingThreadId;
    return id != 0 && static_cast<DWORD>(id) == GetCurrentThreadId();
}

bool AsioDriver::RefusedOnStreamingThread(const char* entry) const {
    if (!OnStreamingThread()) {
        return false;
    }
    WN_TRACE_WARNING("AsioDriver::%s: refused on the streaming thread\n", entry);
    return true;
}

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
    EndRun();
    ResetStreamingState();
    const ASIOError result = startImpl();
    WN_TRACE_ASIO_STATE("AsioDriver::start] %d\n", result);
    return result;
}

// Runs while the streaming thread is between runs.
void AsioDriver::ResetStreamingState() {
    mSamplePosition = 0;
    if (mSystemTime > mTimeNotBefore) {
        mTimeNotBefore = mSystemTime;
    }
    mSystemTime = 0;
    memset(&mAsioTime, 0, sizeof(mAsioTime));
    mAsioTime.timeInfo.speed = 1.0;
    mAsioTime.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
    const SamplePositionRecord start = {mAsioTime.timeInfo.samplePosition,
                                        mAsioTime.timeInfo.systemTime};
    mSamplePositionRecord.Publish(start);
    WnPreferringLockHold lock(mSettingsLock);
    mAsioTime.timeInfo.sampleRate = static_cast<double>(mAsioSettings.CurrentSampleRate);
    mChannels.ClearInputBuffers();
    mChannels.ClearOutputBuffers();
}

ASIOError AsioDriver::startImpl() {
    WN_TRACE_ASIO_STATE("AsioDriver::startImpl[ this=0x%p\n", this);
    if (mState != AsioStatePrepared) {
        WN_TRACE_ERROR("AsioDriver::startImpl: invalid state %d\n", mState);
        return ASE_NotPresent;
    }
    if (mCallbacks == NULL) {
        WN_TRACE_ERROR("AsioDriver::startImpl: no callbacks\n");
        return ASE_NotPresent;
    }
    uint32_t rate = 0;
    {
        WnPreferringLockHold lock(mSettingsLock);
        rate = mAsioSettings.CurrentSampleRate;
    }
    if (rate == 0) {
        WN_TRACE_ERROR("AsioDriver::startImpl: no current sample rate\n");
        return ASE_NoClock;
    }
    // A run that a callback stopped may still be ending.
    EndRun();
    if (timeBeginPeriod(mTimerPeriod) == TIMERR_NOERROR) {
        mTimerPeriodSet = true;
    } else {
        WN_TRACE_ERROR("AsioDriver::startImpl: timeBeginPeriod failed\n");
    }
    if (mHandshakeSignalled) {
        ClearRunHandshake();
    }
    // The device's, which a device that did not stop may have set since.
    mSwitchEvent.Reset();
    // What the thread reads during the run is set before it is asked to run, and
    // stays so until the run has ended.
    mRunSampleRate = rate;
    // Every buffer switch checks the state, so it is set before the thread runs.
    mState = AsioStateRunning;
    mHandshakeSignalled = true;
    mStartEvent.Set();
    if (mThreadUp != 0 && mAckStartEvent.Wait(kHandshakeTimeoutMs) != WAIT_OBJECT_0) {
        WN_TRACE_ERROR("AsioDriver::startImpl: FATAL: TIMEOUT while waiting for mAckStartEvent\n");
    }
    WN_TRACE_ASIO_STATE("AsioDriver::startImpl]\n");
    return ASE_OK;
}

ASIOError AsioDriver::stop() {
    WN_TRACE_ASIO_STATE("AsioDriver::stop[ this=0x%p\n", this);
    if (OnStreamingThread()) {
        // The callback cannot wait for the thread it runs on: the run ends once it
        // has returned, and the host's next call from its own thread finds it over.
        if (mState == AsioStateRunning) {
            WN_TRACE_INFO("AsioDriver::stop: on the streaming thread, the run ends after the "
                          "callback\n");
            InterlockedExchange(&mRunEndRequested, 1);
            mState = AsioStatePrepared;
        }
        WN_TRACE_ASIO_STATE("AsioDriver::stop]\n");
        return ASE_OK;
    }
    WnEntryGateHold gate(mEntryGate, kEntryGateTimeoutMs);
    if (!gate.Entered()) {
        return GateTimedOut("stop");
    }
    EndRun();
    if (mTimerPeriodSet) {
        timeEndPeriod(mTimerPeriod);
        mTimerPeriodSet = false;
    }
    WN_TRACE_ASIO_STATE("AsioDriver::stop]\n");
    return ASE_OK;
}

void AsioDriver::EndRun() {
    if (mState != AsioStateRunning && !RunEndRequested()) {
        return;
    }
    mStopEvent.Set();
    if (mAckStopEvent.Wait(kHandshakeTimeoutMs) != WAIT_OBJECT_0) {
        WN_TRACE_ERROR("AsioDriver::stop: FATAL: TIMEOUT while waiting for mAckStopEvent\n");
    }
    mState = AsioStatePrepared;
    InterlockedExchange(&mRunEndRequested, 0);
}

// ---------------------------------------------------------------------------
// The streaming thread

DWORD AsioDriver::ThreadMain() {
    WN_TRACE_INFO("AsioDriver::ThreadMain: Enter Thread, ThreadID=0x%08X this=0x%p\n",
                  GetCurrentThreadId(), this);
    InterlockedExchange(&mStreamingThreadId, static_cast<LONG>(GetCurrentThreadId()));
    // A callback that calls back must not wait behind host threads that query in a loop.
    mSettingsLock.SetPreferredThread(GetCurrentThreadId());
    mDevice.SetPreferredThread(GetCurrentThreadId());
    const HANDLE events[] = {mStartEvent.GetHandle(), mResetEvent.GetHandle(),
                             mLatencyChangedEvent.GetHandle(), mTerminateEvent.GetHandle()};
    if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL)) {
        WN_TRACE_ERROR("AsioDriver::ThreadMain: Setting of ASIO thread priority to %d failed %d.\n",
                       THREAD_PRIORITY_TIME_CRITICAL, GetLastError());
    }
    InterlockedExchange(&mThreadUp, 1);
    // Every callback may have released the object's last reference.
    while (mDestroyOnThreadEnd == 0) {
        const DWORD result = WaitForMultipleObjects(ARRAYSIZE(events), events, FALSE, INFINITE);
        if (result == WAIT_OBJECT_0) {
            mStartEvent.Reset();
            ThreadRun();
            mAckStopEvent.Set();
        } else if (result == WAIT_OBJECT_0 + 1) {
            RequestReset();
        } else if (result == WAIT_OBJECT_0 + 2) {
            WN_TRACE_INFO("AsioDriver::ThreadMain: latency changed\n");
            LatencyChanged();
        } else if (result == WAIT_OBJECT_0 + 3) {
            WN_TRACE_INFO("AsioDriver::ThreadMain: terminating\n");
            break;
        } else {
            WN_TRACE_ERROR("AsioDriver::ThreadMain: Unexpected return value from "
                           "WaitForMultipleObjects 0x%08x\n",
                           result);
            Sleep(WnRoundUpMillisecsToClockResolution(20));
        }
    }
    WN_TRACE_INFO("AsioDriver::ThreadMain: Leaving Thread, ThreadID=0x%08X this=0x%p\n",
                  GetCurrentThreadId(), this);
    // The thread's ID may be given to another thread once it has ended.
    mDevice.SetPreferredThread(0);
    mSettingsLock.SetPreferredThread(0);
    InterlockedExchange(&mStreamingThreadId, 0);
    if (mDestroyOnThreadEnd != 0) {
        return DestroyOnStreamingThread();
    }
    return 0;
}

// The run is over and the host is called no more. Once nothing waits for this
// thread, the destructor does here what it does on a host thread: stops the device,
// gives the channels back, closes the device and frees the buffers, and frees the
// object last. Nothing of the object may be touched after that.
DWORD AsioDriver::DestroyOnStreamingThread() {
    WN_TRACE_INFO("AsioDriver::ThreadMain: destroying the object released on this thread\n");
    const HMODULE module = mModuleHeldForThreadEnd;
    InterlockedExchange(&mRunEndRequested, 0);
    mThread.Close();
    delete this;
    if (module != NULL) {
        // Never returns into the DLL's code, which the reference kept loaded so far.
        FreeLibraryAndExitThread(module, 0);
    }
    return 0;
}

// One run in the system's audio task, which a host's processing on this thread
// needs as much as the driver: joined at its start, left at its end.
ZSTATUS AsioDriver::ThreadRun() {
    WN_TRACE_INFO("AsioDriver::ThreadRun: enter\n");
    const DWORD joined = mProAudioTask.Join();
    if (joined != ERROR_SUCCESS && !mProAudioRefusalTraced) {
        mProAudioRefusalTraced = true;
        WN_TRACE_WARNING("AsioDriver::ThreadRun: joining the \"Pro Audio\" task failed (%u); the "
                         "streaming thread stays at time-critical priority\n",
                         joined);
    }
    const ZSTATUS status = ThreadRunStream();
    mProAudioTask.Leave();
    return status;
}

ZSTATUS AsioDriver::ThreadRunStream() {
    const HANDLE events[] = {mSwitchEvent.GetHandle(), mResetEvent.GetHandle(),
                             mLatencyChangedEvent.GetHandle(), mStopEvent.GetHandle()};
    mAckStartEvent.Set();
    // The timestamps' base, on an edge of timeGetTime(): after the answer to start(),
    // which does not wait for it, and before the first switch.
    if (!mClock.Calibrate(mTimeNotBefore)) {
        WN_TRACE_WARNING("AsioDriver::ThreadRun: timeGetTime() did not move within %u ms; the "
                         "timestamps are right to the millisecond only\n",
                         WnSystemTime::kEdgeWaitMs);
    }

    // Pre-roll: the host fills both output halves before the device starts. A host
    // that stops in one of these (or just before) never has the device started.
    if (!RunEndRequested()) {
        mDBufState->BufferIndex = 0;
        DoBufferSwitch();
    }
    if (!RunEndRequested()) {
        mDBufState->BufferIndex = (mDBufState->BufferIndex + 1) & 1;
        DoBufferSwitch();
    }
    if (RunEndRequested()) {
        WN_TRACE_INFO("AsioDriver::ThreadRun: stopped by the host before the device started\n");
        return ZSTATUS_SUCCESS;
    }

    WN_TRACE_EXTINFO("AsioDriver::ThreadRun: IoctlAsioEnableChannels\n");
    ZSTATUS status = mDevice.IoctlAsioEnableChannels(mHostBufferSize);
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("AsioDriver::ThreadRun: IoctlAsioEnableChannels failed (0x%08X).\n", status);
        // start() has answered already: without a reset request the host would wait
        // for switches that never come.
        RequestReset();
        return status;
    }

    DWORD timeoutMs = kMinRunTimeoutMs;
    const uint32_t rate = mRunSampleRate;
    if (rate != 0) {
        const DWORD periodMs = (mHostBufferSize * 1000) / rate;
        if (periodMs * 10 > kMinRunTimeoutMs) {
            timeoutMs = periodMs * 10;
        }
    }
    WN_TRACE_INFO("AsioDriver::ThreadRun: timeoutValue=%u\n", timeoutMs);

    int timeouts = 0;
    // Every callback may have stopped the run from inside.
    while (!RunEndRequested()) {
        const DWORD result = WaitForMultipleObjects(ARRAYSIZE(events), events, FALSE, timeoutMs);
        if (result == WAIT_OBJECT_0) {
            DoBufferSwitch();
            InterlockedIncrement(reinterpret_cast<volatile LONG*>(&mDBufState->SwitchCount));
            timeouts = 0;
        } else if (result == WAIT_OBJECT_0 + 1) {
            RequestReset();
            timeouts = 0;
        } else if (result == WAIT_OBJECT_0 + 2) {
            LatencyChanged();
        } else if (result == WAIT_OBJECT_0 + 3) {
            break;
        } else {
            WN_TRACE_ERROR("AsioDriver::ThreadRun: ERROR: WAIT timed out. The driver does not "
                           "deliver switch events. (timeoutValue=%u)\n",
                           timeoutMs);
            if (timeouts < kMaxResetRequestsPerRun) {
                WN_TRACE_ERROR("AsioDriver::ThreadRun: ERROR: WAIT timed out. RequestReset[\n");
                RequestReset();
                WN_TRACE_ERROR("AsioDriver::ThreadRun: ERROR: WAIT timed out. RequestReset]\n");
                ++timeouts;
            }
        }
    }

    WN_TRACE_EXTINFO("AsioDriver::ThreadRun: IoctlAsioDisableChannels\n");
    status = mDevice.IoctlAsioDisableChannels();
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("AsioDriver::ThreadRun: IoctlAsioDisableChannels failed (0x%08X)\n", status);
    }
    WN_TRACE_INFO("AsioDriver::ThreadRun: leave\n");
    return ZSTATUS_SUCCESS;
}

// The hot path: no lock, no allocation, no control request. The rate is the run's,
// which no refresh on another thread can change under it.
void AsioDriver::DoBufferSwitch() {
    WN_TRACE_DATAFLOW("AsioDriver::DoBufferSwitch[ this=0x%p\n", this);
    WN_ASSERT_TEXT(mState == AsioStateRunning, "AsioStateRunning==mState");
    WN_ASSERT_TEXT(mCallbacks != NULL, "mCallbacks!=NULL");
    WN_ASSERT_TEXT(mDBufState != NULL, "NULL!=mDBufState");
    mSystemTime = mClock.Now();
    AsioTimeInfo& info = mAsioTime.timeInfo;
    const double rate = static_cast<double>(mRunSampleRate);
    if (info.sampleRate != rate) {
        info.sampleRate = rate;
        info.flags |= kSampleRateChanged;
    }
    SplitU64(mSamplePosition, info.samplePosition.hi, info.samplePosition.lo);
    SplitU64(mSystemTime, info.systemTime.hi, info.systemTime.lo);
    // Turned away only while start() publishes its own record, which is the newer one.
    const SamplePositionRecord record = {info.samplePosition, info.systemTime};
    mSamplePositionRecord.TryPublish(record);
    const long index = mDBufState->BufferIndex & 1;
    if (MayCallHost()) {
        if (mHostSupportsTimeInfo) {
            mHostCallbacks.bufferSwitchTimeInfo(&mAsioTime, index, ASIOTrue);
            mAsioTime.timeInfo.flags &=
                ~static_cast<unsigned long>(kSampleRateChanged | kClockSourceChanged);
        } else {
            mHostCallbacks.bufferSwitch(index, ASIOTrue);
        }
    }
    mSamplePosition += mHostBufferSize;
    WN_TRACE_DATAFLOW("AsioDriver::DoBufferSwitch]\n");
}

void AsioDriver::ClearRunHandshake() {
    mStartEvent.Reset();
    mStopEvent.Reset();
    mAckStartEvent.Reset();
    mAckStopEvent.Reset();
}

void AsioDriver::RequestReset() {
    if (mSuppressResetRequest) {
        WN_TRACE_WARNING("AsioDriver::RequestReset ASIO RESET Request suppressed\n");
    } else if (mCallbacks == NULL || !mHostSupportsResetRequest || !MayCallHost()) {
        WN_TRACE_WARNING("AsioDriver::RequestReset ASIO RESET not supported by host app\n");
    } else {
        WN_TRACE_WARNING("AsioDriver::RequestReset ASIO RESET Request initiated\n");
        mHostCallbacks.asioMessage(kAsioResetRequest, 0, NULL, NULL);
        WN_TRACE_WARNING("AsioDriver::RequestReset ASIO RESET Request returned\n");
    }
    mSuppressResetRequest = false;
}

void AsioDriver::LatencyChanged() {
    if (mCallbacks != NULL && mHostSupportsLatenciesChanged && MayCallHost()) {
        WN_TRACE_WARNING("AsioDriver::LatencyChanged\n");
        mHostCallbacks.asioMessage(kAsioLatenciesChanged, 0, NULL, NULL);
    }
}

// ---------------------------------------------------------------------------
// Sample rate and clock sources

ASIOError AsioDriver::canSampleRate(ASIOSampleRate sampleRate) {
    WnPreferringLockHold lock(mSettingsLock);
    if (mChannels.GetInputCount() == 0 && mChannels.GetOutputCount() == 0) {
        WN_TRACE_WARNING("AsioDriver::canSampleRate: no channels\n");
        return ASE_NotPresent;
    }
    uint32_t rate = 0;
    if (!ToDeviceRate(sampleRate, &rate)) {
        WN_TRACE_WARNING("AsioDriver::canSampleRate: rate %g not supported\n", sampleRate);
        return ASE_NoClock;
    }
    const ZSTATUS status = UpdateAsioSettings();
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("AsioDriver::canSampleRate: UpdateAsioSettings failed, err=0x%08X\n",
                       status);
        return ASE_NoClock;
    }
    if (InList(rate, mAsioSettings.PcmRates, mAsioSettings.PcmRateCount) ||
        InList(rate, mAsioSettings.DsdRates, mAsioSettings.DsdRateCount)) {
        return ASE_OK;
    }
    WN_TRACE_WARNING("AsioDriver::canSampleRate: rate %u not supported\n", rate);
    return ASE_NoClock;
}

ASIOError AsioDriver::getSampleRate(ASIOSampleRate* sampleRate) {
    if (sampleRate == NULL) {
        return ASE_InvalidParameter;
    }
    WnPreferringLockHold lock(mSettingsLock);
    if (mChannels.GetInputCount() == 0 && mChannels.GetOutputCount() == 0) {
        WN_TRACE_WARNING("AsioDriver::getSampleRate: no channels\n");
        return ASE_NotPresent;
    }
    const ZSTATUS status = UpdateAsioSettings();
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("AsioDriver::getSampleRate: UpdateAsioSettings failed, err=0x%08X\n",
                       status);
        return ASE_NoClock;
    }
    *sampleRate = static_cast<double>(mAsioSettings.CurrentSampleRate);
    return ASE_OK;
}

ASIOError AsioDriver::setSampleRate(ASIOSampleRate sampleRate) {
    WN_TRACE_ASIO_STATE("AsioDriver::setSampleRate[ %g\n", sampleRate);
    // It stops and restarts the stream, which only the host's own thread can wait for.
    if (RefusedOnStreamingThread("setSampleRate")) {
        return ASE_InvalidMode;
    }
    WnEntryGateHold gate(mEntryGate, kEntryGateTimeoutMs);
    if (!gate.Entered()) {
        return GateTimedOut("setSampleRate");
    }
    const ASIOError result = setSampleRateInGate(sampleRate);
    WN_TRACE_ASIO_STATE("AsioDriver::setSampleRate] %d\n", result);
    return result;
}

ASIOError AsioDriver::setSampleRateInGate(ASIOSampleRate sampleRate) {
    if (mState < AsioStateInitialized) {
        WN_TRACE_WARNING("AsioDriver::setSampleRate: not initialized\n");
        return ASE_NotPresent;
    }
    uint32_t rate = 0;
    if (!ToDeviceRate(sampleRate, &rate)) {
        WN_TRACE_BIT8("AsioDriver::setSampleRate: rate %g not supported\n", sampleRate);
        return ASE_NoClock;
    }
    const bool wasRunning = mState == AsioStateRunning;
    if (wasRunning) {
        stop();
        if (mCompatibleHost) {
            mSuppressResetRequest = true;
        }
    } else {
        // A run that a callback stopped may still be ending: the device must be idle.
        EndRun();
    }
    ASIOError result = ChangeSampleRate(rate);
    if (wasRunning) {
        const ASIOError started = startImpl();
        if (started != ASE_OK) {
            WN_TRACE_ERROR("AsioDriver::setSampleRate: start failed, err=%d\n", started);
            if (result == ASE_OK) {
                result = started;
            }
        }
    }
    return result;
}

// The change as one step for the other host threads: they see the settings from
// before or from after it.
ASIOError AsioDriver::ChangeSampleRate(uint32_t rate) {
    WnPreferringLockHold lock(mSettingsLock);
    ZSTATUS status = UpdateAsioSettings();
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("AsioDriver::setSampleRate: UpdateAsioSettings failed, err=0x%08X\n",
                       status);
        return ASE_NoClock;
    }
    if (!(mDsdFormat ? InList(rate, mAsioSettings.DsdRates, mAsioSettings.DsdRateCount)
                     : InList(rate, mAsioSettings.PcmRates, mAsioSettings.PcmRateCount))) {
        WN_TRACE_BIT8("AsioDriver::setSampleRate: rate %u not supported\n", rate);
        return ASE_NoClock;
    }
    status = mDevice.IoctlAsioSetSampleRate(rate);
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("AsioDriver::setSampleRate: IoctlAsioSetSampleRate failed (0x%08X)\n",
                       status);
        return status == ZSTATUS_SOUND_DEVICE_IN_USE ? ASE_InvalidMode : ASE_HWMalfunction;
    }
    status = UpdateAsioSettings();
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("AsioDriver::setSampleRate: UpdateAsioSettings failed, err=0x%08X\n",
                       status);
        return ASE_NoClock;
    }
    if (mState == AsioStateInitialized) {
        // A failed channel query closed the device: the host must not take the new
        // rate for done.
        status = UpdateAsioChannels();
        if (status != ZSTATUS_SUCCESS) {
            WN_TRACE_ERROR("AsioDriver::setSampleRate: UpdateAsioChannels failed, err=0x%08X\n",
                           status);
            return ASE_NotPresent;
        }
    }
    return ASE_OK;
}

ASIOError AsioDriver::getClockSources(ASIOClockSource* clocks, long* numSources) {
    if (clocks == NULL || numSources == NULL) {
        return ASE_InvalidParameter;
    }
    WnPreferringLockHold lock(mSettingsLock);
    if (mChannels.GetInputCount() == 0 && mChannels.GetOutputCount() == 0) {
        WN_TRACE_WARNING("AsioDriver::getClockSources: no channels\n");
        return ASE_NotPresent;
    }
    if (*numSources < 1) {
        WN_TRACE_ERROR("AsioDriver::getClockSources: FATAL: numSources=%d.", *numSources);
        return ASE_InvalidParameter;
    }
    clocks[0].index = 0;
    clocks[0].associatedChannel = -1;
    clocks[0].associatedGroup = -1;
    clocks[0].isCurrentSource = ASIOTrue;
    WnStringCopy(clocks[0].name, "Computer", sizeof(clocks[0].name));
    *numSources = 1;
    return ASE_OK;
}

ASIOError AsioDriver::setClockSource(long reference) {
    WnPreferringLockHold lock(mSettingsLock);
    if (mChannels.GetInputCount() == 0 && mChannels.GetOutputCount() == 0) {
        WN_TRACE_WARNING("AsioDriver::setClockSource: no channels\n");
        return ASE_NotPresent;
    }
    if (reference != 0) {
        WN_TRACE_ERROR("AsioDriver::setClockSource: reference %d not supported\n", reference);
        return ASE_InvalidParameter;
    }
    return ASE_OK;
}

// ---------------------------------------------------------------------------
// Stream format (future selectors)

ASIOError AsioDriver::FutureSetIoFormat(void* opt) {
    WN_TRACE_EXTINFO("AsioDriver::future: Selector 'kAsioSetIoFormat'\n");
    // Buffers exist while the streaming thread runs, and the switch rebuilds the
    // channels: it is refused there like the other calls that tear the set down.
    if (RefusedOnStreamingThread("future")) {
        return ASE_InvalidMode;
    }
    if (opt == NULL) {
        WN_TRACE_ERROR("AsioDriver::future: Selector 'kAsioSetIoFormat' NULL == opt\n");
        return ASE_NotPresent;
    }
    const ASIOIoFormatType type = static_cast<const ASIOIoFormat*>(opt)->FormatType;
    if (type != kASIOPCMFormat && type != kASIODSDFormat) {
        WN_TRACE_ERROR("AsioDriver::future: Selector 'kAsioSetIoFormat' invalid formatType=%d\n",
                       type);
        return ASE_NotPresent;
    }
    const bool dsd = type == kASIODSDFormat;
    WN_TRACE_EXTINFO(dsd ? "AsioDriver::future: Selector 'kAsioSetIoFormat' kASIODSDFormat\n"
                         : "AsioDriver::future: Selector 'kAsioSetIoFormat' kASIOPCMFormat\n");
    WnEntryGateHold gate(mEntryGate, kEntryGateTimeoutMs);
    if (!gate.Entered()) {
        return GateTimedOut("future");
    }
    WnPreferringLockHold lock(mSettingsLock);
    if ((mAsioSettings.SupportedFormats & (dsd ? kMovraSupportsDsd : kMovraSupportsPcm)) == 0) {
        WN_TRACE_ERROR(dsd ? "AsioDriver::future: Selector 'kAsioSetIoFormat' DSD not supported\n"
                           : "AsioDriver::future: Selector 'kAsioSetIoFormat' PCM not supported\n");
        return ASE_NotPresent;
    }
    // The switch rebuilds the channel list; while buffers exist the host and the
    // streaming thread still use those channels, so it is refused until disposeBuffers.
    if (mState >= AsioStatePrepared) {
        WN_TRACE_ERROR("AsioDriver::future: Selector 'kAsioSetIoFormat' refused while buffers "
                       "exist\n");
        return ASE_NotPresent;
    }
    const ZSTATUS status = mDevice.IoctlAsioSetFormat(dsd);
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR(dsd ? "AsioDriver::future: Selector 'kAsioSetIoFormat' "
                             "IoctlAsioSetFormat(DSD) failed (0x%08x)\n"
                           : "AsioDriver::future: Selector 'kAsioSetIoFormat' "
                             "IoctlAsioSetFormat(PCM) failed (0x%08x)\n",
                       status);
        return ASE_NotPresent;
    }
    const ZSTATUS refreshed = UpdateAsioSettings();
    if (refreshed != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR(dsd ? "AsioDriver::future: kASIODSDFormat: UpdateAsioSettings failed, "
                             "err=0x%08X\n"
                           : "AsioDriver::future: kASIOPCMFormat: UpdateAsioSettings failed, "
                             "err=0x%08X\n",
                       refreshed);
        return ASE_NoClock;
    }
    // The channels' types change with the format; a failed query closed the device.
    const ZSTATUS channels = UpdateAsioChannels();
    if (channels != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR(dsd ? "AsioDriver::future: kASIODSDFormat: UpdateAsioChannels failed, "
                             "err=0x%08X\n"
                           : "AsioDriver::future: kASIOPCMFormat: UpdateAsioChannels failed, "
                             "err=0x%08X\n",
                       channels);
        return ASE_NotPresent;
    }
    return ASE_SUCCESS;
}

ASIOError AsioDriver::FutureGetIoFormat(void* opt) {
    WN_TRACE_EXTINFO("AsioDriver::future: Selector 'kAsioGetIoFormat'\n");
    if (opt == NULL) {
        WN_TRACE_ERROR("AsioDriver::future: Selector 'kAsioGetIoFormat' NULL == opt\n");
        return ASE_NotPresent;
    }
    WnPreferringLockHold lock(mSettingsLock);
    static_cast<ASIOIoFormat*>(opt)->FormatType = mDsdFormat ? kASIODSDFormat : kASIOPCMFormat;
    return ASE_SUCCESS;
}

ASIOError AsioDriver::FutureCanDoIoFormat(void* opt) {
    WN_TRACE_EXTINFO("AsioDriver::future: Selector 'kAsioCanDoIoFormat'\n");
    if (opt == NULL) {
        WN_TRACE_ERROR("AsioDriver::future: Selector 'kAsioCanDoIoFormat' NULL == opt\n");
        return ASE_NotPresent;
    }
    const ASIOIoFormatType type = static_cast<const ASIOIoFormat*>(opt)->FormatType;
    WnPreferringLockHold lock(mSettingsLock);
    if (type == kASIOPCMFormat) {
        if ((mAsioSettings.SupportedFormats & kMovraSupportsPcm) != 0) {
            return ASE_SUCCESS;
        }
        WN_TRACE_ERROR("AsioDriver::future: Selector 'kAsioCanDoIoFormat' PCM not supported\n");
        return ASE_NotPresent;
    }
    if (type == kASIODSDFormat) {
        if ((mAsioSettings.SupportedFormats & kMovraSupportsDsd) != 0) {
            return ASE_SUCCESS;
        }
        WN_TRACE_ERROR("AsioDriver::future: Selector 'kAsioCanDoIoFormat' DSD not supported\n");
        return ASE_NotPresent;
    }
    WN_TRACE_ERROR("AsioDriver::future: Selector 'kAsioCanDoIoFormat' invalid formatType=%d\n",
                   type);
    return ASE_NotPresent;
}
