// record and play: samples between files and a driver. The file is read and written
// on the command's thread; the driver's thread only copies whole buffers to and
// from two rings, so a slow disk costs nothing at the switch as long as the rings
// hold out, and the summary says when they did not.

#include "tools/asiohost/CommandLine.h"
#include "tools/asiohost/Commands.h"
#include "tools/asiohost/DsfFile.h"
#include "tools/asiohost/SampleRing.h"
#include "tools/asiohost/Session.h"
#include "tools/asiohost/StatusLine.h"
#include "tools/asiohost/WavFile.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace {

// The pause between two rounds of the runner's loop. What the rings hold has to carry the driver's
// thread across it and across the file access of a round.
const DWORD kPollMs = 10;
// The rings hold this long of audio, within a bound of memory, and at least a few
// buffers.
const double kRingSeconds = 2.0;
const size_t kRingMaxBytes = 64u << 20;
const size_t kRingMinChunks = 8;
// With no switch for this long (and at least eight periods) the device has stopped.
const double kStallSeconds = 2.0;
// Four of its eight bits are ones, so its average is the middle level, whereas zero bytes would be
// full deflection in DSD.
const uint8_t kDsdIdle = 0x69;

std::string Number(int64_t value) {
    return std::to_string(static_cast<long long>(value));
}

std::string ChannelNumbers(const std::vector<const SessionChannel*>& channels) {
    std::string text;
    for (const SessionChannel* channel : channels) {
        text += (text.empty() ? "" : ",") + Number(channel->number);
    }
    return text;
}

// A rate of 0 gives 0 instead of a division by zero.
double Seconds(uint64_t frames, uint32_t rate) {
    return rate > 0 ? static_cast<double>(frames) / rate : 0.0;
}

// One channel of a chunk: where its buffer halves are and where it sits in a chunk.
// A copy, since the session's channels go when it closes and the last chunks are
// written after that.
struct Part {
    // Still read when the last chunks are written after the session has closed, so the type must
    // outlive the session. The buffer pointers are used just in OnSwitch, while the driver runs.
    const SampleType* type = nullptr;
    void* buffers[2] = {nullptr, nullptr};
    size_t offset = 0;
    size_t bytes = 0;
};

// Packs the channels' halves one behind the other without gaps and returns the size of the whole
// chunk. Two channels of 2048 bytes get the offsets 0 and 2048, and the chunk is 4096 bytes. Parts
// are appended, so the caller passes an empty vector.
size_t LayOut(const std::vector<const SessionChannel*>& channels, long bufferSize,
              std::vector<Part>* parts) {
    size_t offset = 0;
    for (const SessionChannel* channel : channels) {
        Part part;
        part.type = channel->type;
        part.buffers[0] = channel->buffers[0];
        part.buffers[1] = channel->buffers[1];
        part.offset = offset;
        part.bytes = static_cast<size_t>(HalfBytes(*channel->type, bufferSize));
        offset += part.bytes;
        parts->push_back(part);
    }
    return offset;
}

size_t RingChunks(size_t chunkBytes, long bufferSize, uint32_t rate) {
    // At 48000 Hz and 512 samples a buffer there are 93.75 chunks a second, so two seconds need
    // 187.5, rounded up to 188.
    const double perSecond = static_cast<double>(rate) / bufferSize;
    size_t chunks = static_cast<size_t>(ceil(perSecond * kRingSeconds));
    // A chunk of no channels has 0 bytes; the 1 keeps that from dividing by zero. The minimum is
    // applied after this bound, so very large chunks may take more memory than kRingMaxBytes.
    chunks = std::min(chunks, kRingMaxBytes / std::max<size_t>(chunkBytes, 1));
    return std::max(chunks, kRingMinChunks);
}

// In DSD a frame is one bit, so eight make a byte and frames has to be a multiple of 8. For the
// other types zero bytes are silence, in integer and float alike.
void Silence(const SampleType& type, long frames, uint8_t* target) {
    if (type.kind == SampleType::Dsd) {
        memset(target, kDsdIdle, static_cast<size_t>(frames / 8));
    } else {
        memset(target, 0, static_cast<size_t>(frames) * type.bytes);
    }
}

// What a file holds, read a buffer at a time into a chunk of the outputs' halves in
// their sample types.
class Source {
public:
    // false with the one-line reason in *error; *usage for nothing of the file.
    bool Open(const std::wstring& path, const std::string& name, std::string* error) {
        FILE* file = OpenFile(path, L"rb");
        if (file == nullptr) {
            *error = FileError(name, "cannot be opened (" + std::string(strerror(errno)) + ")");
            return false;
        }
        // The file is opened here just for its first four bytes and closed again; the reader
        // chosen by them opens it anew. A file shorter than that falls through to the error at the
        // end.
        char magic[4] = {0};
        const size_t got = fread(magic, 1, sizeof(magic), file);
        fclose(file);
        // By content: the name's ending says nothing.
        if (got == 4 && memcmp(magic, "RIFF", 4) == 0) {
            return mWav.Open(path, name, error);
        }
        if (got == 4 && memcmp(magic, "DSD ", 4) == 0) {
            mDsd = true;
            return mDsf.Open(path, name, error);
        }
        *error = FileError(name, "not a WAV or DSF file");
        return false;
    }

