#pragma once

#include "asio/AsioChannelContainer.h"
#include "asio/AsioHostInterface.h"
#include "asio/ComBase.h"
#include "libwn/Thread/WnProAudioTask.h"
#include "libwn/Thread/WnThread.h"
#include "libwn/WnPreferringLock.h"
#include "libwn/WnEntryGate.h"
#include "libwn/WnHandle.h"
#include "libwn/WnSeqRecord.h"
#include "libwn/WnSystemTime.h"
#include "movra_api_lib/MovraAsioInterface.h"
#include "movra_api_lib/MovraConfigSettings.h"

// Vendor selectors of future().
enum {
    kZarnekAsioGetThreadPrio = 0x13091968,
    kZarnekAsioSetThreadPrio = 0x13091969,
};

enum AsioState {
    AsioStateLoaded = 0,
    AsioStateInitialized = 1,
    AsioStatePrepared = 2,
    AsioStateRunning = 3,
};

// The driver object a host creates for one configured ASIO instance. IASIO is the
// first base, so that the object's address is its IASIO pointer.
//
// Host threads may query it at the same time as each other and as the streaming
// thread's callbacks: the settings and the channel list are refreshed and read
// under mSettingsLock, which is only ever held around device requests, never while
// the host is called or the streaming thread is waited for; a callback that calls
// back is let in before the host's other threads. The buffer switch itself takes
// no lock: it reads the rate its run was started with.
class AsioDriver : public IASIO, public IAsioChannelIdentification, public CUnknown {
public:
    static CUnknown* CreateInstance(const CLSID* clsid, IUnknown* outer, HRESULT* result);

    AsioDriver(const CLSID& clsid, IUnknown* outer);
    ~AsioDriver() override;

    // IUnknown of both interfaces, forwarded to the owner.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        return GetOwner()->QueryInterface(iid, object);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return GetOwner()->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return GetOwner()->Release(); }
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** object) override;

    // IASIO
    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    long getDriverVersion() override;
    void getErrorMessage(char* string) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(long* numInputChannels, long* numOutputChannels) override;
    ASIOError getLatencies(long* inputLatency, long* outputLatency) override;
    ASIOError getBufferSize(long* minSize, long* maxSize, long* preferredSize,
                            long* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, long* numSources) override;
    ASIOError setClockSource(long reference) override;
    ASIOError getSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* timeStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(long selector, void* opt) override;
    ASIOError outputReady() override;

    // IAsioChannelIdentification
    HRESULT STDMETHODCALLTYPE GetChannelIdString(ULONG isInput, long channelIndex,
                                                 char* channelIdString,
                                                 ULONG channelIdMaxChars) override;

    // Settings and channels, refreshed from the device; each refresh is whole to
    // every other thread.
    ZSTATUS UpdateAsioSettings();
    ZSTATUS UpdateAsioChannels();
    ZSTATUS CheckBufferSizeWorkaround();

    long GetState() const { return mState; }
    // For tests: the device's time limit per request.
    void SetRequestTimeLimit(DWORD ms) { mDevice.SetRequestTimeLimit(ms); }
    bool IsCompatibleBufferSize() const { return mCompatibleBufferSize; }
    bool IsCompatibleHost() const { return mCompatibleHost; }

protected:
    // On the streaming thread the object cannot wait for that thread: it is torn
    // down by the thread itself once the callback has returned.
    void OnLastRelease() override;

