#include "tests/support/TestHost.h"

#include <mmsystem.h>
#include <string.h>

TestHost* TestHost::sCurrent = NULL;

int32_t HostPattern(long switchNumber, long channel, long frame) {
    return static_cast<int32_t>((switchNumber << 12) ^ (channel << 28) ^ frame ^ 0x5A5A);
}

TestHost::TestHost()
    : mSwitches(kMaxSwitches), mSwitchCount(0), mResetRequests(0), mLatencyNotices(0),
      mBufferSize(0), mLoopbackDelay(0), mDsd(false),
      mBlockEvent(CreateEventW(NULL, TRUE, FALSE, NULL)), mBlockNext(0), mBlocked(0),
      mActionSwitch(-1), mSlowSwitches(0), mSlowSleepMs(0) {
    mCallbacks.bufferSwitch = &TestHost::BufferSwitch;
    mCallbacks.sampleRateDidChange = &TestHost::SampleRateDidChange;
    mCallbacks.asioMessage = &TestHost::AsioMessage;
    mCallbacks.bufferSwitchTimeInfo = &TestHost::BufferSwitchTimeInfo;
    sCurrent = this;
}

TestHost::~TestHost() {
    Release();
    sCurrent = NULL;
    CloseHandle(mBlockEvent);
}

void TestHost::UseBuffers(const ASIOBufferInfo* infos, long count, long bufferSize, bool dsd) {
    mInfos.assign(infos, infos + count);
    mBufferSize = bufferSize;
    mDsd = dsd;
}

bool TestHost::WaitForSwitches(long n, DWORD timeoutMs) const {
    for (DWORD waited = 0; mSwitchCount < n; waited += 5) {
        if (waited >= timeoutMs) {
            return false;
        }
        Sleep(5);
    }
    return true;
}

bool TestHost::WaitForResetRequests(long n, DWORD timeoutMs) const {
    for (DWORD waited = 0; mResetRequests < n; waited += 10) {
        if (waited >= timeoutMs) {
            return false;
        }
        Sleep(10);
    }
    return true;
}

void TestHost::BlockNextSwitch() {
    ResetEvent(mBlockEvent);
    InterlockedExchange(&mBlockNext, 1);
}

void TestHost::Release() {
    SetEvent(mBlockEvent);
}

void TestHost::CallInSwitch(long n, std::function<void()> action) {
    mSwitchAction = action;
    mActionSwitch = n;
}

void TestHost::CallInEverySwitch(std::function<void()> action) {
    mEverySwitchAction = action;
}

void TestHost::CallInResetRequest(std::function<void()> action) {
    mResetAction = action;
}

void TestHost::SlowSwitches(long count, DWORD sleepMs) {
    mSlowSleepMs = sleepMs;
    InterlockedExchange(&mSlowSwitches, count);
}

// A sample the host wrote into this channel and frame at a switch before n: a late
// host lets the device play a half before (or while) it is written anew, or after
// merged ticks a half of another switch, but nothing wrong is ever played.
bool TestHost::IsEarlierWrite(int32_t sample, long n, long channel, long frame) const {
    const uint32_t bits =
        static_cast<uint32_t>(sample) ^ static_cast<uint32_t>((channel << 28) ^ frame ^ 0x5A5A);
    if ((bits & 0xFFF) != 0) {
        return false;
    }
    const long written = static_cast<long>((bits >> 12) & 0xFFFF);
    return written < n;
}

