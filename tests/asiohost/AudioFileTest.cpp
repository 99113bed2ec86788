/*
 * Builds WAV and DSF images byte by byte in memory, puts them on disk and checks what the readers
 * return or refuse, then has the writers produce files and reads those back. Put and PutText feed
 * Riff and Dsf, which turn a few parameters into a whole file, so a test can spoil one field or
 * cut the end and leave the rest valid. TempFile carries the image to disk and deletes it
 * afterwards. The writer tests go through Create, Write, Patch and Finish in that order, opening a
 * reader in between while the writer is still at work.
 */
#include "tools/asiohost/DsfFile.h"
#include "tools/asiohost/WavFile.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

// Appends the low `bytes` bytes of value, least significant first, whatever the machine's own
// order: 0x1234 in 2 bytes gives 34 12. Higher bits are dropped silently. At most 8 bytes, as a
// shift by 64 is undefined.
void Put(Bytes* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out->push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// The terminating zero is left out, since chunk ids in both formats are four bare characters.
void PutText(Bytes* out, const char* text) {
    out->insert(out->end(), text, text + strlen(text));
}

// A file in the test's own folder, removed at the end.
class TempFile {
public:
    // The name is fixed, so two tests running at the same time must not share one. Nothing is
    // created until Write or a writer does it.
    explicit TempFile(const wchar_t* name) {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        mPath = std::wstring(temp) + name;
    }
    // Locals are destroyed in reverse order, so a TempFile declared ahead of the reader or writer
    // that uses it outlives that object; Windows can refuse to delete a file that is still open.
    // The result is ignored because the file may not exist.
    ~TempFile() { DeleteFileW(mPath.c_str()); }
    const std::wstring& Path() const { return mPath; }
    // Returns void because the ASSERT macros leave the enclosing function with a plain return.
    // They end this call only, not the test that made it.
    void Write(const Bytes& bytes) const {
        FILE* file = _wfopen(mPath.c_str(), L"wb");
        ASSERT_NE(file, nullptr);
        // An empty vector may have a null data(). Skipping the write still leaves a file of zero
        // bytes, which the "empty" case needs.
        if (!bytes.empty()) {
            ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        }
        fclose(file);
    }
    // A file that cannot be opened comes back as empty bytes rather than as a failure, so a caller
    // checks the size before it indexes the result.
    Bytes Read() const {
        Bytes bytes;
        FILE* file = _wfopen(mPath.c_str(), L"rb");
        if (file != nullptr) {
            uint8_t buffer[4096];
            size_t got;
            while ((got = fread(buffer, 1, sizeof(buffer), file)) > 0) {
                bytes.insert(bytes.end(), buffer, buffer + got);
            }
            fclose(file);
        }
        return bytes;
    }

private:
    std::wstring mPath;
};

// ---- WAV ------------------------------------------------------------------

struct Chunk {
    // Four characters exactly, with trailing spaces as in "fmt ": Riff writes the id as it stands
    // and does not pad it.
    const char* id;
    Bytes body;
};

// RIFF/WAVE around the chunks, each padded to even size; riffExtra moves the RIFF size.
Bytes Riff(const std::vector<Chunk>& chunks, int riffExtra = 0) {
    Bytes out;
    PutText(&out, "RIFF");
    // A placeholder: the RIFF size is known only when the chunks are in place, and is filled in at
    // offset 4 below.
    Put(&out, 0, 4);
    PutText(&out, "WAVE");
    for (const Chunk& chunk : chunks) {
        PutText(&out, chunk.id);
        // The size leaves out the pad byte. The five-byte LIST body is recorded as 5 but takes up
        // 6, so a reader that steps by the recorded size alone lands one byte short of the next
        // chunk.
        Put(&out, chunk.body.size(), 4);
        out.insert(out.end(), chunk.body.begin(), chunk.body.end());
        if (chunk.body.size() % 2 != 0) {
            out.push_back(0);
        }
    }
    // The RIFF size does not count the id and the size field themselves, hence the 8. With no
    // chunks the file is 12 bytes and the field says 4.
    const uint32_t size = static_cast<uint32_t>(out.size() - 8 + riffExtra);
    for (int i = 0; i < 4; ++i) {
        out[4 + i] = static_cast<uint8_t>(size >> (8 * i));
    }
    return out;
}

// The plain 16-byte fmt body. A negative blockAlign means the matching one is worked out, 2
// channels of 16 bits giving 4; a test passes its own value to make the two disagree. The byte
// rate follows whichever is used.
Bytes Fmt(int tag, int channels, uint32_t rate, int bits, int blockAlign = -1) {
    Bytes fmt;
    if (blockAlign < 0) {
        blockAlign = channels * bits / 8;
    }
    Put(&fmt, static_cast<uint64_t>(tag), 2);
    Put(&fmt, static_cast<uint64_t>(channels), 2);
    Put(&fmt, rate, 4);
    Put(&fmt, static_cast<uint64_t>(rate) * blockAlign, 4);
    Put(&fmt, static_cast<uint64_t>(blockAlign), 2);
    Put(&fmt, static_cast<uint64_t>(bits), 2);
    return fmt;
}

// The 40-byte extensible form: the 16 bytes of Fmt, a length field, and the 22 bytes that length
// announces (2 for the valid bits, 4 for the mask, 16 for the subformat). The sub tag is the start
// of the subformat and the tail its other 14 bytes; another guidByte turns it into a subformat the
// reader must refuse.
Bytes Extensible(int channels, uint32_t rate, int bits, int validBits, uint32_t mask, int subTag,
                 uint8_t guidByte = 0x10) {
    Bytes fmt = Fmt(0xFFFE, channels, rate, bits);
    Put(&fmt, 22, 2);
    Put(&fmt, static_cast<uint64_t>(validBits), 2);
    Put(&fmt, mask, 4);
    Put(&fmt, static_cast<uint64_t>(subTag), 2);
    const uint8_t tail[14] = {0, 0, 0, 0, guidByte, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    fmt.insert(fmt.end(), tail, tail + 14);
    return fmt;
}

// Packs the values back to back, keeping the low bytes of each: 0x800000 in 3 bytes becomes 00 00
// 80, the most negative 24-bit sample.
Bytes Samples(const std::vector<uint64_t>& values, int bytes) {
    Bytes out;
    for (uint64_t value : values) {
        Put(&out, value, bytes);
    }
    return out;
}

// memcpy takes the bit pattern without breaking the aliasing rules, where a cast of the value
// would convert it: 0.25f gives 0x3E800000, not 0.
uint32_t FloatBits(float value) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// Levels are fractions of full scale, so 16-bit 0xC000 is -16384 / 32768 = -0.5. With 24
// significant bits in 32 the sample sits at the top: 0x00000100 is 256 / 2^31, the same 1 /
// 8388608 as the smallest 24-bit step. The divisors are powers of two, so the doubles are exact
// and can be compared with EXPECT_EQ.
TEST(WavReader, ReadsEveryPlayableFormatWithItsChunksInAnyOrder) {
    const Chunk list = {"LIST", Bytes{'I', 'N', 'F', 'O', 'x'}}; // odd: padded
    const struct {
        const char* what;
        Bytes file;
        bool isFloat;
        int channels, bits, validBits;
        uint32_t mask;
        std::vector<double> levels; // every sample, frame by frame
    } cases[] = {
        {"16-bit stereo",
         Riff({{"fmt ", Fmt(1, 2, 44100, 16)},
               {"data", Samples({0x8000, 0x7FFF, 0x4000, 0xC000}, 2)}}),
         false,
         2,
         16,
         16,
         0,
         {-1.0, 32767.0 / 32768, 0.5, -0.5}},
        {"24-bit mono, data first, an odd chunk before fmt",
         Riff({{"data", Samples({0x800000, 0x000001, 0x7FFFFF}, 3)},
               list,
               {"fmt ", Fmt(1, 1, 96000, 24)}}),
         false,
         1,
         24,
         24,
         0,
         {-1.0, 1.0 / 8388608, 8388607.0 / 8388608}},
        {"32-bit integer",
         Riff({list,
               {"fmt ", Fmt(1, 1, 48000, 32)},
               {"data", Samples({0x80000000, 0x40000000}, 4)}}),
         false,
         1,
         32,
         32,
         0,
         {-1.0, 0.5}},
        {"32-bit float, fmt with an empty extension",
         Riff({{"fmt ",
                [] {
                    // An extension length of zero makes the body 18 bytes instead of 16; the
                    // reader must accept both for a plain tag.
                    Bytes f = Fmt(3, 2, 48000, 32);
                    Put(&f, 0, 2);
                    return f;
                }()},
               {"data", Samples({FloatBits(0.25f), FloatBits(-1.5f)}, 4)}}),
         true,
         2,
         32,
         32,
         0,
         {0.25, -1.5}},
        {"extensible float, six channels",
         Riff({{"fmt ", Extensible(6, 48000, 32, 32, 0x3F, 3)},
               {"data", Samples({FloatBits(0.5f), 0, 0, 0, 0, FloatBits(-0.125f)}, 4)}}),
         true,
         6,
         32,
         32,
         0x3F,
         {0.5, 0, 0, 0, 0, -0.125}},
        {"extensible 24 significant bits in 32",
         Riff({{"fmt ", Extensible(3, 48000, 32, 24, 0x7, 1)},
               {"data", Samples({0x80000000, 0x00000100, 0x7FFFFF00}, 4)}}),
         false,
         3,
         32,
         24,
         0x7,
         {-1.0, 1.0 / 8388608, 8388607.0 / 8388608}},
    };
    for (const auto& c : cases) {
        TempFile file(L"movra-read.wav");
        file.Write(c.file);
        WavReader reader;
        std::string error;
        ASSERT_TRUE(reader.Open(file.Path(), "read.wav", &error)) << c.what << ": " << error;
        const WavFormat& f = reader.Format();
        EXPECT_EQ(c.isFloat, f.isFloat) << c.what;
        EXPECT_EQ(c.channels, f.channels) << c.what;
        EXPECT_EQ(c.bits, f.bits) << c.what;
        EXPECT_EQ(c.validBits, f.validBits) << c.what;
        EXPECT_EQ(c.mask, f.channelMask) << c.what;
        ASSERT_EQ(c.levels.size() / c.channels, reader.Frames()) << c.what;
        // Read twice: the second time after a rewind, as a loop does.
        for (int pass = 0; pass < 2; ++pass) {
            // Room for one frame more than the file has, so that the read below can ask past the
            // end and must report the true count.
            Bytes frames(static_cast<size_t>(f.FrameBytes()) * (reader.Frames() + 1));
            size_t got = 0;
            ASSERT_TRUE(reader.Read(reader.Frames() + 1, frames.data(), &got)) << c.what;
            ASSERT_EQ(reader.Frames(), got) << c.what;
            // Samples are interleaved, so a single index times the sample size walks through the
            // frames channel by channel, in the order of the levels.
            for (size_t i = 0; i < c.levels.size(); ++i) {
                EXPECT_EQ(c.levels[i], reader.Level(frames.data() + i * f.SampleBytes()))
                    << c.what << " sample " << i;
            }
            // Reading at the end succeeds with zero frames: the end of the data is not an error.
            ASSERT_TRUE(reader.Read(1, frames.data(), &got));
            EXPECT_EQ(0u, got) << c.what;
            // Must return to the first frame and not to the start of the file. With the data chunk
            // first that is offset 20, after the 12-byte RIFF header and the 8-byte chunk header.
            ASSERT_TRUE(reader.Rewind());
        }
    }
}

// Each case spoils a file that Riff would otherwise build whole, and wants the message for that
// fault. Some spoil more than one value, so the order of the reader's checks counts: with no
// channels the block align is 0 as well, yet the channel count must be named.
TEST(WavReader, RefusesACorruptOrUnsupportedFileInOneLineNamingWhatIsWrong) {
    const Chunk data = {"data", Samples({1, 2}, 2)};
    // The intact file is 52 bytes and its RIFF size still says so after the cut to 49.
    const Bytes truncated = [&] {
        Bytes b = Riff({{"fmt ", Fmt(1, 1, 48000, 16)}, {"data", Samples({1, 2, 3, 4}, 2)}});
        b.resize(b.size() - 3);
        return b;
    }();
    const Bytes dataPastEnd = [&] {
        // The data chunk claims more than the file, the RIFF size agrees with the file.
        Bytes b = Riff({{"fmt ", Fmt(1, 1, 48000, 16)}, {"data", Samples({1, 2}, 2)}});
        // The data body is the last 4 bytes and its size field the 4 before them, so this is the
        // field's low byte: the claimed size goes from 4 to 64.
        b[b.size() - 8] = 0x40;
        return b;
    }();
    const struct {
        const char* what;
        Bytes file;
        const char* error;
    } cases[] = {
        {"empty", Bytes(), "not a WAV file (no RIFF/WAVE header)"},
        {"another RIFF kind",
         [] {
             // The form type stands at offset 8, after the RIFF id and size; changing it leaves a
             // valid RIFF file that is not WAVE.
             Bytes b = Riff({});
             memcpy(&b[8], "AVI ", 4);
             return b;
         }(),
         "not a WAV file"},
        {"no fmt", Riff({data}), "no fmt chunk"},
        {"no data", Riff({{"fmt ", Fmt(1, 1, 48000, 16)}}), "no data chunk"},
        {"two data chunks", Riff({{"fmt ", Fmt(1, 1, 48000, 16)}, data, data}), "two data chunks"},
        {"cut short", truncated, "truncated: the RIFF header says"},
        {"data past the end", dataPastEnd, "truncated: chunk \"data\" of 64 bytes runs past"},
        {"fmt too short", Riff({{"fmt ", Bytes(14, 0)}, data}), "fmt chunk of 14 bytes"},
        {"8-bit", Riff({{"fmt ", Fmt(1, 1, 48000, 8)}, data}),
         "unsupported: 8-bit integer samples (16, 24 and 32-bit integer and 32-bit float play)"},
        {"64-bit float", Riff({{"fmt ", Fmt(3, 1, 48000, 64)}, {"data", Bytes(16, 0)}}),
         "unsupported: 64-bit float samples"},
        {"ADPCM", Riff({{"fmt ", Fmt(2, 1, 48000, 4)}, data}), "unsupported format tag 0x0002"},
        {"extensible of another kind",
         Riff({{"fmt ", Extensible(2, 48000, 16, 16, 3, 1, 0x11)}, data}),
         "unsupported extensible subformat"},
        {"extensible too short",
         Riff({{"fmt ",
                [] {
                    // The extensible tag on a body of 16 + 2 bytes: the tag promises fields that
                    // the body is too short to hold.
                    Bytes f = Fmt(0xFFFE, 1, 48000, 16);
                    Put(&f, 0, 2);
                    return f;
                }()},
               data}),
         "extensible fmt chunk of 18 bytes, want 40"},
        {"more significant bits than the container",
         Riff({{"fmt ", Extensible(1, 48000, 16, 24, 4, 1)}, data}),
         "24 significant bits in samples of 16"},
        {"wrong block align", Riff({{"fmt ", Fmt(1, 2, 48000, 16, 3)}, data}),
         "block align 3 does not match 2 channels of 16 bits"},
        {"no channels", Riff({{"fmt ", Fmt(1, 0, 48000, 16)}, data}), "no channels"},
        {"rate 0", Riff({{"fmt ", Fmt(1, 1, 0, 16)}, data}), "sample rate 0"},
        {"part of a frame", Riff({{"fmt ", Fmt(1, 2, 48000, 16)}, {"data", Bytes(6, 0)}}),
         "data chunk of 6 bytes is not whole frames of 4 bytes"},
    };
    for (const auto& c : cases) {
        TempFile file(L"movra-bad.wav");
        file.Write(c.file);
        WavReader reader;
        std::string error;
        EXPECT_FALSE(reader.Open(file.Path(), "bad.wav", &error)) << c.what;
        // The message begins with the display name given as the second argument, not with the path
        // on disk.
        EXPECT_EQ(0u, error.find("bad.wav: ")) << c.what << ": " << error;
        EXPECT_NE(std::string::npos, error.find(c.error)) << c.what << ": " << error;
        EXPECT_EQ(std::string::npos, error.find('\n')) << c.what;
    }
    WavReader reader;
    std::string error;
    // The temporary lives until the end of the full expression, so its path stays valid through
    // Open. Nothing was written to it, so there is no file to find.
    EXPECT_FALSE(reader.Open(TempFile(L"movra-not-there.wav").Path(), "gone.wav", &error));
    EXPECT_NE(std::string::npos, error.find("gone.wav: cannot be opened")) << error;
}

// The file is whole after every Patch, so a recording cut short between two of them
// still reads back up to the last; Finish gives exactly what was written.
TEST(WavWriter, WritesIntegerOrFloatExtensibleBeyondTwoChannelsAndIsWholeAfterEveryPatch) {
    // A header is extensible with more than two channels or with fewer than 32 valid bits. The
    // masks here have one bit per channel from the lowest up, 3 channels giving 0x7 and 8 giving
    // 0xFF; 20 channels get a mask of 0.
    const struct {
        int channels;
        bool isFloat;
        int validBits;
        bool extensible;
        uint32_t mask;
    } cases[] = {
        {1, false, 32, false, 0},  {2, true, 32, false, 0},   {3, false, 32, true, 0x7},
        {2, false, 24, true, 0x3}, {8, true, 32, true, 0xFF}, {20, false, 32, true, 0},
    };
    for (const auto& c : cases) {
        TempFile file(L"movra-written.wav");
        WavFormat format;
        format.channels = c.channels;
        format.rate = 88200;
        format.isFloat = c.isFloat;
        format.validBits = c.validBits;
        WavWriter writer;
        std::string error;
        ASSERT_TRUE(writer.Create(file.Path(), "w.wav", format, &error)) << error;
        std::vector<uint32_t> samples;
        for (int i = 0; i < 7 * c.channels; ++i) {
            // The samples within a case all differ, so a swapped channel or a shifted frame shows.
            // The integers have a zero low byte (i = 1 gives 0x81010100), so they also fit 24
            // valid bits, and the unsigned sum may wrap.
            samples.push_back(c.isFloat ? FloatBits(static_cast<float>(i) / 64 - 0.5f)
                                        : 0x80000000u + static_cast<uint32_t>(i) * 0x01010100u);
        }
        Bytes raw = Samples(std::vector<uint64_t>(samples.begin(), samples.end()), 4);
        const size_t frameBytes = 4u * c.channels;
        // Counts are in frames, not bytes or samples: 3 of the 7 go in before the first look.
        ASSERT_TRUE(writer.Write(raw.data(), 3, &error)) << error;
        ASSERT_TRUE(writer.Patch(&error)) << error;
        // The first pass reads 3 frames while the writer is still open, then writes the other 4
        // and finishes; the second pass finds all 7.
        for (uint64_t expected : {3u, 7u}) {
            WavReader reader;
            ASSERT_TRUE(reader.Open(file.Path(), "w.wav", &error)) << c.channels << ": " << error;
            const WavFormat& f = reader.Format();
            EXPECT_EQ(expected, reader.Frames()) << c.channels;
            EXPECT_EQ(c.isFloat, f.isFloat);
            EXPECT_EQ(32, f.bits);
            EXPECT_EQ(c.validBits, f.validBits);
            EXPECT_EQ(c.extensible, f.extensible) << c.channels;
            EXPECT_EQ(c.mask, f.channelMask) << c.channels;
            EXPECT_EQ(88200u, f.rate);
            Bytes back(frameBytes * 7);
            size_t got = 0;
            // Asks for 7 each time, so the first pass also shows that frames not yet written are
            // not reported.
            ASSERT_TRUE(reader.Read(7, back.data(), &got));
            ASSERT_EQ(expected, got);
            EXPECT_EQ(0, memcmp(back.data(), raw.data(), frameBytes * got)) << c.channels;
            // The reader would otherwise live to the end of the loop body and hold the file open
            // during the writes below.
            reader.Close();
            if (expected == 3) {
                ASSERT_TRUE(writer.Write(raw.data() + 3 * frameBytes, 4, &error)) << error;
                ASSERT_TRUE(writer.Finish(&error)) << error;
            }
        }
        EXPECT_EQ(7u, writer.Frames());
        const Bytes whole = file.Read();
        ASSERT_GE(whole.size(), 8u);
        // The finished RIFF size must match the real length on disk, less the 8 bytes it does not
        // count.
        EXPECT_EQ(
            static_cast<uint32_t>(whole.size() - 8),
            static_cast<uint32_t>(whole[4] | whole[5] << 8 | whole[6] << 16 | whole[7] << 24));
    }
}

// ---- DSF ------------------------------------------------------------------

struct DsfSpec {
    // The defaults describe a valid file: 40000 samples are 5000 bytes per channel, which take two
    // blocks of 4096, so two channels need 16384 bytes of data. With the 92 header bytes (28 + 52
    // + 12) the file has 16476.
    uint64_t dsdChunk = 28;
    uint32_t version = 1, formatId = 0, channelType = 2, channels = 2, rate = 2822400;
    uint32_t bits = 1, block = 4096;
    uint64_t samples = 8 * 5000;
    int64_t dataExtra = 0; // bytes more (or fewer) in the data chunk's size
    size_t cut = 0;        // bytes cut off the end
};

// Channel c's byte i is (i * 7 + c * 3) & 0xFF in the file's own bit order.
Bytes Dsf(const DsfSpec& s) {
    // Both divisions round up: 803 samples need 101 bytes, the last holding three samples, and
    // those 101 bytes fill part of one block. No samples give no blocks and a file of the header
    // alone.
    const uint64_t bytes = (s.samples + 7) / 8;
    const uint64_t blocks = (bytes + s.block - 1) / s.block;
    const uint64_t data = blocks * s.block * s.channels;
    Bytes out;
    PutText(&out, "DSD ");
    Put(&out, s.dsdChunk, 8);
    Put(&out, 92 + data, 8);
    Put(&out, 0, 8);
    PutText(&out, "fmt ");
    Put(&out, 52, 8);
    for (uint32_t field : {s.version, s.formatId, s.channelType, s.channels, s.rate, s.bits}) {
        Put(&out, field, 4);
    }
    Put(&out, s.samples, 8);
    Put(&out, s.block, 4);
    Put(&out, 0, 4);
    PutText(&out, "data");
    // The field counts its own 12-byte header, and dataExtra is added as a signed number so that
    // it can shrink it. With -1 the field says 16395, which the reader reports as 16383 bytes of
    // data.
    Put(&out, static_cast<uint64_t>(12 + static_cast<int64_t>(data) + s.dataExtra), 8);
    for (uint64_t b = 0; b < blocks; ++b) {
        for (uint32_t c = 0; c < s.channels; ++c) {
            for (uint64_t i = 0; i < s.block; ++i) {
                // The byte's position in its channel, counted across blocks: byte 5 of the second
                // block is 4101. From the channel's last byte on, the block is filled with zeros.
                const uint64_t at = b * s.block + i;
                out.push_back(at < bytes ? static_cast<uint8_t>(at * 7 + c * 3) : 0);
            }
        }
    }
    // The cut comes after the header is written, so the sizes in it still describe the whole file.
    out.resize(out.size() - s.cut);
    return out;
}

// Moves the lowest bit to the top and so on: 0x06 becomes 0x60. Applying it twice gives the byte
// back.
uint8_t Reversed(uint8_t byte) {
    uint8_t out = 0;
    for (int i = 0; i < 8; ++i) {
        out = static_cast<uint8_t>(out << 1 | ((byte >> i) & 1));
    }
    return out;
}

TEST(DsfReader, ReadsEveryRateAndBitOrderHandingOverTheFirstSampleInTheTopBit) {
    auto layout = [](uint32_t type, uint32_t channels, uint32_t rate, uint32_t bits,
                     uint64_t samples) {
        DsfSpec s;
        s.channelType = type;
        s.channels = channels;
        s.rate = rate;
        s.bits = bits;
        s.samples = samples;
        return s;
    };
    const DsfSpec cases[] = {
        layout(2, 2, 2822400, 1, 8 * 5000),     // two blocks, the second partly padding
        layout(1, 1, 5644800, 8, 8 * 4096),     // exactly one block
        layout(7, 6, 11289600, 1, 8 * 100 + 3), // 5.1, a last byte of three samples
        layout(5, 4, 2822400, 8, 8 * 9000),     // four channels with a centre
        layout(4, 4, 2822400, 1, 0),            // no samples
    };
    for (const DsfSpec& c : cases) {
        TempFile file(L"movra-read.dsf");
        file.Write(Dsf(c));
        DsfReader reader;
        std::string error;
        ASSERT_TRUE(reader.Open(file.Path(), "read.dsf", &error)) << c.channels << ": " << error;
        EXPECT_EQ(static_cast<int>(c.channels), reader.Format().channels);
        EXPECT_EQ(c.rate, reader.Format().rate);
        EXPECT_EQ(c.samples, reader.Format().samples);
        const uint64_t bytes = (c.samples + 7) / 8;
        ASSERT_EQ(bytes, reader.Bytes());
        for (int pass = 0; pass < 2; ++pass) {
            // The spare byte keeps data() non-null for the file without samples.
            std::vector<Bytes> channels(c.channels, Bytes(static_cast<size_t>(bytes) + 1));
            std::vector<uint8_t*> targets;
            for (Bytes& channel : channels) {
                targets.push_back(channel.data());
            }
            // In pieces that fit no block, as buffers of another size take them.
            size_t total = 0, got = 0;
            // Runs until a read gives nothing, so the test does not care how a read is split at a
            // block edge. Near the end a request for 1500 is larger than the room left in the
            // buffers, so the reader must not write beyond the count it returns.
            do {
                std::vector<uint8_t*> at;
                for (uint8_t* target : targets) {
                    at.push_back(target + total);
                }
                ASSERT_TRUE(reader.Read(1500, at.data(), &got));
                total += got;
            } while (got > 0);
            ASSERT_EQ(bytes, total);
            for (uint32_t ch = 0; ch < c.channels; ++ch) {
                for (uint64_t i = 0; i < bytes; ++i) {
                    // Repeats the formula in Dsf, and the two must change together. Whole bytes
                    // are compared, so the last byte of the 803-sample file must come through with
                    // its unused bits untouched.
                    const uint8_t stored = static_cast<uint8_t>(i * 7 + ch * 3);
                    // With 1 bit per sample the file has the first sample in the lowest bit and
                    // the reader turns each byte round; with 8 the byte is already in the wanted
                    // order.
                    const uint8_t want = c.bits == 1 ? Reversed(stored) : stored;
                    ASSERT_EQ(want, channels[ch][i]) << "channel " << ch << " byte " << i;
                }
            }
            ASSERT_TRUE(reader.Rewind());
        }
    }
}

TEST(DsfReader, RefusesACorruptOrUnsupportedFileInOneLineNamingWhatIsWrong) {
    // Takes a plain function pointer, so the lambdas passed in cannot capture anything. Each
    // changes one field of the valid default.
    auto with = [](void (*change)(DsfSpec*)) {
        DsfSpec s;
        change(&s);
        return Dsf(s);
    };
    const struct {
        const char* what;
        Bytes file;
        const char* error;
    } cases[] = {
        {"not DSD", Bytes{'R', 'I', 'F', 'F'}, "not a DSF file (no DSD chunk)"},
        {"header cut",
         [] {
             Bytes b = Dsf(DsfSpec());
             b.resize(60);
             return b;
         }(),
         "truncated: 60 bytes, a DSF header has 92"},
        {"DSD chunk size", with([](DsfSpec* s) { s->dsdChunk = 30; }), "DSD chunk of 30 bytes"},
        {"version 2", with([](DsfSpec* s) { s->version = 2; }), "format version 2, want 1"},
        {"format id", with([](DsfSpec* s) { s->formatId = 1; }), "format id 1, want 0 (DSD raw)"},
        {"seven channels", with([](DsfSpec* s) { s->channels = 7; }), "7 channels, want 1 to 6"},
        {"type against count", with([](DsfSpec* s) { s->channelType = 1; }),
         "channel type 1 does not fit 2 channels"},
        {"44.1 kHz", with([](DsfSpec* s) { s->rate = 44100; }),
         "sampling frequency 44100 Hz, want 2822400, 5644800 or 11289600"},
        {"4 bits", with([](DsfSpec* s) { s->bits = 4; }), "4 bits per sample, want 1 or 8"},
        {"block 2048", with([](DsfSpec* s) { s->block = 2048; }), "block size 2048 per channel"},
        {"data chunk short", with([](DsfSpec* s) { s->dataExtra = -1; }),
         "data chunk of 16383 bytes, 40000 samples of 2 channels need 16384"},
        {"file cut", with([](DsfSpec* s) { s->cut = 100; }), "truncated: the DSD chunk says"},
    };
    for (const auto& c : cases) {
        TempFile file(L"movra-bad.dsf");
        file.Write(c.file);
        DsfReader reader;
        std::string error;
        EXPECT_FALSE(reader.Open(file.Path(), "bad.dsf", &error)) << c.what;
        EXPECT_EQ(0u, error.find("bad.dsf: ")) << c.what << ": " << error;
        EXPECT_NE(std::string::npos, error.find(c.error)) << c.what << ": " << error;
    }
    // The sizes in the header right, the samples cut: still refused.
    Bytes cut = Dsf(DsfSpec());
    cut.resize(cut.size() - 10);
    // Offset 12 holds the low bytes of the total file size. Two bytes are enough, as 16466 fits in
    // 16 bits and the higher ones are zero already. The first size check then passes and the
    // sample count must reveal the missing 10 bytes.
    cut[12] = static_cast<uint8_t>(cut.size());
    cut[13] = static_cast<uint8_t>(cut.size() >> 8);
    TempFile file(L"movra-cut.dsf");
    file.Write(cut);
    DsfReader reader;
    std::string error;
    EXPECT_FALSE(reader.Open(file.Path(), "cut.dsf", &error));
    EXPECT_NE(std::string::npos, error.find("truncated: 16466 bytes, the samples need 16476"))
        << error;
}

TEST(DsfWriter, WritesBlocksOfEveryChannelLeastSignificantBitFirstAndIsWholeAfterEveryPatch) {
    TempFile file(L"movra-written.dsf");
    DsfWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Create(file.Path(), "w.dsf", 3, 5644800, &error)) << error;
    // Not a multiple of 4096: two full blocks per channel and 808 bytes of a third, so Finish has
    // a partial block to deal with.
    const size_t kBytes = 9000;
    std::vector<Bytes> channels(3, Bytes(kBytes));
    for (size_t c = 0; c < 3; ++c) {
        for (size_t i = 0; i < kBytes; ++i) {
            channels[c][i] = static_cast<uint8_t>(i * 13 + c * 101);
        }
    }
    size_t written = 0;
    // The second piece runs over the edge at 4096 and the third over the one at 8192, so the
    // writer has to carry a part of a block from call to call.
    for (size_t piece : {size_t(1000), size_t(3500), size_t(4500)}) {
        const uint8_t* sources[3] = {channels[0].data() + written, channels[1].data() + written,
                                     channels[2].data() + written};
        ASSERT_TRUE(writer.Write(sources, piece, &error)) << error;
        written += piece;
        ASSERT_TRUE(writer.Patch(&error)) << error;
        // Whole blocks only until the end.
        DsfReader reader;
        ASSERT_TRUE(reader.Open(file.Path(), "w.dsf", &error)) << written << ": " << error;
        // The integer division drops the part of a block still held back: after 1000 bytes the
        // file shows 0 samples, after 4500 it shows 32768 and after 9000 it shows 65536.
        EXPECT_EQ(written / 4096 * 4096 * 8, reader.Format().samples);
    }
    ASSERT_TRUE(writer.Finish(&error)) << error;
    const Bytes raw = file.Read();
    // Finish fills the third block up to its full size for all three channels: 92 + 36864 = 36956
    // bytes.
    EXPECT_EQ(92u + 3 * 4096 * 3, raw.size());
    // Stored least significant bit first, channel after channel within a block.
    EXPECT_EQ(Reversed(channels[1][5]), raw[92 + 4096 + 5]);
    // The last byte belongs to the padding of the last channel's third block, which must be zero.
    EXPECT_EQ(0, raw[raw.size() - 1]);
    DsfReader reader;
    ASSERT_TRUE(reader.Open(file.Path(), "w.dsf", &error)) << error;
    EXPECT_EQ(3, reader.Format().channels);
    EXPECT_EQ(3u, reader.Format().channelType);
    EXPECT_EQ(5644800u, reader.Format().rate);
    // The exact count, 72000, not the count rounded up to whole blocks; it is what lets a reader
    // tell the samples from the padding.
    EXPECT_EQ(kBytes * 8, reader.Format().samples);
    std::vector<Bytes> back(3, Bytes(kBytes));
    uint8_t* targets[3] = {back[0].data(), back[1].data(), back[2].data()};
    size_t got = 0;
    ASSERT_TRUE(reader.Read(kBytes, targets, &got));
    EXPECT_EQ(kBytes, got);
    // The writer turned each byte round and the reader turned it back, so the channels must match
    // the originals exactly.
    EXPECT_EQ(channels, back);

    DsfWriter refused;
    // The path is one that could be written a moment ago, so the channel count is the reason for
    // the refusal.
    EXPECT_FALSE(refused.Create(file.Path(), "seven.dsf", 7, 2822400, &error));
    EXPECT_NE(std::string::npos, error.find("seven.dsf: a DSF file holds 1 to 6 channels"))
        << error;
}

} // namespace
