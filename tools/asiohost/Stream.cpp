#include "tools/asiohost/Commands.h"
#include "tools/asiohost/DelayTally.h"
#include "tools/asiohost/DriverList.h"
#include "tools/asiohost/DropOuts.h"
#include "tools/asiohost/Session.h"
#include "tools/asiohost/StatusLine.h"
#include "tools/asiohost/SwitchStep.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>

namespace {

// The first two switches after start carry what was in the buffers before the
// host wrote anything.
const long kPreRollSwitches = 2;
// This many exact switches in a row, first thing, make loopback an expectation.
const long kDetectSwitches = 8;
const DWORD kPollMs = 20;
// Merged ticks move the loopback by up to this many buffers at a time.
const long kRealignBuffers = 8;
// A differing pair's shift when its output's signal is at none near, or when the
// signal repeats and a shift would tell nothing.
const int64_t kNoShift = INT64_MIN;
const int64_t kNotSearched = INT64_MIN + 1;
// How far the first difference's pair is searched for its output's signal, in buffers.
const long kDiagnoseBuffers = 256;
// The most pairs of buffers a late read is searched for: a stall of a second at the
// shortest period.
const LONGLONG kMaxReadPairs = 4096;
// The most delays tried for a first sound lost at a drop-out (at 48 kHz, 1.4 s).
const int64_t kMaxDelaySearch = 65536;

enum LoopState { kLoopUndecided, kLoopExpected, kLoopAbsent };

struct Channel {
    bool input = false;
    long number = 0;
    std::string name;
    const SampleType* type = nullptr;
    size_t info = 0;    // index into the buffer infos
    long partner = -1;  // for an input: the output of the same number and type
    double peak = -1.0; // written by the buffer switch, read after stop
};

std::string Number(long value) {
    return std::to_string(value);
}

class Stream {
public:
    explicit Stream(const StreamOptions& options) : mOptions(options) {
        QueryPerformanceFrequency(&mFrequency);
    }
    int Run();

    // From the driver's thread.
    void OnSwitch(long index, const ASIOTime* time);
    long OnMessage(long selector, long value);
    void OnSampleRateChange() { mResetRequested = true; }

private:
    // The delay of a first sound lost at a drop-out, found in an input's half.
    int64_t FindDelay(const Channel& input, const uint8_t* data);
    // How a differing input read its output's half; for OnSwitch alone.
    Overwrite ReadAs(const SampleType& type, long output, int64_t first, const uint8_t* data,
                     size_t bytes);
    long RecordedAgainBy(const SampleType& type, long output, int64_t first, const uint8_t* data,
                         size_t bytes, LONGLONG began);
    bool Setup(std::string* error);
    void NoteFirstDifference(int64_t here, int64_t delay, LONGLONG gap, LONGLONG began,
                             long index);
    void KeepDifferingPair(int64_t first, long index);
    void DiagnoseDifferingPair();
    std::string FirstDifferenceLine() const;
    std::string PairLine() const;
    // Stops the driver, keeps what it published of the run and releases it.
    void CloseDriver();
    // After a reset request: set up again, retrying while init fails for up to
    // --reconnect seconds. false with the one-line reason in *error.
    bool SetupAfterReset(std::string* error);
    bool SelectChannels(std::string* error);
    bool AddChannels(bool input, const ChannelList& list, long available, std::string* error);
    void PrintStatus(double elapsed);
    bool PrintSummary(double elapsed, bool interrupted, bool setupFailed) const;
    std::string Failure(const char* call, ASIOError result) const {
        return DriverFailure(mDriver, call, result);
    }

    const StreamOptions mOptions;
    StatusLine mStatus;
    DriverEntry mEntry;
    DriverInstance mDriver;
    std::string mDriverName;
    LARGE_INTEGER mFrequency;

    // Set up by Setup, constant while the driver runs.
    uint32_t mRate = 0;
    long mBufferSize = 0;
    std::vector<ASIOBufferInfo> mInfos;
    std::vector<Channel> mChannels;
    std::vector<uint8_t> mScratch; // one half, for what an input should hold
    std::vector<uint8_t> mWork;    // and the signal it is made from
    std::vector<uint8_t> mEarlier; // what the output's half held before it was written
    // At this switch, by output: how its input read it.
    std::vector<Overwrite> mReadAs;
    long mFirstSound = 0;          // the first sample of the signal that is not silence
    int64_t mReportedDelay = 0;    // output to input, as the driver's latencies tell it
    long mLoopPairs = 0;
    ASIOCallbacks mCallbacks = {};

    // Callback-only state of the current run.
    long mRunSwitches = 0;
    long mLastIndex = -1;
    // The switch's place on the device's timeline from the run's first switch: the
    // driver's sample position where it steps over the periods that passed, else
    // one buffer a switch. Outputs are written and inputs expected by it.
    int64_t mHere = 0;
    uint64_t mLastPosition = 0;
    bool mHaveLastPosition = false;
    LONGLONG mLastTick = 0;
    LONGLONG mLastEnd = 0;     // when the previous switch had written its outputs
    LONGLONG mPeriodTicks = 0; // one buffer period in counter units
    long mDetectRun = 0;
    // While the delay is not known: the place of the last switch whose input read
    // silent, and where the first sound was seen when it came after periods unread,
    // so that it may not have been the first (-1: not so).
    int64_t mLastSilent = 0;
    int64_t mOnsetBound = -1;
    // Outputs from this run position on came back as written: none before a merged
    // or late switch, after which the device's halves and the host's numbering part.
    int64_t mLastAnomaly = INT64_MIN / 2; // run position of the last late or merged switch
    // Of those, the last one whose periods the driver's position did not step over:
    // only after such a one can the device's halves and the host's numbering part.
    int64_t mLastUnplaced = INT64_MIN / 2;
    // The driver's position has stepped over the periods of a missed switch (kept
    // from run to run: it is the driver's way).
    bool mPositionsPlaced = false;
    // Switches of this run that came back exact, by their delay. Written by the
    // callback, read once it has stopped.
    DelayTally mExactDelays;
    // The device's clock from the driver's timestamps, over every run; read once the
    // stream has stopped.
    ClockFit mClockFit;

