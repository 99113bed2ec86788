/*
 * Reads and writes WAV files as whole frames of raw sample bytes. The reader walks the RIFF chunks
 * once, checks the format completely and only then accepts the file; after that it reads from the
 * data chunk, counts frames and can start over. The writer puts down a header first, appends
 * frames and goes back to fill in the two size fields, which Finish does a last time before it
 * closes the file. Both keep the data chunk's offset and a frame count, on which their limits and
 * seeks rest. The load and store helpers work byte by byte in little-endian order, whatever the
 * machine's own order or alignment.
 */
#include "tools/asiohost/WavFile.h"

#include <errno.h>
#include <string.h>

#include <vector>

namespace {

const uint16_t kTagPcm = 1;
const uint16_t kTagFloat = 3;
const uint16_t kTagExtensible = 0xFFFE;
// The subformat GUID of the extensible format after its first two bytes (the tag).
const uint8_t kSubformatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                    0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// The size fields in the file are 32 bits wide.
const uint64_t kMaxRiffBytes = 0xFFFFFFFFull;

std::string Number(uint64_t value) {
    return std::to_string(static_cast<unsigned long long>(value));
}

// The 64-bit seek is needed because long has 32 bits on Windows, and fseek would stop at 2 GiB.
bool Seek(FILE* file, int64_t offset) {
    return _fseeki64(file, offset, SEEK_SET) == 0;
}

std::string ChunkName(const uint8_t* id) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        text += (id[i] >= 0x20 && id[i] < 0x7F) ? static_cast<char>(id[i]) : '?';
    }
    return "\"" + text + "\"";
}

} // namespace

uint16_t Load16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t Load32(const uint8_t* p) {
    // Widened before the shift: a top byte of 0x80 or more would otherwise be shifted into the
    // sign of an int.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Load64(const uint8_t* p) {
    return static_cast<uint64_t>(Load32(p)) | static_cast<uint64_t>(Load32(p + 4)) << 32;
}
void Store16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}
void Store32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}
void Store64(uint8_t* p, uint64_t value) {
    Store32(p, static_cast<uint32_t>(value));
    Store32(p + 4, static_cast<uint32_t>(value >> 32));
}

std::string WavFormat::Describe() const {
    std::string text =
        Number(static_cast<uint64_t>(bits)) + "-bit " + (isFloat ? "float" : "integer");
    // Gives for example "32-bit integer (24 significant)", or just "24-bit integer" when all bits
    // count.
    if (!isFloat && validBits != bits) {
        text += " (" + Number(static_cast<uint64_t>(validBits)) + " significant)";
    }
    return text;
}

std::string FileError(const std::string& name, const std::string& what) {
    return name + ": " + what;
}

FILE* OpenFile(const std::wstring& path, const wchar_t* mode) {
    return _wfopen(path.c_str(), mode);
}

// The size comes from seeking to the end, and the file is left there, so the caller must seek
// before it reads. On success the caller owns the handle.
FILE* OpenToRead(const std::wstring& path, const std::string& name, int64_t* size,
                 std::string* error) {
    FILE* file = OpenFile(path, L"rb");
    if (file == nullptr) {
        *error = FileError(name, "cannot be opened (" + std::string(strerror(errno)) + ")");
        return nullptr;
    }
    if (_fseeki64(file, 0, SEEK_END) != 0 || (*size = _ftelli64(file)) < 0) {
        fclose(file);
        *error = FileError(name, "cannot be read");
        return nullptr;
    }
    return file;
}

uint32_t DefaultChannelMask(int channels) {
    // One bit per channel from the lowest up: 2 channels give 0x3, 6 give 0x3F. The extensible
    // format defines 18 speaker positions, so more channels get 0, which assigns none.
    return channels > 0 && channels <= 18 ? (1u << channels) - 1 : 0;
}

