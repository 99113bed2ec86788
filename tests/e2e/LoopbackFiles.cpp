// Files for the record and play tests, and the check of what came back:
//   loopback_files wav FILE BITS CHANNELS RATE FRAMES   BITS 16, 24, 32 or f32
//   loopback_files dsf FILE RATE CHANNELS SAMPLES BITS   BITS per sample, 1 or 8
//   loopback_files info FILE
//   loopback_files compare PLAYED RECORDED DELAY [--partial|--looped]
// The files are written here byte by byte, apart from the readers under test, with
// samples no two channels share and the extremes of the range at the start. compare
// wants the recording to be silence for DELAY samples, then the played file sample
// for sample (bit for bit in DSD), then silence; its channels beyond the file's
// silent throughout. --partial accepts a recording that ends early; --looped wants
// the (WAV) file over and over without a gap, for as long as the recording goes.

#include "tools/asiohost/DsfFile.h"
#include "tools/asiohost/WavFile.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// DSD has no zero level, so silence is a bit pattern: 0x69 is 01101001, with as many ones as
// zeros, and averages out to the middle. CompareDsd expects it wherever the played file has no
// samples.
const uint8_t kIdle = 0x69;

// A small xorshift generator of its own, so the same arguments give the same file on every machine
// and run.
struct Random {
    uint64_t state;
    // Xorshift never leaves a state of zero, so the + 1 is what makes seed 0 usable. The
    // multiplication spreads neighbouring seeds apart.
    explicit Random(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint32_t Next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint32_t>(state >> 16);
    }
};

// Maps each byte to one wide character and applies no code page. The step through unsigned char
// keeps bytes from 0x80 up from being sign-extended: 0xE4 becomes 0x00E4, not 0xFFE4.
std::wstring Wide(const char* text) {
    std::wstring wide;
    for (const char* p = text; *p != 0; ++p) {
        wide += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    }
    return wide;
}

bool WriteAll(const char* path, const std::vector<uint8_t>& bytes) {
    FILE* file = fopen(path, "wb");
    if (file == nullptr) {
        return false;
    }
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // The file is closed even after a short write. The result of fclose counts too, because
    // buffered bytes may fail to reach the disk only then.
    return fclose(file) == 0 && ok;
}

