#pragma once

// WAV files: read (16, 24 and 32-bit integer and 32-bit float PCM, the extensible
// format with its subformat, any channel count, chunks in any order) and written
// (32-bit integer or float, the extensible format beyond two channels). The writer
// patches the sizes as it goes, so a recording cut short is still a whole file.

#include <stdint.h>
#include <stdio.h>

#include <string>

struct WavFormat {
    bool isFloat = false;
    int bits = 0;      // per sample in the file (the container)
    int validBits = 0; // significant bits, the extensible format's own; else bits
    int channels = 0;
    uint32_t rate = 0;
    bool extensible = false;
    uint32_t channelMask = 0;

    int SampleBytes() const { return bits / 8; }
    int FrameBytes() const { return channels * (bits / 8); }
    // "24-bit integer", "32-bit float".
    std::string Describe() const;
};

// A file's own name in errors: "FILE: what is wrong".
std::string FileError(const std::string& name, const std::string& what);
FILE* OpenFile(const std::wstring& path, const wchar_t* mode);
// Opened for reading with its size in *size; nullptr with the one-line reason in
// *error.
FILE* OpenToRead(const std::wstring& path, const std::string& name, int64_t* size,
                 std::string* error);

// The speakers of the first channels, as the extensible format names them in order;
// 0 (none named) beyond the eighteen it has.
uint32_t DefaultChannelMask(int channels);

class WavReader {
public:
    WavReader() = default;
    ~WavReader() { Close(); }
    WavReader(const WavReader&) = delete;
    WavReader& operator=(const WavReader&) = delete;

    // false with "NAME: reason" in *error for a file that is not there, not WAV,
    // corrupt or of a kind this reader does not play.
    bool Open(const std::wstring& path, const std::string& name, std::string* error);
    void Close();

    const WavFormat& Format() const { return mFormat; }
    uint64_t Frames() const { return mFrames; }

    // Up to frames whole frames of the file's bytes, interleaved; how many came (0 at
    // the end). false when reading failed.
    bool Read(size_t frames, uint8_t* target, size_t* got);
    bool Rewind();
    // One of the file's samples as a level, full scale 1.0.
    double Level(const uint8_t* sample) const;

private:
    FILE* mFile = nullptr;
    WavFormat mFormat;
    int64_t mDataOffset = 0;
    uint64_t mFrames = 0;
    uint64_t mFramesRead = 0;
};

class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter() { Finish(nullptr); }
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // format: 32-bit integer or float; the extensible format is used beyond two
    // channels (or when validBits is below 32).
    bool Create(const std::wstring& path, const std::string& name, const WavFormat& format,
                std::string* error);
    // Whole frames as stored in the file (32-bit little-endian). false when the disk
    // refused or the file would pass the 4 GiB a WAV file can hold.
    bool Write(const uint8_t* frames, size_t count, std::string* error);
    // Writes the sizes of what is in the file so far and flushes it.
    bool Patch(std::string* error);
    // Patch and close; true when there was nothing to do.
    bool Finish(std::string* error);

    const WavFormat& Format() const { return mFormat; }
    uint64_t Frames() const { return mFrames; }
    // How many more frames the file can take.
    uint64_t Room() const;

private:
    FILE* mFile = nullptr;
    std::string mName;
    WavFormat mFormat;
    uint32_t mDataOffset = 0;
    uint64_t mFrames = 0;
};

// Little-endian fields, shared by the file formats.
uint16_t Load16(const uint8_t* p);
uint32_t Load32(const uint8_t* p);
uint64_t Load64(const uint8_t* p);
void Store16(uint8_t* p, uint16_t value);
void Store32(uint8_t* p, uint32_t value);
void Store64(uint8_t* p, uint64_t value);
