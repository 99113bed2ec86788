/*
 * Converts samples between 32-bit values or fractional levels and the byte layouts of the ASIO
 * sample types, generates test signals in those layouts, and judges buffers that were read back. A
 * lookup by ASIO type yields a table row, and the row's kind, container size, significant bits and
 * byte order steer the other functions. Signals are computed from the absolute frame number alone,
 * so consecutive buffers join up and an expected buffer can be rebuilt at any time. DSD takes its
 * own path: it is handled as bits, eight to a byte, and has no level. There is no mutable shared
 * state; callers own the buffers.
 */
#include "tools/asiohost/Samples.h"

#include <math.h>
#include <string.h>

#include <algorithm>

namespace {

// Columns: ASIO type, name, kind, container bytes, significant bits, big-endian. Float rows have 0
// bits, so code that shifts by 32 - bits must branch on the kind first. For the Int32xSB16 to 24
// rows the bits are fewer than the container holds.
const SampleType kTypes[] = {
    {ASIOSTInt16MSB, "Int16MSB", SampleType::Integer, 2, 16, true},
    {ASIOSTInt24MSB, "Int24MSB", SampleType::Integer, 3, 24, true},
    {ASIOSTInt32MSB, "Int32MSB", SampleType::Integer, 4, 32, true},
    {ASIOSTFloat32MSB, "Float32MSB", SampleType::Float, 4, 0, true},
    {ASIOSTFloat64MSB, "Float64MSB", SampleType::Float, 8, 0, true},
    {ASIOSTInt32MSB16, "Int32MSB16", SampleType::Integer, 4, 16, true},
    {ASIOSTInt32MSB18, "Int32MSB18", SampleType::Integer, 4, 18, true},
    {ASIOSTInt32MSB20, "Int32MSB20", SampleType::Integer, 4, 20, true},
    {ASIOSTInt32MSB24, "Int32MSB24", SampleType::Integer, 4, 24, true},
    {ASIOSTInt16LSB, "Int16LSB", SampleType::Integer, 2, 16, false},
    {ASIOSTInt24LSB, "Int24LSB", SampleType::Integer, 3, 24, false},
    {ASIOSTInt32LSB, "Int32LSB", SampleType::Integer, 4, 32, false},
    {ASIOSTFloat32LSB, "Float32LSB", SampleType::Float, 4, 0, false},
    {ASIOSTFloat64LSB, "Float64LSB", SampleType::Float, 8, 0, false},
    {ASIOSTInt32LSB16, "Int32LSB16", SampleType::Integer, 4, 16, false},
    {ASIOSTInt32LSB18, "Int32LSB18", SampleType::Integer, 4, 18, false},
    {ASIOSTInt32LSB20, "Int32LSB20", SampleType::Integer, 4, 20, false},
    {ASIOSTInt32LSB24, "Int32LSB24", SampleType::Integer, 4, 24, false},
    {ASIOSTDSDInt8LSB1, "DSDInt8LSB1", SampleType::Dsd, 1, 1, false},
    {ASIOSTDSDInt8MSB1, "DSDInt8MSB1", SampleType::Dsd, 1, 1, false},
    {ASIOSTDSDInt8NER8, "DSDInt8NER8", SampleType::Dsd, 1, 1, false},
};

// Binary 01101001: as many ones as zeros, so the stream averages to the middle level. A zero byte
// would not be silence in DSD.
const uint8_t kDsdSilence = 0x69;
const uint32_t kSineHz = 1000;
const double kFullScale = 2147483648.0;

// The signal as a full-scale 32-bit value.
int32_t SignalValue(Signal signal, long channel, uint64_t frame, uint32_t sampleRate) {
    // Example for Ramp: frame 0x12345 on channel 0 gives 0x2345 on top, 0x01 for the channel and
    // 0x01 from the frame's higher bits, so 0x23450101. From frame 0x8000 on, the top bit is set
    // and the value is negative until the count wraps.
    switch (signal) {
    case Signal::Ramp:
        // The frame count in the top 16 bits (what a 16-bit type keeps), the channel
        // below it: no two neighbouring samples or channels are alike.
        return static_cast<int32_t>(static_cast<uint32_t>(frame & 0xFFFF) << 16 |
                                    (static_cast<uint32_t>(channel + 1) & 0xFF) << 8 |
                                    static_cast<uint32_t>((frame >> 16) & 0xFF));
    case Signal::Sine: {
        if (sampleRate == 0) {
            return 0;
        }
        // The phase from integers, so that it does not drift over a long run.
        const uint64_t cycle = (frame * kSineHz) % sampleRate;
        const double phase = 2.0 * 3.14159265358979323846 * static_cast<double>(cycle) /
                             static_cast<double>(sampleRate);
        // Half of full scale, so the result stays within 32 bits after rounding. At 48000 Hz frame
        // 12 has cycle 12000, a quarter turn, and gives the maximum 1073741824.
        return static_cast<int32_t>(lrint(sin(phase) * 0.5 * kFullScale));
    }
    case Signal::Silence:
        break;
    }
    return 0;
}

// Shifts take the value apart, so the result does not depend on the host's byte order. Bytes above
// the container are dropped: 0x123456 in 3 bytes becomes 12 34 56 big-endian and 56 34 12
// little-endian.
void StoreBytes(uint64_t value, int bytes, bool bigEndian, uint8_t* target) {
    for (int i = 0; i < bytes; ++i) {
        const uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
        target[bigEndian ? bytes - 1 - i : i] = byte;
    }
}

// Inverse of StoreBytes; bits above the container stay zero, so a negative integer still has to be
// sign-extended by the caller.
uint64_t LoadBytes(int bytes, bool bigEndian, const uint8_t* source) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value |= static_cast<uint64_t>(source[bigEndian ? bytes - 1 - i : i]) << (8 * i);
    }
    return value;
}

