#pragma once

// A ring of equal chunks between one producer thread and one consumer thread, with
// no lock: the driver's thread takes or gives one chunk a switch and never waits,
// the command's thread reads or writes the file on the other side.

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <vector>

class SampleRing {
public:
    // Not while either side is using it.
    void Reset(size_t chunkBytes, size_t chunks) {
        mChunkBytes = chunkBytes;
        mChunks = chunks;
        mData.assign(chunkBytes * chunks, 0);
        mWritten.store(0, std::memory_order_relaxed);
        mRead.store(0, std::memory_order_relaxed);
    }

    size_t ChunkBytes() const { return mChunkBytes; }
    size_t Chunks() const { return mChunks; }
    // Chunks written and not read yet, as either side sees it.
    size_t Filled() const {
        return static_cast<size_t>(mWritten.load(std::memory_order_acquire) -
                                   mRead.load(std::memory_order_acquire));
    }

    // Producer: the next free chunk, nullptr when the ring is full; Commit hands it over.
    uint8_t* WriteSlot() {
        const uint64_t written = mWritten.load(std::memory_order_relaxed);
        if (written - mRead.load(std::memory_order_acquire) >= mChunks) {
            return nullptr;
        }
        return mData.data() + static_cast<size_t>(written % mChunks) * mChunkBytes;
    }
    void CommitWrite() {
        mWritten.store(mWritten.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    // Consumer: the oldest chunk, nullptr when the ring is empty; Release gives it back.
    const uint8_t* ReadSlot() const {
        const uint64_t read = mRead.load(std::memory_order_relaxed);
        if (mWritten.load(std::memory_order_acquire) == read) {
            return nullptr;
        }
        return mData.data() + static_cast<size_t>(read % mChunks) * mChunkBytes;
    }
    void Release() {
        mRead.store(mRead.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

private:
    size_t mChunkBytes = 0;
    size_t mChunks = 0;
    std::vector<uint8_t> mData;
    std::atomic<uint64_t> mWritten{0};
    std::atomic<uint64_t> mRead{0};
};
