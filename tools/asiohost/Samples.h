#pragma once

// Sample types as text, test signals written in a channel's own type, and levels
// read back from it. Nothing here allocates: the buffer switch uses all of it.

#include "asio/AsioHostInterface.h"

#include <stddef.h>
#include <stdint.h>

#include <vector>

enum class Signal { Ramp, Sine, Silence };

struct SampleType {
    enum Kind { Integer, Float, Dsd };
    ASIOSampleType type;
    const char* name;
    Kind kind;
    int bytes; // per sample; 1 for DSD, where it holds eight samples
    int bits;  // significant bits of an integer sample
    bool bigEndian;
};

// nullptr for a type this host does not know.
const SampleType* FindSampleType(ASIOSampleType type);
const char* SampleTypeName(ASIOSampleType type);

// Bytes of one buffer half of bufferSize samples.
long HalfBytes(const SampleType& type, long bufferSize);

// One PCM sample: value is full scale at 2^31 and keeps its top type.bits bits in
// an integer type; what LoadSample reads back is full scale at 1.0.
void StoreSample(const SampleType& type, int32_t value, uint8_t* target);
double LoadSample(const SampleType& type, const uint8_t* source);
// One PCM sample from a level, full scale at 1.0: an integer type takes the nearest
// step and clips; a float type takes the level as it is. What LoadSample read from a
// type of at most as many bits comes back unchanged.
void StoreLevel(const SampleType& type, double level, uint8_t* target);

// DSD bytes whose first sample in time is the most significant bit, from or to the
// type's own order (DSDInt8LSB1 holds the first sample in the least significant bit).
void DsdToType(const SampleType& type, const uint8_t* msbFirst, size_t bytes, uint8_t* target);
void DsdFromType(const SampleType& type, const uint8_t* source, size_t bytes, uint8_t* msbFirst);
uint8_t ReverseBits(uint8_t byte);

// Writes frames samples of the signal for channel, frame first onward. The same
// arguments always give the same bytes, so a copy that comes back can be compared.
void FillSignal(const SampleType& type, Signal signal, long channel, uint64_t first, long frames,
                uint32_t sampleRate, void* target);

// The largest magnitude in frames samples, 1.0 being full scale; -1 for DSD.
double Peak(const SampleType& type, const void* source, long frames);

// What comes back on an input from the output of this channel delayed: frames
// samples of the signal from frame `first` on, where frames before 0 are silence
// (for DSD the idle pattern on the target's own byte grid) and DSD is delayed by
// bits. work holds frames / 8 + 2 bytes (DSD only).
void FillDelayed(const SampleType& type, Signal signal, long channel, int64_t first, long frames,
                 uint32_t sampleRate, uint8_t* work, void* target);

// What a buffer read while it was being written over, older by newer, holds: newer
// whole (written before), older whole (not yet), torn (each bit newer's or older's,
// some of each), or neither (not a late write at all).
enum class Overwrite { Newer, Older, Torn, Neither, NotRead };
Overwrite ReadDuringOverwrite(const uint8_t* data, const uint8_t* newer, const uint8_t* older,
                              size_t bytes);

// Whether buffers written one after another in this order, read as given (NotRead:
// not read), were read while they were being written: the first ones as written,
// then the rest as before or torn, and some of each. Buffers all read as before were
// not written late; they were read from the wrong place.
bool ReadDuringLateWrite(const std::vector<Overwrite>& reads);

// The first of frames samples that is not silence (DSD: a bit off the idle pattern
// on the data's own byte grid); -1 when all are.
long FirstSound(const SampleType& type, const void* data, long frames);
