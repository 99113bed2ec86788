#include "asio/AsioStream.h"

#include "libwn/WnClock.h"
#include "libwn/WnTrace.h"

#include <mmsystem.h>
#include <string.h>

namespace {

const DWORD kHandshakeTimeoutMs = 5000;
const DWORD kMinRunTimeoutMs = 500;
const int kMaxResetRequestsPerRun = 5;

void SplitU64(uint64_t value, unsigned long& hi, unsigned long& lo) {
    hi = static_cast<unsigned long>(value >> 32);
    lo = static_cast<unsigned long>(value & 0xFFFFFFFFu);
}

uint64_t FileTimeNow() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

} // namespace

AsioStream::AsioStream(const AsioStreamSetup& setup) : mSetup(setup), mStatus(setup.status) {
    memset(&mAsioTime, 0, sizeof(mAsioTime));
    mJudge.CountTotalsIn(setup.dropOutTotals);
    mThreadCallback.SetCallback(this, &AsioStream::ThreadMain);
}

AsioStream::~AsioStream() {
    EndTimerPeriod();
    // An ended thread's handle; a thread left to itself (Orphaned) is this one, on its
    // way out, or one that has deleted its owner already.
    mThread.Close();
}

DWORD AsioStream::Launch() {
    WnEvent* const events[] = {&mStartEvent, &mStopEvent, &mAckStartEvent, &mAckStopEvent,
                               &mTerminateEvent};
    for (WnEvent* event : events) {
        const DWORD error = event->Create(FALSE, NULL, NULL);
        if (error != ERROR_SUCCESS) {
            WN_TRACE_ERROR("AsioStream::Launch: CreateEvent failed (0x%08X)\n", error);
            return error;
        }
    }
    WN_TRACE_INFO("AsioDriver::createBuffers: start ASIO thread\n");
    const DWORD error = mThread.CreateCrtAwareThread(&mThreadCallback, 0, 0);
    if (error != ERROR_SUCCESS) {
        WN_TRACE_ERROR("AsioDriver::createBuffers: CreateThread failed\n");
    }
    return error;
}

// ---------------------------------------------------------------------------
// The state

bool AsioStream::Allowed(State from, State to) {
    switch (to) {
    case State::Running:
        return from == State::Idle;
    case State::Ending:
        return from == State::Running;
    case State::Idle:
        return from == State::Running || from == State::Ending;
    case State::EndingThread:
        return from == State::Idle || from == State::Running || from == State::Ending;
    case State::Retired:
        return from == State::EndingThread;
    case State::Left:
        return from == State::EndingThread || from == State::Retired;
    case State::Orphaned:
        return from != State::Orphaned && from != State::Left;
    }
    return false;
}

const char* AsioStream::Name(State state) {
    switch (state) {
    case State::Idle:
        return "idle";
    case State::Running:
        return "running";
    case State::Ending:
        return "ending its run";
    case State::EndingThread:
        return "ending its thread";
    case State::Retired:
        return "retired";
    case State::Left:
        return "left";
    case State::Orphaned:
        return "orphaned";
    }
    return "?";
}

bool AsioStream::Move(State from, State to) {
    if (!Allowed(from, to)) {
        WN_TRACE_ERROR("AsioStream: no way from %s to %s\n", Name(from), Name(to));
        return false;
    }
    State expected = from;
    if (!mState.compare_exchange_strong(expected, to, std::memory_order_acq_rel)) {
        return false;
    }
    WN_TRACE_INFO("AsioStream: %s -> %s\n", Name(from), Name(to));
    return true;
}

bool AsioStream::MayCallHost() const {
    const State state = mState.load(std::memory_order_relaxed);
    return state != State::Retired && state != State::Orphaned;
}

bool AsioStream::OnThread() const {
    const DWORD id = ThreadId();
    return id != 0 && id == GetCurrentThreadId();
}

// ---------------------------------------------------------------------------
// The host's side of the handshake

// Runs while the thread is between runs.
void AsioStream::ResetRunState() {
    mSamplePosition = 0;
    if (mSystemTime > *mSetup.timeNotBefore) {
        *mSetup.timeNotBefore = mSystemTime;
    }
    mSystemTime = 0;
    memset(&mAsioTime, 0, sizeof(mAsioTime));
    mAsioTime.timeInfo.speed = 1.0;
    mAsioTime.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
    mAsioTime.timeInfo.sampleRate = static_cast<double>(mRunSampleRate);
    const AsioSamplePosition start = {mAsioTime.timeInfo.samplePosition,
                                      mAsioTime.timeInfo.systemTime};
    mSetup.positions->Publish(start);
}

