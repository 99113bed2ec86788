#pragma once

#include "asio/AsioHostInterface.h"

#include <windows.h>

#include <functional>
#include <string>
#include <stdint.h>
#include <vector>

// A host for the streaming tests. The callbacks carry no context, so one host at
// a time is the current one. It records every switch in preallocated memory,
// writes a pattern into each output half and checks what comes back on the
// inputs the loopback delay later.
class TestHost {
public:
    struct Switch {
        long index;
        ASIOBool directProcess;
        bool timeInfo;            // came through bufferSwitchTimeInfo
        unsigned long positionHi; // from ASIOTime (timeInfo switches)
        unsigned long positionLo;
        unsigned long timeHi;
        unsigned long timeLo;
        unsigned long flags;
        DWORD hostMs;      // the host's own timeGetTime() as the switch reached it
        DWORD threadId;    // the thread the driver called the host on
        double sampleRate; // from ASIOTime (timeInfo switches)
        bool inputsSilent; // every input half of this index held silence
        // the paired inputs held the pattern written the loopback delay before
        bool loopbackMatched;
        // every sample held something the host wrote into that channel and frame at
        // an earlier switch: a late host, no wrong data
        bool loopbackStale;
        // The sample position (timeInfo switches), and the first sample of the
        // first two PCM input halves (an input without its output carries the
        // device's test signal: its frame count).
        uint64_t position;
        int firstInputs;
        int32_t firstInput[2];
        bool slowed;    // the host took SlowSwitches' time at this switch
        long overloads; // kAsioOverload messages between this switch and the next
    };

    static const size_t kMaxSwitches = 20000;

    TestHost();
    ~TestHost();

    ASIOCallbacks* Callbacks() { return &mCallbacks; }

    // What the host answers to the driver's probes (asioMessage).
    long answerTimeInfo = 1;      // kAsioSupportsTimeInfo
    long answerSelector = 1;      // kAsioSelectorSupported, for every selector
    long answerEngineVersion = 2; // kAsioEngineVersion

    // The buffer set handed to createBuffers, to write and check data.
    void UseBuffers(const ASIOBufferInfo* infos, long count, long bufferSize, bool dsd);
    // Samples from an output back to the input of its number, as the device makes it.
    void SetLoopbackDelay(long samples) { mLoopbackDelay = samples; }

    // The number of switches so far, and each one.
    long SwitchCount() const { return mSwitchCount; }
    const Switch& At(long n) const { return mSwitches[n]; }
    // Empty when the positions of switches first .. last - 1 lie on the device's
    // timeline: each a whole number of buffers after the one before, an odd number
    // where the half changed and an even one where it stayed (periods missed), and
    // one buffer in a run's pre-roll; else what is wrong, and where.
    std::string PositionFault(long first, long last) const;
    // The switch of the latest run that carried this position, or -1.
    long SwitchAt(uint64_t position) const {
        return WriterOf(static_cast<long long>(position), mSwitchCount, true);
    }
    long ResetRequests() const { return mResetRequests; }
    // Every asioMessage the driver sent, probes included.
    long Messages() const { return mMessages; }
    long LatencyNotices() const { return mLatencyNotices; }
    // The drop-outs the driver told of (kAsioOverload).
    long Overloads() const { return mOverloads; }
    // Waits until at least n switches happened (false after timeoutMs).
    bool WaitForSwitches(long n, DWORD timeoutMs) const;
    bool WaitForResetRequests(long n, DWORD timeoutMs) const;

    // Makes the next buffer switch block until Release().
    void BlockNextSwitch();
    void Release();
    bool IsBlocked() const { return mBlocked != 0; }

    // Actions the host runs on the driver's thread; set them while no stream runs.
    // At the start of switch number n (counted from 0 over the host's life), once:
    void CallInSwitch(long n, std::function<void()> action);
    // At the start of every switch:
    void CallInEverySwitch(std::function<void()> action);
    // Inside every reset request:
    void CallInResetRequest(std::function<void()> action);
    // The next `count` switches each take sleepMs before they return.
    void SlowSwitches(long count, DWORD sleepMs);

private:
    static void __cdecl BufferSwitch(long index, ASIOBool directProcess);
    static void __cdecl SampleRateDidChange(ASIOSampleRate rate);
    static long __cdecl AsioMessage(long selector, long value, void* message, double* opt);
    static ASIOTime* __cdecl BufferSwitchTimeInfo(ASIOTime* time, long index,
                                                  ASIOBool directProcess);
    void OnSwitch(long index, ASIOBool directProcess, const ASIOTime* time);
    bool IsEarlierWrite(int32_t sample, long n, long channel, long frame) const;
    long WriterOf(long long position, long n, bool byPosition) const;

    static TestHost* sCurrent;
    ASIOCallbacks mCallbacks;
    std::vector<Switch> mSwitches;
    volatile LONG mSwitchCount;
    volatile LONG mResetRequests;
    volatile LONG mMessages = 0;
    volatile LONG mLatencyNotices;
    volatile LONG mOverloads = 0;
    std::vector<ASIOBufferInfo> mInfos;
    long mBufferSize;
    long mLoopbackDelay;
    long mRunStart = 0;
    bool mDsd;
    HANDLE mBlockEvent;
    volatile LONG mBlockNext;
    volatile LONG mBlocked;
    long mActionSwitch;
    std::function<void()> mSwitchAction;
    std::function<void()> mEverySwitchAction;
    std::function<void()> mResetAction;
    volatile LONG mSlowSwitches;
    DWORD mSlowSleepMs;
};

// The sample the host writes at switch s into output channel c (PCM 32-bit).
int32_t HostPattern(long switchNumber, long channel, long frame);
