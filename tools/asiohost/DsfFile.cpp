/*
 * DSF files are read and written one block group at a time, a group being 4096 bytes for every
 * channel, one channel after the other. Callers see a separate byte stream per channel with the
 * first sample in the most significant bit, so bits are reversed on the way where the file stores
 * them the other way round. The reader checks the whole header against the file's real size before
 * it hands out data. The writer puts down a header first, appends full groups and goes back to
 * fill in the sizes; Finish must be called to store the last, partly filled group.
 */
#include "tools/asiohost/DsfFile.h"

#include "tools/asiohost/Samples.h"
#include "tools/asiohost/WavFile.h"

#include <errno.h>
#include <string.h>

namespace {

const uint64_t kDsdChunkBytes = 28;
const uint64_t kFmtChunkBytes = 52;
const uint64_t kDataHeaderBytes = 12;
// 28 + 52 + 12 = 92 bytes, the offset at which the sample data starts.
const uint64_t kHeaderBytes = kDsdChunkBytes + kFmtChunkBytes + kDataHeaderBytes;

std::string Number(uint64_t value) {
    return std::to_string(static_cast<unsigned long long>(value));
}

// Takes a 64-bit offset because long has 32 bits on Windows and would limit files to 2 GB.
bool Seek(FILE* file, int64_t offset) {
    return _fseeki64(file, offset, SEEK_SET) == 0;
}

// Reads errno, so it has to be called before another library call can change it.
std::string SystemError() {
    return std::string(strerror(errno));
}

} // namespace

// The table is indexed by the channel count: 4 gives 4, but 5 gives 6 and 6 gives 7. The result 0
// means that the count cannot be stored, which DsfWriter::Create uses as its test.
uint32_t DsfChannelType(int channels) {
    // Mono, stereo, three channels, quad, five channels, 5.1; type 5 (four channels
    // with a centre) is read but never written.
    static const uint32_t kTypes[] = {0, 1, 2, 3, 4, 6, 7};
    return channels >= 1 && channels <= 6 ? kTypes[channels] : 0;
}

bool DsfReader::Open(const std::wstring& path, const std::string& name, std::string* error) {
    Close();
    int64_t size = 0;
    mFile = OpenToRead(path, name, &size, error);
    if (mFile == nullptr) {
        return false;
    }
    const uint64_t fileSize = static_cast<uint64_t>(size);
    // Every refusal after the file is open goes through here, so a failed Open leaves no file
    // open.
    auto fail = [&](const std::string& what) {
        *error = FileError(name, what);
        Close();
        return false;
    };
    uint8_t h[kHeaderBytes];
    const size_t got = Seek(mFile, 0) ? fread(h, 1, sizeof(h), mFile) : 0;
    // The signature is tested before the length, so a short file of another kind is called "not a
    // DSF file" instead of truncated.
    if (got < 4 || memcmp(h, "DSD ", 4) != 0) {
        return fail("not a DSF file (no DSD chunk)");
    }
    if (got < sizeof(h)) {
        return fail("truncated: " + Number(got) + " bytes, a DSF header has " +
                    Number(kHeaderBytes));
    }
    if (Load64(h + 4) != kDsdChunkBytes) {
        return fail("DSD chunk of " + Number(Load64(h + 4)) + " bytes, want 28");
    }
    // A stated size below the real one is accepted, so bytes after the stated end do no harm.
    if (Load64(h + 12) > fileSize) {
        return fail("truncated: the DSD chunk says " + Number(Load64(h + 12)) +
                    " bytes, the file has " + Number(fileSize));
    }
    const uint8_t* fmt = h + kDsdChunkBytes;
    if (memcmp(fmt, "fmt ", 4) != 0 || Load64(fmt + 4) != kFmtChunkBytes) {
        return fail("no fmt chunk of 52 bytes after the DSD chunk");
    }
    DsfFormat format;
    const uint32_t version = Load32(fmt + 12);
    const uint32_t formatId = Load32(fmt + 16);
    format.channelType = Load32(fmt + 20);
    const uint32_t channels = Load32(fmt + 24);
    format.rate = Load32(fmt + 28);
    const uint32_t bits = Load32(fmt + 32);
    format.samples = Load64(fmt + 36);
    const uint32_t block = Load32(fmt + 44);
    if (version != 1) {
        return fail("format version " + Number(version) + ", want 1");
    }
    if (formatId != 0) {
        return fail("format id " + Number(formatId) + ", want 0 (DSD raw)");
    }
    if (channels < 1 || channels > 6) {
        return fail(Number(channels) + " channels, want 1 to 6");
    }
    format.channels = static_cast<int>(channels);
    const bool typeFits = format.channelType == DsfChannelType(format.channels) ||
                          (format.channelType == 5 && channels == 4);
    if (!typeFits) {
        return fail("channel type " + Number(format.channelType) + " does not fit " +
                    Number(channels) + " channels");
    }
    if (format.rate != 2822400 && format.rate != 5644800 && format.rate != 11289600) {
        return fail("sampling frequency " + Number(format.rate) +
                    " Hz, want 2822400, 5644800 or 11289600");
    }
    // This value gives the bit order: with 1 the first sample is in the least significant bit and
    // LoadBlock reverses each byte, with 8 the bytes are used as they are.
    if (bits != 1 && bits != 8) {
        return fail(Number(bits) + " bits per sample, want 1 or 8");
    }
    format.bitsPerSample = static_cast<int>(bits);
    if (block != kDsfBlockBytes) {
        return fail("block size " + Number(block) + " per channel, want 4096");
    }
    const uint8_t* data = fmt + kFmtChunkBytes;
    // Requiring at least 12 bytes here keeps the subtraction of the chunk's own header below from
    // wrapping around.
    if (memcmp(data, "data", 4) != 0 || Load64(data + 4) < kDataHeaderBytes) {
        return fail("no data chunk after the fmt chunk");
    }
    mFormat = format;
    // Channels are stored in whole blocks, so the count is rounded up: 5000 bytes per channel take
    // 2 blocks, and a stereo file then needs 2 * 4096 * 2 = 16384 bytes.
    const uint64_t blocks = (Bytes() + kDsfBlockBytes - 1) / kDsfBlockBytes;
    const uint64_t needed = blocks * kDsfBlockBytes * channels;
    const uint64_t held = Load64(data + 4) - kDataHeaderBytes;
    if (held < needed) {
        return fail("data chunk of " + Number(held) + " bytes, " + Number(format.samples) +
                    " samples of " + Number(channels) + " channels need " + Number(needed));
    }
    // The check before this one believed the chunk's stated size; this one compares the need with
    // what is really on disk.
    if (kHeaderBytes + needed > fileSize) {
        return fail("truncated: " + Number(fileSize) + " bytes, the samples need " +
                    Number(kHeaderBytes + needed));
    }
    mDataOffset = static_cast<int64_t>(kHeaderBytes);
    mBlock.assign(kDsfBlockBytes * channels, 0);
    if (!Rewind()) {
        return fail("cannot be read");
    }
    return true;
}