    // Totals over all runs; the main thread reads them while the driver runs.
    std::atomic<bool> mResetRequested{false};
    std::atomic<long> mLatencyChanges{0};
    std::atomic<long> mSwitches{0};
    std::atomic<long> mDeviceSwitches{0}; // those after a run's pre-roll: the device's own
    std::atomic<long> mMissed{0};
    std::atomic<long> mPositionErrors{0};
    std::atomic<long> mBadIndexes{0};
    std::atomic<long> mCompared{0};
    std::atomic<long> mMismatches{0};
    // What a support engineer needs of the first switch that came back different: where
    // it was, how each pair read, and the timing of the switches that wrote and read it.
    // Each switch keeps when it began after the one before and how long it took (in
    // counter units, turned into microseconds only for the summary), by its place on
    // the timeline, so that the writer's are still there a delay later.
    struct SwitchTiming {
        int64_t here = -1;
        LONGLONG gap = 0;
        LONGLONG took = 0;
    };
    static const size_t kTimings = 1024;
    SwitchTiming mTimings[kTimings];
    struct FirstDifference {
        bool seen = false;
        long switchNumber = 0;
        int64_t here = 0;
        char reads[65] = {}; // per pair: = as written, o as before, t torn, x neither
        LONGLONG readGap = 0; // the reading switch began this long after the one before
        LONGLONG readTook = 0; // and had read and compared its inputs this long after
        SwitchTiming writer, writerNext;
        // The first pair not as written, kept in the callback as it came back (`data`,
        // allocated at set-up) with what its output wrote there, and looked into only
        // once the stream has stopped: how much of its input was as written, where it
        // first was not, and the shift (in samples) at which it holds its output's
        // signal whole (kNoShift: at none near).
        std::vector<uint8_t> data;
        size_t bytes = 0;
        const SampleType* type = nullptr;
        int64_t place = 0;
        long frames = 0;
        uint32_t rate = 0;
        long pair = 0;
        long unitsAsWritten = 0, units = 0, firstOther = 0;
        // That unit as it came back, as it was written, and as its half held it two
        // buffers before (the first four bytes of each).
        uint32_t got = 0, written = 0, before = 0;
        int64_t shift = 0;
    } mFirstDifference;
    std::atomic<long> mLate{0};      // switches not compared: their data left at a late switch
    // Of those, the ones whose outputs all came back as before, or whose inputs were
    // read after the device had recorded into their half again: a device that plays
    // or records at the wrong place looks so at every switch, a late host now and then.
    std::atomic<long> mUnwritten{0};
    std::atomic<int64_t> mDelay{-1}; // samples from output to input, -1 until found
    std::atomic<long> mRealigned{0}; // delay moves by whole buffers after merged ticks
    // Missed switches (a repeated index) across which the position grew by one buffer
    // only: a driver that counts its switches, not the device's periods.
    std::atomic<long> mPositionBehind{0};
    DropOutWatch mDropOuts;
    std::atomic<int> mLoopState{kLoopUndecided};
    std::atomic<uint64_t> mPosition{0};
    std::atomic<int64_t> mPeriodMin{0};
    std::atomic<int64_t> mPeriodMax{0};
    std::atomic<int64_t> mPeriodSum{0};
    std::atomic<long> mPeriods{0};
    long mResets = 0;
    bool mInitFailed = false;          // the last Setup failed in the driver's init
    std::vector<std::string> mReturns; // what each reconnect did, for the summary
};

Stream* gStream = nullptr;

void __cdecl BufferSwitch(long index, ASIOBool) {
    gStream->OnSwitch(index, nullptr);
}

ASIOTime* __cdecl BufferSwitchTimeInfo(ASIOTime* params, long index, ASIOBool) {
    gStream->OnSwitch(index, params);
    return params;
}

void __cdecl SampleRateDidChange(ASIOSampleRate) {
    gStream->OnSampleRateChange();
}

long __cdecl AsioMessage(long selector, long value, void*, double*) {
    return gStream->OnMessage(selector, value);
}

long Stream::OnMessage(long selector, long value) {
    switch (selector) {
    case kAsioSelectorSupported:
        return (value == kAsioResetRequest || value == kAsioEngineVersion ||
                value == kAsioLatenciesChanged || value == kAsioSupportsTimeInfo ||
                value == kAsioOverload)
                   ? 1
                   : 0;
    case kAsioEngineVersion:
        return 2;
    case kAsioOverload:
        mDropOuts.OnOverload();
        return 1;
    case kAsioResetRequest:
        // Never torn down here: the main thread does it once this call has returned.
        mResetRequested = true;
        return 1;
    case kAsioLatenciesChanged:
        ++mLatencyChanges;
        return 1;
    case kAsioSupportsTimeInfo:
        return 1;
    default:
        return 0;
    }
}

// The hot path: no allocation, no waiting.
void Stream::OnSwitch(long index, const ASIOTime* time) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    if (index != 0 && index != 1) {
        ++mBadIndexes;
        return;
    }
    // The pre-roll switches come back to back: they say nothing of the period.
    if (mRunSwitches > kPreRollSwitches) {
        const int64_t period = now.QuadPart - mLastTick;
        if (mPeriods == 0 || period < mPeriodMin) {
            mPeriodMin = period;
        }
        if (period > mPeriodMax) {
            mPeriodMax = period;
        }
        mPeriodSum += period;
        ++mPeriods;
    }
    // A switch that ran into the next tick is followed at once by the one for that
    // tick, whose event was set meanwhile: it comes early, or, when the previous one
    // was itself held up while it wrote, right after that one ended.
    const LONGLONG gap = now.QuadPart - mLastTick;
    const bool soonAfterPrevious =
        mRunSwitches > kPreRollSwitches &&
        (gap * 4 < mPeriodTicks * 3 || (now.QuadPart - mLastEnd) * 4 < mPeriodTicks);
    mLastTick = now.QuadPart;