void AsioStream::Start(uint32_t rate, bool fresh) {
    // A run that a callback stopped may still be ending.
    Stop();
    // The period is the run's, raised here and lowered by the host thread that ends
    // the run, whichever ended it: so a run stopped inside its callback and started
    // again leaves none raised.
    if (!mTimerPeriodSet) {
        if (timeBeginPeriod(kTimerPeriodMs) == TIMERR_NOERROR) {
            WN_TRACE_EXTINFO("AsioStream: timer period %u ms begun\n", kTimerPeriodMs);
            mTimerPeriodSet = true;
        } else {
            WN_TRACE_ERROR("AsioDriver::startImpl: timeBeginPeriod failed\n");
        }
    }
    if (mHandshakeSignalled) {
        ClearRunHandshake();
    }
    // The device's, which a device that did not stop may have set since.
    ResetEvent(mSetup.switchEvent);
    // What the thread reads during the run is set before it is asked to run, and
    // stays so until the run has ended.
    mRunSampleRate = rate;
    if (fresh) {
        ResetRunState();
    }
    if (!Move(State::Idle, State::Running)) {
        return;
    }
    mHandshakeSignalled = true;
    mStartEvent.Set();
    if (mThreadUp.load(std::memory_order_acquire) &&
        mAckStartEvent.Wait(kHandshakeTimeoutMs) != WAIT_OBJECT_0) {
        WN_TRACE_ERROR("AsioDriver::startImpl: FATAL: TIMEOUT while waiting for mAckStartEvent\n");
    }
}

void AsioStream::Stop() {
    const State state = GetState();
    if (state != State::Running && state != State::Ending) {
        EndTimerPeriod();
        return;
    }
    mHandshakeSignalled = true;
    mStopEvent.Set();
    if (mAckStopEvent.Wait(kHandshakeTimeoutMs) != WAIT_OBJECT_0) {
        WN_TRACE_ERROR("AsioDriver::stop: FATAL: TIMEOUT while waiting for mAckStopEvent\n");
    }
    if (!Move(State::Running, State::Idle)) {
        Move(State::Ending, State::Idle);
    }
    EndTimerPeriod();
}

void AsioStream::EndTimerPeriod() {
    if (mTimerPeriodSet) {
        timeEndPeriod(kTimerPeriodMs);
        WN_TRACE_EXTINFO("AsioStream: timer period %u ms ended\n", kTimerPeriodMs);
        mTimerPeriodSet = false;
    }
}

void AsioStream::StopOnThread() {
    WN_TRACE_INFO("AsioDriver::stop: on the streaming thread, the run ends after the callback\n");
    Move(State::Running, State::Ending);
}

bool AsioStream::End(DWORD timeoutMs) {
    Stop();
    EndTimerPeriod();
    const State state = GetState();
    if (state == State::Idle || state == State::Running || state == State::Ending) {
        Move(state, State::EndingThread);
    }
    if (mTerminateEvent.IsValid()) {
        mHandshakeSignalled = true;
        mTerminateEvent.Set();
    }
    WN_TRACE_EXTINFO("AsioDriver::disposeBuffers: WaitForTerminationAndClose\n");
    if (Ended(timeoutMs)) {
        return true;
    }
    WN_TRACE_ERROR("AsioDriver::disposeBuffers: FATAL: TIMEOUT while waiting for Thread to "
                   "terminate\n");
    // Most likely inside a host callback: from its return on it calls the host no more.
    Move(State::EndingThread, State::Retired);
    return false;
}

bool AsioStream::Ended(DWORD timeoutMs) {
    // The thread itself, destroying the owner it was left, is as good as ended: it
    // calls the host no more and touches nothing of the stream's after that.
    if (!mThread.IsValid() || mThread.GetThreadId() == GetCurrentThreadId()) {
        return true;
    }
    return mThread.WaitForTerminationAndClose(timeoutMs) == ERROR_SUCCESS;
}

bool AsioStream::Orphan() {
    for (;;) {
        const State state = GetState();
        if (state == State::Orphaned) {
            return true;
        }
        if (state == State::Left) {
            return false;
        }
        if (Move(state, State::Orphaned)) {
            return true;
        }
    }
}

