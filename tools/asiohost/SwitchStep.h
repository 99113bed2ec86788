#pragma once

// What one buffer switch says of the periods since the one before: from the index
// (the device names the half to process, so a repeated one means a switch did not
// come) and from the driver's sample position.

#include <stdint.h>

struct SwitchStep {
    long missed = 0;            // switches that did not come
    int64_t advance = 0;        // samples on the device's timeline since the previous switch
    bool placed = false;        // the position stepped over the periods that passed
    bool positionError = false; // a step of no whole buffer, none or backwards
    bool behind = false;        // a repeated index across which the position grew one buffer
};

// alternated: the index differs from the previous switch's. havePositions: both
// switches came with a sample position, step apart.
inline SwitchStep StepOfSwitch(bool alternated, bool havePositions, int64_t step, long bufferSize) {
    SwitchStep result;
    result.missed = alternated ? 0 : 1;
    result.advance = bufferSize;
    if (!havePositions) {
        return result;
    }
    if (step > bufferSize && step % bufferSize == 0) {
        // A driver whose position stays on the device's timeline steps over the periods
        // that passed: the data is placed by it, with no counting back.
        const long periods = static_cast<long>(step / bufferSize - 1);
        result.missed = periods > result.missed ? periods : result.missed;
        result.advance = step;
        result.placed = true;
    } else if (step != bufferSize) {
        result.positionError = true;
    } else if (!alternated) {
        // A driver that counts its own switches: the host counts back as it did.
        result.behind = true;
    }
    return result;
}