// Appends the low bytes of value, least significant first, as both formats want; higher bits are
// dropped. A negative sample cast to uint64_t keeps its two's complement form, so -2 in three
// bytes is FE FF FF.
void Put(std::vector<uint8_t>* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out->push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// Copies exactly four characters and no terminator, so a shorter id needs its padding space, as in
// "fmt ".
void PutId(std::vector<uint8_t>* out, const char* id) {
    out->insert(out->end(), id, id + 4);
}

// Builds the whole file in memory and returns the exit code: 0 when written, 1 when writing
// failed, 2 for a sample width it does not know.
int MakeWav(const char* path, const std::string& bits, int channels, uint32_t rate,
            uint64_t frames) {
    const bool isFloat = bits == "f32";
    // atoi gives 0 for text that is no number, which the check below turns away.
    const int width = isFloat ? 32 : atoi(bits.c_str());
    if (width != 16 && width != 24 && width != 32) {
        fprintf(stderr, "bits: 16, 24, 32 or f32\n");
        return 2;
    }
    const int bytes = width / 8;
    std::vector<uint8_t> data;
    for (uint64_t f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) {
            // Seeding by position makes each sample independent of the number of frames and
            // channels. Seeds within a frame differ, and neighbouring frames share none below 132
            // channels: frame 0, channel 131 would get 132, the seed of frame 1, channel 0.
            Random random(f * 131 + static_cast<uint64_t>(c) + 1);
            // Float: steps of 2^-23, which every sample type of 24 bits or more holds.
            const int steps = isFloat ? 24 : width;
            const int64_t low = -(1LL << (steps - 1)), high = (1LL << (steps - 1)) - 1;
            // Folds 64 random bits into low..high. With 24 steps that is -8388608 to 8388607, a
            // span of 2^24 values.
            int64_t value = low + static_cast<int64_t>(
                                      (static_cast<uint64_t>(random.Next()) << 32 | random.Next()) %
                                      static_cast<uint64_t>(high - low + 1));
            if (f == 0) {
                // Full scale from the first frame on: the lowest value on even channels, the
                // highest on odd ones.
                value = c % 2 == 0 ? low : high;
            } else if (value == 0) {
                // No sample may be zero, or a dropout there would pass for the right value. The
                // replacement differs by channel, so swapped channels still show.
                value = c + 1;
            }
            if (isFloat) {
                // Exact, since a float holds 24 significant bits: the lowest value becomes -1.0
                // and the highest falls 2^-23 short of 1.0.
                const float level = static_cast<float>(static_cast<double>(value) / (1 << 23));
                uint32_t raw;
                memcpy(&raw, &level, sizeof(raw));
                Put(&data, raw, 4);
            } else {
                Put(&data, static_cast<uint64_t>(value), bytes);
            }
        }
    }
    // The extensible format beyond two channels, as writers do; a LIST chunk of odd
    // size before fmt, for readers that assume the order.
    const bool extensible = channels > 2;
    std::vector<uint8_t> out;
    PutId(&out, "RIFF");
    // Placeholder for the RIFF size at offset 4, filled in once the length is known.
    Put(&out, 0, 4);
    PutId(&out, "WAVE");
    PutId(&out, "LIST");
    // The size counts the five bytes of content but not the zero that pads them to an even length.
    // A reader that skips only five bytes lands on the padding and misses the fmt chunk.
    Put(&out, 5, 4);
    out.insert(out.end(), {'I', 'N', 'F', 'O', 'x', 0});
    PutId(&out, "fmt ");
    // 40 is the basic 16 bytes, a 2-byte extension size and the 22 bytes of extension written
    // below.
    Put(&out, extensible ? 40 : 16, 4);
    // The format tags are 0xFFFE for extensible, 3 for float and 1 for integer PCM.
    Put(&out, extensible ? 0xFFFE : (isFloat ? 3 : 1), 2);
    Put(&out, static_cast<uint64_t>(channels), 2);
    Put(&out, rate, 4);
    Put(&out, static_cast<uint64_t>(rate) * channels * bytes, 4);
    Put(&out, static_cast<uint64_t>(channels * bytes), 2);
    Put(&out, static_cast<uint64_t>(width), 2);
    if (extensible) {
        // The extension is 22 bytes: 2 for the valid bits, 4 for the channel mask and 16 for the
        // GUID. A mask of 0 assigns the channels to no speakers.
        Put(&out, 22, 2);
        Put(&out, static_cast<uint64_t>(width), 2);
        Put(&out, 0, 4);
        // The subformat GUID starts with the tag that the plain header would have carried; its
        // other bytes are the same for PCM and float.
        const uint8_t guid[16] = {static_cast<uint8_t>(isFloat ? 3 : 1),
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0x10,
                                  0,
                                  0x80,
                                  0,
                                  0,
                                  0xAA,
                                  0,
                                  0x38,
                                  0x9B,
                                  0x71};
        out.insert(out.end(), guid, guid + 16);
    }
    PutId(&out, "data");
    Put(&out, data.size(), 4);
    out.insert(out.end(), data.begin(), data.end());
    // Chunks are padded to an even length, and the data size above leaves the padding out. Three
    // frames of 24-bit mono make 9 bytes and need it.
    if (data.size() % 2 != 0) {
        out.push_back(0);
    }
    // The RIFF size covers all that follows it, padding included, but not the 8 bytes of its own
    // id and size.
    const uint64_t riff = out.size() - 8;
    for (int i = 0; i < 4; ++i) {
        out[4 + i] = static_cast<uint8_t>(riff >> (8 * i));
    }
    return WriteAll(path, out) ? 0 : 1;
}

