#pragma once

// The run of one set of buffers, from createBuffers to disposeBuffers: the streaming
// thread, the start, stop and end handshake with the host's threads, the timer
// period and the audio task of each run, the buffer switch and what it hands the
// host. The driver object makes one when the host's buffers exist and lets it go
// with them; everything the thread touches is here, or given to it for its life.
//
// One state says what may happen now, and every change goes through Move():
//
//   Idle ──start──▶ Running ──stop on the streaming thread──▶ Ending
//    ▲                │                                         │
//    └──────stop──────┴──────────the host's next call───────────┘
//   Idle, Running, Ending ──end──▶ Ending the thread ──not in time──▶ Retired
//   Ending the thread, Retired ──the thread leaves──▶ Left
//   any but Left ──the owner released on the streaming thread, or a retired
//                  thread outliving it──▶ Orphaned (the thread destroys the owner)
//
// Retired and Orphaned call the host no more: the thread only leaves.

#include "asio/AsioDropOuts.h"
#include "asio/AsioHostInterface.h"
#include "libwn/Thread/WnProAudioTask.h"
#include "libwn/Thread/WnThread.h"
#include "libwn/WnHandle.h"
#include "libwn/WnPreferringLock.h"
#include "libwn/WnSeqRecord.h"
#include "libwn/WnSystemTime.h"
#include "movra_api_lib/MovraAsioInterface.h"
#include "movra_api_lib/MovraStreamStatus.h"

#include <atomic>
#include <stdint.h>

// What the host understands, asked of its callbacks before its buffers are made.
struct AsioHostAbilities {
    bool timeInfo = false;
    bool resetRequest = false;
    bool bufferSizeChange = false;
    bool resyncRequest = false;
    bool latenciesChanged = false;
    bool overload = false;
    long engineVersion = -1;
};

// Position and time of the latest switch for getSamplePosition, published without a
// lock: a host thread preempted while reading must never hold up the streaming thread.
struct AsioSamplePosition {
    ASIOSamples position;
    ASIOTimeStamp time;
};

// What the stream tells the object that made it, from the streaming thread.
class AsioStreamOwner {
public:
    // The device signalled that its settings or its latencies changed.
    virtual void OnDeviceChanged() = 0;
    // The owner was left to this thread (Orphaned): it is destroyed now, as the thread
    // ends. Returns the module reference the thread holds until it has left the DLL.
    virtual HMODULE DestroyFromStream() = 0;

protected:
    ~AsioStreamOwner() = default;
};

// The driver object's, alive as long as the stream.
struct AsioStreamSetup {
    AsioStreamOwner* owner = nullptr;
    MovraAsioInterface* device = nullptr;
    SharedDoubleBufferState* shared = nullptr;
    HANDLE switchEvent = NULL;
    HANDLE resetEvent = NULL;
    HANDLE latencyEvent = NULL;
    uint32_t bufferSize = 0;
    // The host's callbacks, copied: the host may free its structure once
    // disposeBuffers returns.
    ASIOCallbacks callbacks = {};
    AsioHostAbilities host;
    // Kept by the owner across streams: the latest time a run gave, below which no
    // later run goes, and the position record getSamplePosition reads.
    uint64_t* timeNotBefore = nullptr;
    WnSeqRecord<AsioSamplePosition>* positions = nullptr;
    // Where the thread gives its ID while it runs, so that the owner's host threads can
    // tell it from theirs without touching the stream.
    std::atomic<DWORD>* threadId = nullptr;
    // A lock the thread goes first at while it runs.
    WnPreferringLock* settingsLock = nullptr;
    // What other processes are shown of the stream: published under the instance
    // number, from this record (the host, its buffers and channels); the drop-outs
    // of all the owner's streams are counted in dropOutTotals.
    uint32_t instanceNumber = 0;
    MovraStreamStatus status = {};
    MovraDropOutCounts* dropOutTotals = nullptr;
};

class AsioStream {
public:
    enum class State { Idle, Running, Ending, EndingThread, Retired, Left, Orphaned };

    explicit AsioStream(const AsioStreamSetup& setup);
    // Never waits: the owner has ended the thread (End) or left itself to it.
    ~AsioStream();
    AsioStream(const AsioStream&) = delete;
    AsioStream& operator=(const AsioStream&) = delete;

    // Makes the handshake's events and starts the thread, which waits idle.
    DWORD Launch();

