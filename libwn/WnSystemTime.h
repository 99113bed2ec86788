#pragma once

#include <windows.h>

#include <stdint.h>

// The system time an ASIO host is given: nanoseconds on the base of timeGetTime(),
// which hosts compare with their own timeGetTime(), but taken from the
// high-resolution counter, so that a timestamp is as exact as the moment it is taken
// instead of lying on timeGetTime()'s millisecond grid.
//
// Calibrate measures where the counter stands at an edge of timeGetTime() and keeps
// the pair; Now is then one counter read and a multiply, with no lock and no call
// into the system beyond the counter.
class WnSystemTime {
public:
    WnSystemTime();

    // Waits for the next edge of timeGetTime() (about a millisecond with a 1 ms timer
    // period, at most kEdgeWaitMs) and takes the counter there. Times from now on are
    // never below notBeforeNs, so that a clock measured anew never runs back behind
    // the times it gave before. false when no edge came in time: the pair is then
    // taken unaligned, right to the millisecond only.
    bool Calibrate(uint64_t notBeforeNs);

    uint64_t Now() const {
        LARGE_INTEGER counter;
        QueryPerformanceCounter(&counter);
        return FromCounter(counter.QuadPart);
    }

    // A counter reading taken at or after the calibration, in nanoseconds. The
    // double keeps the nanosecond for over a day of counting at 10 MHz.
    uint64_t FromCounter(int64_t counter) const {
        return mBaseNs + static_cast<uint64_t>(static_cast<double>(counter - mBaseCounter) *
                                               mNsPerTick);
    }

    static const DWORD kEdgeWaitMs = 20;

private:
    int64_t mBaseCounter;
    uint64_t mBaseNs;
    double mNsPerTick;
};
