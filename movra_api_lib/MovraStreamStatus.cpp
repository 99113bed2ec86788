/*
 * Shares the state of running streams between processes through a named memory section. A
 * publisher maps the section, sets up its header if it is new, claims a slot and then copies whole
 * records into it under the slot's sequence count. A reader maps the same section read-only,
 * checks the header, copies the claimed slots and drops records that do not match their claim or
 * whose process has ended. What is left is brought into range before it is returned.
 */
#include "movra_api_lib/MovraStreamStatus.h"

#include <stddef.h>
#include <string.h>

// The offsets add up as 32 bytes of 32-bit fields, 16 of times, 48 of counts, 8 for the ring's two
// indices, 96 of drop-outs and 128 of name: 328. HeaderFits compares just the slot size, so a
// change that keeps this size needs a new kVersion to be told apart.
static_assert(sizeof(MovraDropOutCounts) == 24, "fixed layout");
static_assert(sizeof(MovraDropOut) == 24, "fixed layout");
static_assert(offsetof(MovraStreamStatus, runStarted) == 32, "fixed layout");
static_assert(offsetof(MovraStreamStatus, run) == 48, "fixed layout");
static_assert(offsetof(MovraStreamStatus, recent) == 104, "fixed layout");
static_assert(sizeof(MovraStreamStatus) == 328, "fixed layout");

namespace {

const uint32_t kMagic = 0x5353564Du; // "MVSS"
const uint32_t kVersion = 1;
const uint32_t kSlots = 32;
// A reader copies while no write is under way; a write takes a few hundred stores,
// so a reader that meets one this often in a row is looking at a writer that died.
const int kReadTries = 200;

// 16 bytes, so the slots behind it start on an 8-byte boundary, as the 64-bit claim word needs for
// its interlocked operations.
struct Header {
    volatile LONG magic;
    uint32_t version;
    uint32_t slots;
    uint32_t slotSize;
};

} // namespace

struct MovraStreamPublisher::Slot {
    volatile LONG64 claim; // (process ID << 32) | the claimer's serial; 0: free
    volatile LONG sequence;
    // Fills the gap after the sequence count, so that the record with its 64-bit fields starts at
    // offset 16.
    uint32_t reserved;
    MovraStreamStatus status;
};

namespace {

typedef MovraStreamPublisher::Slot Slot;

const size_t kSectionSize = sizeof(Header) + kSlots * sizeof(Slot);

Slot* Slots(void* view) {
    return reinterpret_cast<Slot*>(static_cast<uint8_t*>(view) + sizeof(Header));
}

bool HeaderFits(const Header* header) {
    return header->magic == static_cast<LONG>(kMagic) && header->version == kVersion &&
           header->slots == kSlots && header->slotSize == sizeof(Slot);
}

bool ProcessAlive(uint32_t processId) {
    if (processId == GetCurrentProcessId()) {
        return true;
    }
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (process == NULL) {
        // Refused (another user's) is alive; only a process that is not there is gone.
        return GetLastError() == ERROR_ACCESS_DENIED;
    }
    DWORD code = 0;
    // A process object outlives its process while someone holds a handle to it, so a successful
    // open is not enough and the exit code is asked for as well.
    const bool alive = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return alive;
}

// The upper half of the claim word: 0x00001A2C00000003 gives process 0x1A2C, whose claimer had
// serial 3.
uint32_t ClaimProcess(LONG64 claim) {
    return static_cast<uint32_t>(static_cast<uint64_t>(claim) >> 32);
}

// With a count of 6 before and after the copy the record is whole; 7 before means a write is under
// way, and 8 after means the copy may mix two records. On false, status may hold such a mix and
// must not be used.
bool ReadSlot(const Slot& slot, MovraStreamStatus* status) {
    for (int attempt = 0; attempt < kReadTries; ++attempt) {
        const LONG before = slot.sequence;
        if ((before & 1) == 0) {
            // The two barriers keep the copy between the two reads of the count; moved outside
            // them, it could be torn unnoticed.
            MemoryBarrier();
            memcpy(status, const_cast<const MovraStreamStatus*>(&slot.status), sizeof(*status));
            MemoryBarrier();
            if (slot.sequence == before) {
                return true;
            }
        }
        // The first eight tries spin, since a write is short; later ones give up the time slice so
        // that an interrupted writer can get on.
        if (attempt >= 8) {
            Sleep(0);
        } else {
            YieldProcessor();
        }
    }
    return false;
}

// What another process wrote holds together before it is shown.
void Sanitize(MovraStreamStatus* status) {
    status->hostName[MovraStreamStatus::kHostNameChars - 1] = L'\0';
    if (status->recentCount > MovraStreamStatus::kRecentDropOuts) {
        status->recentCount = MovraStreamStatus::kRecentDropOuts;
    }
    status->recentNext %= MovraStreamStatus::kRecentDropOuts;
}

} // namespace