    // On a host thread. Starts a run at rate; the first switches (the pre-roll) come
    // from the thread before the device is enabled. fresh: from position 0; else the
    // positions go on from the last run's, and a new rate is flagged at its first switch.
    void Start(uint32_t rate, bool fresh);
    // On a host thread: ends the run, also one the host stopped from its callback,
    // and waits for its end.
    void Stop();
    // On the streaming thread, inside a callback: the run ends once it has returned.
    void StopOnThread();
    // On a host thread: ends the thread, waiting at most timeoutMs. false when it did
    // not end: the stream is Retired then, and the host is called no more.
    bool End(DWORD timeoutMs);
    // Whether a retired thread has ended by now (waiting at most timeoutMs).
    bool Ended(DWORD timeoutMs);
    // The owner goes when the thread ends; the thread calls the host no more. false
    // when the thread has left already: the owner goes as usual then.
    bool Orphan();

    // A reset the device raises within windowMs from now is the one the host caused
    // itself (a rate change it makes while running): it is not passed on. One that
    // does not come lets the suppression lapse. Narrow: only a suppression not used
    // yet is set anew.
    void SuppressResetFor(DWORD windowMs, bool narrow = false);

    State GetState() const { return mState.load(std::memory_order_acquire); }
    bool HostTakesResetRequests() const { return mSetup.host.resetRequest; }
    bool IsRunning() const { return GetState() == State::Running; }
    bool OnThread() const;
    DWORD ThreadId() const { return mThreadId.load(std::memory_order_acquire); }

private:
    // The one way the state changes; false, with the state as it was, when it was not
    // from or the change is not one the diagram allows.
    bool Move(State from, State to);
    static bool Allowed(State from, State to);
    static const char* Name(State state);
    // The thread may call the host: it is neither left behind nor left the owner.
    bool MayCallHost() const;
    // The run is to end: the host stopped it, or the thread is to end.
    bool RunEndRequested() const { return GetState() != State::Running; }

    DWORD ThreadMain();
    void Run();
    void RunStream();
    // fromDevice: a switch the device signalled, judged for drop-outs; the pre-roll's
    // come from the driver alone. false: the signal was of the half the last switch
    // handed over, and the host was not called.
    bool DoBufferSwitch(bool fromDevice);
    // After a switch the device signalled: the host told of a new drop-out, the
    // trace and the published status brought up to date.
    void AfterSwitch();
    void TraceDropOut();
    void PublishRun(uint32_t state);
    void RequestReset();
    void LatencyChanged();
    void ClearRunHandshake();
    void ResetRunState();
    void EndTimerPeriod();

    const AsioStreamSetup mSetup;
    std::atomic<State> mState{State::Idle};
    std::atomic<DWORD> mThreadId{0};
    // Set by the thread when it first waits for work. Until then Start() leaves the run
    // for it to take as its first request and does not wait: the thread's own start-up
    // would be time added to the host's open.
    std::atomic<bool> mThreadUp{false};
    // Until when (GetTickCount64) a reset from the device is the host's own doing.
    std::atomic<uint64_t> mSuppressResetUntil{0};

    // The host's threads only.
    // Whether the handshake events may still be set from an earlier run: each reset
    // is a call to the system that the host's open would wait for.
    bool mHandshakeSignalled = false;
    bool mTimerPeriodSet = false;
    static const UINT kTimerPeriodMs = 1;

    // Written by Start() before the thread is asked to run, constant during the run.
    uint32_t mRunSampleRate = 0;

    // The streaming thread's.
    uint64_t mSamplePosition = 0;
    uint64_t mSystemTime = 0;
    WnSystemTime mClock;
    ASIOTime mAsioTime;
    WnProAudioTask mProAudioTask;
    bool mProAudioRefusalTraced = false;
    AsioDropOutJudge mJudge;
    MovraStreamStatus mStatus;
    // Drop-outs are traced one line each, but at most one line per kTraceGapNs; the
    // ones in between are counted into the next line.
    static constexpr uint64_t kTraceGapNs = 100000000;
    uint64_t mLastTraceNs = 0;
    uint32_t mUntraced = 0;

    // The thread's: opened when it starts, written by it, closed when the stream goes
    // (after the thread, or on it when the owner was left to it).
    MovraStreamPublisher mPublisher;

    WnManualResetEvent mStartEvent;
    WnManualResetEvent mStopEvent;
    WnManualResetEvent mAckStartEvent;
    WnManualResetEvent mAckStopEvent;
    WnManualResetEvent mTerminateEvent;
    WnThreadCallbackForwarderT<AsioStream> mThreadCallback;
    WnThread mThread;
};
