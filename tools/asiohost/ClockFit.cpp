/*
 * Measures a device's real sample rate from pairs of position and timestamp. Add feeds each switch
 * into the open window; CloseWindow reduces the window to one point and adds it to the run's sums;
 * CloseRun folds those into pooled sums, so that runs with different origins share one slope.
 * StartRun has to come before a run's first Add, which needs the rate and the period. Get and Line
 * can be asked in mid-run, as they close a copy.
 */
#include "tools/asiohost/ClockFit.h"

#include <math.h>
#include <stdio.h>

void ClockFit::StartRun(uint32_t nominalRate, long bufferSize) {
    // The old run is closed before the new rate and size are stored, because CloseWindow still
    // needs the old period and buffer size to count slips.
    CloseRun();
    mNominal = nominalRate;
    mBufferSize = bufferSize;
    mPeriod = nominalRate != 0 ? static_cast<double>(bufferSize) / nominalRate : 0.0;
}

void ClockFit::CloseWindow() {
    if (mInWindow == 0) {
        return;
    }
    // A window whose earliest switch is whole periods later against the nominal
    // clock than the one before had the positions fall behind by that many buffers.
    // The clock's own drift between two windows is far below half a period.
    if (mHaveLead && mPeriod > 0) {
        // With 512 samples at 48000 Hz the period is 10.67 ms: a lead going from -0.1 ms to -10.8
        // ms gives 10.7 / 10.67, rounded to 1 slip, and adds 512 samples to y.
        mSlips += lround((mLastLead - mWindowLead) / mPeriod);
        if (mSlips < 0) {
            mSlips = 0;
        }
    }
    mHaveLead = true;
    mLastLead = mWindowLead;
    const double x = mWindowX;
    const double y = mWindowY + static_cast<double>(mSlips) * mBufferSize;
    mN += 1;
    mSx += x;
    mSy += y;
    mSxx += x * x;
    mSxy += x * y;
    mInWindow = 0;
}

void ClockFit::CloseRun() {
    CloseWindow();
    if (mN >= 2) {
        // Centring on the run's own means removes its intercept; a run of one window has no slope
        // and adds nothing.
        mPooledSxx += mSxx - mSx * mSx / mN;
        mPooledSxy += mSxy - mSx * mSy / mN;
        mPooledN += mN;
    }
    mHaveFirst = false;
    mHaveLead = false;
    mSlips = 0;
    mN = mSx = mSy = mSxx = mSxy = 0;
}

void ClockFit::Add(uint64_t position, uint64_t systemTimeNs, long missedBefore) {
    if (systemTimeNs == 0) {
        return; // a driver that gave no time
    }
    mAnyTime = true;
    mAllWholeMs = mAllWholeMs && systemTimeNs % 1000000 == 0;
    if (!mHaveFirst) {
        mHaveFirst = true;
        mFirstTime = systemTimeNs;
        mFirstPosition = position;
    } else if (missedBefore <= 0 && systemTimeNs >= mLastTime) {
        const double step = static_cast<double>(systemTimeNs - mLastTime) * 1e-9;
        if (step < 1.5 * mPeriod) {
            mStepMin = mSteps == 0 || step < mStepMin ? step : mStepMin;
            mStepMax = mSteps == 0 || step > mStepMax ? step : mStepMax;
            mStepSum += step;
            mStepSquares += step * step;
            ++mSteps;
        }
    }
    mLastTime = systemTimeNs;
    // The unsigned difference is read as signed, so a time before the first gives a negative x
    // instead of a huge one.
    const double x = static_cast<double>(static_cast<int64_t>(systemTimeNs - mFirstTime)) * 1e-9;
    const double y = static_cast<double>(position - mFirstPosition);
    // How far the switch is ahead of the nominal clock: the most is the least late.
    const double lead = (mNominal != 0 ? y / mNominal : 0.0) - x;
    if (mInWindow == 0 || lead > mWindowLead) {
        mWindowX = x;
        mWindowY = y;
        mWindowLead = lead;
    }
    if (++mInWindow == kWindowSwitches) {
        CloseWindow();
    }
}

ClockFit::Result ClockFit::Get() const {
    Result result;
    result.coarse = mAnyTime && mAllWholeMs;
    // The windows closed so far and, for the run under way, its open window too.
    ClockFit now = *this;
    now.CloseRun();
    if (now.mPooledN < 2 || now.mPooledSxx <= 0 || mNominal == 0) {
        return result;
    }
    result.valid = true;
    result.rate = now.mPooledSxy / now.mPooledSxx;
    result.ppm = (result.rate / mNominal - 1.0) * 1e6;
    result.steps = static_cast<long>(mSteps);
    if (mSteps > 0 && result.rate > 0) {
        const double period = mBufferSize / result.rate;
        const double mean = mStepSum / mSteps;
        // The mean of (step - period) squared, multiplied out, since the measured period is known
        // only now; rounding can take it just below zero, hence the clamp.
        const double squares = mStepSquares / mSteps - 2 * period * mean + period * period;
        result.rmsUs = sqrt(squares > 0 ? squares : 0) * 1e6;
        const double high = mStepMax - period;
        const double low = period - mStepMin;
        result.maxUs = (high > low ? high : low) * 1e6;
    }
    return result;
}

std::string ClockFit::Line() const {
    const Result r = Get();
    if (!r.valid) {
        return mAnyTime ? "device clock: too few switches to measure"
                        : "device clock: not measured (the driver gave no system time)";
    }
    char text[240];
    if (r.coarse) {
        snprintf(text, sizeof(text),
                 "device clock: %.2f Hz measured, %+.1f ppm; the driver's timestamps have a "
                 "coarse grid (whole milliseconds): they stray %.0f \xC2\xB5s rms, %.0f \xC2\xB5s "
                 "at most",
                 r.rate, r.ppm, r.rmsUs, r.maxUs);
    } else {
        snprintf(text, sizeof(text),
                 "device clock: %.2f Hz measured, %+.1f ppm; timestamps stray %.0f \xC2\xB5s rms, "
                 "%.0f \xC2\xB5s at most",
                 r.rate, r.ppm, r.rmsUs, r.maxUs);
    }
    return text;
}
