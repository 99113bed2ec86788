#pragma once

#include "asio/AsioChannelContainer.h"
#include "asio/AsioHostInterface.h"
#include "asio/AsioKnownSettings.h"
#include "asio/AsioStream.h"
#include "asio/ComBase.h"
#include "libwn/WnCriticalSection.h"
#include "libwn/WnEntryGate.h"
#include "libwn/WnHandle.h"
#include "libwn/WnPreferringLock.h"
#include "libwn/WnSeqRecord.h"
#include "movra_api_lib/MovraAsioInterface.h"
#include "movra_api_lib/MovraConfigSettings.h"

#include <atomic>
#include <memory>
#include <vector>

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

// The driver object a host creates for one configured ASIO instance: COM, the IASIO
// entry points, what it knows of the device's settings and channels, and the gate.
// From createBuffers to disposeBuffers its stream (AsioStream) runs the streaming
// thread. IASIO is the first base, so that the object's address is its IASIO pointer.
//
// Host threads may query it at the same time as each other and as the streaming
// thread's callbacks. What the driver knows of the device is published under
// mSettingsLock, which is held for an instant, never around a device request; host
// queries answer from it and ask the device only where the answer can have changed.
class AsioDriver : public IASIO,
                   public IAsioChannelIdentification,
                   public CUnknown,
                   private AsioStreamOwner {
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

    // Reads the channel list again; one the device does not give whole leaves the
    // known one as it was.
    ZSTATUS UpdateAsioChannels();
    ZSTATUS CheckBufferSizeWorkaround();

    long GetState() const { return mState; }
    // For tests: the device's time limit per request.
    void SetRequestTimeLimit(DWORD ms) { mDevice.SetRequestTimeLimit(ms); }
    bool IsCompatibleBufferSize() const { return mCompatibleBufferSize; }
    bool IsCompatibleHost() const { return mCompatibleHost; }

protected:
    // On the streaming thread, or with a retired thread still inside the host, the
    // object cannot wait for that thread: it is left to the thread to destroy.
    void OnLastRelease() override;

private:
    // AsioStreamOwner
    void OnDeviceChanged() override;
    HMODULE DestroyFromStream() override;

    static AsioHostAbilities AskHost(const ASIOCallbacks* callbacks);
    ASIOError CheckBufferRequest(const ASIOBufferInfo* bufferInfos, long numChannels,
                                 long bufferSize, const ASIOCallbacks* callbacks);
    ASIOError CreateBuffersInGate(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                  ASIOCallbacks* callbacks, const AsioHostAbilities& host);
    ASIOError ActivateBufferSet(ASIOBufferInfo* bufferInfos, long numChannels);
    void DescribeStream(const ASIOBufferInfo* bufferInfos, long numChannels,
                        MovraStreamStatus* status);
    // false when the device kept a channel: a host told so then sets up anew.
    bool DisposeBuffersInGate();
    // disposeBuffers; mayAskReset is false where the object is going anyway.
    ASIOError DisposeBuffers(bool mayAskReset);
    // A stream whose thread disposeBuffers had to leave behind, once it has ended.
    bool ReapRetiredStream(DWORD timeoutMs);
    // fresh: a host's start, from position 0 and silent buffers; else the run of a rate
    // change, which goes on where the last one stopped.
    ASIOError startImpl(bool fresh);
    ASIOError setSampleRateInGate(ASIOSampleRate sampleRate);
    ASIOError ChangeSampleRate(uint32_t rate);
    // The answer of a state-changing call that another host thread kept waiting too long.
    ASIOError GateTimedOut(const char* entry) const;
    bool OnStreamingThread() const;
    bool RefusedOnStreamingThread(const char* entry) const;
    // The settings as known, refreshed first where they can have changed.
    bool KnownSettings(AsioKnownSettings::Settings* settings);
    ASIOError KnownRateSettings(const char* entry, AsioKnownSettings::Settings* known);
    ZSTATUS ReadChannels(AsioChannelContainer* list);
    ASIOError FutureSetIoFormat(void* opt);
    ASIOError FutureGetIoFormat(void* opt);
    ASIOError FutureCanDoIoFormat(void* opt);
    ASIOError FutureGetThreadPrio(void* opt);
    ASIOError FutureSetThreadPrio(void* opt);
    void ReleaseDeviceResources();
    void SetErrorText(const wchar_t* text);
    // "No device is connected to the PC.", or why the device layer has none.
    void SetNoDeviceText();

    CLSID mClsid;
    MovraAsioInterface mDevice;
    wchar_t mErrorText[128];
    // The host's view: written under the gate, but for a stop from inside the
    // streaming thread's callback (Running to Prepared).
    std::atomic<long> mState{AsioStateLoaded};
    MovraAsioConfig mAsioConfig;
    bool mCompatibleBufferSize = false;
    bool mCompatibleHost = false;

    // What is known of the device, and its channels, under mSettingsLock.
    WnPreferringLock mSettingsLock;
    AsioKnownSettings mKnown{mDevice, mSettingsLock};
    AsioChannelContainer mChannels;

    // The host's calls that change the object's state (init, createBuffers,
    // disposeBuffers, start, stop, setSampleRate, the format switch) one host thread at
    // a time; the streaming thread never waits here. The longest one keeps the others
    // waiting: a rate change stops and starts the stream around a request.
    static const DWORD kEntryGateTimeoutMs = 2 * 5000 + MovraDeviceInterface::kRequestTimeLimitMs;
    WnEntryGate mEntryGate;

    // From init: what the device signals and the block it shares.
    WnAutoResetEvent mSwitchEvent;
    WnAutoResetEvent mResetEvent;
    WnAutoResetEvent mLatencyChangedEvent;
    SharedDoubleBufferState* mDBufState = nullptr;

    // From createBuffers to disposeBuffers.
    std::atomic<uint32_t> mHostBufferSize{0};
    ASIOCallbacks* mCallbacks = nullptr;
    long mHostEngineVersion = -1;
    // The stream, under the gate; the streaming thread finds its own through
    // mLiveStream, and host threads tell it from theirs by mStreamingThreadId alone.
    std::unique_ptr<AsioStream> mStream;
    std::atomic<AsioStream*> mLiveStream{nullptr};
    std::atomic<DWORD> mStreamingThreadId{0};
    // A stream whose thread disposeBuffers could not wait for, with the buffers it
    // may still be inside of: both go once it has ended.
    std::unique_ptr<AsioStream> mRetiredStream;
    std::vector<void*> mRetiredBuffers;
    // Buffers of channels the device did not give back: it may write them until its
    // handle is closed.
    std::vector<void*> mDeviceHeldBuffers;
    // Kept across streams for getSamplePosition and the runs' timestamps.
    WnSeqRecord<AsioSamplePosition> mSamplePositionRecord;
    uint64_t mTimeNotBefore = 0;
    // The drop-outs of every stream this object ran, for other processes to see.
    MovraDropOutCounts mDropOutTotals = {};
    // The DLL's reference that a thread the object was left to holds until it has left
    // the DLL's code.
    HMODULE mModuleHeldForThreadEnd = NULL;
};
