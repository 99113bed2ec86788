#pragma once

#include <windows.h>

#include <atomic>
#include <stdint.h>
#include <string.h>
#include <type_traits>

// A small record that one thread publishes and any thread reads, without either
// ever waiting for the other to leave a lock: a time-critical writer must not be
// held up by a reader that the scheduler preempted. A sequence count is odd while a
// write is under way; a reader copies the record between two loads of the count and
// retries until both were the same even value, so that every copy is one whole
// publication. A write that finds another one under way is turned away
// (TryPublish) or waits for it (Publish), so two writers never mix their records.
template <typename T> class WnSeqRecord {
    static_assert(std::is_trivially_copyable<T>::value, "the record is copied word by word");
    static_assert(sizeof(T) % sizeof(uint32_t) == 0, "the record is whole 32-bit words");

public:
    WnSeqRecord() : mSequence(0) {
        for (std::atomic<uint32_t>& word : mWords) {
            word.store(0, std::memory_order_relaxed);
        }
    }
    WnSeqRecord(const WnSeqRecord&) = delete;
    WnSeqRecord& operator=(const WnSeqRecord&) = delete;

    // false, with nothing written, while another write is under way. Never waits.
    bool TryPublish(const T& value) {
        uint32_t sequence = mSequence.load(std::memory_order_relaxed);
        if ((sequence & 1) != 0 ||
            !mSequence.compare_exchange_strong(sequence, sequence + 1, std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
            return false;
        }
        // No word may become visible before the count turned odd.
        std::atomic_thread_fence(std::memory_order_release);
        uint32_t words[kWords];
        memcpy(words, &value, sizeof(words));
        for (size_t i = 0; i < kWords; ++i) {
            mWords[i].store(words[i], std::memory_order_relaxed);
        }
        mSequence.store(sequence + 2, std::memory_order_release);
        return true;
    }

    // For writers that may wait: another write takes a few stores.
    void Publish(const T& value) {
        while (!TryPublish(value)) {
            Pause();
        }
    }

    T Read() const {
        uint32_t words[kWords];
        for (;;) {
            const uint32_t before = mSequence.load(std::memory_order_acquire);
            if ((before & 1) == 0) {
                for (size_t i = 0; i < kWords; ++i) {
                    words[i] = mWords[i].load(std::memory_order_relaxed);
                }
                // The words are read before the count is read again.
                std::atomic_thread_fence(std::memory_order_acquire);
                if (mSequence.load(std::memory_order_relaxed) == before) {
                    break;
                }
            }
            Pause();
        }
        T value;
        memcpy(&value, words, sizeof(value));
        return value;
    }

private:
    static const size_t kWords = sizeof(T) / sizeof(uint32_t);

    // A writer preempted mid-write gets the processor back rather than a spinning
    // waiter keeping it.
    static void Pause() {
        YieldProcessor();
        SwitchToThread();
    }

    std::atomic<uint32_t> mSequence;
    std::atomic<uint32_t> mWords[kWords];
};
