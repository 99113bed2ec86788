/*
 * Plays the part of an ASIO host: static callbacks find the live host through sCurrent and pass
 * each buffer switch to OnSwitch, which records it, checks the PCM inputs against what earlier
 * switches wrote and fills the PCM outputs. The pattern carries switch number, channel and frame,
 * so a returning sample can be traced to its writer. A test sets buffers and delay before
 * streaming, then waits on the counters and reads the records. A record is complete once
 * mSwitchCount has passed its number.
 */
#include "tests/support/TestHost.h"

#include <stdio.h>

#include <mmsystem.h>
#include <string.h>

TestHost* TestHost::sCurrent = NULL;

int32_t HostPattern(long switchNumber, long channel, long frame) {
    // With frames below 4096 the switch number stays clear of the frame bits. Switch 3, channel 1,
    // frame 5 gives 0x10006A5F.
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
    // A switch blocked in OnSwitch waits without a timeout, so it is let go first. The callbacks
    // use sCurrent unchecked: the driver must have stopped calling by the time it is cleared.
    Release();
    sCurrent = NULL;
    CloseHandle(mBlockEvent);
}

void TestHost::UseBuffers(const ASIOBufferInfo* infos, long count, long bufferSize, bool dsd) {
    // Copies the entries but not the sample memory, which must stay valid while switches run.
    // OnSwitch reads these fields without a lock, so set them while no stream runs.
    mInfos.assign(infos, infos + count);
    mBufferSize = bufferSize;
    mDsd = dsd;
}

bool TestHost::WaitForSwitches(long n, DWORD timeoutMs) const {
    // Counts the sleeps, not the clock, so the real wait can exceed timeoutMs. n counts over the
    // host's life, not from the latest run's start.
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
    // The event is reset before the flag is set; the other way round, a switch could take the flag
    // and run straight through an event still set by an earlier Release.
    ResetEvent(mBlockEvent);
    InterlockedExchange(&mBlockNext, 1);
}

void TestHost::Release() {
    // The event is manual-reset and stays set, so a Release that comes before the awaited switch
    // lets that switch through too.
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
    // The time is stored before the count, so a switch that sees the new count also sees its sleep
    // time.
    mSlowSleepMs = sleepMs;
    InterlockedExchange(&mSlowSwitches, count);
}

// A sample the host wrote into this channel and frame at a switch before n: a late
// host lets the device play a half before (or while) it is written anew, or after
// merged ticks a half of another switch, but nothing wrong is ever played.
bool TestHost::IsEarlierWrite(int32_t sample, long n, long channel, long frame) const {
    // Undoes HostPattern except for the switch number: 0x10006A5F for channel 1, frame 5 leaves
    // 0x3000, which is switch 3. Any remainder in the low 12 bits means another frame or foreign
    // data.
    const uint32_t bits =
        static_cast<uint32_t>(sample) ^ static_cast<uint32_t>((channel << 28) ^ frame ^ 0x5A5A);
    if ((bits & 0xFFF) != 0) {
        return false;
    }
    const long written = static_cast<long>((bits >> 12) & 0xFFFF);
    return written < n;
}

std::string TestHost::PositionFault(long first, long last) const {
    const long size = mBufferSize;
    for (long n = first + 1; n < last; ++n) {
        const Switch& s = mSwitches[n];
        const Switch& before = mSwitches[n - 1];
        if (s.position == 0) {
            continue; // a run's first switch
        }
        const uint64_t step = s.position - before.position;
        const bool preRoll = s.position == static_cast<uint64_t>(size);
        const bool alternated = s.index != before.index;
        char text[160];
        // With 256-frame buffers a step of 512 is two buffers, so the half must stay the same; 768
        // is three, so it must change. At the pre-roll position only the step of one buffer is
        // checked. Testing size first keeps the modulo from dividing by zero.
        if (s.position <= before.position || size <= 0 || step % size != 0 ||
            (preRoll ? step != static_cast<uint64_t>(size)
                     : ((step / size) % 2 == 1) != alternated)) {
            snprintf(text, sizeof(text), "switch %ld: position %llu after %llu, half %ld after %ld",
                     n, static_cast<unsigned long long>(s.position),
                     static_cast<unsigned long long>(before.position), s.index, before.index);
            return text;
        }
    }
    return std::string();
}