private:
    DWORD ThreadMain();
    // The end of a streaming thread that the host's last Release left the object to.
    DWORD DestroyOnStreamingThread();
    ZSTATUS ThreadRun();
    ZSTATUS ThreadRunStream();
    ASIOError startImpl();
    // What the host understands, asked of its callbacks before createBuffers changes
    // anything: the host may call back from another thread.
    struct HostAbilities {
        bool timeInfo, resetRequest, bufferSizeChange, resyncRequest, latenciesChanged;
        long engineVersion;
    };
    // A host without callbacks, or without asioMessage, understands nothing.
    static HostAbilities AskHost(const ASIOCallbacks* callbacks);
    ASIOError CreateBuffersInGate(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                  ASIOCallbacks* callbacks, const HostAbilities& host);
    // false when the device kept a channel: a host told so then sets up anew.
    bool DisposeBuffersInGate();
    // disposeBuffers; mayAskReset is false where the object is going anyway.
    ASIOError DisposeBuffers(bool mayAskReset);
    ASIOError setSampleRateInGate(ASIOSampleRate sampleRate);
    // The answer of a state-changing call that another host thread kept waiting too long.
    ASIOError GateTimedOut(const char* entry) const;
    void DoBufferSwitch();
    void RequestReset();
    void LatencyChanged();
    void ResetStreamingState();
    // The host's callbacks run on the streaming thread, which cannot wait for itself.
    bool OnStreamingThread() const;
    bool RefusedOnStreamingThread(const char* entry) const;
    // On a host thread: ends the run and waits for its end, also for a run that
    // a callback has stopped and that may still be ending.
    void EndRun();
    bool RunEndRequested() const { return mRunEndRequested != 0; }
    // Clears the start and stop handshake where an earlier run may have left it set.
    void ClearRunHandshake();
    ASIOError ActivateBufferSet(ASIOBufferInfo* bufferInfos, long numChannels);
    bool NamesAChannelTwice(const ASIOBufferInfo* bufferInfos, long numChannels) const;
    ASIOError ChangeSampleRate(uint32_t rate);
    // A streaming thread abandoned by disposeBuffers is reaped here once it has ended.
    bool ReapRetiredThread(DWORD timeoutMs);
    bool MayCallHost() const { return mThreadRetired == 0; }
    ASIOError FutureSetIoFormat(void* opt);
    ASIOError FutureGetIoFormat(void* opt);
    ASIOError FutureCanDoIoFormat(void* opt);
    void ReleaseDeviceResources();
    void FreeDbufStateMemory();
    void SetErrorText(const wchar_t* text);
    // "No device is connected to the PC.", or why the device layer has none.
    void SetNoDeviceText();
    ASIOError FutureGetThreadPrio(void* opt);
    ASIOError FutureSetThreadPrio(void* opt);

    CLSID mClsid;
    MovraAsioInterface mDevice;
    wchar_t mErrorText[128];
    ASIOCallbacks* mCallbacks;
    long mState;
    bool mDsdFormat;
    bool mSuppressResetRequest;
    bool mHostSupportsResetRequest;
    bool mHostSupportsResyncRequest;
    bool mHostSupportsTimeInfo;
    bool mHostSupportsBufferSizeChange;
    bool mHostSupportsLatenciesChanged;
    bool mTimerPeriodSet;
    UINT mTimerPeriod;
    // Whether the streaming thread's handshake events may still be set from an earlier
    // thread or run. As init leaves them they are clear, and each reset is a call to
    // the system that the host's open would wait for.
    bool mHandshakeSignalled;
    // The rate of the current run, set before the streaming thread is asked to run.
    uint32_t mRunSampleRate;
    volatile LONG mStreamingThreadId;
    // Set by stop() on the streaming thread: the run ends once the callback returns.
    volatile LONG mRunEndRequested;
    WnPreferringLock mSettingsLock;
    // The longest one state-changing call keeps the others waiting: a rate change stops
    // and starts the stream around a request, each within its own limit.
    static const DWORD kEntryGateTimeoutMs = 2 * 5000 + MovraDeviceInterface::kRequestTimeLimitMs;
    // The host's calls that change the object's state (init, createBuffers,
    // disposeBuffers, start, stop, setSampleRate, the format switch) one host thread at
    // a time; the streaming thread never waits here.
    WnEntryGate mEntryGate;
    uint64_t mSystemTime;
    // The switches' clock, measured at the start of each run; the streaming thread's.
    WnSystemTime mClock;
    // The latest time a run gave, below which no later run goes.
    uint64_t mTimeNotBefore;
    // The streaming thread in the system's audio task for each run.
    WnProAudioTask mProAudioTask;
    bool mProAudioRefusalTraced;
    uint64_t mSamplePosition;
    long mHostEngineVersion;
    WnThreadCallbackForwarderT<AsioDriver> mThreadCallback;
    WnThread mThread;
    WnManualResetEvent mStartEvent;
    WnManualResetEvent mStopEvent;
    WnManualResetEvent mAckStartEvent;
    WnManualResetEvent mAckStopEvent;
    WnManualResetEvent mTerminateEvent;
    // The streaming thread's time record, which it hands to the host at each switch.
    ASIOTime mAsioTime;
    // Position and time of the latest switch for getSamplePosition, published without a
    // lock: a host thread preempted while reading must never hold up the streaming thread.
    struct SamplePositionRecord {
        ASIOSamples position;
        ASIOTimeStamp time;
    };
    WnSeqRecord<SamplePositionRecord> mSamplePositionRecord;
    SharedDoubleBufferState* mDBufState;
    WnAutoResetEvent mSwitchEvent;
    WnAutoResetEvent mResetEvent;
    WnAutoResetEvent mLatencyChangedEvent;
    AsioChannelContainer mChannels;
    AsioSettings mAsioSettings;
    uint32_t mMinAsioBufferSize;
    bool mUseMinAsioBufferSize;
    uint32_t mHostBufferSize;
    MovraAsioConfig mAsioConfig;
    bool mCompatibleBufferSize;
    bool mCompatibleHost;
    // The streaming thread calls the host through this copy, never through the
    // host's structure, which the host may free once disposeBuffers returns.
    ASIOCallbacks mHostCallbacks;
    // Set when disposeBuffers gave up waiting for the streaming thread: from then on
    // the thread calls the host no more, and the buffers it may still be inside of
    // stay allocated until it has ended.
    volatile LONG mThreadRetired;
    // Set by the streaming thread when it first waits for work. Until then start()
    // leaves the run for it to take as its first request and does not wait: the
    // thread's own start-up would be time added to the host's open.
    volatile LONG mThreadUp = 0;
    // Set by the last Release on the streaming thread: the thread ends the run and
    // its own loop, and deletes the object.
    volatile LONG mDestroyOnThreadEnd;
    // The DLL's reference that such a thread holds until it has left the DLL's code.
    HMODULE mModuleHeldForThreadEnd;
    std::vector<void*> mRetiredBuffers;
    // Buffers of channels the device did not give back: it may write them until its
    // handle is closed.
    std::vector<void*> mDeviceHeldBuffers;
};
