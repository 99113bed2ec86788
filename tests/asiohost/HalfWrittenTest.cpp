#include "tools/asiohost/Samples.h"

#include <gtest/gtest.h>

#include <string.h>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

Bytes Join(const Bytes& a, size_t cut, const Bytes& b) {
    Bytes out(a.begin(), a.begin() + cut);
    out.insert(out.end(), b.begin() + cut, b.end());
    return out;
}

// What a late switch leaves in the looped-back half is accepted as that and nothing
// else: a wrong copy must still count as wrong data.
TEST(HalfWritten, OnlyOneCutBetweenTheFreshAndTheOldBytesIsAHalfWrittenHalf) {
    Bytes fresh(16), old(16);
    for (size_t i = 0; i < 16; ++i) {
        fresh[i] = static_cast<uint8_t>(0x10 + i);
        old[i] = static_cast<uint8_t>(0xA0 + i);
    }
    Bytes shifted(fresh.begin() + 1, fresh.end());
    shifted.push_back(0x20);
    Bytes lastWrong = fresh;
    lastWrong[15] = 0;
    const struct {
        const char* what;
        Bytes data;
        bool halfWritten;
    } cases[] = {
        {"all fresh", fresh, true},
        {"all old: copied before the host wrote", old, true},
        {"fresh, then old", Join(fresh, 5, old), true},
        {"old, then fresh", Join(old, 9, fresh), true},
        {"fresh, old, fresh again", Join(Join(fresh, 4, old), 8, fresh), false},
        {"fresh shifted by a byte", shifted, false},
        {"silence", Bytes(16, 0), false},
        {"fresh but the last byte", lastWrong, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsHalfWritten(c.data.data(), fresh.data(), old.data(), 16), c.halfWritten)
            << c.what;
    }
}

// The same with the signal asiohost writes: a ramp half cut mid-sample by the copy.
TEST(HalfWritten, ARampHalfCutInsideASampleIsHalfWritten) {
    const SampleType* type = FindSampleType(ASIOSTInt32LSB);
    ASSERT_NE(type, nullptr);
    const long frames = 64;
    const size_t bytes = static_cast<size_t>(HalfBytes(*type, frames));
    Bytes fresh(bytes), old(bytes), other(bytes);
    FillSignal(*type, Signal::Ramp, 0, 5 * frames, frames, 48000, fresh.data());
    FillSignal(*type, Signal::Ramp, 0, 3 * frames, frames, 48000, old.data());
    FillSignal(*type, Signal::Ramp, 1, 5 * frames, frames, 48000, other.data());
    const Bytes cut = Join(fresh, 4 * 17 + 2, old);
    EXPECT_TRUE(IsHalfWritten(cut.data(), fresh.data(), old.data(), bytes));
    // Another channel's signal is wrong data, however it is cut.
    const Bytes wrong = Join(other, 4 * 17, old);
    EXPECT_FALSE(IsHalfWritten(wrong.data(), fresh.data(), old.data(), bytes));
}

} // namespace
