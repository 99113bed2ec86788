#include "libwn/WnSeqRecord.h"

#include <gtest/gtest.h>

#include <process.h>

#include <vector>

namespace {

// Four words that belong together (all zero too): a reader that mixes two
// publications sees words that do not fit each other.
struct Record {
    uint32_t writer;
    uint32_t n;
    uint32_t mixed;
    uint32_t rotated;
};

// The first two words fix the other two. Writer 1 with n = 1 gives rotated = 0x00010000 ^ 1 =
// 0x00010001; writer 0 with n = 0 gives four zeros, the state of a new record, which therefore
// counts as whole.
Record Make(uint32_t writer, uint32_t n) {
    return {writer, n, (n * 2654435761u) ^ (writer * 40503u), ((n << 16) | (n >> 16)) ^ writer};
}

bool Whole(const Record& r) {
    const Record expected = Make(r.writer, r.n);
    return r.mixed == expected.mixed && r.rotated == expected.rotated;
}

// A reader counts only once it has read this many publications: a machine busy with
// other work may give a reader no core while a few million publications go by, and
// a reader that read none proves nothing.
const uint64_t kReadsOfPublications = 1000;

struct Shared {
    WnSeqRecord<Record> record;
    volatile LONG writersLeft = 0;
    volatile LONG readersShort = 0; // readers that have read fewer publications than that
};

struct Reader {
    Shared* shared = nullptr;
    uint64_t reads = 0; // of publications, not of the record before the first
    uint64_t torn = 0;
    uint64_t backwards = 0; // a writer's own numbers went back
    static unsigned __stdcall Run(void* p) {
        Reader* self = static_cast<Reader*>(p);
        uint32_t last[3] = {0, 0, 0};
        while (self->shared->writersLeft != 0) {
            const Record r = self->shared->record.Read();
            if (r.n != 0 && ++self->reads == kReadsOfPublications) {
                InterlockedDecrement(&self->shared->readersShort);
            }
            if (!Whole(r)) {
                ++self->torn;
            } else if (r.writer < 3) {
                self->backwards += r.n < last[r.writer];
                last[r.writer] = r.n;
            }
        }
        return 0;
    }
};

struct Writer {
    Shared* shared = nullptr;
    uint32_t id = 0;
    uint32_t count = 0;
    bool waits = false; // Publish, else TryPublish
    uint32_t turnedAway = 0;
    uint32_t last = 0; // the number of its last publication
    // At least count publications, and on until every reader has read its share.
    static unsigned __stdcall Run(void* p) {
        Writer* self = static_cast<Writer*>(p);
        for (uint32_t n = 1; n <= self->count || self->shared->readersShort != 0; ++n) {
            self->last = n;
            if (self->waits) {
                self->shared->record.Publish(Make(self->id, n));
            } else if (!self->shared->record.TryPublish(Make(self->id, n))) {
                ++self->turnedAway;
            }
        }
        InterlockedDecrement(&self->shared->writersLeft);
        return 0;
    }
};

HANDLE Start(unsigned(__stdcall* run)(void*), void* p) {
    return reinterpret_cast<HANDLE>(_beginthreadex(NULL, 0, run, p, 0, NULL));
}

// Readers copy while writers publish without pause: every copy must be one whole
// publication, and one writer's publications appear in their order.
TEST(SeqRecord, ReadersOnlyEverSeeWholePublications) {
    struct Case {
        const char* what;
        std::vector<bool> writersWait;
    };
    const Case cases[] = {
        {"one writer that never waits", {false}},
        {"a waiting writer beside one that never waits", {true, false}},
    };
    const uint32_t kPublications = 3000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Shared shared;
        EXPECT_TRUE(Whole(shared.record.Read())) << "a new record reads as zeros";
        EXPECT_EQ(shared.record.Read().n, 0u);
        std::vector<Writer> writers(c.writersWait.size());
        Reader readers[2];
        shared.writersLeft = static_cast<LONG>(writers.size());
        shared.readersShort = static_cast<LONG>(ARRAYSIZE(readers));
        std::vector<HANDLE> threads;
        for (Reader& reader : readers) {
            reader.shared = &shared;
            threads.push_back(Start(&Reader::Run, &reader));
        }
        for (size_t i = 0; i < writers.size(); ++i) {
            writers[i].shared = &shared;
            writers[i].id = static_cast<uint32_t>(i + 1);
            writers[i].count = kPublications;
            writers[i].waits = c.writersWait[i];
            threads.push_back(Start(&Writer::Run, &writers[i]));
        }
        for (HANDLE thread : threads) {
            ASSERT_NE(thread, nullptr);
        }
        EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE,
                                         120000),
                  WAIT_OBJECT_0);
        for (HANDLE thread : threads) {
            CloseHandle(thread);
        }
        for (const Reader& reader : readers) {
            EXPECT_GE(reader.reads, kReadsOfPublications);
            EXPECT_EQ(reader.torn, 0u);
            EXPECT_EQ(reader.backwards, 0u);
        }
        if (writers.size() == 1) {
            EXPECT_EQ(writers[0].turnedAway, 0u) << "a lone writer is never turned away";
            const Record last = shared.record.Read();
            EXPECT_EQ(last.writer, 1u);
            EXPECT_GE(writers[0].last, kPublications);
            EXPECT_EQ(last.n, writers[0].last) << "the last publication stays";
        }
        EXPECT_TRUE(Whole(shared.record.Read()));
    }
}

} // namespace