    bool Dsd() const { return mDsd; }
    int Channels() const { return mDsd ? mDsf.Format().channels : mWav.Format().channels; }
    uint32_t Rate() const { return mDsd ? mDsf.Format().rate : mWav.Format().rate; }
    // Samples per channel (bits in DSD).
    uint64_t Frames() const { return mDsd ? mDsf.Format().samples : mWav.Frames(); }
    std::string Describe() const {
        if (mDsd) {
            // The usual name counts multiples of 44100 Hz: 2822400 / 44100 gives DSD64.
            return "DSF DSD" + Number(mDsf.Format().rate / 44100) + ", " +
                   Number(mDsf.Format().bitsPerSample) + " bit" +
                   (mDsf.Format().bitsPerSample == 1 ? "" : "s") + " per sample";
        }
        return "WAV " + mWav.Format().Describe() +
               (mWav.Format().extensible ? " (extensible)" : "");
    }

    // Call it after Open and before the first Fill: it sizes the scratch buffers from the file's
    // format and the driver's buffer. The parts are matched to the file's channels by index, so
    // there must not be more parts than channels.
    void Prepare(const std::vector<Part>& parts, long bufferSize, bool loop) {
        mParts = parts;
        mBufferSize = bufferSize;
        mLoop = loop && Frames() > 0;
        if (mDsd) {
            // One byte run for each channel of the file, because the DSF reader delivers the
            // channels separately; WAV frames come interleaved in the single mRaw.
            mChannelBytes.assign(static_cast<size_t>(Channels()),
                                 std::vector<uint8_t>(static_cast<size_t>(bufferSize / 8)));
        } else {
            mRaw.assign(static_cast<size_t>(bufferSize) * mWav.Format().FrameBytes(), 0);
        }
    }

    // One buffer of every file channel into chunk, silence after the end; the number
    // of the file's samples in it in *frames (0: the file is over). false when
    // reading failed, with the reason in *error.
    bool Fill(uint8_t* chunk, long* frames, const std::string& name, std::string* error) {
        *frames = 0;
        // Set by a rewind and cleared by any data. If a fresh pass yields nothing the loop ends,
        // where it would otherwise rewind for ever.
        bool rewound = false;
        // With buffers of 512 and a file of 1200 samples, three calls give 512, 512 and 176 and
        // the next gives 0. Looped, the third call takes 176 samples, rewinds and takes the other
        // 336 from the start. A short read is no end; just a read of nothing is.
        while (*frames < mBufferSize) {
            long got = 0;
            if (!(mDsd ? ReadDsd(chunk, *frames, &got) : ReadWav(chunk, *frames, &got))) {
                *error = FileError(name, "cannot be read");
                return false;
            }
            *frames += got;
            if (got > 0) {
                rewound = false;
                continue;
            }
            // Gapless: the file again from its start, within the same buffer.
            if (!mLoop || rewound) {
                break;
            }
            // The count belongs to one pass. Carried over, it would no longer match the file's
            // size, and ReadDsd would miss the last byte of the next pass.
            mPassBytes = 0;
            if (!(mDsd ? mDsf.Rewind() : mWav.Rewind())) {
                *error = FileError(name, "cannot be read");
                return false;
            }
            rewound = true;
        }
        // Fills what the file left open in each part. After 176 of 512 samples that is 336,
        // starting behind the samples already stored; a full buffer leaves a length of 0.
        for (const Part& part : mParts) {
            const SampleType& type = *part.type;
            // The offset is in bytes: a DSD sample is one bit, any other takes type.bytes. In DSD
            // *frames is a multiple of 8 here, since ReadDsd counts whole bytes.
            const long at = type.kind == SampleType::Dsd ? *frames / 8 : *frames * type.bytes;
            Silence(type, mBufferSize - (type.kind == SampleType::Dsd ? at * 8 : *frames),
                    chunk + part.offset + at);
        }
        return true;
    }

private:
    bool ReadWav(uint8_t* chunk, long at, long* got) {
        size_t count = 0;
        // Asks for no more than the rest of the buffer, so mRaw is large enough and the chunk is
        // not overrun. A count of 0 tells Fill that the pass is over.
        if (!mWav.Read(static_cast<size_t>(mBufferSize - at), mRaw.data(), &count)) {
            return false;
        }
        const WavFormat& format = mWav.Format();
        for (size_t c = 0; c < mParts.size(); ++c) {
            const SampleType& type = *mParts[c].type;
            uint8_t* target = chunk + mParts[c].offset + static_cast<size_t>(at) * type.bytes;
            // Turns interleaved frames into one run per channel. With 2-byte samples in 4-byte
            // frames, channel 1 comes from bytes 2, 6, 10 and so on, and lands side by side in its
            // own part.
            const uint8_t* source = mRaw.data() + c * format.SampleBytes();
            for (size_t f = 0; f < count; ++f) {
                StoreLevel(type, mWav.Level(source + f * format.FrameBytes()),
                           target + f * type.bytes);
            }
        }
        *got = static_cast<long>(count);
        return true;
    }