    uint64_t position = 0;
    uint64_t systemTime = 0;
    const bool havePosition = SwitchPosition(mDriver.Get(), time, &position, &systemTime);

    const bool alternated = index != mLastIndex;
    long missed = 0;
    bool placed = false; // the position stepped over the periods that passed
    if (mRunSwitches > 0) {
        const SwitchStep step =
            StepOfSwitch(alternated, havePosition && mHaveLastPosition,
                         static_cast<int64_t>(position - mLastPosition), mBufferSize);
        missed = step.missed;
        placed = step.placed;
        if (step.positionError) {
            ++mPositionErrors;
        }
        if (step.behind) {
            ++mPositionBehind;
        }
        mMissed += missed;
        mHere += step.advance;
    }
    if (havePosition) {
        mLastPosition = position;
        mHaveLastPosition = true;
        mPosition = position;
        if (mRunSwitches >= kPreRollSwitches) {
            mClockFit.Add(position, systemTime, missed);
        }
    }

    // A merged tick shifts the device's halves against the host's numbering, a late
    // switch leaves a half the device may have played half-written: what left before
    // this switch proves nothing from now on.
    const int64_t here = mHere;
    // Merged ticks (a long gap, a repeated index) shift the device's halves against
    // the host's numbering by whole buffers, unless the position stepped over them; a
    // late switch may leave a half the device played half-written. Either shows in
    // the data only a delay later. A driver whose position has stepped over periods
    // once keeps it on the device's timeline: a switch of its that came late or soon
    // and stepped one buffer is one period, and shifts nothing (its data, played
    // again where the host was late, would only look shifted).
    if (placed) {
        mPositionsPlaced = true;
    }
    if (mRunSwitches >= kPreRollSwitches &&
        (!alternated || soonAfterPrevious || gap * 2 > mPeriodTicks * 3 || missed > 0)) {
        mLastAnomaly = here;
        if (!placed && (!alternated || missed > 0 || !mPositionsPlaced)) {
            mLastUnplaced = here;
        }
    }
    const int loopState = mLoopState;
    int64_t delay = mDelay;
    bool compare = false;
    if (mRunSwitches >= kPreRollSwitches && alternated && mLoopPairs > 0 &&
        loopState != kLoopAbsent) {
        if (delay < 0) {
            // The first sound on the first pair's input is the output's first sound,
            // which the pre-roll wrote before the device started: no late switch
            // spoils it. It is the first only where the half before was read, and
            // silent: where periods passed unread in between, it may have come in one
            // of them, and the delay is then found in the data once what left after
            // the last drop-out comes back.
            for (const Channel& channel : mChannels) {
                if (channel.input && channel.partner >= 0) {
                    const uint8_t* data =
                        static_cast<const uint8_t*>(mInfos[channel.info].buffers[index]);
                    if (mOnsetBound < 0) {
                        const long at = FirstSound(*channel.type, data, mBufferSize);
                        if (at < 0) {
                            mLastSilent = here;
                        } else if (mLastSilent == here - mBufferSize) {
                            delay = here + at - mFirstSound;
                            mDelay = delay;
                        } else {
                            mOnsetBound = here + at - mFirstSound;
                        }
                    }
                    if (mOnsetBound >= 0 && here - std::max(mOnsetBound, mReportedDelay) >
                                                mLastAnomaly + 2 * mBufferSize) {
                        delay = FindDelay(channel, data);
                        mOnsetBound = -1;
                        mDelay = delay;
                    }
                    break;
                }
            }
        }
        compare = delay >= 0;
    }
    bool exact = true;
    std::fill(mReadAs.begin(), mReadAs.end(), Overwrite::NotRead);
    // The inputs are read in their order: one that took so long that the device
    // recorded into this half again meanwhile read the first as they were and the
    // rest whole pairs of buffers later, the later the later it read them.
    bool readLate = true;
    long readAhead = 0;
    // Data an anomaly reached is not judged: no time spent on telling how it went
    // wrong, which at the shortest periods would make the host later still.
    const bool afterAnomaly = mLastAnomaly + 2 * mBufferSize >= here - delay;
    // A half the device played again at a missed switch matches a delay whole
    // buffers off: only where the positions did not place the data is a shift real.
    const bool mayRealign = mLastUnplaced + 2 * mBufferSize >= here - delay;
    bool readOne = false;
    for (Channel& channel : mChannels) {
        if (!channel.input) {
            continue;
        }
        if (readOne && mDeviceSwitches + 1 == mOptions.stallSwitch) {
            // --stall: held here, between two inputs, as the system may hold any thread.
            Sleep(static_cast<DWORD>(mOptions.stallMs));
        }
        readOne = true;
        const uint8_t* data = static_cast<const uint8_t*>(mInfos[channel.info].buffers[index]);
        const double peak = Peak(*channel.type, data, mBufferSize);
        channel.peak = std::max(channel.peak, peak);
        if (compare && channel.partner >= 0) {
            const Channel& output = mChannels[channel.partner];
            const size_t bytes = static_cast<size_t>(HalfBytes(*channel.type, mBufferSize));
            FillDelayed(*output.type, mOptions.signal, output.number, here - delay, mBufferSize,
                        mRate, mWork.data(), mScratch.data());
            if (memcmp(mScratch.data(), data, bytes) == 0) {
                mReadAs[channel.partner] = Overwrite::Newer;
                readLate = readLate && readAhead == 0;
                continue;
            }
            exact = false;
            if (!afterAnomaly) {
                mReadAs[channel.partner] =
                    ReadAs(*output.type, output.number, here - delay, data, bytes);
                const long ahead = RecordedAgainBy(*output.type, output.number, here - delay,
                                                   data, bytes, now.QuadPart);
                readLate = readLate && ahead >= readAhead && ahead > 0;
                readAhead = ahead;
            }
            // After an anomaly that reached this data: merged ticks move the delay
            // by whole buffers, and the first pair tells by how many.
            if (mayRealign && delay == mDelay) {
                for (long j = -kRealignBuffers; j <= kRealignBuffers; ++j) {
                    const int64_t shifted = delay + j * mBufferSize;
                    if (j == 0 || shifted < 0) {
                        continue;
                    }
                    FillDelayed(*output.type, mOptions.signal, output.number, here - shifted,
                                mBufferSize, mRate, mWork.data(), mScratch.data());
                    if (memcmp(mScratch.data(), data, bytes) == 0) {
                        mDelay = shifted;
                        ++mRealigned;
                        break;
                    }
                }
            }
        }
    }
    // The host writes its outputs in their order: one that wrote them late while the
    // device played them shows a delay later as inputs of which the first came back
    // and the rest held what their halves had before. One that had written none yet
    // gets them all back as before: a host thread that runs most of a period behind
    // does so without its timing showing it, but only now and then; a device that
    // plays from the wrong place does so at every switch.
    const bool unwritten =
        compare && !exact && std::all_of(mReadAs.begin(), mReadAs.end(), [](Overwrite read) {
            return read == Overwrite::NotRead || read == Overwrite::Older;
        });
    readLate = readLate && readAhead > 0;
    if (compare && !exact &&
        (unwritten || readLate || ReadDuringLateWrite(mReadAs) || afterAnomaly)) {
        // Not the data's fault: the host was late or ticks merged. It proves nothing.
        if ((unwritten || readLate) && !afterAnomaly) {
            ++mUnwritten;
        }
        ++mLate;
    } else if (compare) {
        ++mCompared;
        if (exact) {
            mExactDelays.Count(delay);
        }
        if (loopState == kLoopExpected) {
            if (!exact) {
                if (!mFirstDifference.seen) {
                    NoteFirstDifference(here, delay, gap, now.QuadPart, index);
                }
                ++mMismatches;
            }
        } else if (!exact) {
            mLoopState = kLoopAbsent;
        } else if (++mDetectRun >= kDetectSwitches) {
            mLoopState = kLoopExpected;
        }
    }

