/*
 * Sums the drop-out counts a driver publishes across the driver objects of one stream, then words
 * them beside the host's own count as a summary line and a list of mismatches. A stream begins
 * with Clear; each driver object then gives its answer about reporting, and its counts are read
 * while its buffers still exist. Tally copies the sums into the plain struct that both text
 * functions read. Counts are only added to between calls of Clear, so a second stream without it
 * would inherit the first one's.
 */
#include "tools/asiohost/DropOuts.h"

#include <windows.h>

#include <vector>

namespace {

std::string Count(uint64_t value, const char* one, const char* many) {
    return std::to_string(value) + " " + (value == 1 ? one : many);
}

std::string Times(long value) {
    return Count(static_cast<uint64_t>(value), "time", "times");
}

std::string HostPart(const DropOutTally& tally) {
    return "; asiohost counted " +
           Count(static_cast<uint64_t>(tally.hostMissed), "missed switch", "missed switches");
}

} // namespace

std::string DropOutLine(const DropOutTally& tally) {
    if (!tally.driverReports) {
        return "drop-outs: the driver does not report drop-outs" + HostPart(tally);
    }
    if (!tally.statusFound) {
        return "drop-outs: the driver publishes no stream status, told the host " +
               Times(tally.overloadMessages) + HostPart(tally);
    }
    const MovraDropOutCounts& counts = tally.driver;
    return "drop-outs: driver " + std::to_string(counts.dropOuts) + " (missed switches " +
           std::to_string(counts.missedSwitches) + ", host overruns " +
           std::to_string(counts.hostOverruns) + ", late wakes " +
           std::to_string(counts.lateWakes) + ", periods lost " +
           std::to_string(counts.periodsLost) + "), told the host " +
           Times(tally.overloadMessages) + HostPart(tally);
}

std::vector<std::string> DropOutDisagreements(const DropOutTally& tally) {
    std::vector<std::string> reasons;
    // Without both, the driver's counts may be zeros or a partial sum, and any missed switch would
    // look like a disagreement.
    if (!tally.driverReports || !tally.statusFound) {
        return reasons;
    }
    const MovraDropOutCounts& counts = tally.driver;
    // The sign is tested before the cast, which would turn -1 into a huge count. The match is with
    // periodsLost, not missedSwitches: 3 switches missed by the host agree with 3 periods lost,
    // even in one drop-out.
    if (tally.hostMissed < 0 || static_cast<uint64_t>(tally.hostMissed) != counts.periodsLost) {
        reasons.push_back(
            "asiohost counted " +
            Count(static_cast<uint64_t>(tally.hostMissed), "missed switch", "missed switches") +
            ", the driver " + Count(counts.periodsLost, "period", "periods") + " lost");
    }
    // One message is expected per drop-out: 1 message for 2 drop-outs gives "told the host 1 time
    // of 2 drop-outs".
    if (tally.overloadMessages < 0 ||
        static_cast<uint64_t>(tally.overloadMessages) != counts.dropOuts) {
        reasons.push_back("the driver told the host " + Times(tally.overloadMessages) + " of " +
                          Count(counts.dropOuts, "drop-out", "drop-outs"));
    }
    return reasons;
}

void DropOutWatch::Clear() {
    mAsked = false;
    // Starts true because later calls can only clear it; mAsked keeps Tally from claiming a report
    // before any answer.
    mReports = true;
    mAllPublished = true;
    mRead = false;
    mCounts = MovraDropOutCounts{};
    mMessages = 0;
}

void DropOutWatch::AfterCreateBuffers(IASIO* driver) {
    TakeAnswer(driver->future(kAsioCanReportOverload, nullptr));
}

void DropOutWatch::TakeAnswer(ASIOError canReportOverload) {
    mAsked = true;
    // One refusal holds for the whole stream: a later success does not set mReports back.
    if (canReportOverload != ASE_SUCCESS) {
        mReports = false;
    }
}

void DropOutWatch::BeforeDisposeBuffers(uint32_t rate, long bufferSize) {
    std::vector<MovraStreamStatus> streams;
    MovraReadStreamStatusOfProcess(GetCurrentProcessId(), &streams);
    // One host, one stream: this process's only slot, or among several the one whose
    // settings are the stream's.
    const MovraStreamStatus* found = nullptr;
    long published = 0;
    for (const MovraStreamStatus& status : streams) {
        if (status.state == kMovraStreamNone) {
            continue;
        }
        ++published;
        // The first published slot is held provisionally; a later one with the right settings
        // replaces it.
        if (found == nullptr ||
            (status.sampleRate == rate && static_cast<long>(status.bufferSize) == bufferSize)) {
            found = &status;
        }
    }
    // A lone slot is accepted whatever its settings. Among several, the provisional one may never
    // have matched: with slots at 44100 and 48000 Hz and a rate of 96000, the first is still held
    // and is dropped here.
    if (published > 1 &&
        (found->sampleRate != rate || static_cast<long>(found->bufferSize) != bufferSize)) {
        found = nullptr;
    }
    if (found == nullptr) {
        // A single unread driver object makes the stream's sum incomplete, so Tally then reports
        // no status even if others were read.
        mAllPublished = false;
        return;
    }
    mRead = true;
    // Added, not assigned: 2 drop-outs before a reset and 3 after it make 5.
    mCounts.dropOuts += found->total.dropOuts;
    mCounts.missedSwitches += found->total.missedSwitches;
    mCounts.hostOverruns += found->total.hostOverruns;
    mCounts.lateWakes += found->total.lateWakes;
    mCounts.periodsLost += found->total.periodsLost;
}

DropOutTally DropOutWatch::Tally(long hostMissed) const {
    DropOutTally tally;
    tally.driverReports = mAsked && mReports;
    tally.statusFound = mRead && mAllPublished;
    tally.driver = mCounts;
    tally.overloadMessages = mMessages;
    tally.hostMissed = hostMissed;
    return tally;
}