void DsfReader::Close() {
    if (mFile != nullptr) {
        fclose(mFile);
        mFile = nullptr;
    }
    mBytesRead = 0;
}

// Setting mBlockAt to the block's end marks the buffer as used up, so the next Read loads from the
// file instead of handing out old data.
bool DsfReader::Rewind() {
    mBytesRead = 0;
    mBlockAt = kDsfBlockBytes;
    return mFile != nullptr && Seek(mFile, mDataOffset);
}

// Loads one block for every channel. The last group is padded to full size in the file, so a short
// read is always a failure and not the end of the data.
bool DsfReader::LoadBlock() {
    if (fread(mBlock.data(), 1, mBlock.size(), mFile) != mBlock.size()) {
        return false;
    }
    if (mFormat.bitsPerSample == 1) {
        for (uint8_t& byte : mBlock) {
            byte = ReverseBits(byte);
        }
    }
    mBlockAt = 0;
    return true;
}

// Returns true at the end of the data too, with *got below the request or 0. After a failed read
// it returns false, and *got tells how much had been delivered before.
bool DsfReader::Read(size_t bytes, uint8_t* const* targets, size_t* got) {
    *got = 0;
    while (*got < bytes && mBytesRead < Bytes()) {
        if (mBlockAt == kDsfBlockBytes && !LoadBlock()) {
            return false;
        }
        // The step is the smallest of what the block still holds, what the caller still wants and
        // what the file still has. A first request for 6000 bytes copies 4096, then 1904 from the
        // next block, and the following call goes on at 1904. The last limit keeps the padding
        // out.
        size_t take = kDsfBlockBytes - mBlockAt;
        take = bytes - *got < take ? bytes - *got : take;
        const uint64_t left = Bytes() - mBytesRead;
        take = left < take ? static_cast<size_t>(left) : take;
        for (int c = 0; c < mFormat.channels; ++c) {
            memcpy(targets[c] + *got, mBlock.data() + c * kDsfBlockBytes + mBlockAt, take);
        }
        mBlockAt += take;
        mBytesRead += take;
        *got += take;
    }
    return true;
}

bool DsfWriter::Create(const std::wstring& path, const std::string& name, int channels,
                       uint32_t rate, std::string* error) {
    // A file still open from before is completed first, while mName and the counters still belong
    // to it; its result is dropped.
    Finish(nullptr);
    mName = name;
    if (DsfChannelType(channels) == 0) {
        *error = FileError(name, "a DSF file holds 1 to 6 channels, not " +
                                     Number(static_cast<uint64_t>(channels)));
        return false;
    }
    mFile = OpenFile(path, L"wb");
    if (mFile == nullptr) {
        *error = FileError(name, "cannot be created (" + SystemError() + ")");
        return false;
    }
    mChannels = channels;
    mBytes = 0;
    mBlocks = 0;
    mBlockAt = 0;
    mBlock.assign(kDsfBlockBytes * static_cast<size_t>(channels), 0);
    // Fields not stored below stay zero, which is the right value for the format id. The sizes and
    // the sample count are filled in by Patch.
    uint8_t h[kHeaderBytes] = {0};
    memcpy(h, "DSD ", 4);
    Store64(h + 4, kDsdChunkBytes);
    uint8_t* fmt = h + kDsdChunkBytes;
    memcpy(fmt, "fmt ", 4);
    Store64(fmt + 4, kFmtChunkBytes);
    Store32(fmt + 12, 1);
    Store32(fmt + 20, DsfChannelType(channels));
    Store32(fmt + 24, static_cast<uint32_t>(channels));
    Store32(fmt + 28, rate);
    // Declares the least significant bit first, which has to match the reversal in Write.
    Store32(fmt + 32, 1);
    Store32(fmt + 44, kDsfBlockBytes);
    memcpy(fmt + kFmtChunkBytes, "data", 4);
    if (fwrite(h, 1, sizeof(h), mFile) != sizeof(h)) {
        *error = FileError(name, "cannot be written (" + SystemError() + ")");
        fclose(mFile);
        mFile = nullptr;
        return false;
    }
    return Patch(error);
}