    for (const Channel& channel : mChannels) {
        if (!channel.input) {
            FillSignal(*channel.type, mOptions.signal, channel.number, static_cast<uint64_t>(here),
                       mBufferSize, mRate, mInfos[channel.info].buffers[index]);
        }
    }
    mLastIndex = index;
    LARGE_INTEGER end;
    QueryPerformanceCounter(&end);
    mLastEnd = end.QuadPart;
    SwitchTiming& timing = mTimings[static_cast<uint64_t>(here / mBufferSize) % kTimings];
    timing.here = here;
    timing.gap = gap;
    timing.took = end.QuadPart - now.QuadPart;
    if (mRunSwitches >= kPreRollSwitches) {
        ++mDeviceSwitches;
    }
    ++mRunSwitches;
    ++mSwitches;
}

// Called once, in the callback, where the first compared switch differs: mReadAs is
// filled for it (no anomaly reached its data).
void Stream::NoteFirstDifference(int64_t here, int64_t delay, LONGLONG gap, LONGLONG began,
                                 long index) {
    LARGE_INTEGER read;
    QueryPerformanceCounter(&read);
    FirstDifference& first = mFirstDifference;
    first.seen = true;
    first.switchNumber = mSwitches;
    first.here = here;
    // By Overwrite's order: Newer, Older, Torn, Neither.
    static const char kMarks[] = "=otx";
    size_t n = 0;
    for (size_t i = 0; i < mReadAs.size() && n + 1 < sizeof(first.reads); ++i) {
        if (mReadAs[i] != Overwrite::NotRead) {
            first.reads[n++] = kMarks[static_cast<size_t>(mReadAs[i])];
        }
    }
    first.reads[n] = 0;
    // This switch has not ended yet: its own gap is the one to the switch before.
    first.readGap = gap;
    first.readTook = read.QuadPart - began;
    // The switch whose half holds the place: none before the run.
    const auto at = [this](int64_t place) {
        if (place < 0) {
            return SwitchTiming();
        }
        const int64_t switchPlace = place / mBufferSize * mBufferSize;
        const SwitchTiming& t = mTimings[static_cast<uint64_t>(place / mBufferSize) % kTimings];
        return t.here == switchPlace ? t : SwitchTiming();
    };
    first.writer = at(here - delay);
    first.writerNext = at(here - delay + mBufferSize);
    KeepDifferingPair(here - delay, index);
}

// Keeps the first pair that did not come back as written, for DiagnoseDifferingPair
// after the stream: in the callback only a copy, since telling how it went wrong
// would make this host late at the switches after it.
void Stream::KeepDifferingPair(int64_t first, long index) {
    FirstDifference& note = mFirstDifference;
    for (const Channel& input : mChannels) {
        if (!input.input || input.partner < 0 ||
            mReadAs[input.partner] == Overwrite::Newer ||
            mReadAs[input.partner] == Overwrite::NotRead) {
            continue;
        }
        const Channel& output = mChannels[input.partner];
        note.bytes = static_cast<size_t>(HalfBytes(*input.type, mBufferSize));
        memcpy(note.data.data(), mInfos[input.info].buffers[index], note.bytes);
        note.type = output.type;
        note.pair = output.number;
        note.place = first;
        note.frames = mBufferSize;
        note.rate = mRate;
        return;
    }
}