// Returns exit codes as MakeWav does. The channel check has to come first, because channels
// indexes kTypes further down.
int MakeDsf(const char* path, uint32_t rate, int channels, uint64_t samples, int bits) {
    // Channel type by channel count, with entry 0 unused. Five channels give 6 and six give 7, as
    // type 5 is another layout of four channels.
    static const uint32_t kTypes[] = {0, 1, 2, 3, 4, 6, 7};
    if (channels < 1 || channels > 6 || (bits != 1 && bits != 8)) {
        fprintf(stderr, "channels 1 to 6, bits 1 or 8\n");
        return 2;
    }
    // Both divisions round up: 10 samples take 2 bytes, and those fill one block of 4096 per
    // channel. Zero samples give no blocks, only the headers.
    const uint64_t bytes = (samples + 7) / 8;
    const uint64_t blocks = (bytes + 4095) / 4096;
    std::vector<uint8_t> out;
    PutId(&out, "DSD ");
    Put(&out, 28, 8);
    // The whole file: 28 bytes of DSD chunk, 52 of fmt and 12 of data header make 92, followed by
    // the blocks. DSF sizes include the chunk's own header, unlike those in WAV.
    Put(&out, 92 + blocks * 4096 * channels, 8);
    // The offset of the metadata; 0 means there is none.
    Put(&out, 0, 8);
    PutId(&out, "fmt ");
    Put(&out, 52, 8);
    Put(&out, 1, 4);
    Put(&out, 0, 4);
    Put(&out, kTypes[channels], 4);
    Put(&out, static_cast<uint64_t>(channels), 4);
    Put(&out, rate, 4);
    Put(&out, static_cast<uint64_t>(bits), 4);
    // The true count per channel. A reader needs it to tell the samples from the padding of the
    // last block.
    Put(&out, samples, 8);
    Put(&out, 4096, 4);
    Put(&out, 0, 4);
    PutId(&out, "data");
    Put(&out, 12 + blocks * 4096 * channels, 8);
    // Channels alternate by whole blocks, 4096 bytes of one and then 4096 of the next.
    for (uint64_t b = 0; b < blocks; ++b) {
        for (int c = 0; c < channels; ++c) {
            // At most six channels are allowed, so steps of 7 per block keep all seeds apart.
            Random random(b * 7 + static_cast<uint64_t>(c) + 1);
            for (uint64_t i = 0; i < 4096; ++i) {
                const uint64_t at = b * 4096 + i;
                // The block after the last sample is padded with zeros.
                uint8_t byte = at < bytes ? static_cast<uint8_t>(random.Next()) : 0;
                // The last byte is only partly used when the count is no multiple of 8. With 3
                // samples left, the mask is 0xE0 if the first sample is the top bit (bits 8) and
                // 0x07 if it is the lowest (bits 1).
                if (at == bytes - 1 && samples % 8 != 0) {
                    // Only the samples in time: bit order decides which bits those are.
                    const int keep = static_cast<int>(samples % 8);
                    byte &=
                        static_cast<uint8_t>(bits == 8 ? 0xFF << (8 - keep) : 0xFF >> (8 - keep));
                }
                out.push_back(byte);
            }
        }
    }
    return WriteAll(path, out) ? 0 : 1;
}

// Goes by the content, not the file name. A file that can't be opened or is shorter than four
// bytes counts as not DSF, so the callers go on to WavReader.
bool IsDsf(const char* path) {
    FILE* file = fopen(path, "rb");
    char magic[4] = {0};
    const bool dsf =
        file != nullptr && fread(magic, 1, 4, file) == 4 && memcmp(magic, "DSD ", 4) == 0;
    if (file != nullptr) {
        fclose(file);
    }
    return dsf;
}

int Info(const char* path) {
    std::string error;
    if (IsDsf(path)) {
        DsfReader dsf;
        if (!dsf.Open(Wide(path), path, &error)) {
            printf("%s\n", error.c_str());
            return 1;
        }
        const DsfFormat& f = dsf.Format();
        printf("DSF, %d channels, %u Hz, %d bits per sample, %llu samples\n", f.channels, f.rate,
               f.bitsPerSample, static_cast<unsigned long long>(f.samples));
        return 0;
    }
    WavReader wav;
    if (!wav.Open(Wide(path), path, &error)) {
        printf("%s\n", error.c_str());
        return 1;
    }
    const WavFormat& f = wav.Format();
    printf("WAV %s%s, %d channels, mask 0x%X, %u Hz, %llu frames\n", f.Describe().c_str(),
           f.extensible ? " extensible" : "", f.channels, f.channelMask, f.rate,
           static_cast<unsigned long long>(wav.Frames()));
    return 0;
}

