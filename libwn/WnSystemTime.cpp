#include "libwn/WnSystemTime.h"

#include <mmsystem.h>

WnSystemTime::WnSystemTime() : mBaseCounter(0), mBaseNs(0), mNsPerTick(0.0) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    mNsPerTick = 1e9 / static_cast<double>(frequency.QuadPart);
}

bool WnSystemTime::Calibrate(uint64_t notBeforeNs) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    const int64_t limit = frequency.QuadPart * kEdgeWaitMs / 1000;
    LARGE_INTEGER before, counter;
    QueryPerformanceCounter(&before);
    const DWORD first = timeGetTime();
    DWORD ms = first;
    bool aligned = false;
    // The counter read just before the read that sees timeGetTime() move lies within
    // one turn of this loop after the edge: well under a microsecond here.
    do {
        QueryPerformanceCounter(&counter);
        ms = timeGetTime();
        if (ms != first) {
            aligned = true;
            break;
        }
    } while (counter.QuadPart - before.QuadPart < limit);
    mBaseCounter = counter.QuadPart;
    mBaseNs = static_cast<uint64_t>(ms) * 1000000u;
    if (mBaseNs < notBeforeNs) {
        mBaseNs = notBeforeNs;
    }
    return aligned;
}