// What the kept pair holds instead of what was written: compared unit by unit (a
// sample, or a byte of eight DSD samples) with what its output wrote, and searched
// for its output's signal up to kDiagnoseBuffers either side.
void Stream::DiagnoseDifferingPair() {
    FirstDifference& note = mFirstDifference;
    note.shift = kNoShift;
    if (note.type == nullptr) {
        return;
    }
    const uint8_t* data = note.data.data();
    const size_t bytes = note.bytes;
    const bool dsd = note.type->kind == SampleType::Dsd;
    const size_t unit = dsd ? 1 : bytes / static_cast<size_t>(note.frames);
    std::vector<uint8_t> work(bytes + 2), expected(bytes), earlier(bytes);
    const auto fill = [&](int64_t first, uint8_t* target) {
        FillDelayed(*note.type, mOptions.signal, note.pair, first, note.frames, note.rate,
                    work.data(), target);
    };
    fill(note.place, expected.data());
    note.units = static_cast<long>(bytes / unit);
    note.unitsAsWritten = 0;
    note.firstOther = -1;
    for (long u = 0; u < note.units; ++u) {
        if (memcmp(data + u * unit, expected.data() + u * unit, unit) == 0) {
            ++note.unitsAsWritten;
        } else if (note.firstOther < 0) {
            note.firstOther = u;
        }
    }
    if (note.firstOther >= 0) {
        const size_t at = static_cast<size_t>(note.firstOther) * unit;
        const size_t n = unit < 4 ? unit : 4;
        memcpy(&note.got, data + at, n);
        memcpy(&note.written, expected.data() + at, n);
        fill(note.place - 2 * note.frames, earlier.data());
        memcpy(&note.before, earlier.data() + at, n);
    }
    // Only the ramp tells one place from another: a sine and DSD's pattern repeat.
    if (dsd || mOptions.signal != Signal::Ramp) {
        note.shift = kNotSearched;
        return;
    }
    for (int64_t d = 1; d <= kDiagnoseBuffers * note.frames && note.shift == kNoShift; ++d) {
        for (const int64_t shift : {-d, d}) {
            if (note.place + shift < 0) {
                continue;
            }
            fill(note.place + shift, expected.data());
            if (memcmp(expected.data(), data, bytes) == 0) {
                note.shift = shift;
                break;
            }
        }
    }
}

std::string Stream::FirstDifferenceLine() const {
    const FirstDifference& first = mFirstDifference;
    if (!first.seen) {
        return "first difference: not kept";
    }
    const auto us = [this](LONGLONG ticks) {
        return std::to_string(ticks * 1000000 / mFrequency.QuadPart);
    };
    const auto timing = [&us](const SwitchTiming& t) {
        if (t.here < 0) {
            return std::string("no longer kept");
        }
        return "at " + std::to_string(t.here) + ", began " + us(t.gap) +
               " us after the switch before and took " + us(t.took) + " us";
    };
    return "first difference: switch " + std::to_string(first.switchNumber) + " at " +
           std::to_string(first.here) + " (it began " + us(first.readGap) +
           " us after the switch before and had read its inputs " + us(first.readTook) +
           " us later), pairs read as \"" + first.reads +
           "\" (= as written, o as before, t torn, x neither); its outputs were written by "
           "the switches " +
           timing(first.writer) + "; " + timing(first.writerNext) + "; " + PairLine();
}

std::string Stream::PairLine() const {
    const FirstDifference& first = mFirstDifference;
    const bool dsd = !mChannels.empty() && mChannels.front().type->kind == SampleType::Dsd;
    const char* units = dsd ? "bytes" : "samples";
    std::string line = "the pair of channel " + std::to_string(first.pair) + " came back with " +
                       std::to_string(first.unitsAsWritten) + " of its " +
                       std::to_string(first.units) + " " + units + " as written";
    if (first.firstOther >= 0) {
        char values[96];
        snprintf(values, sizeof(values), " (0x%08x where 0x%08x was written, 0x%08x before)",
                 first.got, first.written, first.before);
        line += ", the first other at " + std::to_string(first.firstOther) + values;
    }
    if (first.shift == kNotSearched) {
        return line;
    }
    if (first.shift == kNoShift) {
        return line + ", and holds its output's signal at no shift within " +
               std::to_string(kDiagnoseBuffers) + " buffers";
    }
    const int64_t magnitude = first.shift < 0 ? -first.shift : first.shift;
    return line + ", and holds its output's signal " + std::to_string(magnitude) + " samples " +
           (first.shift < 0 ? "earlier" : "later");
}

// The delay at which the input's half holds its output's signal. A device delays by
// at least what its driver reports, and a signal that repeats (DSD's pattern, a
// sine) matches at more than one: the least at or above the reported delay is
// taken, then the greatest below it; where none matches, the place the first sound
// was seen, so that the data is judged (and found wrong) by it.
int64_t Stream::FindDelay(const Channel& input, const uint8_t* data) {
    const Channel& output = mChannels[input.partner];
    const size_t bytes = static_cast<size_t>(HalfBytes(*input.type, mBufferSize));
    auto holds = [&](int64_t d) {
        FillDelayed(*output.type, mOptions.signal, output.number, mHere - d, mBufferSize, mRate,
                    mWork.data(), mScratch.data());
        return memcmp(mScratch.data(), data, bytes) == 0;
    };
    for (int64_t d = mReportedDelay; d <= mReportedDelay + kMaxDelaySearch; ++d) {
        if (holds(d)) {
            return d;
        }
    }
    for (int64_t d = mReportedDelay - 1; d >= 0; --d) {
        if (holds(d)) {
            return d;
        }
    }
    return mOnsetBound;
}

// How an input that differs from its output (expected in mScratch) read the
// output's half, against what the half held two buffers before.
Overwrite Stream::ReadAs(const SampleType& type, long output, int64_t first, const uint8_t* data,
                         size_t bytes) {
    FillDelayed(type, mOptions.signal, output, first - 2 * mBufferSize, mBufferSize, mRate,
                mWork.data(), mEarlier.data());
    return ReadDuringOverwrite(data, mScratch.data(), mEarlier.data(), bytes);
}

