#pragma once

// The device's clock as the driver's own timestamps show it: each switch's sample
// position against its systemTime, fitted by least squares within each run (a reset
// starts the positions again), and how far consecutive timestamps stray from the
// period. Add runs on the driver's thread: no allocation, no waiting.
//
// A timestamp is the driver thread's wake, which comes after the device's switch by
// a latency that varies; late wakes, many at the start of a run, would bend a fit of
// every switch by several ppm over seconds. So the fit takes, of each window of
// switches, the one that came earliest against the nominal clock, which lies closest
// to the device's own schedule. And a wake so late that the device's signals merged
// leaves the driver's positions behind the device's by whole buffers: the earliest
// switch of the next window then comes that many periods late, which the fit counts
// back in.

#include <stdint.h>
#include <string>

class ClockFit {
public:
    // Before each run; the rate is the nominal one.
    void StartRun(uint32_t nominalRate, long bufferSize);
    // One switch of the device (not of the driver's pre-roll): its sample position
    // and its systemTime in nanoseconds, and whether the host found switches missed
    // just before it. A step of more than one and a half periods, or one after a
    // miss, is a merge and not counted in the deviation.
    void Add(uint64_t position, uint64_t systemTimeNs, long missedBefore = 0);

    struct Result {
        bool valid = false;  // enough switches for a fit
        double rate = 0.0;   // samples per second of the device, measured
        double ppm = 0.0;    // its difference from nominal
        double rmsUs = 0.0;  // consecutive timestamps against the measured period
        double maxUs = 0.0;
        bool coarse = false; // every timestamp on a whole millisecond
        long steps = 0;      // consecutive pairs the deviation rests on
    };
    Result Get() const;
    // "device clock: 48004.80 Hz measured, +100.0 ppm; timestamps stray 21 µs rms,
    // 140 µs at most", or why there is none.
    std::string Line() const;

    static const long kWindowSwitches = 64;

private:
    void CloseWindow();
    void CloseRun();

    uint32_t mNominal = 0;
    long mBufferSize = 0;
    double mPeriod = 0; // nominal, in seconds

    // The current run, from its first switch: x in seconds, y in samples.
    bool mHaveFirst = false;
    uint64_t mFirstTime = 0;
    uint64_t mFirstPosition = 0;
    uint64_t mLastTime = 0;
    // The current window's earliest switch against the nominal clock.
    long mInWindow = 0;
    double mWindowX = 0, mWindowY = 0, mWindowLead = 0;
    // Buffers the driver's positions fell behind the device's, by the windows so far.
    bool mHaveLead = false;
    double mLastLead = 0;
    long mSlips = 0;
    double mN = 0, mSx = 0, mSy = 0, mSxx = 0, mSxy = 0;
    // Centred sums of the runs already closed.
    double mPooledSxx = 0, mPooledSxy = 0, mPooledN = 0;

    // Consecutive steps of one buffer, in seconds, over every run.
    double mSteps = 0, mStepSum = 0, mStepSquares = 0, mStepMin = 0, mStepMax = 0;
    bool mAllWholeMs = true;
    bool mAnyTime = false;
};