// An integer type in a little-endian 32-bit container, the usual one: filled and read
// a word at a time on a little-endian machine, which every Windows host is.
bool LittleEndianWord(const SampleType& type) {
    return type.kind == SampleType::Integer && type.bytes == 4 && !type.bigEndian;
}

} // namespace

// For integer and float types only; DSD goes through the byte functions below. The right shift
// keeps the sign, so in a 4-byte container with 24 bits the value -256 becomes -1 and fills all
// four bytes with FF.
void StoreSample(const SampleType& type, int32_t value, uint8_t* target) {
    uint64_t raw = 0;
    if (type.kind == SampleType::Float) {
        const double x = static_cast<double>(value) / kFullScale;
        if (type.bytes == 4) {
            const float f = static_cast<float>(x);
            uint32_t bits;
            memcpy(&bits, &f, sizeof(bits));
            raw = bits;
        } else {
            memcpy(&raw, &x, sizeof(raw));
        }
    } else {
        // The top bits of the value, right-justified in the container.
        raw = static_cast<uint32_t>(value >> (32 - type.bits));
    }
    StoreBytes(raw, type.bytes, type.bigEndian, target);
}

// Integers come back from -1.0 up to just below 1.0, floats exactly as stored, even beyond that
// range.
double LoadSample(const SampleType& type, const uint8_t* source) {
    const uint64_t raw = LoadBytes(type.bytes, type.bigEndian, source);
    if (type.kind == SampleType::Float) {
        if (type.bytes == 4) {
            const uint32_t bits = static_cast<uint32_t>(raw);
            float f;
            memcpy(&f, &bits, sizeof(f));
            return f;
        }
        double d;
        memcpy(&d, &raw, sizeof(d));
        return d;
    }
    // Sign-extend from the type's significant bits.
    const int shift = 32 - type.bits;
    // The left shift throws away whatever the container holds above the significant bits, and the
    // arithmetic right shift copies the sign down. With 24 bits, raw 0x800000 becomes 0x80000000,
    // then -8388608, which is level -1.0.
    const int32_t value = static_cast<int32_t>(static_cast<uint32_t>(raw) << shift) >> shift;
    return static_cast<double>(value) / static_cast<double>(1LL << (type.bits - 1));
}

