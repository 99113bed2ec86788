#pragma once

// The commands of asiohost. Each returns the process exit code: 0 when everything
// held, 1 for a failure, 2 for a usage error.

#include "tools/asiohost/Samples.h"

#include <string>
#include <vector>

enum { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

// A channel selection as given: all channels, or these numbers.
struct ChannelList {
    bool all = true;
    std::vector<long> channels;
};

struct StreamOptions {
    std::wstring driver;
    double seconds = 5.0;
    double sampleRate = 0.0; // 0: keep the current rate
    long bufferSize = 0;     // 0: the driver's preferred size
    ChannelList inputs;
    ChannelList outputs;
    Signal signal = Signal::Ramp;
    bool dsd = false;
    bool expectLoopback = false; // else decided from the first switches
    long maxMissed = 0;          // missed switches a run may have and still pass
    static constexpr long kAnyMissed = 0x7FFFFFFF; // --max-missed any
    double reconnect = 0.0;      // how long to retry init after a reset (0: fail at once)
    // --stall N:MS: the Nth switch from the device holds its callback MS ms after its
    // first input (0: none).
    long stallSwitch = 0;
    long stallMs = 0;
};

struct RecordOptions {
    std::wstring driver;
    std::wstring file;
    std::string fileName;    // as given, for messages
    double seconds = 0.0;    // 0: until Ctrl-C
    double sampleRate = 0.0; // 0: keep the current rate
    long bufferSize = 0;     // 0: the driver's preferred size
    ChannelList inputs;
    bool dsd = false; // a DSF file then
};

struct PlayOptions {
    std::wstring driver;
    std::wstring file;
    std::string fileName;
    ChannelList outputs;
    bool loop = false;
    long bufferSize = 0;
    // The inputs recorded meanwhile, when record is not empty.
    std::wstring record;
    std::string recordName;
    ChannelList inputs;
};

enum class TraceAction { On, Off, Show };

struct TraceOptions {
    std::wstring driver;
    TraceAction action = TraceAction::Show;
    bool levelsGiven = false;
    std::string levels; // as given; the names are the driver's, so they are checked then
    long lines = 20;    // of the trace file that show prints
};

struct LatencyOptions {
    std::wstring driver;
    double sampleRate = 0.0; // 0: keep the current rate
    long bufferSize = 0;     // 0: the driver's preferred size
    long input = 0;
    long output = 0;
    long count = 10;     // impulses sent
    // How far the measured round trip may stray from the reported one, in samples:
    // a converter's filter may place an impulse's peak a sample either side.
    long tolerance = 1;
    std::string plot;    // a PNG of the impulse response, when given
    std::string gnuplot; // the program that draws it, when not found by itself
};

int RunList();
int RunInfo(const std::wstring& driver);
int RunPanel(const std::wstring& driver);
int RunStream(const StreamOptions& options);
int RunTrace(const TraceOptions& options);
int RunLatency(const LatencyOptions& options);
int RunRecord(const RecordOptions& options);
int RunPlay(const PlayOptions& options);

// One line on stderr.
void PrintError(const std::string& text);