    // DSD goes whole bytes at a time; a last byte that holds fewer samples gets the
    // idle pattern's bits after them.
    bool ReadDsd(uint8_t* chunk, long at, long* got) {
        // Exact, because the position grows by whole bytes, eight samples each.
        const long atByte = at / 8;
        std::vector<uint8_t*> targets;
        for (std::vector<uint8_t>& bytes : mChannelBytes) {
            targets.push_back(bytes.data());
        }
        size_t count = 0;
        if (!mDsf.Read(static_cast<size_t>(mBufferSize / 8 - atByte), targets.data(), &count)) {
            return false;
        }
        mPassBytes += count;
        const uint64_t samples = mDsf.Format().samples;
        // The padding is needed just in the read that reaches the file's last byte, and when the
        // sample count is no multiple of 8. The test for count keeps bytes[count - 1] valid.
        const bool last = count > 0 && samples % 8 != 0 && mPassBytes == mDsf.Bytes();
        for (size_t c = 0; c < mParts.size(); ++c) {
            uint8_t* bytes = mChannelBytes[c].data();
            if (last) {
                // With 3 samples in the last byte, keep is 0xE0: the three top bits stay, as the
                // earliest sample is the highest bit, and the lower five come from the idle
                // pattern, 0x69 & 0x1F = 0x09.
                const uint8_t keep = static_cast<uint8_t>(0xFF << (8 - samples % 8));
                uint8_t& end = bytes[count - 1];
                end = static_cast<uint8_t>((end & keep) | (kDsdIdle & ~keep));
            }
            DsdToType(*mParts[c].type, bytes, count,
                      chunk + mParts[c].offset + static_cast<size_t>(atByte));
        }
        *got = static_cast<long>(count) * 8;
        return true;
    }

    bool mDsd = false;
    bool mLoop = false;
    WavReader mWav;
    DsfReader mDsf;
    std::vector<Part> mParts;
    long mBufferSize = 0;
    // One buffer of frames as the WAV file holds them, reused by each read.
    std::vector<uint8_t> mRaw;
    std::vector<std::vector<uint8_t>> mChannelBytes;
    uint64_t mPassBytes = 0; // of each channel in the file's pass under way
};

// A file the inputs go to: WAV of 32-bit integer or float samples as the driver's
// are, or DSF in DSD.
class Sink {
public:
    // Picks the file's format from the inputs and creates the file. It must succeed before Take,
    // Patch or Finish. The parts are copied, so the sink does not need the session's channels
    // later.
    bool Create(const std::wstring& path, const std::string& name, const std::vector<Part>& parts,
                bool dsd, uint32_t rate, long bufferSize, std::string* error) {
        mName = name;
        mParts = parts;
        mDsd = dsd;
        mBufferSize = bufferSize;
        if (dsd) {
            mChannelBytes.assign(parts.size(),
                                 std::vector<uint8_t>(static_cast<size_t>(bufferSize / 8)));
            return mDsf.Create(path, name, static_cast<int>(parts.size()), rate, error);
        }
        WavFormat format;
        format.channels = static_cast<int>(parts.size());
        format.rate = rate;
        format.bits = 32;
        format.validBits = 0;
        // One file has one sample format: a single float input makes it all float, and the valid
        // bits are the most any input has. Inputs of 16 and 24 bits give 24 valid bits in 32-bit
        // samples.
        for (const Part& part : parts) {
            const SampleType& type = *part.type;
            format.isFloat = format.isFloat || type.kind == SampleType::Float;
            format.validBits = std::max(format.validBits, type.bits);
        }
        mFileType = FindSampleType(format.isFloat ? ASIOSTFloat32LSB : ASIOSTInt32LSB);
        // Four bytes a sample, whichever of the two formats was chosen.
        mRaw.assign(static_cast<size_t>(bufferSize) * 4 * parts.size(), 0);
        return mWav.Create(path, name, format, error);
    }

    bool Dsd() const { return mDsd; }
    // Samples per channel in the file (bits in DSD).
    uint64_t Frames() const { return mDsd ? mDsf.Samples() : mWav.Frames(); }
    std::string Describe() const {
        return mDsd ? std::string("DSF, 1 bit per sample")
                    : std::string(mWav.Format().isFloat ? "32-bit float" : "32-bit integer") +
                          " WAV" + (mWav.Format().extensible ? " (extensible)" : "");
    }

    // Up to limit samples of a chunk (0: all of it). false when the file took no more.
    bool Take(const uint8_t* chunk, uint64_t limit, std::string* error) {
        long frames = mBufferSize;
        // With a limit of 1000 and buffers of 512 the first chunk gives 512 samples and the second
        // 488. The caller must not come here once the limit is reached, as the unsigned
        // subtraction would wrap; Drain checks that.
        if (limit > 0 && Frames() + static_cast<uint64_t>(frames) > limit) {
            frames = static_cast<long>(limit - Frames());
        }
        if (mDsd) {
            std::vector<const uint8_t*> sources;
            // Dividing by 8 loses nothing: Record rounds a DSD limit to whole bytes, and playing
            // sets no limit.
            for (size_t c = 0; c < mParts.size(); ++c) {
                DsdFromType(*mParts[c].type, chunk + mParts[c].offset,
                            static_cast<size_t>(frames / 8), mChannelBytes[c].data());
                sources.push_back(mChannelBytes[c].data());
            }
            return mDsf.Write(sources.data(), static_cast<size_t>(frames / 8), error);
        }
        const size_t frameBytes = 4 * mParts.size();
        for (size_t c = 0; c < mParts.size(); ++c) {
            const SampleType& type = *mParts[c].type;
            const uint8_t* source = chunk + mParts[c].offset;
            for (long f = 0; f < frames; ++f) {
                // The reverse of ReadWav: a run per channel becomes interleaved frames. With two
                // channels, sample 3 of channel 1 goes to byte 3 * 8 + 1 * 4 = 28.
                StoreLevel(*mFileType, LoadSample(type, source + f * type.bytes),
                           mRaw.data() + f * frameBytes + c * 4);
            }
        }
        return mWav.Write(mRaw.data(), static_cast<size_t>(frames), error);
    }