// Unlike StoreSample this starts from a level and rounds to the nearest step. Float types take the
// level unclamped.
void StoreLevel(const SampleType& type, double level, uint8_t* target) {
    uint64_t raw = 0;
    if (type.kind == SampleType::Float) {
        if (type.bytes == 4) {
            const float f = static_cast<float>(level);
            uint32_t bits;
            memcpy(&bits, &f, sizeof(bits));
            raw = bits;
        } else {
            memcpy(&raw, &level, sizeof(raw));
        }
    } else {
        // The positive side has one step less than the negative. With 16 bits, level -1.0 is
        // stored as -32768, while 1.0 gives 32768 steps and is limited to 32767.
        const double scale = static_cast<double>(1LL << (type.bits - 1));
        const double top = scale - 1.0;
        double steps = level * scale;
        // NaN compares false both ways and becomes silence.
        if (!(steps >= -scale)) {
            steps = steps < 0 ? -scale : 0.0;
        }
        if (steps > top) {
            steps = top;
        }
        // Right-justified and sign-extended through the container, as StoreSample does.
        raw = static_cast<uint64_t>(static_cast<int64_t>(floor(steps + 0.5)));
    }
    StoreBytes(raw, type.bytes, type.bigEndian, target);
}

// Swaps the nibbles, then the bit pairs inside them, then neighbouring bits: 0x25 becomes 0x52,
// 0x58 and finally 0xA4.
uint8_t ReverseBits(uint8_t byte) {
    byte = static_cast<uint8_t>((byte & 0xF0) >> 4 | (byte & 0x0F) << 4);
    byte = static_cast<uint8_t>((byte & 0xCC) >> 2 | (byte & 0x33) << 2);
    return static_cast<uint8_t>((byte & 0xAA) >> 1 | (byte & 0x55) << 1);
}

// Only the LSB-first type needs its bits turned round; the others are copied as they are. The copy
// is a memcpy, so the two buffers must not overlap.
void DsdToType(const SampleType& type, const uint8_t* msbFirst, size_t bytes, uint8_t* target) {
    if (type.type != ASIOSTDSDInt8LSB1) {
        memcpy(target, msbFirst, bytes);
        return;
    }
    for (size_t i = 0; i < bytes; ++i) {
        target[i] = ReverseBits(msbFirst[i]);
    }
}

void DsdFromType(const SampleType& type, const uint8_t* source, size_t bytes, uint8_t* msbFirst) {
    // Reversing is its own inverse.
    DsdToType(type, source, bytes, msbFirst);
}

// The pointer leads into the static table: it stays valid for the whole run and must not be freed.
// An unlisted type gives nullptr, which callers have to check.
const SampleType* FindSampleType(ASIOSampleType type) {
    for (const SampleType& known : kTypes) {
        if (known.type == type) {
            return &known;
        }
    }
    return nullptr;
}

const char* SampleTypeName(ASIOSampleType type) {
    const SampleType* known = FindSampleType(type);
    return known != nullptr ? known->name : "unknown";
}

// For DSD the buffer size counts one-bit samples, so 512 take 64 bytes; the same 512 in Int24 take
// 1536.
long HalfBytes(const SampleType& type, long bufferSize) {
    return type.kind == SampleType::Dsd ? bufferSize / 8 : bufferSize * type.bytes;
}

