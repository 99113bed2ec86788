#include "asio/AsioDropOuts.h"

#include <math.h>

namespace {

// More periods than this between two switches is a stream that stood still; the
// count is held to what a u32 of positions can take without overflowing its use.
const double kMaxPeriods = 1 << 30;

uint32_t ToMicroseconds(int64_t ns) {
    if (ns <= 0) {
        return 0;
    }
    const int64_t us = (ns + 500) / 1000;
    return us > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(us);
}

} // namespace

void AsioDropOutJudge::StartRun(double periodNs) {
    mPeriodNs = periodNs;
    mHaveGrid = false;
    mOverran = false;
    mSwitchCounted = false;
    mNewDropOut = false;
    mChanged = false;
    mRun = MovraDropOutCounts();
    mRecentCount = 0;
    mRecentNext = 0;
}

uint32_t AsioDropOutJudge::OnWake(uint64_t wakeNs, long half) {
    const int64_t wake = static_cast<int64_t>(wakeNs);
    mSwitchCounted = false;
    if (!mHaveGrid || mPeriodNs <= 0.0) {
        mHaveGrid = true;
        mDue = wake;
        mLastWake = wake;
        mRunStart = wake;
        mLastHalf = half;
        mOverran = false;
        mAlternates = false;
        return 1;
    }
    const double passed = static_cast<double>(wake - mDue) / mPeriodNs;
    const double counted = passed < kMaxPeriods ? passed : kMaxPeriods;
    const bool sameHalf = half == mLastHalf;
    if (!sameHalf) {
        mAlternates = true;
    }
    // The same half again: for an alternating device an even number of periods,
    // and the next even one is not due before two periods are over. Short of that
    // (and for any device well within a period) it is the last switch's half,
    // whose signal came after the last wake had read the index.
    if (sameHalf && passed < (mAlternates ? 1.75 : 0.5)) {
        return 0;
    }
    uint32_t periods = 1;
    if (counted + 0.25 >= 1.0) {
        periods = static_cast<uint32_t>(floor(counted + 0.25));
    }
    if (mAlternates && sameHalf != (periods % 2 == 0)) {
        // No wake comes before its switch: the counter read a late wake as one
        // period more.
        periods -= 1;
    }

    int64_t due = mDue + static_cast<int64_t>(llround(periods * mPeriodNs));
    const int64_t late = wake - due;
    const uint32_t lost = periods - 1;
    const bool lateWake = static_cast<double>(late) > mPeriodNs * kLateFraction;
    if (mOverran) {
        // The host's overrun at the last switch made this one late: its record
        // takes the periods it cost.
        if (lost > 0 && mRun.dropOuts > 0) {
            mRun.periodsLost += lost;
            mTotal->periodsLost += lost;
            mRecent[NewestIndex()].periodsLost += lost;
            mChanged = true;
        }
    } else if (lateWake) {
        Add(kMovraDropOutLateWake, lost, late, wakeNs);
    } else if (lost > 0) {
        Add(kMovraDropOutMissedSwitch, lost, wake - mLastWake, wakeNs);
    }

    if (late < 0) {
        due = wake;
    } else if (static_cast<double>(late) < mPeriodNs / 4) {
        due += late / 16;
    }
    mDue = due;
    mLastWake = wake;
    mLastHalf = half;
    mOverran = false;
    return periods;
}

void AsioDropOutJudge::OnReturn(uint64_t returnNs) {
    if (!mHaveGrid) {
        return;
    }
    const int64_t returned = static_cast<int64_t>(returnNs);
    mOverran = static_cast<double>(returned - mDue) > mPeriodNs;
    if (mOverran && !mSwitchCounted) {
        Add(kMovraDropOutHostOverrun, 0, returned - mLastWake, static_cast<uint64_t>(mLastWake));
    }
}

void AsioDropOutJudge::Add(uint32_t kind, uint32_t periodsLost, int64_t figureNs, uint64_t atNs) {
    MovraDropOut& record = mRecent[mRecentNext];
    const int64_t at = static_cast<int64_t>(atNs) - mRunStart;
    record.atUs = at > 0 ? static_cast<uint64_t>(at) / 1000 : 0;
    record.kind = kind;
    record.periodsLost = periodsLost;
    record.figureUs = ToMicroseconds(figureNs);
    record.periodUs = ToMicroseconds(static_cast<int64_t>(mPeriodNs));
    mRecentNext = (mRecentNext + 1) % MovraStreamStatus::kRecentDropOuts;
    if (mRecentCount < MovraStreamStatus::kRecentDropOuts) {
        ++mRecentCount;
    }
    for (MovraDropOutCounts* counts : {&mRun, mTotal}) {
        ++counts->dropOuts;
        counts->periodsLost += periodsLost;
        switch (kind) {
        case kMovraDropOutMissedSwitch:
            ++counts->missedSwitches;
            break;
        case kMovraDropOutHostOverrun:
            ++counts->hostOverruns;
            break;
        default:
            ++counts->lateWakes;
            break;
        }
    }
    mSwitchCounted = true;
    mNewDropOut = true;
    mChanged = true;
}

const MovraDropOut& AsioDropOutJudge::Newest() const {
    return mRecent[NewestIndex()];
}

void AsioDropOutJudge::Fill(MovraStreamStatus* status) const {
    status->run = mRun;
    status->total = *mTotal;
    status->recentCount = mRecentCount;
    status->recentNext = mRecentNext;
    for (uint32_t i = 0; i < MovraStreamStatus::kRecentDropOuts; ++i) {
        status->recent[i] = mRecent[i];
    }
}