    // The runner calls Patch about once a second while it records; Finish comes once, after the
    // last chunk has been taken.
    bool Patch(std::string* error) { return mDsd ? mDsf.Patch(error) : mWav.Patch(error); }
    bool Finish(std::string* error) { return mDsd ? mDsf.Finish(error) : mWav.Finish(error); }

private:
    std::string mName;
    std::vector<Part> mParts;
    bool mDsd = false;
    long mBufferSize = 0;
    const SampleType* mFileType = nullptr;
    WavWriter mWav;
    DsfWriter mDsf;
    std::vector<uint8_t> mRaw;
    std::vector<std::vector<uint8_t>> mChannelBytes;
};

// The driver's side: a chunk from the play ring to the outputs, the inputs to a
// chunk of the record ring. Nothing here allocates, waits or touches a file.
class Transfer : public SessionClient {
public:
    // Laid out like the chunks of the play ring: the offsets here are the places where
    // Source::Fill put the channels.
    std::vector<Part> outputs;
    // Outputs beyond the file's channels. The driver may clear its buffers at start
    // with a silence of its own; these carry the host's.
    std::vector<Part> silent;
    std::vector<Part> inputs;
    // Null when nothing is played, as record is null when nothing is recorded. Both are set before
    // the session starts and stay as they are during the run.
    SampleRing* play = nullptr;
    SampleRing* record = nullptr;
    long bufferSize = 0;
    // The pre-roll's inputs hold nothing recorded: silence in their place keeps a
    // recording in step with what is played, or, with nothing played, they are left out.
    bool recordPreRoll = false;

    // These values cross between the threads: the command's thread sets sourceDone, and the
    // driver's thread writes the others.
    std::atomic<bool> sourceDone{false};
    std::atomic<long> ranDry{0};
    std::atomic<long> ranOver{0};
    std::atomic<long> playedChunks{0};
    std::atomic<int64_t> endPosition{-1}; // where the outputs went silent after the file

    // Called with the buffer half to serve and the position of the switch in samples. Outputs come
    // first; the recording part may return early, so nothing that has to happen at each switch can
    // be put behind it.
    void OnSwitch(long index, int64_t position) override {
        if (play != nullptr) {
            // Done first: when it is set, every chunk has been handed over.
            const bool done = sourceDone.load(std::memory_order_acquire);
            const uint8_t* chunk = play->ReadSlot();
            for (const Part& part : outputs) {
                uint8_t* half = static_cast<uint8_t*>(part.buffers[index]);
                if (chunk != nullptr) {
                    memcpy(half, chunk + part.offset, part.bytes);
                } else {
                    // Without this the half would keep its earlier contents and the device would
                    // repeat an old buffer.
                    Silence(*part.type, bufferSize, half);
                }
            }
            for (const Part& part : silent) {
                Silence(*part.type, bufferSize, static_cast<uint8_t*>(part.buffers[index]));
            }
            if (chunk != nullptr) {
                // Comes after the copying, since from here on the file's side may overwrite the
                // slot.
                play->Release();
                ++playedChunks;
            } else if (!done) {
                // An empty ring is a fault just while the file still has data. After its end the
                // first empty switch marks the end position, and later ones leave it alone.
                ++ranDry;
            } else if (endPosition.load(std::memory_order_relaxed) < 0) {
                endPosition.store(position, std::memory_order_release);
            }
        }
        if (record != nullptr) {
            // With buffers of 512, the pre-roll is the positions below kPreRollSwitches times 512.
            const bool preRoll = position < Session::kPreRollSwitches * bufferSize;
            if (preRoll && !recordPreRoll) {
                return;
            }
            uint8_t* slot = record->WriteSlot();
            // The ring is full, so this buffer is lost and the recording becomes one buffer
            // shorter. Waiting for room would hold up the driver.
            if (slot == nullptr) {
                ++ranOver;
                return;
            }
            for (const Part& part : inputs) {
                if (preRoll) {
                    Silence(*part.type, bufferSize, slot + part.offset);
                } else {
                    memcpy(slot + part.offset, part.buffers[index], part.bytes);
                }
            }
            // Makes the slot visible to the other thread, so it comes after all inputs have been
            // copied.
            record->CommitWrite();
        }
    }
};

// None keeps the loop in Run going. Summarize counts End and Interrupted as good endings and the
// rest as failures.
enum class Stop { None, End, Interrupted, Reset, RateChanged, Stalled, Failed };

struct RunResult {
    Stop stop = Stop::None;
    double elapsed = 0;
    std::string error;
    uint64_t played = 0; // the file's samples that went out
};