// By how many pairs of buffers later the input holds its output's signal (0: not
// so): what a host that read it after the device had recorded into the half again
// finds there. The device records into a half once every two periods, so a read
// this long after the switch began can find it at most that many pairs later:
// however long a stall of this thread was, the search covers it, and no further.
long Stream::RecordedAgainBy(const SampleType& type, long output, int64_t first,
                             const uint8_t* data, size_t bytes, LONGLONG began) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const LONGLONG periods = mPeriodTicks > 0 ? (now.QuadPart - began) / mPeriodTicks : 0;
    const LONGLONG bound = std::min<LONGLONG>((periods + 1) / 2 + 1, kMaxReadPairs);
    const long most = static_cast<long>(std::max<LONGLONG>(kRealignBuffers / 2, bound));
    for (long pairs = 1; pairs <= most; ++pairs) {
        FillDelayed(type, mOptions.signal, output, first + 2 * pairs * mBufferSize, mBufferSize,
                    mRate, mWork.data(), mEarlier.data());
        if (memcmp(mEarlier.data(), data, bytes) == 0) {
            return pairs;
        }
    }
    return 0;
}

bool Stream::AddChannels(bool input, const ChannelList& list, long available, std::string* error) {
    std::vector<SessionChannel> found;
    if (!FindChannels(mDriver, input, list, available, mOptions.dsd, &found, error)) {
        return false;
    }
    for (const SessionChannel& each : found) {
        Channel channel;
        channel.input = input;
        channel.number = each.number;
        channel.name = each.name;
        channel.type = each.type;
        channel.info = mInfos.size();
        mChannels.push_back(channel);
        mInfos.push_back({input ? ASIOTrue : ASIOFalse, each.number, {NULL, NULL}});
    }
    return true;
}

bool Stream::SelectChannels(std::string* error) {
    long inputs = 0, outputs = 0;
    const ASIOError result = mDriver->getChannels(&inputs, &outputs);
    if (result != ASE_OK) {
        *error = Failure("getChannels", result);
        return false;
    }
    mChannels.clear();
    mInfos.clear();
    if (!AddChannels(true, mOptions.inputs, inputs, error) ||
        !AddChannels(false, mOptions.outputs, outputs, error)) {
        return false;
    }
    if (mChannels.empty()) {
        *error = "no channels selected";
        return false;
    }
    mLoopPairs = 0;
    size_t largest = 0;
    for (Channel& channel : mChannels) {
        largest = std::max(largest, static_cast<size_t>(HalfBytes(*channel.type, mBufferSize)));
        if (!channel.input) {
            continue;
        }
        for (size_t i = 0; i < mChannels.size(); ++i) {
            if (!mChannels[i].input && mChannels[i].number == channel.number &&
                mChannels[i].type == channel.type) {
                channel.partner = static_cast<long>(i);
                ++mLoopPairs;
            }
        }
    }
    mScratch.assign(largest, 0);
    mWork.assign(largest + 2, 0);
    mEarlier.assign(largest, 0);
    if (!mFirstDifference.seen) {
        mFirstDifference.data.assign(largest, 0);
    }
    mReadAs.assign(mChannels.size(), Overwrite::NotRead);
    return true;
}

bool Stream::Setup(std::string* error) {
    mInitFailed = false;
    if (!mDriver.Open(mEntry, error, &mInitFailed)) {
        mDriver.Close();
        return false;
    }
    char name[64] = {0};
    mDriver->getDriverName(name);
    mDriverName = Ascii(name, 32);
    if (!SetFormatAndRate(mDriver, mOptions.dsd, mOptions.sampleRate, &mRate, error) ||
        !ChooseBufferSize(mDriver, mOptions.bufferSize, &mBufferSize, error) ||
        !SelectChannels(error)) {
        return false;
    }

    mRunSwitches = 0;
    mLastIndex = -1;
    mHere = 0;
    mHaveLastPosition = false;
    mClockFit.StartRun(mRate, mBufferSize);
    mDetectRun = 0;
    mPeriodTicks = mFrequency.QuadPart * mBufferSize / mRate;
    mLastAnomaly = INT64_MIN / 2;
    mLastUnplaced = INT64_MIN / 2;
    mLastSilent = -mBufferSize;
    mOnsetBound = -1;
    // A new run loops back afresh, and its delay may differ (another buffer size).
    mDelay = -1;
    mExactDelays.Clear();
    mFirstSound = 0;
    for (const Channel& channel : mChannels) {
        if (channel.input && channel.partner >= 0) {
            const Channel& output = mChannels[channel.partner];
            FillSignal(*output.type, mOptions.signal, output.number, 0, mBufferSize, mRate,
                       mScratch.data());
            const long at = FirstSound(*output.type, mScratch.data(), mBufferSize);
            mFirstSound = at >= 0 ? at : 0;
            break;
        }
    }
    if (mOptions.expectLoopback && mLoopPairs == 0) {
        *error = "--expect-loopback has nothing to compare: no input streamed has the output "
                 "of its number streamed (input N comes back from output N)";
        return false;
    }
    // Silence cannot tell a loopback from a quiet input.
    if (mOptions.signal == Signal::Silence || mLoopPairs == 0) {
        mLoopState = kLoopAbsent;
    } else if (mOptions.expectLoopback) {
        mLoopState = kLoopExpected;
    }

    mCallbacks.bufferSwitch = BufferSwitch;
    mCallbacks.sampleRateDidChange = SampleRateDidChange;
    mCallbacks.asioMessage = AsioMessage;
    mCallbacks.bufferSwitchTimeInfo = BufferSwitchTimeInfo;
    ASIOError result = mDriver->createBuffers(mInfos.data(), static_cast<long>(mInfos.size()),
                                              mBufferSize, &mCallbacks);
    if (result != ASE_OK) {
        *error = "buffer size " + Number(mBufferSize) + " with " +
                 Number(static_cast<long>(mInfos.size())) +
                 " channels: " + Failure("createBuffers", result);
        return false;
    }
    mDriver.SetBuffersCreated(true);
    mDropOuts.AfterCreateBuffers(mDriver.Get());
    long inputLatency = 0, outputLatency = 0;
    mReportedDelay = mDriver->getLatencies(&inputLatency, &outputLatency) == ASE_OK &&
                             inputLatency >= 0 && outputLatency >= 0
                         ? static_cast<int64_t>(inputLatency) + outputLatency
                         : 0;
    for (const Channel& channel : mChannels) {
        const ASIOBufferInfo& info = mInfos[channel.info];
        if (info.buffers[0] == NULL || info.buffers[1] == NULL) {
            *error = "createBuffers returned no buffer for " + channel.name;
            return false;
        }
        if (!channel.input) {
            for (void* half : info.buffers) {
                FillSignal(*channel.type, Signal::Silence, channel.number, 0, mBufferSize, mRate,
                           half);
            }
        }
    }
    result = mDriver->start();
    if (result != ASE_OK) {
        *error = Failure("start", result);
        return false;
    }
    mDriver.SetStarted(true);
    return true;
}