// `first` is the absolute number of the first frame, and frame i of the target gets the signal at
// first + i. The target needs room for `frames` samples of the type.
void FillSignal(const SampleType& type, Signal signal, long channel, uint64_t first, long frames,
                uint32_t sampleRate, void* target) {
    uint8_t* bytes = static_cast<uint8_t*>(target);
    // Both `first` and `frames` are cut down to whole bytes, so they should be multiples of 8. The
    // bytes are the same for each DSD type; bit order is left to DsdToType.
    if (type.kind == SampleType::Dsd) {
        // Eight samples a byte; a ramp of bytes stands for the signal, as a pattern
        // and not as sound.
        const uint64_t firstByte = first / 8;
        for (long i = 0; i < frames / 8; ++i) {
            // The factor 37 sets the channels apart: with `first` 80, channel 0 starts at 10 + 37
            // = 47 and channel 1 at 84. The sum wraps at 256, and Ramp and Sine give the same
            // bytes.
            bytes[i] = signal == Signal::Silence
                           ? kDsdSilence
                           : static_cast<uint8_t>(firstByte + i + 37 * (channel + 1));
        }
        return;
    }
    if (LittleEndianWord(type)) {
        // What StoreSample writes there, a word at a time: a stream's check fills
        // every input's expected half and every output at each switch, which at the
        // shortest periods is a good part of the period byte by byte.
        const int shift = 32 - type.bits;
        for (long i = 0; i < frames; ++i) {
            // Has to stay equal to the integer branch of StoreSample, sign bits in the unused top
            // of the word included, or buffers filled here would no longer match samples stored
            // singly.
            const int32_t value = SignalValue(signal, channel, first + i, sampleRate) >> shift;
            memcpy(bytes + 4 * i, &value, 4);
        }
        return;
    }
    for (long i = 0; i < frames; ++i) {
        StoreSample(type, SignalValue(signal, channel, first + i, sampleRate),
                    bytes + i * type.bytes);
    }
}