// The command thread's side of a run: it keeps the play ring full, empties the record ring,
// watches for a reason to stop and shows the progress. The count of samples produced is not reset
// by Run, so use one object for one run.
class Runner {
public:
    Runner(Session& session, Transfer& transfer) : mSession(session), mTransfer(transfer) {
        QueryPerformanceFrequency(&mFrequency);
    }

    // Plays source (when given) and records into sink (when given) until the file has
    // played out with its tail (tail samples after its end), limit samples are
    // recorded (0: no limit) or something stops it.
    RunResult Run(Source* source, const std::string& sourceName, Sink* sink, uint64_t limit,
                  int64_t tail, uint64_t fileFrames) {
        RunResult result;
        mSource = source;
        mSourceName = sourceName;
        mSink = sink;
        mLimit = limit;
        // Fills the ring before the driver starts, so that the first switches find data. A file
        // that cannot be read fails here, before anything sounds.
        if (source != nullptr && !Produce(&result.error)) {
            result.stop = Stop::Failed;
            return result;
        }
        std::string error;
        if (!mSession.Start(&mTransfer, &error)) {
            result.stop = Stop::Failed;
            result.error = error;
            return result;
        }
        LARGE_INTEGER begin, now;
        QueryPerformanceCounter(&begin);
        double nextStatus = 0.5, nextPatch = 1.0, lastProgress = 0;
        long lastSwitches = 0;
        // 512 samples at 48000 Hz give 8 periods of 0.085 s in all, so the 2 s hold. 16384 samples
        // at 44100 Hz give 2.97 s, which is then the limit. A rate of 0 is taken as 1 to avoid
        // dividing by zero.
        const double stall = std::max(kStallSeconds, 8.0 * mSession.BufferSize() /
                                                         std::max<uint32_t>(mSession.Rate(), 1));
        for (;;) {
            Sleep(kPollMs);
            QueryPerformanceCounter(&now);
            result.elapsed =
                static_cast<double>(now.QuadPart - begin.QuadPart) / mFrequency.QuadPart;
            // Errors break out of the loop instead of returning, so that the session is closed and
            // the recording drained below.
            if (source != nullptr && !Produce(&result.error)) {
                result.stop = Stop::Failed;
                break;
            }
            if (sink != nullptr && !Drain(&result.error)) {
                result.stop = Stop::Failed;
                break;
            }
            // A changed count of switches is the sign of life: it moves the time from which a
            // stall is measured.
            const long switches = mSession.Switches();
            if (switches != lastSwitches) {
                lastSwitches = switches;
                lastProgress = result.elapsed;
            }
            const int64_t end = mTransfer.endPosition.load(std::memory_order_acquire);
            const int64_t position = static_cast<int64_t>(switches) * mSession.BufferSize();
            // The first condition that holds gives the reason, so a stop asked for by the user is
            // reported as such even if the driver wants a reset in the same round.
            if (Session::StopRequested()) {
                result.stop = Stop::Interrupted;
            } else if (mSession.ResetRequested()) {
                result.stop = Stop::Reset;
            } else if (mSession.RateChanged()) {
                result.stop = Stop::RateChanged;
            } else if (source != nullptr && end >= 0 && position >= end + tail) {
                result.stop = Stop::End;
            } else if (source == nullptr && limit > 0 && sink->Frames() >= limit) {
                result.stop = Stop::End;
            } else if (result.elapsed - lastProgress > stall) {
                result.stop = Stop::Stalled;
            }
            if (result.stop != Stop::None) {
                break;
            }
            if (sink != nullptr && result.elapsed >= nextPatch) {
                // A recording cut off by anything short of a clean stop stays a whole file.
                if (!sink->Patch(&result.error)) {
                    result.stop = Stop::Failed;
                    break;
                }
                // Counting on from the planned time rather than from now keeps the average pace
                // when a round comes late.
                nextPatch += 1.0;
            }
            if (result.elapsed >= nextStatus) {
                PrintStatus(result.elapsed, position, fileFrames);
                nextStatus += 0.5;
            }
        }
        // Closing comes before the last Drain: with the driver stopped no new chunks arrive, so
        // the loop there ends and the tail of the recording still reaches the file.
        mSession.Close();
        mStatus.End();
        if (sink != nullptr) {
            std::string drainError;
            // An error that stopped the run is kept; one from this last pass is reported only when
            // there was none before.
            if (!Drain(&drainError) && result.error.empty()) {
                result.error = drainError;
                result.stop = Stop::Failed;
            }
        }
        const uint64_t chunks = static_cast<uint64_t>(mTransfer.playedChunks.load());
        // The smaller count holds. A file of 1200 samples in three chunks of 512 makes 1536
        // against 1200 produced, so 1200. Stopped after one chunk with all three in the ring, it
        // is 512.
        result.played = std::min(chunks * static_cast<uint64_t>(mSession.BufferSize()), mProduced);
        return result;
    }

private:
    // Fills the play ring from the file.
    bool Produce(std::string* error) {
        // The flag is written by this same thread, so no ordering is needed to read it here.
        if (mTransfer.sourceDone.load(std::memory_order_relaxed)) {
            return true;
        }
        // Runs until the ring is full, when WriteSlot gives null, or the file is over.
        while (uint8_t* slot = mTransfer.play->WriteSlot()) {
            long frames = 0;
            if (!mSource->Fill(slot, &frames, mSourceName, error)) {
                return false;
            }
            // The slot is left uncommitted, so no chunk of pure silence is queued. The release
            // order makes the chunks committed before visible to a driver thread that sees the
            // flag.
            if (frames == 0) {
                mTransfer.sourceDone.store(true, std::memory_order_release);
                return true;
            }
            mProduced += static_cast<uint64_t>(frames);
            mTransfer.play->CommitWrite();
        }
        return true;
    }