void AsioStream::SuppressResetFor(DWORD windowMs, bool narrow) {
    const uint64_t until = GetTickCount64() + windowMs;
    if (!narrow) {
        mSuppressResetUntil.store(until, std::memory_order_release);
        return;
    }
    uint64_t pending = mSuppressResetUntil.load(std::memory_order_acquire);
    while (pending != 0 &&
           !mSuppressResetUntil.compare_exchange_weak(pending, until, std::memory_order_acq_rel)) {
    }
}

void AsioStream::ClearRunHandshake() {
    mStartEvent.Reset();
    mStopEvent.Reset();
    mAckStartEvent.Reset();
    mAckStopEvent.Reset();
}

// ---------------------------------------------------------------------------
// The streaming thread

DWORD AsioStream::ThreadMain() {
    WN_TRACE_INFO("AsioDriver::ThreadMain: Enter Thread, ThreadID=0x%08X this=0x%p\n",
                  GetCurrentThreadId(), this);
    mThreadId.store(GetCurrentThreadId(), std::memory_order_release);
    mSetup.threadId->store(GetCurrentThreadId(), std::memory_order_release);
    // A callback that calls back must not wait behind host threads that query in a loop.
    mSetup.settingsLock->SetPreferredThread(GetCurrentThreadId());
    mSetup.device->SetPreferredThread(GetCurrentThreadId());
    const HANDLE events[] = {mStartEvent.GetHandle(), mSetup.resetEvent, mSetup.latencyEvent,
                             mTerminateEvent.GetHandle()};
    if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL)) {
        WN_TRACE_ERROR("AsioDriver::ThreadMain: Setting of ASIO thread priority to %d failed %d.\n",
                       THREAD_PRIORITY_TIME_CRITICAL, GetLastError());
    }
    // Here, not on the host's thread: the section's calls into the system would be time
    // added to the host's open. Without a section other processes see nothing of the
    // stream; it runs all the same.
    if (mPublisher.Open(mSetup.instanceNumber)) {
        PublishRun(kMovraStreamPrepared);
    } else {
        WN_TRACE_INFO("AsioStream: the stream's status is not published (%u)\n", GetLastError());
    }
    mThreadUp.store(true, std::memory_order_release);
    // Every callback may have retired the thread or left it the owner.
    while (GetState() != State::Orphaned) {
        const DWORD result = WaitForMultipleObjects(ARRAYSIZE(events), events, FALSE, INFINITE);
        if (result == WAIT_OBJECT_0) {
            mStartEvent.Reset();
            Run();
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
    mSetup.device->SetPreferredThread(0);
    mSetup.settingsLock->SetPreferredThread(0);
    mThreadId.store(0, std::memory_order_release);
    // A newer stream's thread may have given its own ID since.
    DWORD own = GetCurrentThreadId();
    mSetup.threadId->compare_exchange_strong(own, 0, std::memory_order_acq_rel);
    // Left, unless the owner was left to this thread: then, and only then, it goes here.
    for (;;) {
        const State state = GetState();
        if (state == State::Orphaned) {
            break;
        }
        if (!Allowed(state, State::Left) || Move(state, State::Left)) {
            return 0;
        }
    }
    // The run is over and the host is called no more. The owner, left to this thread,
    // goes now; nothing of it, this stream included, may be touched after that.
    WN_TRACE_INFO("AsioDriver::ThreadMain: destroying the object released on this thread\n");
    const HMODULE module = mSetup.owner->DestroyFromStream();
    if (module != NULL) {
        // Never returns into the DLL's code, which the reference kept loaded so far.
        FreeLibraryAndExitThread(module, 0);
    }
    return 0;
}

// One run in the system's audio task, which a host's processing on this thread
// needs as much as the driver: joined at its start, left at its end.
void AsioStream::Run() {
    WN_TRACE_INFO("AsioDriver::ThreadRun: enter\n");
    const DWORD joined = mProAudioTask.Join();
    if (joined != ERROR_SUCCESS && !mProAudioRefusalTraced) {
        mProAudioRefusalTraced = true;
        WN_TRACE_WARNING("AsioDriver::ThreadRun: joining the \"Pro Audio\" task failed (%u); the "
                         "streaming thread stays at time-critical priority\n",
                         joined);
    }
    RunStream();
    mProAudioTask.Leave();
}

void AsioStream::RunStream() {
    const HANDLE events[] = {mSetup.switchEvent, mSetup.resetEvent, mSetup.latencyEvent,
                             mStopEvent.GetHandle()};
    SharedDoubleBufferState* const shared = mSetup.shared;
    mAckStartEvent.Set();
    // The timestamps' base, on an edge of timeGetTime(): after the answer to start(),
    // which does not wait for it, and before the first switch.
    if (!mClock.Calibrate(*mSetup.timeNotBefore)) {
        WN_TRACE_WARNING("AsioDriver::ThreadRun: timeGetTime() did not move within %u ms; the "
                         "timestamps are right to the millisecond only\n",
                         WnSystemTime::kEdgeWaitMs);
    }

    // Pre-roll: the host fills both output halves before the device starts. A host
    // that stops in one of these (or just before) never has the device started.
    const uint32_t rate = mRunSampleRate;
    mJudge.StartRun(rate != 0 ? 1e9 * mSetup.bufferSize / rate : 0.0);
    mStatus.sampleRate = rate;
    mStatus.runStarted = FileTimeNow();
    mStatus.runStopped = 0;
    ++mStatus.runs;
    PublishRun(kMovraStreamRunning);
    if (!RunEndRequested()) {
        shared->BufferIndex = 0;
        DoBufferSwitch(false);
    }
    if (!RunEndRequested()) {
        shared->BufferIndex = (shared->BufferIndex + 1) & 1;
        DoBufferSwitch(false);
    }
    if (RunEndRequested()) {
        WN_TRACE_INFO("AsioDriver::ThreadRun: stopped by the host before the device started\n");
        mStatus.runStopped = FileTimeNow();
        PublishRun(kMovraStreamPrepared);
        return;
    }

    WN_TRACE_EXTINFO("AsioDriver::ThreadRun: IoctlAsioEnableChannels\n");
    ZSTATUS status = mSetup.device->IoctlAsioEnableChannels(mSetup.bufferSize);
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("AsioDriver::ThreadRun: IoctlAsioEnableChannels failed (0x%08X).\n", status);
        // start() has answered already: without a reset request the host would wait
        // for switches that never come.
        RequestReset();
        mStatus.runStopped = FileTimeNow();
        PublishRun(kMovraStreamPrepared);
        return;
    }

    DWORD timeoutMs = kMinRunTimeoutMs;
    if (rate != 0) {
        const DWORD periodMs = (mSetup.bufferSize * 1000) / rate;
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
            if (DoBufferSwitch(true)) {
                InterlockedIncrement(reinterpret_cast<volatile LONG*>(&shared->SwitchCount));
                AfterSwitch();
            }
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
    status = mSetup.device->IoctlAsioDisableChannels();
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("AsioDriver::ThreadRun: IoctlAsioDisableChannels failed (0x%08X)\n", status);
    }
    const MovraDropOutCounts& counts = mJudge.Run();
    if (counts.dropOuts > 0) {
        WN_TRACE_WARNING("AsioDriver::ThreadRun: %u drop-outs in this run: %u missed switches, %u "
                         "host overruns, %u late wakes, %u periods lost\n",
                         counts.dropOuts, counts.missedSwitches, counts.hostOverruns,
                         counts.lateWakes, static_cast<unsigned>(counts.periodsLost));
    }
    mStatus.runStopped = FileTimeNow();
    PublishRun(kMovraStreamPrepared);
    WN_TRACE_INFO("AsioDriver::ThreadRun: leave\n");
}

