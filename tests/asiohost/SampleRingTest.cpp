/*
 * Tests a ring of fixed-size chunks, first on one thread and then between one writer and one
 * reader. The writer fills the slot from WriteSlot and hands it over with CommitWrite; the reader
 * takes ReadSlot and gives it back with Release. A null slot means full or empty, and the caller
 * tries again.
 */
#include "tools/asiohost/SampleRing.h"

#include <gtest/gtest.h>

#include <string.h>

#include <thread>

namespace {

TEST(SampleRing, HandsOverChunksInOrderAndRefusesWhenFullOrEmpty) {
    SampleRing ring;
    ring.Reset(3, 4);
    EXPECT_EQ(nullptr, ring.ReadSlot());
    // Round the ring a few times, at several fill levels.
    uint8_t next = 0, expected = 0;
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 4; ++i) {
            uint8_t* slot = ring.WriteSlot();
            ASSERT_NE(nullptr, slot);
            memset(slot, next++, 3);
            ring.CommitWrite();
        }
        EXPECT_EQ(nullptr, ring.WriteSlot());
        EXPECT_EQ(4u, ring.Filled());
        // Rounds read 1, 2, 3, 4 and 1 chunks here and the loop below drains the rest, so each
        // round starts empty.
        for (int i = 0; i < 1 + round % 4; ++i) {
            const uint8_t* slot = ring.ReadSlot();
            ASSERT_NE(nullptr, slot);
            EXPECT_EQ(expected, slot[0]);
            EXPECT_EQ(expected++, slot[2]);
            ring.Release();
        }
        while (ring.Filled() > 0) {
            EXPECT_EQ(expected++, ring.ReadSlot()[1]);
            ring.Release();
        }
        EXPECT_EQ(nullptr, ring.ReadSlot());
    }
}

// One thread writes numbered chunks as fast as there is room, the other reads them:
// every chunk arrives once, whole and in order.
TEST(SampleRing, TwoThreadsPassEveryChunkWholeAndInOrder) {
    const uint32_t kChunks = 200000;
    SampleRing ring;
    ring.Reset(64, 8);
    std::thread producer([&] {
        for (uint32_t n = 0; n < kChunks;) {
            uint8_t* slot = ring.WriteSlot();
            if (slot == nullptr) {
                std::this_thread::yield();
                continue;
            }
            // The number fills the whole chunk, 16 times over, so a mix of two chunks is visible.
            for (size_t i = 0; i < 64; i += 4) {
                memcpy(slot + i, &n, 4);
            }
            ring.CommitWrite();
            ++n;
        }
    });
    // Errors are counted, not asserted, inside the loop: an early return would destroy the running
    // thread object and end the program.
    uint32_t torn = 0, outOfOrder = 0;
    for (uint32_t n = 0; n < kChunks;) {
        const uint8_t* slot = ring.ReadSlot();
        if (slot == nullptr) {
            std::this_thread::yield();
            continue;
        }
        uint32_t first;
        memcpy(&first, slot, 4);
        outOfOrder += first != n ? 1 : 0;
        for (size_t i = 4; i < 64; i += 4) {
            uint32_t value;
            memcpy(&value, slot + i, 4);
            torn += value != first ? 1 : 0;
        }
        // The slot is released only after its last read, since the writer may then fill it again.
        ring.Release();
        ++n;
    }
    producer.join();
    EXPECT_EQ(0u, torn);
    EXPECT_EQ(0u, outOfOrder);
    EXPECT_EQ(0u, ring.Filled());
}

} // namespace
