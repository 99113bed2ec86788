#pragma once

// DSF files of native DSD: read (format version 1, one to six channels, 2822400,
// 5644800 or 11289600 Hz, one bit per sample stored least significant bit first or
// eight stored most significant bit first, blocks of 4096 bytes per channel) and
// written (one bit per sample, the sizes patched as it goes). Both hand over each
// channel's bytes with the first sample in time in the most significant bit.

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

struct DsfFormat {
    int channels = 0;
    uint32_t channelType = 0;
    uint32_t rate = 0;
    int bitsPerSample = 1;
    uint64_t samples = 0; // per channel
};

const uint32_t kDsfBlockBytes = 4096;

// The DSF channel type of a channel count, 0 beyond six.
uint32_t DsfChannelType(int channels);

class DsfReader {
public:
    DsfReader() = default;
    ~DsfReader() { Close(); }
    DsfReader(const DsfReader&) = delete;
    DsfReader& operator=(const DsfReader&) = delete;

    bool Open(const std::wstring& path, const std::string& name, std::string* error);
    void Close();

    const DsfFormat& Format() const { return mFormat; }
    // Bytes per channel that hold samples; the last may hold fewer than eight.
    uint64_t Bytes() const { return (mFormat.samples + 7) / 8; }

    // Up to bytes bytes of each channel into targets[channel]; how many came (0 at
    // the end). false when reading failed.
    bool Read(size_t bytes, uint8_t* const* targets, size_t* got);
    bool Rewind();

private:
    bool LoadBlock();

    FILE* mFile = nullptr;
    DsfFormat mFormat;
    int64_t mDataOffset = 0;
    uint64_t mBytesRead = 0;          // per channel, handed out
    std::vector<uint8_t> mBlock;      // one block of every channel, as in the file
    size_t mBlockAt = kDsfBlockBytes; // bytes of the block handed out
};

class DsfWriter {
public:
    DsfWriter() = default;
    ~DsfWriter() { Finish(nullptr); }
    DsfWriter(const DsfWriter&) = delete;
    DsfWriter& operator=(const DsfWriter&) = delete;

    // One to six channels.
    bool Create(const std::wstring& path, const std::string& name, int channels, uint32_t rate,
                std::string* error);
    // bytes bytes of each channel, most significant bit first.
    bool Write(const uint8_t* const* channels, size_t bytes, std::string* error);
    // The sizes of the whole blocks written so far, flushed.
    bool Patch(std::string* error);
    // The last block padded, the sizes written, the file closed.
    bool Finish(std::string* error);

    uint64_t Samples() const { return mBytes * 8; }

private:
    bool WriteSizes(uint64_t samples, uint64_t blocks, std::string* error);
    bool WriteBlock(std::string* error);

    FILE* mFile = nullptr;
    std::string mName;
    int mChannels = 0;
    uint64_t mBytes = 0;  // per channel
    uint64_t mBlocks = 0; // written
    std::vector<uint8_t> mBlock;
    size_t mBlockAt = 0;
};