bool WavReader::Open(const std::wstring& path, const std::string& name, std::string* error) {
    // Lets the same object open one file after another.
    Close();
    int64_t fileSize = 0;
    mFile = OpenToRead(path, name, &fileSize, error);
    if (mFile == nullptr) {
        return false;
    }
    // Every later failure goes through here, so the file is closed and the error names it.
    auto fail = [&](const std::string& what) {
        *error = FileError(name, what);
        Close();
        return false;
    };
    uint8_t header[12];
    if (!Seek(mFile, 0) || fread(header, 1, sizeof(header), mFile) != sizeof(header) ||
        memcmp(header, "RIFF", 4) != 0 || memcmp(header + 8, "WAVE", 4) != 0) {
        return fail("not a WAV file (no RIFF/WAVE header)");
    }
    // The size in the header leaves out its own first 8 bytes: 36 there means the content ends at
    // 44. Bytes of the file after that are ignored.
    const int64_t riffEnd = 8 + static_cast<int64_t>(Load32(header + 4));
    if (riffEnd > fileSize) {
        return fail("truncated: the RIFF header says " + Number(riffEnd) + " bytes, the file has " +
                    Number(fileSize));
    }

    uint8_t fmt[40] = {0};
    uint32_t fmtSize = 0;
    bool haveFmt = false;
    bool haveData = false;
    uint64_t dataSize = 0;
    // Goes on while a chunk header of 8 bytes still fits. Offsets have 64 bits, so adding a chunk
    // size of nearly 4 GiB cannot overflow, and each turn advances by at least 8, so the loop
    // ends.
    for (int64_t at = 12; at + 8 <= riffEnd;) {
        uint8_t chunk[8];
        if (!Seek(mFile, at) || fread(chunk, 1, sizeof(chunk), mFile) != sizeof(chunk)) {
            return fail("cannot be read");
        }
        const uint32_t size = Load32(chunk + 4);
        const int64_t body = at + 8;
        if (body + size > riffEnd) {
            return fail("truncated: chunk " + ChunkName(chunk) + " of " + Number(size) +
                        " bytes runs past the end of the file");
        }
        // The first fmt chunk counts; a later one is skipped like an unknown chunk. At most 40
        // bytes are kept, and the rest of fmt stays zero.
        if (memcmp(chunk, "fmt ", 4) == 0 && !haveFmt) {
            haveFmt = true;
            fmtSize = size;
            const size_t want = size < sizeof(fmt) ? size : sizeof(fmt);
            if (fread(fmt, 1, want, mFile) != want) {
                return fail("cannot be read");
            }
        } else if (memcmp(chunk, "data", 4) == 0) {
            if (haveData) {
                return fail("two data chunks");
            }
            // Only the place and size are noted here. The format is checked after the loop, so the
            // two chunks may come in either order.
            haveData = true;
            mDataOffset = body;
            dataSize = size;
        }
        // A chunk of odd size is followed by a pad byte.
        at = body + size + (size & 1);
    }
    if (!haveFmt) {
        return fail("no fmt chunk");
    }
    if (!haveData) {
        return fail("no data chunk");
    }
    if (fmtSize < 16) {
        return fail("fmt chunk of " + Number(fmtSize) + " bytes, want at least 16");
    }

    uint16_t tag = Load16(fmt);
    WavFormat format;
    format.channels = Load16(fmt + 2);
    format.rate = Load32(fmt + 4);
    const uint16_t blockAlign = Load16(fmt + 12);
    format.bits = Load16(fmt + 14);
    format.validBits = format.bits;
    if (tag == kTagExtensible) {
        // The extension starts after 18 bytes and holds 22, which makes 40.
        if (fmtSize < 40 || Load16(fmt + 16) < 22) {
            return fail("extensible fmt chunk of " + Number(fmtSize) + " bytes, want 40");
        }
        format.extensible = true;
        format.validBits = Load16(fmt + 18);
        format.channelMask = Load32(fmt + 20);
        // The real tag is in the first two bytes of the subformat, so the checks below treat plain
        // and extensible files alike.
        tag = Load16(fmt + 24);
        if (memcmp(fmt + 26, kSubformatTail, sizeof(kSubformatTail)) != 0 ||
            (tag != kTagPcm && tag != kTagFloat)) {
            return fail("unsupported extensible subformat (integer PCM and IEEE float play)");
        }
        // Zero significant bits is taken as all of them.
        if (format.validBits == 0) {
            format.validBits = format.bits;
        }
    }
    if (tag != kTagPcm && tag != kTagFloat) {
        char text[96];
        snprintf(text, sizeof(text),
                 "unsupported format tag 0x%04X (integer PCM and IEEE float play)", tag);
        return fail(text);
    }
    format.isFloat = tag == kTagFloat;
    if (format.channels == 0) {
        return fail("no channels");
    }
    if (format.rate == 0) {
        return fail("sample rate 0");
    }
    const bool bitsPlay = format.isFloat
                              ? format.bits == 32
                              : (format.bits == 16 || format.bits == 24 || format.bits == 32);
    if (!bitsPlay) {
        return fail("unsupported: " + Number(static_cast<uint64_t>(format.bits)) + "-bit " +
                    (format.isFloat ? "float" : "integer") +
                    " samples (16, 24 and 32-bit integer and 32-bit float play)");
    }
    if (format.validBits > format.bits) {
        return fail(Number(static_cast<uint64_t>(format.validBits)) +
                    " significant bits in samples of " +
                    Number(static_cast<uint64_t>(format.bits)));
    }
    // Two channels of 24 bits need 6. This has to come before the division below, which relies on
    // a block align that is not 0.
    if (blockAlign != format.FrameBytes()) {
        return fail("block align " + Number(blockAlign) + " does not match " +
                    Number(static_cast<uint64_t>(format.channels)) + " channels of " +
                    Number(static_cast<uint64_t>(format.bits)) + " bits");
    }
    if (dataSize % static_cast<uint64_t>(blockAlign) != 0) {
        return fail("data chunk of " + Number(dataSize) + " bytes is not whole frames of " +
                    Number(blockAlign) + " bytes");
    }
    // Set only once every check has passed.
    mFormat = format;
    mFrames = dataSize / static_cast<uint64_t>(blockAlign);
    if (!Rewind()) {
        return fail("cannot be read");
    }
    return true;
}

