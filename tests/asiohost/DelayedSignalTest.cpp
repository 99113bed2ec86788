#include "tools/asiohost/DelayTally.h"
#include "tools/asiohost/Samples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdint.h>
#include <string>
#include <utility>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

std::string Bits(const Bytes& bytes, size_t count) {
    std::string bits;
    for (size_t b = 0; b < count; ++b) {
        bits += ((bytes[b / 8] >> (7 - b % 8)) & 1) ? '1' : '0';
    }
    return bits;
}

// DSD comes back delayed by bits: the output's bit stream, most significant bit of
// a byte first, from bit `first` on, and the idle pattern on the input's own byte
// grid before the output began. The reference is cut from one long stream.
TEST(DelayedSignal, DsdIsTheOutputBitStreamFromAnyBitWithTheIdlePatternBeforeIt) {
    const SampleType* dsd = FindSampleType(ASIOSTDSDInt8MSB1);
    ASSERT_NE(dsd, nullptr);
    const long kBits = 64;
    Bytes stream(4096 / 8);
    FillSignal(*dsd, Signal::Ramp, 1, 0, 4096, 2822400, stream.data());
    const std::string played = Bits(stream, 4096);
    const std::string idle = Bits(Bytes(kBits / 8, 0x69), kBits);
    for (const int64_t first : {-13LL, -64LL, -8LL, -1LL, 0LL, 5LL, 67LL, 1000LL}) {
        Bytes work(kBits / 8 + 2), got(kBits / 8, 0xAA);
        FillDelayed(*dsd, Signal::Ramp, 1, first, kBits, 2822400, work.data(), got.data());
        std::string want;
        for (long b = 0; b < kBits; ++b) {
            const int64_t p = first + b;
            want += p < 0 ? idle[b] : played[static_cast<size_t>(p)];
        }
        EXPECT_EQ(Bits(got, kBits), want) << first;
    }
}

// PCM: silence for the frames before the output began, then the signal from frame 0;
// from a later frame, exactly the signal there.
TEST(DelayedSignal, PcmIsSilenceBeforeTheOutputThenTheSignal) {
    const long kFrames = 16;
    for (ASIOSampleType t : {ASIOSTInt32LSB, ASIOSTInt16MSB, ASIOSTFloat32LSB}) {
        const SampleType* type = FindSampleType(t);
        ASSERT_NE(type, nullptr);
        for (const int64_t first : {-20LL, -5LL, 0LL, 300LL}) {
            Bytes want(kFrames * type->bytes), got(kFrames * type->bytes, 0xAA), work(4);
            for (long f = 0; f < kFrames; ++f) {
                const int64_t p = first + f;
                FillSignal(*type, p < 0 ? Signal::Silence : Signal::Sine, 0, p < 0 ? 0 : p, 1,
                           48000, want.data() + f * type->bytes);
            }
            FillDelayed(*type, Signal::Sine, 0, first, kFrames, 48000, work.data(), got.data());
            EXPECT_EQ(got, want) << type->name << " from " << first;
        }
    }
}

// What the loopback check finds the delay by: the first sound of an input that got
// the output `delay` samples late is `delay` after the output's own first sound,
// for delays of no whole buffer or byte; none in silence.
TEST(DelayedSignal, TheFirstSoundOfADelayedSignalIsTheDelayAfterTheOutputsOwn) {
    const long kFrames = 256;
    const struct {
        ASIOSampleType type;
        Signal signal;
        uint32_t rate;
    } cases[] = {
        {ASIOSTInt32LSB, Signal::Ramp, 48000},
        {ASIOSTInt32LSB, Signal::Sine, 48000}, // a sine starts at 0
        {ASIOSTDSDInt8MSB1, Signal::Ramp, 2822400},
    };
    for (const auto& c : cases) {
        const SampleType* type = FindSampleType(c.type);
        ASSERT_NE(type, nullptr);
        const size_t bytes = static_cast<size_t>(HalfBytes(*type, kFrames));
        Bytes own(bytes), got(bytes), work(kFrames / 8 + 2);
        FillSignal(*type, c.signal, 0, 0, kFrames, c.rate, own.data());
        const long start = FirstSound(*type, own.data(), kFrames);
        ASSERT_GE(start, 0) << type->name;
        for (const long delay : {0L, 3L, 59L, 187L}) {
            FillDelayed(*type, c.signal, 0, -delay, kFrames, c.rate, work.data(), got.data());
            EXPECT_EQ(FirstSound(*type, got.data(), kFrames), delay + start)
                << type->name << " delayed " << delay;
        }
        FillSignal(*type, Signal::Silence, 0, 0, kFrames, c.rate, got.data());
        EXPECT_EQ(FirstSound(*type, got.data(), kFrames), -1) << type->name;
    }
}