// Every channel's samples as levels.
bool LoadWav(const char* path, std::vector<std::vector<double>>* channels) {
    WavReader wav;
    std::string error;
    if (!wav.Open(Wide(path), path, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    const WavFormat& f = wav.Format();
    channels->assign(static_cast<size_t>(f.channels), std::vector<double>());
    std::vector<uint8_t> frame(static_cast<size_t>(f.FrameBytes()));
    size_t got = 0;
    // One frame at a time, until a read yields none; the channels lie side by side within the
    // frame.
    while (wav.Read(1, frame.data(), &got) && got == 1) {
        for (int c = 0; c < f.channels; ++c) {
            (*channels)[c].push_back(wav.Level(frame.data() + c * f.SampleBytes()));
        }
    }
    return true;
}

// Every channel's bits, first in time first, and the sample count.
bool LoadDsf(const char* path, std::vector<std::vector<uint8_t>>* channels, uint64_t* samples) {
    DsfReader dsf;
    std::string error;
    if (!dsf.Open(Wide(path), path, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    const int count = dsf.Format().channels;
    *samples = dsf.Format().samples;
    // Each channel gets its full size now, because Read writes through plain pointers into these
    // vectors. Resizing one after its pointer is taken would leave that pointer dangling.
    channels->assign(static_cast<size_t>(count), std::vector<uint8_t>(dsf.Bytes()));
    std::vector<uint8_t*> targets;
    for (std::vector<uint8_t>& channel : *channels) {
        targets.push_back(channel.data());
    }
    size_t got = 0;
    // The whole file has to come in this one call; fewer bytes than announced count as a failure.
    return dsf.Read(static_cast<size_t>(dsf.Bytes()), targets.data(), &got) && got == dsf.Bytes();
}

// Takes the top bit of each byte as the earliest: position 10 is byte 1, shifted right by 5. The
// position must lie inside the vector, which the callers ensure by staying below the sample
// counts.
int Bit(const std::vector<uint8_t>& bytes, uint64_t at) {
    return (bytes[at / 8] >> (7 - at % 8)) & 1;
}

// The idle pattern repeats every 8 samples; positions 0 to 7 give 0, 1, 1, 0, 1, 0, 0, 1.
int IdleBit(uint64_t at) {
    return (kIdle >> (7 - at % 8)) & 1;
}

// Prints the verdict and returns it as the exit code, 0 for equal and 1 for different.
int Report(uint64_t compared, uint64_t wrong, const std::string& first, const char* unit) {
    if (wrong > 0) {
        printf("differ: %llu of %llu %s, first %s\n", static_cast<unsigned long long>(wrong),
               static_cast<unsigned long long>(compared), unit, first.c_str());
        return 1;
    }
    printf("equal: %llu %s\n", static_cast<unsigned long long>(compared), unit);
    return 0;
}

int CompareDsd(const char* played, const char* recorded, uint64_t delay, bool partial) {
    std::vector<std::vector<uint8_t>> file, got;
    uint64_t fileSamples = 0, gotSamples = 0;
    if (!LoadDsf(played, &file, &fileSamples) || !LoadDsf(recorded, &got, &gotSamples)) {
        return 1;
    }
    // More channels than the file has are fine and are checked for silence; fewer can't hold all
    // of it.
    if (got.size() < file.size()) {
        printf("the recording has %zu channels, the file %zu\n", got.size(), file.size());
        return 1;
    }
    if (!partial && gotSamples < delay + fileSamples) {
        printf("the recording has %llu samples, want at least %llu\n",
               static_cast<unsigned long long>(gotSamples),
               static_cast<unsigned long long>(delay + fileSamples));
        return 1;
    }
    uint64_t wrong = 0, compared = 0;
    std::string first;
    for (size_t c = 0; c < got.size(); ++c) {
        for (uint64_t r = 0; r < gotSamples; ++r) {
            int want;
            if (r < delay) {
                want = IdleBit(r);
            } else if (c < file.size() && r - delay < fileSamples) {
                want = Bit(file[c], r - delay);
            } else {
                // The pattern starts anew where the delay ends, for the extra channels as well as
                // after the file. With a delay of 3, sample 5 must be bit 2 of the pattern, a 1,
                // where counting from the start would want bit 5, a 0.
                want = IdleBit(r - delay);
            }
            ++compared;
            // wrong only goes up on a mismatch, so the text is made once. Channels are walked one
            // after another, so it names the first difference of the lowest differing channel, not
            // the earliest in time.
            if (Bit(got[c], r) != want && wrong++ == 0) {
                first = "channel " + std::to_string(c) + " bit " + std::to_string(r);
            }
        }
    }
    return Report(compared, wrong, first, "bits");
}

int ComparePcm(const char* played, const char* recorded, uint64_t delay, bool partial,
               bool looped) {
    std::vector<std::vector<double>> file, got;
    if (!LoadWav(played, &file) || !LoadWav(recorded, &got)) {
        return 1;
    }
    if (got.size() < file.size()) {
        printf("the recording has %zu channels, the file %zu\n", got.size(), file.size());
        return 1;
    }
    const uint64_t frames = file[0].size(), gotFrames = got[0].size();
    // A looped recording has no natural end, so no least length is asked of it.
    if (!partial && !looped && gotFrames < delay + frames) {
        printf("the recording has %llu frames, want at least %llu\n",
               static_cast<unsigned long long>(gotFrames),
               static_cast<unsigned long long>(delay + frames));
        return 1;
    }
    uint64_t wrong = 0, compared = 0;
    std::string first;
    for (size_t c = 0; c < got.size(); ++c) {
        for (uint64_t r = 0; r < gotFrames; ++r) {
            // r >= delay has to be tested before the subtraction, which would wrap around for
            // unsigned values. frames > 0 protects the remainder below from a division by zero.
            const bool inFile =
                c < file.size() && r >= delay && (looped || r - delay < frames) && frames > 0;
            // The remainder only matters when looped: with 100 frames and a delay of 10, frame 215
            // must equal frame 5 of the file.
            const double want = inFile ? file[c][(r - delay) % frames] : 0.0;
            ++compared;
            // Levels are compared exactly, with no tolerance for rounding.
            if (got[c][r] != want && wrong++ == 0) {
                char text[160];
                snprintf(text, sizeof(text), "channel %zu frame %llu: %.10g, want %.10g", c,
                         static_cast<unsigned long long>(r), got[c][r], want);
                first = text;
            }
        }
    }
    return Report(compared, wrong, first, "samples");
}

} // namespace

// Exits with 0 for success or equality, 1 for a failure or a difference and 2 for wrong usage, so
// a script can tell a bad call from a bad recording.
int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "wav" && argc == 7) {
        return MakeWav(argv[2], argv[3], atoi(argv[4]), static_cast<uint32_t>(atol(argv[5])),
                       strtoull(argv[6], nullptr, 10));
    }
    if (what == "dsf" && argc == 7) {
        return MakeDsf(argv[2], static_cast<uint32_t>(atol(argv[3])), atoi(argv[4]),
                       strtoull(argv[5], nullptr, 10), atoi(argv[6]));
    }
    if (what == "info" && argc == 3) {
        return Info(argv[2]);
    }
    if (what == "compare" && (argc == 5 || argc == 6)) {
        const uint64_t delay = strtoull(argv[4], nullptr, 10);
        const std::string option = argc == 6 ? argv[5] : "";
        // A mistyped option is refused, as it would otherwise run silently as the strict
        // comparison.
        if (!option.empty() && option != "--partial" && option != "--looped") {
            fprintf(stderr, "compare takes --partial or --looped\n");
            return 2;
        }
        // The played file alone decides the format; the recording must then open with the same
        // reader.
        if (IsDsf(argv[2])) {
            return CompareDsd(argv[2], argv[3], delay, option == "--partial");
        }
        return ComparePcm(argv[2], argv[3], delay, option == "--partial", option == "--looped");
    }
    fprintf(stderr, "usage: loopback_files wav|dsf|info|compare ... (see the source)\n");
    return 2;
}