// The hot path: no lock, no allocation, no control request. The rate is the run's,
// which no refresh on another thread can change under it.
bool AsioStream::DoBufferSwitch(bool fromDevice) {
    WN_TRACE_DATAFLOW("AsioDriver::DoBufferSwitch[ this=0x%p\n", this);
    const uint64_t now = mClock.Now();
    const long index = mSetup.shared->BufferIndex & 1;
    // The position is the device's: periods that passed without their switch are
    // counted in, so that a host keeping other media in step stays in step.
    if (fromDevice) {
        const uint32_t periods = mJudge.OnWake(now, index);
        if (periods == 0) {
            WN_TRACE_DATAFLOW("AsioDriver::DoBufferSwitch] the half of the last switch\n");
            return false;
        }
        mSamplePosition += static_cast<uint64_t>(periods - 1) * mSetup.bufferSize;
    }
    mSystemTime = now;
    AsioTimeInfo& info = mAsioTime.timeInfo;
    const double rate = static_cast<double>(mRunSampleRate);
    if (info.sampleRate != rate) {
        info.sampleRate = rate;
        info.flags |= kSampleRateChanged;
    }
    SplitU64(mSamplePosition, info.samplePosition.hi, info.samplePosition.lo);
    SplitU64(mSystemTime, info.systemTime.hi, info.systemTime.lo);
    // Turned away only while start() publishes its own record, which is the newer one.
    const AsioSamplePosition record = {info.samplePosition, info.systemTime};
    mSetup.positions->TryPublish(record);
    if (MayCallHost()) {
        if (mSetup.host.timeInfo) {
            mSetup.callbacks.bufferSwitchTimeInfo(&mAsioTime, index, ASIOTrue);
            mAsioTime.timeInfo.flags &=
                ~static_cast<unsigned long>(kSampleRateChanged | kClockSourceChanged);
        } else {
            mSetup.callbacks.bufferSwitch(index, ASIOTrue);
        }
    }
    if (fromDevice) {
        mJudge.OnReturn(mClock.Now());
    }
    mSamplePosition += mSetup.bufferSize;
    WN_TRACE_DATAFLOW("AsioDriver::DoBufferSwitch]\n");
    return true;
}