void Stream::CloseDriver() {
    mDriver.Stop();
    if (mDriver.Get() != nullptr && mDriver.BuffersCreated()) {
        mDropOuts.BeforeDisposeBuffers(mRate, mBufferSize);
    }
    mDriver.Close();
}

bool Stream::SetupAfterReset(std::string* error) {
    // Read only now that the driver is closed: the last switch of the run before.
    const long switches = mSwitches;
    const bool delivered = mRunSwitches > kPreRollSwitches;
    const LONGLONG lastSwitch = mLastTick;
    const bool afterReset = mResets > 0;
    ++mResets;
    // A run set up afresh that got nothing from the device before its own reset
    // request: the device has stopped, and setting up again would only repeat that.
    if (afterReset && !delivered) {
        *error = "the device stopped delivering after " + Number(switches) +
                 " switches; setting the driver up again after the reset request did not help";
        return false;
    }
    if (Setup(error)) {
        return true;
    }
    if (!mInitFailed || !(mOptions.reconnect > 0)) {
        *error = "after a reset request: " + *error;
        return false;
    }
    LARGE_INTEGER start, now;
    QueryPerformanceCounter(&start);
    DWORD backoffMs = 100;
    for (;;) {
        QueryPerformanceCounter(&now);
        const double waited =
            static_cast<double>(now.QuadPart - start.QuadPart) / mFrequency.QuadPart;
        if (Session::StopRequested() || waited >= mOptions.reconnect) {
            char text[64];
            snprintf(text, sizeof(text), "%g", mOptions.reconnect);
            *error = "device removed after " + Number(switches) + " switches and not back within " +
                     text + " s: " + *error;
            return false;
        }
        const double left = (mOptions.reconnect - waited) * 1000.0;
        Sleep(left < backoffMs ? static_cast<DWORD>(left) + 1 : backoffMs);
        backoffMs = std::min<DWORD>(backoffMs * 2, 1000);
        if (Setup(error)) {
            break;
        }
        if (!mInitFailed) {
            *error = "after a reset request: " + *error;
            return false;
        }
    }
    QueryPerformanceCounter(&now);
    char text[160];
    snprintf(text, sizeof(text),
             "device removed after %ld switches, back after %.1f s, streamed on", switches,
             static_cast<double>(now.QuadPart - lastSwitch) / mFrequency.QuadPart);
    mReturns.push_back(text);
    return true;
}

void Stream::PrintStatus(double elapsed) {
    const long periods = mPeriods;
    const double toUs = 1e6 / static_cast<double>(mFrequency.QuadPart);
    const double average = periods > 0 ? static_cast<double>(mPeriodSum) / periods : 0.0;
    char text[200];
    snprintf(text, sizeof(text),
             "%6.1f s  switches %ld  missed %ld  period %.0f/%.0f/%.0f us  pos %llu", elapsed,
             mSwitches.load(), mMissed.load(), static_cast<double>(mPeriodMin) * toUs,
             average * toUs, static_cast<double>(mPeriodMax) * toUs,
             static_cast<unsigned long long>(mPosition.load()));
    mStatus.Show(text);
}