std::vector<MovraDropOut> MovraRecentDropOuts(const MovraStreamStatus& status) {
    std::vector<MovraDropOut> recent;
    const uint32_t n = MovraStreamStatus::kRecentDropOuts;
    const uint32_t count = status.recentCount < n ? status.recentCount : n;
    for (uint32_t i = 0; i < count; ++i) {
        // Adding n before subtracting keeps the unsigned sum from going below zero. With
        // recentNext 1 and three entries the indices are 0, 3, 2. The bounds are applied here
        // again for a status that has not been through Sanitize.
        recent.push_back(status.recent[(status.recentNext % n + n - 1 - i) % n]);
    }
    return recent;
}

std::wstring MovraStreamStatusName(uint32_t instanceNumber) {
    wchar_t name[64];
    _snwprintf(name, 64, L"Local\\MovraAsioStream.%u", instanceNumber);
    // _snwprintf leaves out the terminator when the text fills the buffer.
    name[63] = L'\0';
    return name;
}

MovraStreamPublisher::~MovraStreamPublisher() {
    Close();
}

bool MovraStreamPublisher::Open(uint32_t instanceNumber) {
    // A publisher holds one slot at most: opening again gives up the earlier one first.
    Close();
    const std::wstring name = MovraStreamStatusName(instanceNumber);
    mSection = CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                  static_cast<DWORD>(kSectionSize), name.c_str());
    if (mSection == NULL) {
        return false;
    }
    mView = MapViewOfFile(mSection, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kSectionSize);
    if (mView == nullptr) {
        Close();
        return false;
    }
    Header* header = static_cast<Header*>(mView);
    // The first to open it sets the header; a section of another layout is left alone.
    if (InterlockedCompareExchange(&header->magic, 0, 0) == 0) {
        header->version = kVersion;
        header->slots = kSlots;
        header->slotSize = sizeof(Slot);
        // The magic goes in last, so whoever sees it also finds the other fields set. Two first
        // openers at once write the same values, so it does not matter which one wins.
        MemoryBarrier();
        InterlockedCompareExchange(&header->magic, static_cast<LONG>(kMagic), 0);
    }
    if (!HeaderFits(header)) {
        Close();
        return false;
    }
    // Tells apart several publishers of one process, whose claims would otherwise be equal.
    static volatile LONG serial = 0;
    LONG own = InterlockedIncrement(&serial);
    if (own == 0) {
        own = InterlockedIncrement(&serial);
    }
    const LONG64 claim =
        static_cast<LONG64>((static_cast<uint64_t>(GetCurrentProcessId()) << 32) |
                            static_cast<uint32_t>(own));
    Slot* slots = Slots(mView);
    for (uint32_t i = 0; i < kSlots && mSlot == nullptr; ++i) {
        // Returns what the slot held before: 0 means that this claim is now in it.
        LONG64 held = InterlockedCompareExchange64(&slots[i].claim, claim, 0);
        if (held != 0 && !ProcessAlive(ClaimProcess(held))) {
            // Left by a host that ended without disposing.
            held = InterlockedCompareExchange64(&slots[i].claim, claim, held) == held ? 0 : held;
        }
        if (held == 0) {
            mSlot = &slots[i];
        }
    }
    if (mSlot == nullptr) {
        Close();
        return false;
    }
    mClaim = static_cast<uint64_t>(claim);
    MovraStreamStatus empty;
    memset(&empty, 0, sizeof(empty));
    Publish(empty);
    return true;
}

