#pragma once

// What a driver object tells other processes of the stream a host runs through it:
// the host program, the stream's settings, when the run began and its drop-outs.
// The driver publishes; the control panel, asiohost and a report read it.
//
// One named section per ASIO instance number ("Local\MovraAsioStream.<number>") holds
// 32 slots, one for each driver object of that instance that has buffers. A
// slot is claimed by its claim word and written under its sequence count, which is
// odd while a write is under way: a writer never waits (a write that finds the count
// odd is turned away), and a reader copies between two equal even counts, giving up
// after a bounded number of tries. Nothing a reader does can hold up a writer.
//
// The layout is the same for 32-bit and 64-bit processes: fixed-width fields only,
// so a 32-bit host's stream reads the same in a 64-bit panel. A reader treats every
// field as untrusted: any process of the session can open the section.

#include <windows.h>

#include <stdint.h>
#include <string>
#include <vector>

enum MovraDropOutKind : uint32_t {
    // The device named the same half twice, or whole periods passed between two
    // switches while the streaming thread waited on time: the device did not signal.
    kMovraDropOutMissedSwitch = 1,
    // The host's callback returned after the next switch was due.
    kMovraDropOutHostOverrun = 2,
    // The streaming thread woke well after the device's switch was due.
    kMovraDropOutLateWake = 3,
};

struct MovraDropOutCounts {
    uint32_t dropOuts;       // switches at which at least one period was lost or late
    uint32_t missedSwitches; // drop-outs the device caused
    uint32_t hostOverruns;   // drop-outs the host's callback caused
    uint32_t lateWakes;      // drop-outs the thread's late wake caused
    uint64_t periodsLost;    // periods that passed without a switch of their own
};

struct MovraDropOut {
    uint64_t atUs;        // from the run's first switch
    uint32_t kind;        // MovraDropOutKind
    uint32_t periodsLost; // periods that passed without a switch of their own
    // The figure of its kind: the callback's duration (host overrun), how late the
    // thread woke after the switch was due (late wake), or the time between the two
    // switches (missed switch).
    uint32_t figureUs;
    uint32_t periodUs; // the run's period
};

enum MovraStreamState : uint32_t {
    kMovraStreamNone = 0,     // no buffers: the slot is free
    kMovraStreamPrepared = 1, // buffers made, not running
    kMovraStreamRunning = 2,
};

struct MovraStreamStatus {
    static constexpr uint32_t kRecentDropOuts = 4;
    static constexpr uint32_t kHostNameChars = 64;

    uint32_t state;     // MovraStreamState
    uint32_t processId; // of the host
    uint32_t sampleRate;
    uint32_t bufferSize;
    uint32_t dsd; // 1: DSD, 0: PCM
    uint32_t inputs;
    uint32_t outputs;
    uint32_t runs;        // runs started since the buffers were made
    uint64_t runStarted;  // FILETIME (UTC) of the run's start, 0 before the first
    uint64_t runStopped;  // FILETIME of the run's end, 0 while it runs
    MovraDropOutCounts run;   // this run's
    MovraDropOutCounts total; // the driver object's, over all its runs
    uint32_t recentCount;     // drop-outs in recent[], newest at (recentNext - 1) % 4
    uint32_t recentNext;
    MovraDropOut recent[kRecentDropOuts];
    wchar_t hostName[kHostNameChars]; // the host's program file name, NUL-terminated
};

// The newest drop-outs of a status, newest first.
std::vector<MovraDropOut> MovraRecentDropOuts(const MovraStreamStatus& status);

// The section's name for an instance number.
std::wstring MovraStreamStatusName(uint32_t instanceNumber);

// The driver object's side: one slot of its instance's section.
class MovraStreamPublisher {
public:
    MovraStreamPublisher() = default;
    ~MovraStreamPublisher();
    MovraStreamPublisher(const MovraStreamPublisher&) = delete;
    MovraStreamPublisher& operator=(const MovraStreamPublisher&) = delete;

    // Opens or makes the section and claims a free slot (or one whose process has
    // ended). false when there is no section or no free slot: nothing is published
    // then, and Publish does nothing.
    bool Open(uint32_t instanceNumber);
    // Frees the slot and closes the section.
    void Close();
    bool IsOpen() const { return mSlot != nullptr; }

    // Writes the slot's record. Never waits: false when the slot is not open, or
    // when another write of the slot is under way (the record stays as it was).
    bool Publish(const MovraStreamStatus& status);

    // One slot of the section, as the section lays it out.
    struct Slot;

private:
    HANDLE mSection = NULL;
    void* mView = nullptr;
    Slot* mSlot = nullptr;
    uint64_t mClaim = 0;
};

// Another process's side: every stream of an instance that is published now.
// false when no driver object of the instance has made its section (no host has
// buffers); a slot whose record could not be read whole in a bounded number of
// tries, or whose process has ended, is left out.
bool MovraReadStreamStatus(uint32_t instanceNumber, std::vector<MovraStreamStatus>* streams);

// The streams a process runs, over the instance numbers 0 to kMovraScannedInstances - 1
// (a host does not know the number its driver's configuration gives): for a host
// that compares its own view of its stream with the driver's.
const uint32_t kMovraScannedInstances = 64;
void MovraReadStreamStatusOfProcess(uint32_t processId, std::vector<MovraStreamStatus>* streams);