void AsioStream::AfterSwitch() {
    if (mJudge.TakeNewDropOut()) {
        // Once per drop-out, and so at most once per switch.
        if (mSetup.host.overload && MayCallHost()) {
            mSetup.callbacks.asioMessage(kAsioOverload, 0, NULL, NULL);
        }
        TraceDropOut();
    }
    if (mJudge.TakeChange()) {
        PublishRun(kMovraStreamRunning);
    }
}

void AsioStream::TraceDropOut() {
    if (mLastTraceNs != 0 && mSystemTime - mLastTraceNs < kTraceGapNs) {
        ++mUntraced;
        return;
    }
    const MovraDropOut& d = mJudge.Newest();
    const unsigned ms = static_cast<unsigned>(d.atUs / 1000);
    switch (d.kind) {
    case kMovraDropOutHostOverrun:
        WN_TRACE_WARNING("AsioDriver: drop-out at %u.%03u s: the host's callback took %u us of a "
                         "%u us period (%u more since the last line)\n",
                         ms / 1000, ms % 1000, d.figureUs, d.periodUs, mUntraced);
        break;
    case kMovraDropOutLateWake:
        WN_TRACE_WARNING("AsioDriver: drop-out at %u.%03u s: the streaming thread woke %u us after "
                         "the switch was due, period %u us, %u periods lost (%u more since the "
                         "last line)\n",
                         ms / 1000, ms % 1000, d.figureUs, d.periodUs, d.periodsLost, mUntraced);
        break;
    default:
        WN_TRACE_WARNING("AsioDriver: drop-out at %u.%03u s: the device did not signal %u periods, "
                         "the switches came %u us apart, period %u us (%u more since the last "
                         "line)\n",
                         ms / 1000, ms % 1000, d.periodsLost, d.figureUs, d.periodUs, mUntraced);
        break;
    }
    mLastTraceNs = mSystemTime;
    mUntraced = 0;
}

// Never waits: a write turned away leaves the newer one for the next change.
void AsioStream::PublishRun(uint32_t state) {
    mStatus.state = state;
    mJudge.Fill(&mStatus);
    mPublisher.Publish(mStatus);
}

void AsioStream::RequestReset() {
    mSetup.owner->OnDeviceChanged();
    // A suppression is for the reset of the host's own rate change: used by the first
    // reset, and void once its time is over.
    const uint64_t until = mSuppressResetUntil.exchange(0, std::memory_order_acq_rel);
    if (until != 0 && GetTickCount64() <= until) {
        WN_TRACE_WARNING("AsioDriver::RequestReset ASIO RESET Request suppressed\n");
    } else if (!mSetup.host.resetRequest || !MayCallHost()) {
        WN_TRACE_WARNING("AsioDriver::RequestReset ASIO RESET not supported by host app\n");
    } else {
        WN_TRACE_WARNING("AsioDriver::RequestReset ASIO RESET Request initiated\n");
        mSetup.callbacks.asioMessage(kAsioResetRequest, 0, NULL, NULL);
        WN_TRACE_WARNING("AsioDriver::RequestReset ASIO RESET Request returned\n");
    }
}

void AsioStream::LatencyChanged() {
    mSetup.owner->OnDeviceChanged();
    if (mSetup.host.latenciesChanged && MayCallHost()) {
        WN_TRACE_WARNING("AsioDriver::LatencyChanged\n");
        mSetup.callbacks.asioMessage(kAsioLatenciesChanged, 0, NULL, NULL);
    }
}