// What a device leaves on the input when it played an output half while the host
// was still writing it over the half's older signal (from two buffers before):
// written samples, then the older ones, and nothing else.
TEST(DelayedSignal, AHalfReadWhileItWasWrittenIsNewerOlderOrTornAndNothingElse) {
    const long kFrames = 32;
    for (ASIOSampleType t : {ASIOSTInt32LSB, ASIOSTDSDInt8MSB1}) {
        const SampleType* type = FindSampleType(t);
        ASSERT_NE(type, nullptr);
        const uint32_t rate = t == ASIOSTDSDInt8MSB1 ? 2822400 : 192000;
        const size_t bytes = static_cast<size_t>(HalfBytes(*type, kFrames));
        Bytes newer(bytes), older(bytes), shifted(bytes), work(kFrames / 8 + 2);
        FillDelayed(*type, Signal::Ramp, 0, 1000, kFrames, rate, work.data(), newer.data());
        FillDelayed(*type, Signal::Ramp, 0, 1000 - 2 * kFrames, kFrames, rate, work.data(),
                    older.data());
        FillDelayed(*type, Signal::Ramp, 0, 1000 - kFrames, kFrames, rate, work.data(),
                    shifted.data());
        Bytes torn = older;
        std::copy(newer.begin(), newer.begin() + bytes / 2, torn.begin());
        Bytes zeros(bytes, 0);
        // One bit in the unwritten part that neither signal has.
        Bytes flipped = torn;
        for (size_t i = bytes - 1; i >= bytes / 2; --i) {
            const uint8_t same = static_cast<uint8_t>(~(newer[i] ^ older[i]));
            if (same != 0) {
                flipped[i] ^= static_cast<uint8_t>(same & -same);
                break;
            }
        }
        ASSERT_NE(flipped, torn) << type->name;
        const struct {
            const char* what;
            const Bytes& data;
            Overwrite read;
        } cases[] = {
            {"written", newer, Overwrite::Newer},
            {"half written", torn, Overwrite::Torn},
            {"nothing written yet", older, Overwrite::Older},
            {"a buffer late", shifted, Overwrite::Neither},
            {"zeros", zeros, Overwrite::Neither},
            {"half written, a bit wrong", flipped, Overwrite::Neither},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(ReadDuringOverwrite(c.data.data(), newer.data(), older.data(), bytes), c.read)
                << type->name << ": " << c.what;
        }
    }
}

// Outputs written one after another: the device that played them meanwhile got the
// first as written and the rest as before. Any other order, or none written, is
// not a late write.
TEST(DelayedSignal, OutputsReadWhileTheyWereWrittenCameBackWrittenThenAsBefore) {
    const Overwrite N = Overwrite::Newer, O = Overwrite::Older, T = Overwrite::Torn,
                    X = Overwrite::Neither, _ = Overwrite::NotRead;
    const struct {
        std::vector<Overwrite> reads;
        bool late;
    } cases[] = {
        {{N, N, O}, true},    {{N, T, O, O}, true}, {{T}, true},         {{_, N, _, O}, true},
        {{T, T, O}, true},    {{N, N, N}, false},   {{O, O, O}, false},  {{O}, false},
        {{N, O, N}, false},   {{O, N}, false},      {{N, X, O}, false},  {{T, N}, false},
        {{_, _}, false},
    };
    for (const auto& c : cases) {
        std::string text;
        for (const Overwrite r : c.reads) {
            text += "NOTX_"[static_cast<int>(r)];
        }
        EXPECT_EQ(ReadDuringLateWrite(c.reads), c.late) << text;
    }
}

// A stream that missed a switch near its end: the switches after the merged tick
// come back a buffer early in the host's numbering, until the shifted data is
// through. The device's delay is still the one most came back at.
TEST(DelayTally, TheDelayMostSwitchesCameBackAtIsTheDevicesNotTheLastOne) {
    struct Run {
        const char* what;
        std::vector<std::pair<int64_t, long>> counted; // delay, switches, in order
        int64_t want;
    };
    const Run runs[] = {
        {"none counted", {}, -1},
        {"one delay", {{640, 500}}, 640},
        {"merged tick at the end", {{640, 500}, {576, 3}}, 640},
        {"merged ticks early and late", {{704, 2}, {640, 400}, {576, 9}, {640, 90}, {576, 4}}, 640},
        {"a run that was mostly shifted", {{640, 3}, {576, 40}}, 576},
        {"more delays than kept",
         {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 2}, {9, 50}},
         8},
    };
    for (const Run& run : runs) {
        DelayTally tally;
        // What an earlier run counted does not count after Clear.
        for (int i = 0; i < 1000; ++i) {
            tally.Count(99);
        }
        tally.Clear();
        for (const auto& entry : run.counted) {
            for (long i = 0; i < entry.second; ++i) {
                tally.Count(entry.first);
            }
        }
        EXPECT_EQ(tally.Most(-1), run.want) << run.what;
    }
}

} // namespace