// true when every expectation held.
bool Stream::PrintSummary(double elapsed, bool interrupted, bool setupFailed) const {
    const long inputs = static_cast<long>(std::count_if(mChannels.begin(), mChannels.end(),
                                                        [](const Channel& c) { return c.input; }));
    printf("summary: driver \"%s\", %s, %lu Hz, buffer %ld, %ld in / %ld out\n",
           mDriverName.c_str(), mOptions.dsd ? "DSD" : "PCM", static_cast<unsigned long>(mRate),
           mBufferSize, inputs, static_cast<long>(mChannels.size()) - inputs);
    printf("  time %.1f s%s, switches %ld, last sample position %llu, resets %ld, latency changes "
           "%ld\n",
           elapsed, interrupted ? " (interrupted)" : "", mSwitches.load(),
           static_cast<unsigned long long>(mPosition.load()), mResets, mLatencyChanges.load());
    const double toUs = 1e6 / static_cast<double>(mFrequency.QuadPart);
    if (mPeriods > 0) {
        printf("  callback period us: min %.0f avg %.0f max %.0f (expected %.0f)\n",
               static_cast<double>(mPeriodMin) * toUs,
               static_cast<double>(mPeriodSum) / mPeriods * toUs,
               static_cast<double>(mPeriodMax) * toUs, mRate > 0 ? 1e6 * mBufferSize / mRate : 0.0);
    }
    printf("  %s\n", mClockFit.Line().c_str());
    const std::string allowed = mOptions.maxMissed == StreamOptions::kAnyMissed
                                    ? std::string("any number")
                                    : std::to_string(mOptions.maxMissed);
    printf("  missed switches %ld (%s allowed), position errors %ld, bad buffer indexes %ld\n",
           mMissed.load(), allowed.c_str(), mPositionErrors.load(), mBadIndexes.load());
    const DropOutTally dropOuts = mDropOuts.Tally(mMissed);
    printf("  %s\n", DropOutLine(dropOuts).c_str());
    for (const std::string& line : mReturns) {
        printf("  %s\n", line.c_str());
    }
    if (mLate > 0) {
        printf("  loopback not judged at %ld switches: what they got left at a merged or late "
               "switch\n",
               mLate.load());
    }
    if (mRealigned > 0) {
        printf("  loopback moved by whole buffers %ld times after merged ticks\n",
               mRealigned.load());
    }
    if (mPositionBehind > 0) {
        printf("  sample position grew by one buffer across %ld missed switches: the loopback "
               "was placed by counting switches\n",
               mPositionBehind.load());
    }

    // The pre-roll switches come from the driver alone: a stream needs the device's.
    bool ok = !setupFailed && mDeviceSwitches > 0 && mMissed <= mOptions.maxMissed &&
              mPositionErrors == 0 && mBadIndexes == 0;
    // Where the loopback is judged, so is the driver's own count of what was lost.
    if (mOptions.expectLoopback) {
        for (const std::string& reason : DropOutDisagreements(dropOuts)) {
            printf("  drop-outs disagree: %s\n", reason.c_str());
            ok = false;
        }
    }
    switch (mLoopState.load()) {
    case kLoopExpected:
        if (mUnwritten * 1000 > mCompared) {
            printf("  loopback: %ld switches came back as their outputs' halves held before or "
                   "as recorded later, more than one in a thousand of the %ld compared\n",
                   mUnwritten.load(), mCompared.load());
            ok = false;
        } else if (mMismatches == 0 && mCompared > 0) {
            printf("  loopback: exact, delay %lld samples (%ld switches compared, %ld channel "
                   "pairs)\n",
                   static_cast<long long>(mExactDelays.Most(mDelay)), mCompared.load(), mLoopPairs);
        } else {
            if (mDelay < 0) {
                printf("  loopback: no delay found (the inputs stayed silent)\n");
            } else {
                printf("  loopback: %ld of %ld switches compared differ, delay %lld samples\n",
                       mMismatches.load(), mCompared.load(),
                       static_cast<long long>(mExactDelays.Most(mDelay)));
                printf("  %s\n", FirstDifferenceLine().c_str());
            }
            ok = false;
        }
        break;
    case kLoopUndecided:
        printf("  loopback: undecided (%ld switches compared)\n", mCompared.load());
        break;
    default:
        printf("  loopback: not expected (%s)\n",
               mLoopPairs == 0                      ? "no input with an output of its number"
               : mOptions.signal == Signal::Silence ? "silence"
                                                    : "inputs differ from the outputs");
        break;
    }
    for (const Channel& channel : mChannels) {
        if (!channel.input) {
            continue;
        }
        if (channel.peak < 0) {
            printf("  in %ld \"%s\": peak n/a\n", channel.number, channel.name.c_str());
        } else {
            // Full scale less one step reads as 0.0, not -0.0.
            const double dbfs = channel.peak > 0 ? 20.0 * log10(channel.peak) + 0.05 : -999.0;
            printf("  in %ld \"%s\": peak %.6f (%.1f dBFS)\n", channel.number, channel.name.c_str(),
                   channel.peak, dbfs > 0 ? 0.0 : dbfs - 0.05);
        }
    }
    if (mSwitches == 0) {
        printf("  no buffer switch came\n");
    } else if (mDeviceSwitches == 0) {
        printf("  no buffer switch came from the device, only the driver's pre-roll\n");
    }
    printf("result: %s\n", ok ? "OK" : "FAILED");
    return ok;
}

int Stream::Run() {
    if (!FindDriver(mOptions.driver, &mEntry)) {
        PrintError(UnknownDriverError(mOptions.driver));
        return kExitFailure;
    }
    gStream = this;
    std::string error;
    if (!Setup(&error)) {
        PrintError(error);
        mDriver.Close();
        return kExitFailure;
    }

    LARGE_INTEGER begin, now;
    QueryPerformanceCounter(&begin);
    double elapsed = 0;
    double nextStatus = 1.0;
    bool interrupted = false;
    bool setupFailed = false;
    for (;;) {
        Sleep(kPollMs);
        QueryPerformanceCounter(&now);
        elapsed = static_cast<double>(now.QuadPart - begin.QuadPart) / mFrequency.QuadPart;
        if (Session::StopRequested()) {
            interrupted = true;
            break;
        }
        if (elapsed >= mOptions.seconds) {
            break;
        }
        if (mResetRequested.exchange(false)) {
            CloseDriver();
            if (!SetupAfterReset(&error)) {
                mStatus.End();
                PrintError(error);
                setupFailed = true;
                break;
            }
        }
        if (elapsed >= nextStatus) {
            PrintStatus(elapsed);
            nextStatus += 1.0;
        }
    }
    // A set-up after a reset may have taken a while (--reconnect).
    QueryPerformanceCounter(&now);
    elapsed = static_cast<double>(now.QuadPart - begin.QuadPart) / mFrequency.QuadPart;
    CloseDriver();
    mStatus.End();
    if (mFirstDifference.seen) {
        DiagnoseDifferingPair();
    }
    // An interrupted run is judged by what it did until then.
    return PrintSummary(elapsed, interrupted, setupFailed) ? kExitOk : kExitFailure;
}

} // namespace

int RunStream(const StreamOptions& options) {
    Session::InstallStopHandler();
    int code;
    {
        Stream stream(options);
        code = stream.Run();
    }
    Session::RemoveStopHandler();
    return code;
}