    // Empties the record ring into the file; chunks past the limit are dropped.
    bool Drain(std::string* error) {
        while (const uint8_t* chunk = mTransfer.record->ReadSlot()) {
            // Keeps Take from being called at the limit. Chunks past it are still released, so the
            // ring does not fill up and count as overrun while the run winds down.
            const bool room = mLimit == 0 || mSink->Frames() < mLimit;
            if (room && !mSink->Take(chunk, mLimit, error)) {
                return false;
            }
            // Released after Take is finished with the chunk, as the driver may overwrite the slot
            // from then on.
            mTransfer.record->Release();
        }
        return true;
    }

    void PrintStatus(double elapsed, int64_t position, uint64_t fileFrames) {
        const uint32_t rate = mSession.Rate();
        char text[200];
        int used = snprintf(text, sizeof(text), "%6.1f s  at %.1f s", elapsed,
                            Seconds(static_cast<uint64_t>(position), rate));
        const auto add = [&](const char* format, auto... values) {
            // snprintf returns the length it wanted, even when it cut the text. Once that passes
            // the buffer's size nothing more is added, so the remaining size cannot become
            // negative.
            if (used >= 0 && static_cast<size_t>(used) < sizeof(text)) {
                used += snprintf(text + used, sizeof(text) - used, format, values...);
            }
        };
        // 0 stands for no known total, as when recording or looping, and the total is then left
        // out.
        if (fileFrames > 0) {
            add(" of %.1f s", Seconds(fileFrames, rate));
        }
        add("  switches %ld  missed %ld  late %ld", mSession.Switches(), mSession.Missed(),
            mSession.Late());
        if (mSink != nullptr) {
            add("  recorded %.1f s", Seconds(mSink->Frames(), rate));
        }
        mStatus.Show(text);
    }

    // References: the session and the transfer must outlive the runner.
    Session& mSession;
    Transfer& mTransfer;
    StatusLine mStatus;
    LARGE_INTEGER mFrequency;
    Source* mSource = nullptr;
    std::string mSourceName;
    Sink* mSink = nullptr;
    uint64_t mLimit = 0;
    uint64_t mProduced = 0;
};

// Keeps the session's order. The pointers lead into the session's own channel list, so they must
// not be used after it closes; LayOut and ChannelNumbers copy what is needed later.
std::vector<const SessionChannel*> Direction(const Session& session, bool input) {
    std::vector<const SessionChannel*> channels;
    for (const SessionChannel& channel : session.Channels()) {
        if (channel.input == input) {
            channels.push_back(&channel);
        }
    }
    return channels;
}

// The lines every run ends with; true when nothing went wrong.
bool Summarize(const Session& session, const Transfer& transfer, const RunResult& result,
               const Sink* sink, const std::string& sinkName, const std::string& inputs) {
    const uint32_t rate = session.Rate();
    // Ctrl-C is a normal way to end a run, so it counts as success unless data was lost.
    bool ok = result.stop == Stop::End || result.stop == Stop::Interrupted;
    switch (result.stop) {
    case Stop::Interrupted:
        printf("  stopped by Ctrl-C after %.1f s\n", result.elapsed);
        break;
    case Stop::Reset:
        printf("  stopped: the driver asked for a reset after %ld switches\n", session.Switches());
        break;
    case Stop::RateChanged:
        printf("  stopped: the driver's sample rate changed after %ld switches\n",
               session.Switches());
        break;
    case Stop::Stalled:
        printf("  stopped: the device stopped delivering after %ld switches\n", session.Switches());
        break;
    // A normal end needs no line of its own, and a failure's reason is printed by Finish.
    default:
        break;
    }
    const long missed = session.Missed();
    printf("  time %.1f s, switches %ld, missed switches %ld%s\n", result.elapsed,
           session.Switches(), missed, missed > 0 ? ": data was lost" : "");
    printf("  %s\n", DropOutLine(session.DropOuts()).c_str());
    printf("  %s\n", session.Clock().Line().c_str());
    // Read off the clock, so a sign only: it does not fail the run.
    const long late = session.Late();
    if (late > 0) {
        printf("  late switches %ld: the device may have played a buffer before it was written\n",
               late);
    }
    // A missed switch fails the run even when it ended as planned, since samples were lost.
    ok = ok && missed == 0;
    if (sink != nullptr) {
        printf("  recorded %llu samples (%.3f s) of inputs %s to %s, %s%s\n",
               static_cast<unsigned long long>(sink->Frames()), Seconds(sink->Frames(), rate),
               inputs.c_str(), sinkName.c_str(), sink->Describe().c_str(),
               missed > 0 ? ", with gaps where switches were missed" : "");
    }
    const long dry = transfer.ranDry, over = transfer.ranOver;
    // Either ring failing means gaps in what was heard or recorded, which fails the run as well.
    if (dry > 0 || over > 0) {
        if (dry > 0) {
            printf("  the play ring ran dry at %ld switches: the file was not read in time\n", dry);
        }
        if (over > 0) {
            printf("  the record ring ran over at %ld switches: the file was not written in time, "
                   "data was lost\n",
                   over);
        }
        ok = false;
    }
    printf("result: %s\n", ok ? "OK" : "FAILED");
    return ok;
}

