#include "asio/AsioDropOuts.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <vector>

namespace {

const double kPeriodNs = 1e6; // 1 ms

// One switch as the streaming thread meets it, in periods from the run's first one.
struct Wake {
    double at;      // when the thread woke
    long half;      // the half the device named
    double takes;   // how long the host's callback took
};

struct Outcome {
    std::vector<uint32_t> periods; // what each wake gave the position
    std::vector<size_t> toldAt;    // the wakes after which the host was told
};

Outcome Judge(AsioDropOutJudge& judge, const std::vector<Wake>& wakes) {
    Outcome outcome;
    judge.StartRun(kPeriodNs);
    // The counter of a real run does not start at 0.
    const double base = 5e12;
    for (size_t i = 0; i < wakes.size(); ++i) {
        const Wake& w = wakes[i];
        outcome.periods.push_back(
            judge.OnWake(static_cast<uint64_t>(base + w.at * kPeriodNs), w.half));
        judge.OnReturn(static_cast<uint64_t>(base + (w.at + w.takes) * kPeriodNs));
        if (judge.TakeNewDropOut()) {
            outcome.toldAt.push_back(i);
        }
    }
    return outcome;
}

// A device that ticks every period (ticks: the device's tick at each wake, its half
// being the tick's parity), the thread waking `late` periods after each tick.
std::vector<Wake> Ticks(const std::vector<uint64_t>& ticks, double late = 0.02,
                        double takes = 0.1) {
    std::vector<Wake> wakes;
    for (uint64_t tick : ticks) {
        wakes.push_back({static_cast<double>(tick) + late, static_cast<long>(tick & 1), takes});
    }
    return wakes;
}

std::vector<uint64_t> Range(uint64_t from, uint64_t to) {
    std::vector<uint64_t> ticks;
    for (uint64_t t = from; t < to; ++t) {
        ticks.push_back(t);
    }
    return ticks;
}

std::vector<uint64_t> Without(std::vector<uint64_t> ticks, const std::vector<uint64_t>& gone) {
    for (uint64_t g : gone) {
        for (size_t i = 0; i < ticks.size(); ++i) {
            if (ticks[i] == g) {
                ticks.erase(ticks.begin() + static_cast<long>(i));
                break;
            }
        }
    }
    return ticks;
}

uint64_t Sum(const std::vector<uint32_t>& periods) {
    uint64_t sum = 0;
    for (uint32_t p : periods) {
        sum += p;
    }
    return sum;
}

// A quiet run gives one period per switch and nothing to count, whatever the
// jitter below a quarter period, and also on device clocks 1000 ppm off nominal.
TEST(DropOutJudge, AQuietRunIsQuietWithJitterAndOffNominalClocks) {
    const struct {
        const char* name;
        double scale; // the device's period against nominal
    } clocks[] = {{"nominal", 1.0}, {"1000 ppm slow", 1.001}, {"1000 ppm fast", 0.999}};
    for (const auto& clock : clocks) {
        std::vector<Wake> wakes;
        uint32_t seed = 12345;
        for (uint64_t k = 0; k < 200000; ++k) {
            seed = seed * 1103515245u + 12345u;
            const double jitter = 0.24 * ((seed >> 8) % 1000) / 1000.0;
            wakes.push_back({k * clock.scale + jitter, static_cast<long>(k & 1), 0.3});
        }
        AsioDropOutJudge judge;
        const Outcome outcome = Judge(judge, wakes);
        EXPECT_EQ(judge.Run().dropOuts, 0u) << clock.name;
        EXPECT_EQ(judge.Run().periodsLost, 0u) << clock.name;
        EXPECT_EQ(Sum(outcome.periods), wakes.size()) << clock.name;
    }
}

// Each drop-out is one of one cause, the host is told once for it, and the
// positions count every period the device went through.
TEST(DropOutJudge, EachKindOfDropOutIsCountedOnceWithThePeriodsItCost) {
    const struct {
        const char* name;
        std::vector<Wake> wakes;
        uint64_t deviceTicks; // the device's periods from the first switch to the last
        uint32_t missed, overruns, late, lost;
        std::vector<size_t> toldAt;
    } cases[] = {
        {"no signal for one tick: the same half twice", Ticks(Without(Range(0, 20), {7})), 19, 1,
         0, 0, 1, {7}},
        {"no signal for two ticks", Ticks(Without(Range(0, 20), {7, 8})), 19, 1, 0, 0, 2, {7}},
        {"no signal at three places", Ticks(Without(Range(0, 40), {5, 17, 18, 30})), 39, 3, 0, 0,
         4, {5, 16, 27}},
        {"a callback of 1.5 periods: the next wake is the host's",
         [] {
             std::vector<Wake> w = Ticks(Range(0, 20));
             w[5].takes = 1.5;
             w[6].at = 6.5 + 0.02; // woke when the callback returned
             return w;
         }(),
         19, 0, 1, 0, 0, {5}},
        {"a callback of 2.3 periods costs a period, still one drop-out",
         [] {
             std::vector<Wake> w = Ticks(Without(Range(0, 20), {6}));
             w[5].takes = 2.3;
             w[6].at = 7.33; // the device's tick 7, named when the callback returned
             return w;
         }(),
         19, 0, 1, 0, 1, {5}},
        {"a wake 0.75 periods late", [] {
             std::vector<Wake> w = Ticks(Range(0, 20));
             w[9].at = 9.75;
             return w;
         }(),
         19, 0, 0, 1, 0, {9}},
        {"a thread held up 1.75 periods: the tick after is named", [] {
             std::vector<Wake> w = Ticks(Without(Range(0, 20), {9}));
             w[9].at = 9 + 1.75; // tick 10 is done by then and named
             return w;
         }(),
         19, 0, 0, 1, 1, {9}},
        {"a late wake whose callback then overruns is one drop-out", [] {
             std::vector<Wake> w = Ticks(Range(0, 20));
             w[9].at = 9.75;
             w[9].takes = 0.5;
             w[10].at = 10.25;
             return w;
         }(),
         19, 0, 0, 1, 0, {9}},
        {"a late device that did two periods at once, signalled twice: one switch", [] {
             std::vector<Wake> w = Ticks(Without(Range(0, 20), {7}));
             w[7].at = 8.12; // tick 7's signal, with tick 8's index already
             w.insert(w.begin() + 8, Wake{8.13, 0, 0.1}); // tick 8's signal
             return w;
         }(),
         19, 1, 0, 0, 1, {7}},
        {"the same, the second signal met after a callback of most of a period", [] {
             std::vector<Wake> w = Ticks(Without(Range(0, 20), {7}));
             w[7].at = 8.12;
             w[7].takes = 0.8;
             w.insert(w.begin() + 8, Wake{8.93, 0, 0.05});
             return w;
         }(),
         19, 1, 0, 0, 1, {7}},
        {"a host that overruns twice in a row: two drop-outs", [] {
             std::vector<Wake> w = Ticks(Range(0, 20));
             w[5].takes = 1.2;
             w[6].at = 6.23;
             w[6].takes = 1.1;
             w[7].at = 7.34;
             return w;
         }(),
         19, 0, 2, 0, 0, {5, 6}},
    };
    for (const auto& c : cases) {
        AsioDropOutJudge judge;
        const Outcome outcome = Judge(judge, c.wakes);
        const MovraDropOutCounts& run = judge.Run();
        EXPECT_EQ(run.missedSwitches, c.missed) << c.name;
        EXPECT_EQ(run.hostOverruns, c.overruns) << c.name;
        EXPECT_EQ(run.lateWakes, c.late) << c.name;
        EXPECT_EQ(run.dropOuts, c.missed + c.overruns + c.late) << c.name;
        EXPECT_EQ(run.periodsLost, c.lost) << c.name;
        EXPECT_EQ(outcome.toldAt, c.toldAt) << c.name;
        // Every position is the device's: the first switch is period 0 of the run.
        EXPECT_EQ(Sum(outcome.periods) - 1, c.deviceTicks) << c.name;
    }
}

// The figures say what happened, in microseconds; the newest drop-outs come first
// and the totals go on across runs, where each run starts its own counts.
TEST(DropOutJudge, RecordsCarryTheFiguresAndTotalsOutliveTheRun) {
    MovraDropOutCounts totals = {};
    AsioDropOutJudge judge;
    judge.CountTotalsIn(&totals);
    std::vector<Wake> wakes = Ticks(Without(Range(0, 30), {20}));
    wakes[4].takes = 1.4;
    wakes[5].at = 5.43;
    wakes[10].at = 10.6;
    Judge(judge, wakes);

    MovraStreamStatus status = {};
    judge.Fill(&status);
    const std::vector<MovraDropOut> recent = MovraRecentDropOuts(status);
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent[0].kind, kMovraDropOutMissedSwitch);
    EXPECT_EQ(recent[0].periodsLost, 1u);
    EXPECT_EQ(recent[0].figureUs, 2000u) << "the switches came two periods apart";
    EXPECT_EQ(recent[0].atUs, 21000u);
    EXPECT_EQ(recent[1].kind, kMovraDropOutLateWake);
    EXPECT_EQ(recent[1].figureUs, 580u) << "0.6 periods after the switch, less the usual 0.02";
    EXPECT_EQ(recent[2].kind, kMovraDropOutHostOverrun);
    EXPECT_EQ(recent[2].figureUs, 1400u);
    EXPECT_EQ(recent[2].periodUs, 1000u);

    Judge(judge, Ticks(Without(Range(0, 10), {3})));
    EXPECT_EQ(judge.Run().dropOuts, 1u);
    EXPECT_EQ(totals.dropOuts, 4u);
    EXPECT_EQ(totals.missedSwitches, 2u);
    EXPECT_EQ(totals.hostOverruns, 1u);
    EXPECT_EQ(totals.lateWakes, 1u);
    EXPECT_EQ(totals.periodsLost, 2u);
}

// A device that names one half all the time is taken at the counter's word: one
// period per switch, not a drop-out at each.
TEST(DropOutJudge, ADeviceThatDoesNotAlternateIsTakenAtTheCountersWord) {
    std::vector<Wake> wakes = Ticks(Range(0, 100));
    for (Wake& w : wakes) {
        w.half = 0;
    }
    AsioDropOutJudge judge;
    const Outcome outcome = Judge(judge, wakes);
    EXPECT_EQ(judge.Run().dropOuts, 0u);
    EXPECT_EQ(Sum(outcome.periods), 100u);
}

} // namespace
