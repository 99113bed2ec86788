/*
 * Feeds StepOfSwitch one buffer switch at a time, described by whether the index alternated and
 * how far the device's position moved, and checks how many switches it counts as missed and how
 * far the stream advances.
 */
#include "tools/asiohost/SwitchStep.h"

#include <gtest/gtest.h>

namespace {

struct StepCase {
    const char* what;
    bool alternated;
    bool havePositions;
    int64_t step;
    long missed;
    int64_t advance;
    bool placed;
    bool positionError;
    bool behind;
};

TEST(SwitchStep, MissedSwitchesArePlacedByTheDevicesPositionsOrCountedByTheHost) {
    // With 256 frames a buffer, a step of 1024 is four periods: three missed, advance 1024. Where
    // the position is unusable or absent, the advance falls back to one buffer, and a repeated
    // index without positions still counts as one missed switch.
    const long b = 256;
    const StepCase cases[] = {
        {"a quiet switch", true, true, b, 0, b, false, false, false},
        {"a repeated index, the position over two periods", false, true, 2 * b, 1, 2 * b, true,
         false, false},
        {"three periods passed, the index alternating", true, true, 4 * b, 3, 4 * b, true, false,
         false},
        {"a repeated index, the position grown by one buffer only", false, true, b, 1, b, false,
         false, true},
        {"a step of no whole buffer", true, true, b + 1, 0, b, false, true, false},
        {"a position that stood still", true, true, 0, 0, b, false, true, false},
        {"a position that went back", true, true, -b, 0, b, false, true, false},
        {"no positions, a repeated index", false, false, 0, 1, b, false, false, false},
        {"no positions", true, false, 0, 0, b, false, false, false},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.what);
        const SwitchStep step = StepOfSwitch(c.alternated, c.havePositions, c.step, b);
        EXPECT_EQ(c.missed, step.missed);
        EXPECT_EQ(c.advance, step.advance);
        EXPECT_EQ(c.placed, step.placed);
        EXPECT_EQ(c.positionError, step.positionError);
        EXPECT_EQ(c.behind, step.behind);
    }
}

} // namespace
