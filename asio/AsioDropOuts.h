#pragma once

// Tells, at each switch of a run, whether audio was lost or late there, and whose
// doing it was. It works from what the streaming thread has anyway: the time of its
// wake, the half the device names, and the time the host's callback returned; it
// calls nothing and allocates nothing, so the switch path pays a few stores for it.
//
// The device's switches lie on a grid of the run's period. The grid starts at the
// first switch the device signals; each wake moves it on by the periods that passed
// and pulls it back to a wake that comes earlier than it (no wake comes before its
// switch), and a wake a little later draws it up by a sixteenth of the difference,
// so that a device clock slower than nominal does not make every wake look late.
//
// The periods that passed between two switches: the counter's count from the grid,
// made to agree with the halves. An alternating device names the other half after
// an odd number of periods and the same half after an even number: that is exact,
// the counter only tells 1 from 3 or 2 from 4. A device that has named only one
// half so far in the run (a faulty one names one all the time) is taken at the
// counter's word.
//
// A signal can come after the wake it belongs to has read the index: the device did
// the next period meanwhile and the last wake handed that half over already. Such a
// wake names the same half again before two periods are over; it is not a switch.
//
// One drop-out per switch at most, of one cause:
//  - a host overrun: the host's callback returned after the next switch was due;
//    what it costs at the next switch (a late wake, periods passed) is its own;
//  - a late wake: the thread woke more than kLateFraction of a period after the
//    device's switch was due (possibly after whole periods had passed meanwhile);
//  - a missed switch: whole periods passed without their switch, and the thread woke
//    on time for the last of them: the device did not signal.

#include "movra_api_lib/MovraStreamStatus.h"

#include <stdint.h>

class AsioDropOutJudge {
public:
    static constexpr double kLateFraction = 0.5;

    AsioDropOutJudge() = default;
    AsioDropOutJudge(const AsioDropOutJudge&) = delete;
    AsioDropOutJudge& operator=(const AsioDropOutJudge&) = delete;

    // The totals are counted there from now on (the driver object's, which outlive
    // each set of buffers), else in the judge's own.
    void CountTotalsIn(MovraDropOutCounts* totals) { mTotal = totals != nullptr ? totals : &mOwnTotal; }

    // A new run: its period in nanoseconds. The totals go on across runs.
    void StartRun(double periodNs);

    // At the wake for a switch the device signalled, before the host is called: the
    // periods that passed since the previous one (1 unless some were missed), or 0
    // for a signal of the switch the last wake handed over already: the host is not
    // called for it.
    uint32_t OnWake(uint64_t wakeNs, long half);
    // When the host's callback for that switch returned.
    void OnReturn(uint64_t returnNs);

    // Whether the switch just judged brought a drop-out the host is to be told of;
    // the flag is taken (true once per drop-out).
    bool TakeNewDropOut() {
        const bool taken = mNewDropOut;
        mNewDropOut = false;
        return taken;
    }
    // Whether anything published changed since the last call (a new drop-out, or
    // periods added to the newest one); taken like the flag above.
    bool TakeChange() {
        const bool taken = mChanged;
        mChanged = false;
        return taken;
    }

    const MovraDropOutCounts& Run() const { return mRun; }
    const MovraDropOutCounts& Total() const { return *mTotal; }
    // The newest drop-out (valid once Run().dropOuts > 0).
    const MovraDropOut& Newest() const;
    // The run's counts, the totals and the newest drop-outs into a status.
    void Fill(MovraStreamStatus* status) const;

private:
    void Add(uint32_t kind, uint32_t periodsLost, int64_t figureNs, uint64_t atNs);
    uint32_t NewestIndex() const {
        return (mRecentNext + MovraStreamStatus::kRecentDropOuts - 1) %
               MovraStreamStatus::kRecentDropOuts;
    }

    double mPeriodNs = 0.0;
    bool mHaveGrid = false;
    int64_t mDue = 0;      // when the last switch was due, on the grid
    int64_t mLastWake = 0; // the last wake
    int64_t mRunStart = 0; // the run's first switch
    long mLastHalf = 0;
    // The device named both halves in this run: its halves count the periods.
    bool mAlternates = false;
    // The last callback returned after the next switch was due.
    bool mOverran = false;
    // The switch that was judged last is a drop-out already.
    bool mSwitchCounted = false;
    bool mNewDropOut = false;
    bool mChanged = false;
    MovraDropOutCounts mRun = {};
    MovraDropOutCounts mOwnTotal = {};
    MovraDropOutCounts* mTotal = &mOwnTotal;
    uint32_t mRecentCount = 0;
    uint32_t mRecentNext = 0;
    MovraDropOut mRecent[MovraStreamStatus::kRecentDropOuts] = {};
};