// The sink is finished even after a failed run, so that what was recorded becomes a complete file.
// One error is printed at most, the run's before the file's. Success needs a good summary, a
// finished file and no error.
int Finish(Sink* sink, const RunResult& result, bool ok) {
    std::string error;
    bool written = sink == nullptr || sink->Finish(&error);
    if (!result.error.empty()) {
        PrintError(result.error);
    } else if (!written) {
        PrintError(error);
    }
    return ok && written && result.error.empty() ? kExitOk : kExitFailure;
}

// The first channel's type stands for all of them. It needs the channel list, so it is called
// before the run, which ends by closing the session.
std::string Describe(const Session& session) {
    const std::vector<SessionChannel>& channels = session.Channels();
    const SampleType* type = channels.empty() ? nullptr : channels.front().type;
    const bool dsd = type != nullptr && type->kind == SampleType::Dsd;
    return "driver \"" + session.DriverName() + "\", " + (dsd ? "DSD" : "PCM") + " " +
           Number(session.Rate()) + " Hz, buffer " + Number(session.BufferSize()) + ", " +
           (type != nullptr ? type->name : "");
}

// The setup for a direction that is not used: neither all channels nor any by number.
ChannelList None() {
    ChannelList list;
    list.all = false;
    return list;
}

// The file is created after the driver has opened, so a driver that cannot be used leaves no file
// behind and does not overwrite an older recording.
int Record(const RecordOptions& options) {
    SessionOptions setup;
    setup.driver = options.driver;
    setup.dsd = options.dsd;
    setup.sampleRate = options.sampleRate;
    setup.bufferSize = options.bufferSize;
    setup.inputs = options.inputs;
    setup.outputs = None();
    Session session;
    std::string error;
    if (!session.Open(setup, &error)) {
        PrintError(error);
        return kExitFailure;
    }
    const std::vector<const SessionChannel*> inputs = Direction(session, true);
    Transfer transfer;
    transfer.bufferSize = session.BufferSize();
    // The layout comes first, since its chunk size sizes the ring and its parts tell the sink the
    // sample types.
    const size_t chunkBytes = LayOut(inputs, session.BufferSize(), &transfer.inputs);
    SampleRing ring;
    ring.Reset(chunkBytes, RingChunks(chunkBytes, session.BufferSize(), session.Rate()));
    transfer.record = &ring;
    Sink sink;
    if (!sink.Create(options.file, options.fileName, transfer.inputs, options.dsd, session.Rate(),
                     session.BufferSize(), &error)) {
        PrintError(error);
        return kExitFailure;
    }
    uint64_t limit = 0;
    if (options.seconds > 0) {
        // 2.5 s at 44100 Hz make 110250 samples. A time so short that it rounds to 0 must still
        // become 1, as 0 means no limit. In DSD 28 samples become 24, and anything below 8 becomes
        // 8.
        limit = static_cast<uint64_t>(llround(options.seconds * session.Rate()));
        // DSD is written in whole bytes.
        limit = options.dsd ? std::max<uint64_t>(limit / 8 * 8, 8) : std::max<uint64_t>(limit, 1);
    }
    // Before the run: the channels go when the session closes.
    const std::string described = Describe(session);
    const std::string inputList = ChannelNumbers(inputs);
    Runner runner(session, transfer);
    // Nothing is played, so there is no source, no tail and no length to show; the limit or a stop
    // ends the run.
    const RunResult result = runner.Run(nullptr, std::string(), &sink, limit, 0, 0);
    printf("record: %s\n", described.c_str());
    const bool ok = Summarize(session, transfer, result, &sink, options.fileName, inputList);
    return Finish(&sink, result, ok);
}