// The block is counted after it is written in full, so the sizes stored later do not include one
// that failed.
bool DsfWriter::WriteBlock(std::string* error) {
    if (fwrite(mBlock.data(), 1, mBlock.size(), mFile) != mBlock.size()) {
        *error = FileError(mName, "cannot be written (" + SystemError() + ")");
        return false;
    }
    ++mBlocks;
    mBlockAt = 0;
    return true;
}

// Full block groups go to the file at once; the rest waits in mBlock for the next call or for
// Finish. bytes is the count per channel, as is mBytes.
bool DsfWriter::Write(const uint8_t* const* channels, size_t bytes, std::string* error) {
    if (mFile == nullptr) {
        *error = FileError(mName, "not open");
        return false;
    }
    size_t done = 0;
    while (done < bytes) {
        size_t take = kDsfBlockBytes - mBlockAt;
        take = bytes - done < take ? bytes - done : take;
        // Stored one bit per sample, least significant bit first.
        for (int c = 0; c < mChannels; ++c) {
            uint8_t* target = mBlock.data() + c * kDsfBlockBytes + mBlockAt;
            for (size_t i = 0; i < take; ++i) {
                target[i] = ReverseBits(channels[c][done + i]);
            }
        }
        mBlockAt += take;
        done += take;
        mBytes += take;
        if (mBlockAt == kDsfBlockBytes && !WriteBlock(error)) {
            return false;
        }
    }
    return true;
}

// Rewrites three fields: the file size at 12, the samples per channel at 28 + 36 = 64 and the data
// chunk's size at 28 + 52 + 4 = 84. For 2 stereo blocks, 16384 data bytes, the sizes are 16476 and
// 16396.
bool DsfWriter::WriteSizes(uint64_t samples, uint64_t blocks, std::string* error) {
    const uint64_t dataBytes = blocks * kDsfBlockBytes * static_cast<uint64_t>(mChannels);
    uint8_t field[8];
    bool ok = true;
    Store64(field, kHeaderBytes + dataBytes);
    ok = ok && Seek(mFile, 12) && fwrite(field, 1, 8, mFile) == 8;
    Store64(field, samples);
    ok = ok && Seek(mFile, kDsdChunkBytes + 36) && fwrite(field, 1, 8, mFile) == 8;
    Store64(field, kDataHeaderBytes + dataBytes);
    ok = ok && Seek(mFile, kDsdChunkBytes + kFmtChunkBytes + 4) && fwrite(field, 1, 8, mFile) == 8;
    // Goes back to the end of the data, as the next WriteBlock writes wherever the file stands.
    ok = ok && Seek(mFile, static_cast<int64_t>(kHeaderBytes + dataBytes)) && fflush(mFile) == 0;
    if (!ok && error != nullptr) {
        *error = FileError(mName, "cannot be written (" + SystemError() + ")");
    }
    return ok;
}

// Brings the header in line with the blocks written so far, 4096 * 8 = 32768 samples each, so the
// file can be read up to there while writing goes on.
bool DsfWriter::Patch(std::string* error) {
    if (mFile == nullptr) {
        return true;
    }
    // Only whole blocks are in the file yet.
    return WriteSizes(mBlocks * kDsfBlockBytes * 8, mBlocks, error);
}

bool DsfWriter::Finish(std::string* error) {
    if (mFile == nullptr) {
        return true;
    }
    bool ok = true;
    if (mBlockAt > 0) {
        for (int c = 0; c < mChannels; ++c) {
            // The buffer still holds the tail of the previous block here, which would otherwise
            // end up in the padding.
            memset(mBlock.data() + c * kDsfBlockBytes + mBlockAt, 0, kDsfBlockBytes - mBlockAt);
        }
        std::string ignored;
        // WriteBlock writes to its error pointer unchecked, while WriteSizes accepts null.
        ok = WriteBlock(error != nullptr ? error : &ignored);
    }
    // Uses the bytes really written, so the padding is not counted: 5000 bytes per channel give
    // 40000 samples, although the 2 blocks have room for 65536.
    ok = ok && WriteSizes(mBytes * 8, mBlocks, error);
    const bool closed = fclose(mFile) == 0;
    mFile = nullptr;
    return ok && closed;
}
