#pragma once

// The drop-outs of a stream as the driver counted them, beside asiohost's own count
// of the switches it missed. A driver that reports drop-outs answers
// future(kAsioCanReportOverload), tells the host each one with kAsioOverload and
// publishes its counts for other processes while its buffers exist.

#include "asio/AsioHostInterface.h"
#include "movra_api_lib/MovraStreamStatus.h"

#include <atomic>
#include <string>
#include <vector>

struct DropOutTally {
    bool driverReports = false;  // future(kAsioCanReportOverload) answered ASE_SUCCESS
    bool statusFound = false;    // the driver published the stream's status
    MovraDropOutCounts driver{}; // what it published, over every driver object of the stream
    long overloadMessages = 0;   // kAsioOverload messages the host got
    long hostMissed = 0;         // switches asiohost counted as missed
};

// The summary's line, without its indent: what the driver counted, how often it
// told the host, and what asiohost counted.
std::string DropOutLine(const DropOutTally& tally);
// Why the driver's counts and asiohost's disagree, one reason a line; empty when they
// agree or when the driver reports nothing to compare with.
std::vector<std::string> DropOutDisagreements(const DropOutTally& tally);

// What a host keeps of the driver's drop-outs over a stream, through resets that
// make new driver objects.
class DropOutWatch {
public:
    // A new stream: nothing known yet.
    void Clear();
    // Once the buffers exist: asks whether the driver reports drop-outs.
    void AfterCreateBuffers(IASIO* driver);
    // The driver object's answer to future(kAsioCanReportOverload).
    void TakeAnswer(ASIOError canReportOverload);
    // From asioMessage, on the driver's thread.
    void OnOverload() { ++mMessages; }
    // Once the driver has stopped, before disposeBuffers frees its status: adds what
    // it published for this process's stream of that rate and buffer size.
    void BeforeDisposeBuffers(uint32_t rate, long bufferSize);

    DropOutTally Tally(long hostMissed) const;

private:
    bool mAsked = false;          // some driver object was asked
    bool mReports = true;         // every one asked answered that it reports
    bool mAllPublished = true;    // every one published its status
    bool mRead = false;           // some status was read
    MovraDropOutCounts mCounts{}; // summed over the driver objects
    std::atomic<long> mMessages{0};
};
