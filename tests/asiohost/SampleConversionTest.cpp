/*
 * Checks the conversions between levels, doubles with full scale at 1.0, and the byte layouts of
 * the ASIO sample types. FindSampleType supplies the layout, StoreLevel writes a level into it,
 * LoadSample reads one back, and StoreSample writes a 32-bit integer sample. Round trips show that
 * writing and reading agree; fixed byte tables pin the layout itself, since the same mistake in
 * both directions would cancel out in a round trip. Generated signals and peaks are compared
 * between byte orders, and DSD bytes against a table.
 */
#include "tools/asiohost/Samples.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>

#include <vector>

namespace {

// Nine layouts in each byte order. The DSD types are tested apart, through DsdToType and
// DsdFromType.
const ASIOSampleType kPcmTypes[] = {
    ASIOSTInt16MSB,   ASIOSTInt24MSB,   ASIOSTInt32MSB,   ASIOSTFloat32MSB, ASIOSTFloat64MSB,
    ASIOSTInt32MSB16, ASIOSTInt32MSB18, ASIOSTInt32MSB20, ASIOSTInt32MSB24, ASIOSTInt16LSB,
    ASIOSTInt24LSB,   ASIOSTInt32LSB,   ASIOSTFloat32LSB, ASIOSTFloat64LSB, ASIOSTInt32LSB16,
    ASIOSTInt32LSB18, ASIOSTInt32LSB20, ASIOSTInt32LSB24,
};

// Integer samples of a file of `bits` bits: the extremes, the smallest steps and a
// spread between, as levels.
std::vector<double> FileLevels(int bits) {
    // Half the range, so 16 bits give 32768: the sample -32768 becomes -1.0 and 32767 becomes just
    // under 1.0. The 64-bit constant matters, because at 32 bits the shift by 31 would not fit a
    // positive int.
    const double scale = static_cast<double>(1LL << (bits - 1));
    std::vector<int64_t> values = {-(1LL << (bits - 1)), (1LL << (bits - 1)) - 1, -1, 0, 1};
    // A fixed seed makes every run test the same values. It must not be zero, because the shifts
    // and XORs below would then yield zero for ever.
    uint64_t x = 0x243F6A8885A308D3ull;
    for (int i = 0; i < 200; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The remainder covers 0 to 2^bits - 1 and the subtraction centres it: at 16 bits, 0
        // becomes -32768 and 65535 becomes 32767.
        values.push_back(static_cast<int64_t>(x % (1ULL << bits)) - (1LL << (bits - 1)));
    }
    std::vector<double> levels;
    for (int64_t value : values) {
        // Dividing by a power of two is exact in a double, even for 32-bit samples, so the tests
        // can compare levels for equality without a tolerance.
        levels.push_back(static_cast<double>(value) / scale);
    }
    return levels;
}

// An integer file comes back bit-exact through every type that holds its bits: an
// integer type of at least as many, a float type whose mantissa is wide enough.
// Through any other type it lands on the type's nearest value, clipped at full scale.
TEST(SampleConversion, AnIntegerFileIsExactThroughEveryTypeThatHoldsItsBits) {
    for (const int bits : {16, 24, 32}) {
        for (const ASIOSampleType id : kPcmTypes) {
            const SampleType* type = FindSampleType(id);
            ASSERT_NE(type, nullptr);
            // The bits a type can hold without loss. For floats that is the mantissa with its
            // implicit leading bit: 24 for four bytes, 53 for eight.
            const int held = type->kind == SampleType::Integer ? type->bits
                             : type->bytes == 4                ? 24
                                                               : 53;
            for (const double level : FileLevels(bits)) {
                uint8_t stored[8] = {0};
                StoreLevel(*type, level, stored);
                const double back = LoadSample(*type, stored);
                // Otherwise the nearest value the type has.
                double nearest = level;
                if (type->kind == SampleType::Integer) {
                    const double scale = static_cast<double>(1LL << (type->bits - 1));
                    // Halves round upwards. The 24-bit maximum 8388607 in a 16-bit type is about
                    // 32767.996 steps, which rounds to 32768 and is clipped to 32767. Only the top
                    // needs clipping here, since no file level lies below -1.0.
                    const double steps = floor(level * scale + 0.5);
                    nearest = (steps > scale - 1 ? scale - 1 : steps) / scale;
                } else if (type->bytes == 4) {
                    // A float type is not clipped: the 32-bit maximum rounds up to exactly 1.0.
                    nearest = static_cast<float>(level);
                }
                ASSERT_EQ(held >= bits ? level : nearest, back)
                    << type->name << " from " << bits << " bits: " << level;
            }
        }
    }
}

TEST(SampleConversion, AnIntegerTypeRoundsToTheNearestStepAndClipsAtFullScale) {
    const double step16 = 1.0 / 32768;
    const struct {
        ASIOSampleType type;
        double level;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {ASIOSTInt16LSB, 1.0, {0xFF, 0x7F}},
        {ASIOSTInt16LSB, 7.5, {0xFF, 0x7F}},
        {ASIOSTInt16LSB, -1.0, {0x00, 0x80}},
        {ASIOSTInt16LSB, -3.0, {0x00, 0x80}},
        {ASIOSTInt16LSB, NAN, {0x00, 0x00}},
        {ASIOSTInt16LSB, step16 * 0.6, {0x01, 0x00}},
        {ASIOSTInt16LSB, step16 * 0.4, {0x00, 0x00}},
        {ASIOSTInt16LSB, -step16 * 0.6, {0xFF, 0xFF}},
        {ASIOSTInt16MSB, 0.5, {0x40, 0x00}},
        {ASIOSTInt24MSB, -1.0, {0x80, 0x00, 0x00}},
        {ASIOSTInt24LSB, 0.5, {0x00, 0x00, 0x40}},
        {ASIOSTInt32LSB, -1.0, {0x00, 0x00, 0x00, 0x80}},
        {ASIOSTInt32MSB, 1.0, {0x7F, 0xFF, 0xFF, 0xFF}},
        // Fewer significant bits: right-justified and sign-extended in 32.
        {ASIOSTInt32LSB16, -1.0, {0x00, 0x80, 0xFF, 0xFF}},
        {ASIOSTInt32MSB24, 0.5, {0x00, 0x40, 0x00, 0x00}},
        {ASIOSTInt32LSB20, 1.0, {0xFF, 0xFF, 0x07, 0x00}},
        {ASIOSTFloat32LSB, 0.5, {0x00, 0x00, 0x00, 0x3F}},
        {ASIOSTFloat64MSB, -2.0, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        const SampleType* type = FindSampleType(c.type);
        ASSERT_NE(type, nullptr);
        // The filler appears in no expected row, so a byte that StoreLevel leaves unwritten shows
        // up as a mismatch.
        std::vector<uint8_t> stored(c.bytes.size(), 0xAA);
        StoreLevel(*type, c.level, stored.data());
        EXPECT_EQ(c.bytes, stored) << type->name << " " << c.level;
    }
}

// What a file's own samples are agrees with what the stream's signal writes.
TEST(SampleConversion, StoreLevelAgreesWithStoreSampleForEveryIntegerType) {
    for (const ASIOSampleType id : kPcmTypes) {
        const SampleType* type = FindSampleType(id);
        if (type->kind != SampleType::Integer) {
            continue;
        }
        for (const int32_t value : {INT32_MIN, -65536, 0, 65536, 0x7FFF0000}) {
            // Four bytes hold the widest integer type. Both arrays start at zero, so the bytes a
            // 16-bit or 24-bit type does not use compare equal.
            uint8_t a[4] = {0}, b[4] = {0};
            StoreSample(*type, value, a);
            // The level comes from the bytes StoreSample wrote, so it already lies on one of the
            // type's steps and StoreLevel has nothing left to round.
            StoreLevel(*type, LoadSample(*type, a), b);
            EXPECT_EQ(0, memcmp(a, b, sizeof(a))) << type->name << " " << value;
        }
    }
}

// A little-endian 32-bit type is filled and read a word at a time, its big-endian
// twin a byte at a time: the same signal is the same samples byte-reversed, and
// the same samples have the same peak, the most negative word included.
TEST(SampleConversion, AWordAtATimeAgreesWithTheBigEndianTwinSampleBySample) {
    const ASIOSampleType twins[][2] = {
        {ASIOSTInt32LSB, ASIOSTInt32MSB},     {ASIOSTInt32LSB16, ASIOSTInt32MSB16},
        {ASIOSTInt32LSB18, ASIOSTInt32MSB18}, {ASIOSTInt32LSB20, ASIOSTInt32MSB20},
        {ASIOSTInt32LSB24, ASIOSTInt32MSB24},
    };
    // Long enough to cross the wrap: from 0xFFC0, which is 65472, the frames run to 65567 and pass
    // 65536 after 64 of them.
    const long kFrames = 96;
    for (const auto& twin : twins) {
        const SampleType* little = FindSampleType(twin[0]);
        const SampleType* big = FindSampleType(twin[1]);
        ASSERT_NE(little, nullptr);
        ASSERT_NE(big, nullptr);
        for (const Signal signal : {Signal::Ramp, Signal::Sine, Signal::Silence}) {
            // From frame 0 and from where the ramp's top bits wrap.
            for (const uint64_t first : {uint64_t{0}, uint64_t{0xFFC0}}) {
                std::vector<uint8_t> a(4 * kFrames), b(4 * kFrames), reversed(4 * kFrames);
                FillSignal(*little, signal, 3, first, kFrames, 48000, a.data());
                FillSignal(*big, signal, 3, first, kFrames, 48000, b.data());
                for (long i = 0; i < 4 * kFrames; ++i) {
                    // Mirrors each byte within its own four-byte word: for i = 5 the word starts
                    // at 4, and 5 - 1 + 3 - 1 picks byte 6.
                    reversed[i] = b[i - i % 4 + 3 - i % 4];
                }
                EXPECT_EQ(reversed, a) << little->name << " from " << first;
                EXPECT_EQ(Peak(*big, b.data(), kFrames), Peak(*little, a.data(), kFrames))
                    << little->name << " from " << first;
            }
        }
        for (const int32_t extreme : {INT32_MIN, INT32_MAX, -1}) {
            uint8_t a[8] = {0}, b[8] = {0};
            // The sample goes into the second of two frames and the first stays zero, so a peak
            // that looked at the first frame only would be wrong. INT32_MIN is the hard value, as
            // its magnitude does not fit an int32_t.
            StoreSample(*little, extreme, a + 4);
            StoreSample(*big, extreme, b + 4);
            EXPECT_EQ(Peak(*big, b, 2), Peak(*little, a, 2)) << little->name << " " << extreme;
            EXPECT_EQ(fabs(LoadSample(*little, a + 4)), Peak(*little, a, 2)) << little->name;
        }
    }
}

TEST(SampleConversion, DsdGoesOutInTheDriversBitOrderUnchangedOtherwise) {
    // 0x69 is 01101001 and reverses to 10010110, 0x96. The bytes 0x00 and 0xC3 read the same both
    // ways, so the other four are what tells the two bit orders apart.
    const uint8_t msbFirst[] = {0x01, 0x80, 0x69, 0xF0, 0x00, 0xC3};
    const struct {
        ASIOSampleType type;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {ASIOSTDSDInt8MSB1, {0x01, 0x80, 0x69, 0xF0, 0x00, 0xC3}},
        {ASIOSTDSDInt8LSB1, {0x80, 0x01, 0x96, 0x0F, 0x00, 0xC3}},
    };
    for (const auto& c : cases) {
        const SampleType* type = FindSampleType(c.type);
        ASSERT_NE(type, nullptr);
        std::vector<uint8_t> out(sizeof(msbFirst)), back(sizeof(msbFirst));
        DsdToType(*type, msbFirst, sizeof(msbFirst), out.data());
        EXPECT_EQ(c.bytes, out) << type->name;
        DsdFromType(*type, out.data(), out.size(), back.data());
        EXPECT_EQ(std::vector<uint8_t>(msbFirst, msbFirst + sizeof(msbFirst)), back) << type->name;
    }
    for (int byte = 0; byte < 256; ++byte) {
        const uint8_t reversed = ReverseBits(static_cast<uint8_t>(byte));
        for (int bit = 0; bit < 8; ++bit) {
            ASSERT_EQ((byte >> bit) & 1, (reversed >> (7 - bit)) & 1) << byte;
        }
    }
}

} // namespace