// What the file and the options alone can decide is checked before the driver is opened, and a
// wrong combination of options returns kExitUsage. What depends on the driver returns
// kExitFailure.
int Play(const PlayOptions& options) {
    Source source;
    std::string error;
    if (!source.Open(options.file, options.fileName, &error)) {
        PrintError(error);
        return kExitFailure;
    }
    const int fileChannels = source.Channels();
    // What comes back is recorded as what plays.
    const std::string misfit =
        options.record.empty() ? std::string() : RecordingNameMisfit(options.recordName, source.Dsd());
    if (!misfit.empty()) {
        PrintError("--record " + misfit + ", as " + options.fileName + " plays " +
                   (source.Dsd() ? "DSD" : "PCM") + " (asiohost play --help shows the usage)");
        return kExitUsage;
    }
    // More outputs than the file has channels are allowed and stay silent. When all outputs are
    // asked for, their number is known only once the driver is open, and the check further down
    // covers it.
    if (!options.outputs.all &&
        options.outputs.channels.size() < static_cast<size_t>(fileChannels)) {
        const size_t listed = options.outputs.channels.size();
        PrintError("--outputs lists " + Number(static_cast<int64_t>(listed)) +
                   (listed == 1 ? " output" : " outputs") + " for the " + Number(fileChannels) +
                   " channels of " + options.fileName + " (asiohost play --help shows the usage)");
        return kExitUsage;
    }
    const bool recording = !options.record.empty();
    SessionOptions setup;
    setup.driver = options.driver;
    // The file decides between DSD and PCM and sets the rate, so the samples are not resampled
    // here.
    setup.dsd = source.Dsd();
    setup.sampleRate = source.Rate();
    setup.bufferSize = options.bufferSize;
    setup.inputs = recording ? options.inputs : None();
    setup.outputs = options.outputs;
    Session session;
    if (!session.Open(setup, &error)) {
        PrintError(error);
        return kExitFailure;
    }
    const std::vector<const SessionChannel*> outputs = Direction(session, false);
    if (outputs.size() < static_cast<size_t>(fileChannels)) {
        session.Close();
        PrintError(options.fileName + " has " + Number(fileChannels) + " channels, the driver " +
                   Number(static_cast<int64_t>(outputs.size())) + " output" +
                   (outputs.size() == 1 ? "" : "s"));
        return kExitFailure;
    }
    // Covers the outputs that would stay silent too, as those are also written at each switch.
    for (const SessionChannel* channel : outputs) {
        if (channel->type->type == ASIOSTDSDInt8NER8) {
            session.Close();
            PrintError("output channel " + Number(channel->number) +
                       " takes DSDInt8NER8, which asiohost does not play");
            return kExitFailure;
        }
    }
    // The file's channels to the first outputs listed; the others stay silent.
    const std::vector<const SessionChannel*> fed(outputs.begin(), outputs.begin() + fileChannels);
    Transfer transfer;
    transfer.bufferSize = session.BufferSize();
    transfer.recordPreRoll = true;
    const size_t playBytes = LayOut(fed, session.BufferSize(), &transfer.outputs);
    // Silence is written straight to the driver's buffers, so neither the offsets nor the returned
    // size are needed.
    LayOut(std::vector<const SessionChannel*>(outputs.begin() + fileChannels, outputs.end()),
           session.BufferSize(), &transfer.silent);
    SampleRing playRing;
    playRing.Reset(playBytes, RingChunks(playBytes, session.BufferSize(), session.Rate()));
    transfer.play = &playRing;
    // Needs the finished layout, and has to come before the run, whose first step already fills
    // chunks.
    source.Prepare(transfer.outputs, session.BufferSize(), options.loop);

    const std::vector<const SessionChannel*> inputs = Direction(session, true);
    SampleRing recordRing;
    Sink sink;
    if (recording) {
        const size_t recordBytes = LayOut(inputs, session.BufferSize(), &transfer.inputs);
        recordRing.Reset(recordBytes,
                         RingChunks(recordBytes, session.BufferSize(), session.Rate()));
        transfer.record = &recordRing;
        if (!sink.Create(options.record, options.recordName, transfer.inputs, source.Dsd(),
                         session.Rate(), session.BufferSize(), &error)) {
            session.Close();
            PrintError(error);
            return kExitFailure;
        }
    }
    // The last sample leaves after the output latency and, when it is recorded, comes
    // back after the input latency; two buffers more for what a driver leaves out.
    const int64_t tail = session.OutputLatency() + (recording ? session.InputLatency() : 0) +
                         2 * session.BufferSize();
    const std::string described = Describe(session);
    const std::string inputList = ChannelNumbers(inputs);
    const std::string outputList = ChannelNumbers(fed);
    Runner runner(session, transfer);
    // No limit: a recording lasts as long as the playing. A looped file does not end by itself, so
    // it is stopped from outside, and it passes 0 as its length.
    const RunResult result = runner.Run(&source, options.fileName, recording ? &sink : nullptr, 0,
                                        tail, options.loop ? 0 : source.Frames());
    printf("play: %s\n", described.c_str());
    printf("  file %s: %s, %d channel%s, %u Hz, %llu samples (%.3f s), to outputs %s%s\n",
           options.fileName.c_str(), source.Describe().c_str(), fileChannels,
           fileChannels == 1 ? "" : "s", source.Rate(),
           static_cast<unsigned long long>(source.Frames()),
           Seconds(source.Frames(), source.Rate()), outputList.c_str(),
           options.loop ? ", looped" : "");
    // A last DSD byte counts whole, though it may hold fewer of the file's samples.
    const uint64_t played = options.loop ? result.played : std::min(result.played, source.Frames());
    printf("  played %llu samples (%.3f s)\n", static_cast<unsigned long long>(played),
           Seconds(played, session.Rate()));
    const bool ok = Summarize(session, transfer, result, recording ? &sink : nullptr,
                              options.recordName, inputList);
    return Finish(recording ? &sink : nullptr, result, ok);
}

} // namespace

// The handler surrounds the whole command, opening the driver included. Record returns here on
// success and error alike, so the handler is removed in both cases.
int RunRecord(const RecordOptions& options) {
    Session::InstallStopHandler();
    const int code = Record(options);
    Session::RemoveStopHandler();
    return code;
}

// The same bracket as for recording; Play's many early returns need no handling of the stop
// handler themselves.
int RunPlay(const PlayOptions& options) {
    Session::InstallStopHandler();
    const int code = Play(options);
    Session::RemoveStopHandler();
    return code;
}
