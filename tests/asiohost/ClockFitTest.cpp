#include "tools/asiohost/ClockFit.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>

namespace {

// Switches of a device running ppm fast, stamped with a wake jitter of a fixed
// pattern (0, +j, -j, ...), the times rounded down to grid nanoseconds.
struct Switches {
    double ppm;
    long switches;
    double jitterUs;
    uint64_t gridNs;
};

void Feed(ClockFit& fit, const Switches& run, uint64_t startNs, long mergeEvery = 0) {
    const double period = 256.0 / (48000.0 * (1 + run.ppm * 1e-6));
    fit.StartRun(48000, 256);
    uint64_t driverPosition = 0;
    for (long k = 0; k < run.switches; ++k) {
        const double jitter = (k % 3 == 1 ? 1 : k % 3 == 2 ? -1 : 0) * run.jitterUs * 1e-6;
        uint64_t t = startNs + static_cast<uint64_t>((k * period + jitter) * 1e9);
        t -= t % run.gridNs;
        if (mergeEvery != 0 && k != 0 && k % mergeEvery == 0) {
            // Two ticks in one wake: the host sees the index repeat, the driver counts
            // one buffer.
            ++k;
            t = startNs + static_cast<uint64_t>((k * period + jitter) * 1e9);
            fit.Add(driverPosition, t, 1);
        } else {
            fit.Add(driverPosition, t);
        }
        driverPosition += 256;
    }
}

TEST(ClockFit, MeasuresTheDevicesRateAndTheTimestampsStray) {
    const struct {
        Switches run;
        long mergeEvery;
        double ppm;      // expected
        double rmsUs;    // expected, +- 1
        bool coarse;
    } cases[] = {
        {{0, 2000, 0, 1}, 0, 0.0, 0.0, false},
        {{100, 2000, 20, 1}, 0, 100.0, 20 * sqrt(2.0), false}, // steps +j, -2j, +j
        {{-250, 2000, 0, 100}, 0, -250.0, 0.0, false},
        {{100, 2000, 0, 1}, 50, 100.0, 0.0, false},      // merged ticks moved on, not stray
        {{0, 2000, 0, 1000000}, 0, 0.0, 0.0, true},      // timeGetTime()'s grid
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.run.ppm << " ppm, merged every " << c.mergeEvery);
        ClockFit fit;
        Feed(fit, c.run, 123456789000000ull, c.mergeEvery);
        const ClockFit::Result r = fit.Get();
        ASSERT_TRUE(r.valid);
        // The grid's millisecond over ten seconds leaves tens of ppm.
        EXPECT_NEAR(r.ppm, c.ppm, c.coarse ? 100.0 : 0.05);
        EXPECT_NEAR(r.rate, 48000 * (1 + c.ppm * 1e-6), c.coarse ? 5 : 0.01);
        EXPECT_EQ(r.coarse, c.coarse);
        if (c.coarse) {
            // 5.333 ms periods on a 1 ms grid: steps of 5 and 6 ms.
            EXPECT_GT(r.rmsUs, 300);
            EXPECT_NEAR(r.maxUs, 667, 2);
            EXPECT_NE(fit.Line().find("coarse grid"), std::string::npos) << fit.Line();
        } else {
            EXPECT_NEAR(r.rmsUs, c.rmsUs, 1.0);
            EXPECT_EQ(fit.Line().find("coarse"), std::string::npos) << fit.Line();
        }
        if (c.mergeEvery != 0) {
            EXPECT_LT(r.steps, c.run.switches - c.run.switches / c.mergeEvery + 2);
        }
    }
}

// Wakes come late now and then, more at a run's start: a fit of every stamp would
// lean by 32 ppm over these ten seconds; the earliest of each window does not.
TEST(ClockFit, LateWakesDoNotBendTheFit) {
    ClockFit fit;
    fit.StartRun(48000, 256);
    const double period = 256.0 / (48000.0 * (1 + 100e-6));
    uint64_t position = 0;
    for (long k = 0; k < 1875; ++k) {
        const double lateUs = k % 5 == 0 ? (k < 400 ? 2500 : 900) : (k % 3 == 0 ? 150 : 20);
        const uint64_t t = 5000000000ull + static_cast<uint64_t>((k * period + lateUs * 1e-6) * 1e9);
        fit.Add(position, t);
        position += 256;
    }
    const ClockFit::Result r = fit.Get();
    ASSERT_TRUE(r.valid);
    EXPECT_NEAR(r.ppm, 100.0, 0.5);
}

// A wake 35 ms late: the device's signals merged and the driver's positions fell six
// buffers behind, which the next windows show; the fit counts them back in.
TEST(ClockFit, PositionsThatFellBehindAfterMergedSignalsAreCountedBackIn) {
    for (const long switchesPerMs : {1L, 8L}) {
        ClockFit fit;
        const long buffer = 48 / switchesPerMs; // 1 ms or 125 us periods at 48 kHz
        fit.StartRun(48000, buffer);
        const double period = buffer / (48000.0 * (1 - 250e-6));
        uint64_t position = 0;
        long tick = 0;
        for (long k = 0; k < 10000; ++k, ++tick) {
            if (k == 3000) {
                tick += 6; // lost to the driver
            }
            const uint64_t t = 9000000000ull + static_cast<uint64_t>(tick * period * 1e9) +
                               (k % 9 == 0 ? 100000 : 10000);
            fit.Add(position, t, k == 3000 ? 1 : 0);
            position += static_cast<uint64_t>(buffer);
        }
        const ClockFit::Result r = fit.Get();
        ASSERT_TRUE(r.valid);
        EXPECT_NEAR(r.ppm, -250.0, 0.5) << buffer;
        EXPECT_LT(r.maxUs, 100) << "the merge is left out of the deviation";
    }
}

TEST(ClockFit, RunsAfterAResetStartAgainAndPoolTheirFit) {
    ClockFit fit;
    Feed(fit, {100, 1000, 0, 1}, 1000000000000ull);
    // The second run's positions start at 0 again, much later.
    Feed(fit, {100, 1000, 0, 1}, 1000900000000ull);
    const ClockFit::Result r = fit.Get();
    ASSERT_TRUE(r.valid);
    EXPECT_NEAR(r.ppm, 100.0, 0.05);
    EXPECT_EQ(fit.Line(), "device clock: 48004.80 Hz measured, +100.0 ppm; timestamps stray 0 "
                          "\xC2\xB5s rms, 0 \xC2\xB5s at most");
}

TEST(ClockFit, WithoutTimesOrSwitchesItSaysSo) {
    ClockFit none;
    none.StartRun(48000, 256);
    EXPECT_FALSE(none.Get().valid);
    EXPECT_EQ(none.Line(), "device clock: not measured (the driver gave no system time)");
    none.Add(0, 0);
    none.Add(256, 0);
    EXPECT_EQ(none.Line(), "device clock: not measured (the driver gave no system time)");
    ClockFit few;
    few.StartRun(48000, 256);
    few.Add(0, 5000000);
    EXPECT_EQ(few.Line(), "device clock: too few switches to measure");
}

} // namespace
