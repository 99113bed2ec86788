#pragma once

// What a driver's trace file says of who wrote its lines. Several drivers (the
// 32-bit and the 64-bit one) and several hosts may write one file: each line names
// its writer after the module's prefix ("movra_asio: [x64 1234] (5678) ..."), and
// each writer's open of the file starts with a line that names its host program and
// version ("*** trace file opened: x64 driver, version 1037, process 1234, host
// asiohost.exe ***").

#include <string>
#include <vector>

// The text's lines without their line ends.
std::vector<std::string> SplitTraceLines(const std::string& text);

// The writer a trace line names ("x64 1234"), empty for a line that names none.
std::string TraceLineWriter(const std::string& line);

struct TraceWriter {
    std::string writer;  // as TraceLineWriter gives it
    bool opened = false; // its opened line was found; the rest is empty otherwise
    std::string host;
    std::string version;
};

// The writers of the lines from the one numbered first on, in the order their
// lines first come there, each with what its latest opened line before that says
// (a process number may come again in a later load).
std::vector<TraceWriter> TraceWritersFrom(const std::vector<std::string>& lines, size_t first);
