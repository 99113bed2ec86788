// The line from an output back into the input of the same number: what the device
// plays comes back after the converters' delays, at any number of samples.

#include "vdev/BusCore.h"

#include <string.h>

#include <new>

namespace vdev {
namespace internal {

namespace {

// What the line carries before the host's first half: PCM silence, and the DSD idle
// pattern the host writes before it starts.
const uint8_t kPcmSilence = 0x00;
const uint8_t kDsdSilence = 0x69;

// DSD bits go out most significant first.
inline bool GetBit(const uint8_t* bytes, uint64_t bit) {
    return (bytes[bit >> 3] >> (7 - (bit & 7))) & 1;
}

inline void SetBit(uint8_t* bytes, uint64_t bit, bool value) {
    const uint8_t mask = static_cast<uint8_t>(0x80u >> (bit & 7));
    bytes[bit >> 3] = value ? static_cast<uint8_t>(bytes[bit >> 3] | mask)
                            : static_cast<uint8_t>(bytes[bit >> 3] & ~mask);
}

} // namespace

// DSD moves a byte at a time when the ring, the halves and the place in the ring all
// fall on whole bytes, as with the usual delays; otherwise a bit at a time.
bool LoopbackLine::WholeBytes(uint64_t at) const {
    return at % 8 == 0 && mCapacity % 8 == 0 && mBufferSize % 8 == 0;
}

bool LoopbackLine::Prepare(bool dsd, uint32_t bufferSize, uint64_t delay, uint64_t corrupted) {
    mDsd = dsd;
    mCorrupted = corrupted;
    mBufferSize = bufferSize;
    // The two halves in flight and the delay beyond them.
    mCapacity = 2ull * bufferSize + delay;
    const uint64_t bytes = dsd ? (mCapacity + 7) / 8 : mCapacity * kPcmBytes;
    if (delay > VirtualBus::kMaxLoopbackDelay || bytes > static_cast<uint64_t>(SIZE_MAX)) {
        return false;
    }
    try {
        mRing.assign(static_cast<size_t>(bytes), dsd ? kDsdSilence : kPcmSilence);
    } catch (const std::bad_alloc&) {
        return false;
    }
    mWritten = delay;
    mRead = 0;
    return true;
}

void LoopbackLine::Play(const uint8_t* half, uint32_t halfBytes) {
    if (mDsd) {
        const uint64_t have = 8ull * halfBytes;
        uint64_t at = mWritten % mCapacity;
        if (WholeBytes(at)) {
            // Byte for byte: the delay and the halves fall on the ring's byte grid.
            for (uint32_t s = 0; s < mBufferSize;) {
                uint32_t run = mBufferSize - s;
                if (run > mCapacity - at) {
                    run = static_cast<uint32_t>(mCapacity - at);
                }
                uint8_t* target = &mRing[static_cast<size_t>(at / 8)];
                const uint32_t copied =
                    s >= have ? 0 : static_cast<uint32_t>(run < have - s ? run : have - s);
                memcpy(target, half + s / 8, copied / 8);
                memset(target + copied / 8, kDsdSilence, (run - copied) / 8);
                s += run;
                at = (at + run) % mCapacity;
            }
        } else {
            for (uint32_t s = 0; s < mBufferSize; ++s) {
                const bool bit = s < have ? GetBit(half, s) : GetBit(&kDsdSilence, s & 7);
                SetBit(mRing.data(), at, bit);
                if (++at == mCapacity) {
                    at = 0;
                }
            }
        }
    } else {
        const uint32_t have = halfBytes / kPcmBytes;
        for (uint32_t s = 0; s < mBufferSize;) {
            const uint64_t at = (mWritten + s) % mCapacity;
            uint32_t run = mBufferSize - s;
            if (run > mCapacity - at) {
                run = static_cast<uint32_t>(mCapacity - at);
            }
            uint8_t* target = &mRing[static_cast<size_t>(at * kPcmBytes)];
            if (s >= have) {
                memset(target, kPcmSilence, static_cast<size_t>(run) * kPcmBytes);
            } else {
                const uint32_t copied = run < have - s ? run : have - s;
                memcpy(target, half + static_cast<size_t>(s) * kPcmBytes,
                       static_cast<size_t>(copied) * kPcmBytes);
                run = copied;
            }
            s += run;
        }
    }
    mWritten += mBufferSize;
}

void LoopbackLine::Record(uint8_t* half, uint32_t halfBytes) {
    if (mDsd) {
        const uint64_t room = 8ull * halfBytes;
        const uint32_t bits = static_cast<uint32_t>(mBufferSize < room ? mBufferSize : room);
        uint64_t at = mRead % mCapacity;
        if (WholeBytes(at) && bits % 8 == 0) {
            for (uint32_t s = 0; s < bits;) {
                uint32_t run = bits - s;
                if (run > mCapacity - at) {
                    run = static_cast<uint32_t>(mCapacity - at);
                }
                memcpy(half + s / 8, &mRing[static_cast<size_t>(at / 8)], run / 8);
                s += run;
                at = (at + run) % mCapacity;
            }
        } else {
            for (uint32_t s = 0; s < bits; ++s) {
                SetBit(half, s, GetBit(mRing.data(), at));
                if (++at == mCapacity) {
                    at = 0;
                }
            }
        }
    } else {
        const uint32_t room = halfBytes / kPcmBytes;
        const uint32_t samples = mBufferSize < room ? mBufferSize : room;
        for (uint32_t s = 0; s < samples;) {
            const uint64_t at = (mRead + s) % mCapacity;
            uint32_t run = samples - s;
            if (run > mCapacity - at) {
                run = static_cast<uint32_t>(mCapacity - at);
            }
            memcpy(half + static_cast<size_t>(s) * kPcmBytes,
                   &mRing[static_cast<size_t>(at * kPcmBytes)],
                   static_cast<size_t>(run) * kPcmBytes);
            s += run;
        }
    }
    // The one unit a faulty line gets wrong: bit 0 of a PCM sample's lowest byte, or the
    // DSD bit itself.
    if (mCorrupted > mRead && mCorrupted <= mRead + mBufferSize) {
        const uint64_t unit = mCorrupted - 1 - mRead;
        if (mDsd) {
            if (unit < 8ull * halfBytes) {
                SetBit(half, unit, !GetBit(half, unit));
            }
        } else if (unit < halfBytes / kPcmBytes) {
            half[static_cast<size_t>(unit) * kPcmBytes] ^= 1;
        }
    }
    mRead += mBufferSize;
}

} // namespace internal
} // namespace vdev