void WavReader::Close() {
    if (mFile != nullptr) {
        fclose(mFile);
        mFile = nullptr;
    }
    // With both counts at zero, a Read after Close finds no frames left and does not touch the
    // file.
    mFrames = 0;
    mFramesRead = 0;
}

// The target must have room for the frames asked for. With 100 frames left and 512 wanted, it
// reads 100; after that it returns true with *got at 0, which marks the end. False means that the
// file gave less than its header promised, and then *got stays 0 and the position count does not
// move.
bool WavReader::Read(size_t frames, uint8_t* target, size_t* got) {
    const uint64_t left = mFrames - mFramesRead;
    const size_t want = left < frames ? static_cast<size_t>(left) : frames;
    *got = 0;
    if (want == 0) {
        return true;
    }
    const size_t frameBytes = static_cast<size_t>(mFormat.FrameBytes());
    if (fread(target, frameBytes, want, mFile) != want) {
        return false;
    }
    mFramesRead += want;
    *got = want;
    return true;
}

bool WavReader::Rewind() {
    mFramesRead = 0;
    return mFile != nullptr && Seek(mFile, mDataOffset);
}

// Gives one sample on a scale where full level is 1. Float samples are returned as stored, so they
// can lie beyond that.
double WavReader::Level(const uint8_t* sample) const {
    if (mFormat.isFloat) {
        float value;
        const uint32_t bits = Load32(sample);
        // Copies the bit pattern; a cast would convert the number instead.
        memcpy(&value, &bits, sizeof(value));
        return value;
    }
    const int bytes = mFormat.SampleBytes();
    uint32_t raw = 0;
    for (int i = 0; i < bytes; ++i) {
        raw |= static_cast<uint32_t>(sample[i]) << (8 * i);
    }
    // Left-justify, then the sign comes with it.
    const int32_t value = static_cast<int32_t>(raw << (32 - mFormat.bits));
    return static_cast<double>(value) / 2147483648.0;
}

bool WavWriter::Create(const std::wstring& path, const std::string& name, const WavFormat& format,
                       std::string* error) {
    // Completes and closes a file still open from before; its errors are not reported here.
    Finish(nullptr);
    mName = name;
    mFormat = format;
    // Samples are written in 32 bits whatever the given format says, so the frames passed to Write
    // must be laid out that way. Fewer significant bits survive only for integer samples.
    mFormat.bits = 32;
    if (mFormat.validBits <= 0 || mFormat.validBits > 32 || mFormat.isFloat) {
        mFormat.validBits = 32;
    }
    // The plain header has no field for significant bits or speaker positions, so these cases need
    // the long one.
    mFormat.extensible = mFormat.channels > 2 || mFormat.validBits != 32;
    if (mFormat.extensible && mFormat.channelMask == 0) {
        mFormat.channelMask = DefaultChannelMask(mFormat.channels);
    }
    mFrames = 0;
    mFile = OpenFile(path, L"wb");
    if (mFile == nullptr) {
        *error = FileError(name, "cannot be created (" + std::string(strerror(errno)) + ")");
        return false;
    }
    // fmt: 16 bytes for integer PCM, 18 (an empty extension) for float, 40 extensible.
    const uint32_t fmtSize = mFormat.extensible ? 40 : (mFormat.isFloat ? 18 : 16);
    // RIFF header, fmt chunk header, fmt body and data chunk header: 44, 46 or 68 bytes in all.
    // The zero fill also supplies the empty extension length for float.
    std::vector<uint8_t> header(12 + 8 + fmtSize + 8, 0);
    uint8_t* p = header.data();
    memcpy(p, "RIFF", 4);
    memcpy(p + 8, "WAVE", 4);
    memcpy(p + 12, "fmt ", 4);
    Store32(p + 16, fmtSize);
    uint8_t* fmt = p + 20;
    const uint16_t tag = mFormat.isFloat ? kTagFloat : kTagPcm;
    Store16(fmt, mFormat.extensible ? kTagExtensible : tag);
    Store16(fmt + 2, static_cast<uint16_t>(mFormat.channels));
    Store32(fmt + 4, mFormat.rate);
    Store32(fmt + 8, mFormat.rate * static_cast<uint32_t>(mFormat.FrameBytes()));
    Store16(fmt + 12, static_cast<uint16_t>(mFormat.FrameBytes()));
    Store16(fmt + 14, 32);
    if (mFormat.extensible) {
        Store16(fmt + 16, 22);
        Store16(fmt + 18, static_cast<uint16_t>(mFormat.validBits));
        Store32(fmt + 20, mFormat.channelMask);
        Store16(fmt + 24, tag);
        memcpy(fmt + 26, kSubformatTail, sizeof(kSubformatTail));
    }
    memcpy(fmt + fmtSize, "data", 4);
    mDataOffset = static_cast<uint32_t>(header.size());
    if (fwrite(header.data(), 1, header.size(), mFile) != header.size()) {
        *error = FileError(name, "cannot be written (" + std::string(strerror(errno)) + ")");
        // Closed directly, as Finish would try to patch a header that is not whole.
        fclose(mFile);
        mFile = nullptr;
        return false;
    }
    // Fills in the sizes for zero frames, so the file is a complete, empty WAV from the start.
    return Patch(error);
}