void TestHost::OnSwitch(long index, ASIOBool directProcess, const ASIOTime* time) {
    if (InterlockedExchange(&mBlockNext, 0) != 0) {
        InterlockedExchange(&mBlocked, 1);
        WaitForSingleObject(mBlockEvent, INFINITE);
        InterlockedExchange(&mBlocked, 0);
    }
    const long n = mSwitchCount;
    if (mEverySwitchAction) {
        mEverySwitchAction();
    }
    if (n == mActionSwitch && mSwitchAction) {
        mSwitchAction();
    }
    Switch& s = mSwitches[n < static_cast<long>(kMaxSwitches) ? n : kMaxSwitches - 1];
    memset(&s, 0, sizeof(s));
    s.index = index;
    s.directProcess = directProcess;
    s.timeInfo = time != NULL;
    s.hostMs = timeGetTime();
    s.threadId = GetCurrentThreadId();
    if (time != NULL) {
        s.positionHi = time->timeInfo.samplePosition.hi;
        s.positionLo = time->timeInfo.samplePosition.lo;
        s.timeHi = time->timeInfo.systemTime.hi;
        s.timeLo = time->timeInfo.systemTime.lo;
        s.flags = time->timeInfo.flags;
        s.sampleRate = time->timeInfo.sampleRate;
    }
    s.inputsSilent = true;
    s.loopbackMatched = true;
    s.loopbackStale = true;
    const long half = index & 1;
    // The run's first switch, from the run's sample position: every run starts its
    // loopback afresh, with silence.
    long runStart = 0;
    if (time != NULL && mBufferSize > 0) {
        const uint64_t position = (static_cast<uint64_t>(time->timeInfo.samplePosition.hi) << 32) |
                                  time->timeInfo.samplePosition.lo;
        runStart = n - static_cast<long>(position / static_cast<uint64_t>(mBufferSize));
    }
    const size_t bytes = mDsd ? mBufferSize / 8 : mBufferSize * 4;
    for (const ASIOBufferInfo& info : mInfos) {
        uint8_t* buffer = static_cast<uint8_t*>(info.buffers[half]);
        if (buffer == NULL) {
            continue;
        }
        if (info.isInput) {
            const uint8_t silence = mDsd ? 0x96 : 0;
            for (size_t i = 0; i < bytes; ++i) {
                if (buffer[i] != silence) {
                    s.inputsSilent = false;
                    break;
                }
            }
            if (!mDsd) {
                const int32_t* samples = reinterpret_cast<const int32_t*>(buffer);
                for (long f = 0; f < mBufferSize; ++f) {
                    // Where the sample left: silence before the host's first one.
                    const long long played =
                        static_cast<long long>(n - runStart) * mBufferSize + f - mLoopbackDelay;
                    const long from =
                        played < 0 ? -1 : runStart + static_cast<long>(played / mBufferSize);
                    const long frame = played < 0 ? 0 : static_cast<long>(played % mBufferSize);
                    const int32_t expected =
                        played < 0 ? 0 : HostPattern(from, info.channelNum, frame);
                    s.loopbackMatched &= samples[f] == expected;
                    s.loopbackStale &= IsEarlierWrite(samples[f], n, info.channelNum, frame);
                }
            }
        } else if (!mDsd) {
            int32_t* samples = reinterpret_cast<int32_t*>(buffer);
            for (long f = 0; f < mBufferSize; ++f) {
                samples[f] = HostPattern(n, info.channelNum, f);
            }
        }
    }
    if (mSlowSwitches > 0) {
        InterlockedDecrement(&mSlowSwitches);
        Sleep(mSlowSleepMs);
    }
    InterlockedIncrement(&mSwitchCount);
}

void __cdecl TestHost::BufferSwitch(long index, ASIOBool directProcess) {
    sCurrent->OnSwitch(index, directProcess, NULL);
}

void __cdecl TestHost::SampleRateDidChange(ASIOSampleRate) {}

long __cdecl TestHost::AsioMessage(long selector, long value, void*, double*) {
    TestHost* host = sCurrent;
    InterlockedIncrement(&host->mMessages);
    switch (selector) {
    case kAsioSupportsTimeInfo:
        return host->answerTimeInfo;
    case kAsioSelectorSupported:
        (void)value;
        return host->answerSelector;
    case kAsioEngineVersion:
        return host->answerEngineVersion;
    case kAsioResetRequest:
        if (host->mResetAction) {
            host->mResetAction();
        }
        InterlockedIncrement(&host->mResetRequests);
        return 1;
    case kAsioLatenciesChanged:
        InterlockedIncrement(&host->mLatencyNotices);
        return 1;
    default:
        return 0;
    }
}

ASIOTime* __cdecl TestHost::BufferSwitchTimeInfo(ASIOTime* time, long index,
                                                 ASIOBool directProcess) {
    sCurrent->OnSwitch(index, directProcess, time);
    return time;
}