// The switch of this run before n that was at the position, or -1.
long TestHost::WriterOf(long long position, long n, bool byPosition) const {
    // Binary search for the first position not below the wanted one; it relies on positions rising
    // within a run. Starting at mRunStart keeps out equal positions from earlier runs.
    long low = mRunStart;
    long high = n < static_cast<long>(kMaxSwitches) ? n : static_cast<long>(kMaxSwitches);
    if (!byPosition) {
        // A host without time info: switches are counted, one buffer each.
        const long from = mRunStart + static_cast<long>(position / mBufferSize);
        return from < n ? from : -1;
    }
    while (low < high) {
        const long mid = low + (high - low) / 2;
        if (static_cast<long long>(mSwitches[mid].position) < position) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    const long bound = n < static_cast<long>(kMaxSwitches) ? n : static_cast<long>(kMaxSwitches);
    return low < bound && static_cast<long long>(mSwitches[low].position) == position ? low : -1;
}

void TestHost::OnSwitch(long index, ASIOBool directProcess, const ASIOTime* time) {
    // Taking the flag and clearing it in one step makes just one switch block.
    if (InterlockedExchange(&mBlockNext, 0) != 0) {
        InterlockedExchange(&mBlocked, 1);
        WaitForSingleObject(mBlockEvent, INFINITE);
        InterlockedExchange(&mBlocked, 0);
    }
    // The count rises only at the end of this method, so an action run here still sees
    // SwitchCount() equal to n. Switches must not overlap, or two would share a number.
    const long n = mSwitchCount;
    if (mEverySwitchAction) {
        mEverySwitchAction();
    }
    if (n == mActionSwitch && mSwitchAction) {
        mSwitchAction();
    }
    // From switch kMaxSwitches on, the last slot is reused, while the count goes on.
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
    // The run's first switch is the one at position 0. Positions are the device's:
    // a sample played at output position q was written by the switch at position
    // q - q % size, where there was one (a period the host missed has none).
    const bool havePosition = time != NULL && mBufferSize > 0;
    uint64_t position = 0;
    if (havePosition) {
        position = (static_cast<uint64_t>(time->timeInfo.samplePosition.hi) << 32) |
                   time->timeInfo.samplePosition.lo;
        if (position == 0) {
            mRunStart = n;
        }
        s.position = position;
    }
    // DSD holds one bit per sample, PCM four bytes: 512 samples are 64 or 2048 bytes.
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
                if (s.firstInputs < 2) {
                    s.firstInput[s.firstInputs++] = samples[0];
                }
                const long long here = havePosition
                                           ? static_cast<long long>(position)
                                           : static_cast<long long>(n - mRunStart) * mBufferSize;
                for (long f = 0; f < mBufferSize; ++f) {
                    // Where the sample left: silence before the host's first one.
                    const long long played = here + f - mLoopbackDelay;
                    const long frame = played < 0 ? 0 : static_cast<long>(played % mBufferSize);
                    const long from = played < 0 ? -1 : WriterOf(played - frame, n, havePosition);
                    // A period without a writer gives -1 and counts as unmatched, so
                    // loopbackMatched also fails after a missed period.
                    const bool matched = played < 0 ? samples[f] == 0
                                         : from >= 0
                                             ? samples[f] == HostPattern(from, info.channelNum, frame)
                                             : false;
                    s.loopbackMatched &= matched;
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
    // The sleep comes after the outputs are written but before the count rises, so waiting tests
    // see a slowed switch only once it is over.
    if (mSlowSwitches > 0) {
        InterlockedDecrement(&mSlowSwitches);
        s.slowed = true;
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
        // The action runs before the count rises, so when WaitForResetRequests succeeds, the
        // actions of the counted requests have returned.
        if (host->mResetAction) {
            host->mResetAction();
        }
        InterlockedIncrement(&host->mResetRequests);
        return 1;
    case kAsioLatenciesChanged:
        InterlockedIncrement(&host->mLatencyNotices);
        return 1;
    case kAsioOverload: {
        InterlockedIncrement(&host->mOverloads);
        // Charges the overload to the last completed switch. Before the first switch n is -1, and
        // only the total in mOverloads counts it.
        const long n = host->mSwitchCount - 1;
        if (n >= 0 && n < static_cast<long>(kMaxSwitches)) {
            ++host->mSwitches[n].overloads;
        }
        return 1;
    }
    default:
        return 0;
    }
}

ASIOTime* __cdecl TestHost::BufferSwitchTimeInfo(ASIOTime* time, long index,
                                                 ASIOBool directProcess) {
    sCurrent->OnSwitch(index, directProcess, time);
    return time;
}