uint64_t WavWriter::Room() const {
    const uint64_t frameBytes = static_cast<uint64_t>(mFormat.FrameBytes());
    if (frameBytes == 0) {
        return 0;
    }
    // Counts the header too, so neither size field can overflow. With a 44-byte header and 8-byte
    // frames the limit is 536870906 frames.
    const uint64_t limit = (kMaxRiffBytes - mDataOffset) / frameBytes;
    return limit > mFrames ? limit - mFrames : 0;
}

bool WavWriter::Write(const uint8_t* frames, size_t count, std::string* error) {
    if (mFile == nullptr) {
        *error = FileError(mName, "not open");
        return false;
    }
    // A block that does not fit is refused whole, before any of it is written.
    if (count > Room()) {
        *error = FileError(mName, "reached the 4 GiB a WAV file can hold");
        return false;
    }
    if (count > 0 &&
        fwrite(frames, static_cast<size_t>(mFormat.FrameBytes()), count, mFile) != count) {
        *error = FileError(mName, "cannot be written (" + std::string(strerror(errno)) + ")");
        return false;
    }
    // Counted only after the whole block went out, so the sizes in the header leave out a block
    // that failed.
    mFrames += count;
    return true;
}

// May be called between writes: it brings the header up to date, flushes, and leaves the position
// behind the last counted frame, where the next Write continues. Without an open file there is
// nothing to do, and that is a success.
bool WavWriter::Patch(std::string* error) {
    if (mFile == nullptr) {
        return true;
    }
    // Fits in 32 bits because Write keeps to Room. Samples of 4 bytes make the size even, so the
    // chunk needs no pad byte.
    const uint32_t dataBytes =
        static_cast<uint32_t>(mFrames * static_cast<uint64_t>(mFormat.FrameBytes()));
    uint8_t size[4];
    const int64_t end = static_cast<int64_t>(mDataOffset) + dataBytes;
    bool ok = true;
    // Everything after the first 8 bytes: a 44-byte header with 800 bytes of data gives 836.
    Store32(size, mDataOffset - 8 + dataBytes);
    ok = ok && Seek(mFile, 4) && fwrite(size, 1, 4, mFile) == 4;
    Store32(size, dataBytes);
    // The data chunk's size is the last field of the header, right before the samples.
    ok = ok && Seek(mFile, mDataOffset - 4) && fwrite(size, 1, 4, mFile) == 4;
    ok = ok && Seek(mFile, end) && fflush(mFile) == 0;
    if (!ok && error != nullptr) {
        *error = FileError(mName, "cannot be written (" + std::string(strerror(errno)) + ")");
    }
    return ok;
}

// Can be called again or without a file, which both succeed. error may be null when the caller
// does not want the reason.
bool WavWriter::Finish(std::string* error) {
    if (mFile == nullptr) {
        return true;
    }
    const bool ok = Patch(error);
    // Closes even if the patch failed, so the handle is released in any case. Closing can itself
    // fail, so its result counts too, but a message from Patch is not overwritten.
    const bool closed = fclose(mFile) == 0;
    mFile = nullptr;
    if (ok && !closed && error != nullptr) {
        *error = FileError(mName, "cannot be written (" + std::string(strerror(errno)) + ")");
    }
    return ok && closed;
}