// Returns -1.0 for DSD, which no real peak can be, since magnitudes start at 0. No frames give
// 0.0.
double Peak(const SampleType& type, const void* source, long frames) {
    if (type.kind == SampleType::Dsd) {
        return -1.0;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(source);
    if (LittleEndianWord(type)) {
        // LoadSample's value is the word's significant bits over a power of two, so
        // the largest magnitude of the words gives the same peak.
        const int shift = 32 - type.bits;
        // 64 bits wide because the magnitude of the lowest 32-bit sample, 2147483648, does not fit
        // in an int32_t.
        int64_t most = 0;
        for (long i = 0; i < frames; ++i) {
            uint32_t raw;
            memcpy(&raw, bytes + 4 * i, 4);
            const int64_t value = static_cast<int32_t>(raw << shift) >> shift;
            most = std::max(most, value < 0 ? -value : value);
        }
        return static_cast<double>(most) / static_cast<double>(1LL << (type.bits - 1));
    }
    double peak = 0.0;
    for (long i = 0; i < frames; ++i) {
        const double level = fabs(LoadSample(type, bytes + i * type.bytes));
        if (level > peak) {
            peak = level;
        }
    }
    return peak;
}

namespace {

// Bit 0 is the top bit of the first byte, the earliest in time for MSB-first data.
bool DsdBit(const uint8_t* bytes, uint64_t bit) {
    return (bytes[bit / 8] >> (7 - bit % 8)) & 1;
}

} // namespace

// Target frame i holds the signal's frame first + i, and silence where that is negative. `work` is
// used for DSD only and then needs frames / 8 + 1 bytes.
void FillDelayed(const SampleType& type, Signal signal, long channel, int64_t first, long frames,
                 uint32_t sampleRate, uint8_t* work, void* target) {
    uint8_t* bytes = static_cast<uint8_t*>(target);
    if (type.kind != SampleType::Dsd) {
        // With `first` -3 and 8 frames, 3 are silent and the signal's frames 0 to 4 follow. If the
        // signal starts after this buffer, the whole of it is silent and the second fill gets zero
        // frames.
        long silent = first < 0 ? static_cast<long>(std::min<int64_t>(-first, frames)) : 0;
        FillSignal(type, Signal::Silence, channel, 0, silent, sampleRate, bytes);
        FillSignal(type, signal, channel, static_cast<uint64_t>(first + silent), frames - silent,
                   sampleRate, bytes + silent * type.bytes);
        return;
    }
    // Bits: the signal's bytes from the one holding bit `first`, shifted into place;
    // before the signal the idle pattern, on the grid of the target's own bytes.
    const int64_t start = first < 0 ? 0 : first;
    const uint64_t firstByte = static_cast<uint64_t>(start) / 8;
    // The extra 8 frames give one more byte, needed when `first` lies inside a byte. With `first`
    // 13, `work` begins at signal bit 8 and the first target bit is bit 5 of `work`.
    FillSignal(type, signal, channel, firstByte * 8, frames + 8, sampleRate, work);
    for (long b = 0; b < frames; ++b) {
        const int64_t p = first + b;
        const bool bit = p < 0 ? DsdBit(&kDsdSilence, static_cast<uint64_t>(b) % 8)
                               : DsdBit(work, static_cast<uint64_t>(p) - firstByte * 8);
        const uint8_t mask = static_cast<uint8_t>(0x80u >> (b % 8));
        bytes[b / 8] = bit ? static_cast<uint8_t>(bytes[b / 8] | mask)
                           : static_cast<uint8_t>(bytes[b / 8] & ~mask);
    }
}

// The order of the tests matters: where newer and older are equal, matching data counts as Newer.
// Torn means a mix in which each bit agrees with at least one of the two.
Overwrite ReadDuringOverwrite(const uint8_t* data, const uint8_t* newer, const uint8_t* older,
                              size_t bytes) {
    if (memcmp(data, newer, bytes) == 0) {
        return Overwrite::Newer;
    }
    if (memcmp(data, older, bytes) == 0) {
        return Overwrite::Older;
    }
    for (size_t i = 0; i < bytes; ++i) {
        // A bit set in both differences matches neither source. With newer 0x0F and older 0x03,
        // data 0x07 passes as a mix, but 0x13 has bit 0x10 that neither has.
        if (((data[i] ^ newer[i]) & (data[i] ^ older[i])) != 0) {
            return Overwrite::Neither;
        }
    }
    return Overwrite::Torn;
}

// Looks for reads, in the vector's order, that show a write only partly done: new data must
// appear, old data must appear, and no Newer may follow an Older or Torn. Newer, Newer, Older is
// true; Older, Newer is false, as are all Newer, all Older and an empty list. A single Torn is
// enough, being both at once.
bool ReadDuringLateWrite(const std::vector<Overwrite>& reads) {
    bool written = false;
    bool behind = false;
    for (const Overwrite read : reads) {
        switch (read) {
        case Overwrite::NotRead:
            break;
        case Overwrite::Newer:
            if (behind) {
                return false;
            }
            written = true;
            break;
        case Overwrite::Torn:
            written = true;
            behind = true;
            break;
        case Overwrite::Older:
            behind = true;
            break;
        // Data that matches neither buffer cannot be explained by a late write, so one such read
        // settles the answer.
        default:
            return false;
        }
    }
    return written && behind;
}

// Returns the first frame that is not silence, or -1 if there is none. For PCM a single nonzero
// byte counts, so even a float -0.0 does.
long FirstSound(const SampleType& type, const void* data, long frames) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    for (long f = 0; f < frames; ++f) {
        if (type.kind == SampleType::Dsd) {
            // Relies on the idle pattern lying on the buffer's byte grid, as FillDelayed writes
            // it. Signal bits that happen to equal the pattern are passed over: for channel 0
            // delayed by 8 bits, the first byte 37 differs at its second bit, so the result is 9.
            if (DsdBit(bytes, static_cast<uint64_t>(f)) != DsdBit(&kDsdSilence, f % 8)) {
                return f;
            }
        } else {
            for (int i = 0; i < type.bytes; ++i) {
                if (bytes[f * type.bytes + i] != 0) {
                    return f;
                }
            }
        }
    }
    return -1;
}