void MovraStreamPublisher::Close() {
    // The record is emptied while the claim is still held. Once the claim is freed another
    // publisher may take the slot, and a late write would hit its record.
    if (mSlot != nullptr) {
        MovraStreamStatus empty;
        memset(&empty, 0, sizeof(empty));
        Publish(empty);
        InterlockedCompareExchange64(&mSlot->claim, 0, static_cast<LONG64>(mClaim));
        mSlot = nullptr;
        mClaim = 0;
    }
    if (mView != nullptr) {
        UnmapViewOfFile(mView);
        mView = nullptr;
    }
    if (mSection != NULL) {
        CloseHandle(mSection);
        mSection = NULL;
    }
}

bool MovraStreamPublisher::Publish(const MovraStreamStatus& status) {
    if (mSlot == nullptr) {
        return false;
    }
    const LONG sequence = mSlot->sequence;
    // Of two writers that read the same even count, one makes it odd and the other is turned away.
    // A write that starts at 6 sets 7, copies, and ends at 8.
    if ((sequence & 1) != 0 ||
        InterlockedCompareExchange(&mSlot->sequence, sequence + 1, sequence) != sequence) {
        return false;
    }
    MemoryBarrier();
    memcpy(const_cast<MovraStreamStatus*>(&mSlot->status), &status, sizeof(status));
    MemoryBarrier();
    InterlockedExchange(&mSlot->sequence, sequence + 2);
    return true;
}

bool MovraReadStreamStatus(uint32_t instanceNumber, std::vector<MovraStreamStatus>* streams) {
    streams->clear();
    const std::wstring name = MovraStreamStatusName(instanceNumber);
    HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
    if (section == NULL) {
        return false;
    }
    const void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, kSectionSize);
    // The mapped view keeps the section alive without the handle.
    CloseHandle(section);
    if (view == nullptr) {
        return false;
    }
    const Header* header = static_cast<const Header*>(view);
    // A section of another layout still gives true, with no streams.
    if (HeaderFits(header)) {
        const Slot* slots = Slots(const_cast<void*>(view));
        for (uint32_t i = 0; i < kSlots; ++i) {
            const LONG64 claim = slots[i].claim;
            MovraStreamStatus status;
            // The process in the record must match the claim read before the copy, which drops a
            // slot that passed to another process in between. The test that opens a process comes
            // last, for records that passed the cheaper ones.
            if (claim == 0 || !ReadSlot(slots[i], &status) || status.state == kMovraStreamNone ||
                status.processId != ClaimProcess(claim) || !ProcessAlive(status.processId)) {
                continue;
            }
            Sanitize(&status);
            streams->push_back(status);
        }
    }
    UnmapViewOfFile(view);
    return true;
}

void MovraReadStreamStatusOfProcess(uint32_t processId, std::vector<MovraStreamStatus>* streams) {
    streams->clear();
    std::vector<MovraStreamStatus> found;
    for (uint32_t instance = 0; instance < kMovraScannedInstances; ++instance) {
        // Each call clears found first, so streams of one instance are not counted again for the
        // next.
        if (!MovraReadStreamStatus(instance, &found)) {
            continue;
        }
        for (const MovraStreamStatus& status : found) {
            if (status.processId == processId) {
                streams->push_back(status);
            }
        }
    }
}
