#pragma once

// asiohost's command line: the commands, their options and their defaults.

#include "tools/asiohost/Commands.h"

#include <string>
#include <vector>

enum class Command { List, Info, Stream, Trace, Latency, Record, Play, Panel };

struct CommandLine {
    Command command = Command::List;
    std::wstring driver; // info, panel
    StreamOptions stream;
    TraceOptions trace;
    LatencyOptions latency;
    RecordOptions record;
    PlayOptions play;
};

// A recording's name says what it holds: DSD is written as a DSF file, which ends in
// .dsf, and PCM as a WAV file, which does not. Empty when it does, else why not.
std::string RecordingNameMisfit(const std::string& name, bool dsd);

// args are the arguments after the program name, in UTF-8. Returns -1 when *line
// holds a command to run; otherwise the exit code, with the help text in *help (for
// stdout when the code is 0, else for stderr) or a one-line reason in *error.
int ParseCommandLine(const std::vector<std::string>& args, CommandLine* line, std::string* help,
                     std::string* error);
