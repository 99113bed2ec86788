/*
 * Drives the host tool's command-line parser and its trace-level parser with literal input and
 * compares what comes back. The command-line tests go through one helper that gathers exit code,
 * options, help and error, so a case can check that a refusal sets code 2 together with a one-line
 * message, or that accepted arguments reach the options of the chosen command. The trace tests
 * build on each other: level names are first parsed from the driver's value names, and lists typed
 * by a user are then resolved against those levels to a bit mask. The tables hold message
 * fragments, so rewording a message or a help line means changing them too.
 */
#include "tools/asiohost/CommandLine.h"
#include "tools/asiohost/TraceLevels.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

struct Parsed {
    // -1 when the arguments are accepted and the command should go on, 0 after --help, 2 for a
    // usage error.
    int code;
    CommandLine line;
    // Filled for --help and also for an empty argument list, where it comes with code 2.
    std::string help;
    std::string error;
};

// Every call starts from a fresh result, so no option or message carries over from one case to the
// next.
Parsed Parse(const std::vector<std::string>& args) {
    Parsed parsed;
    parsed.code = ParseCommandLine(args, &parsed.line, &parsed.help, &parsed.error);
    return parsed;
}

// Each command's help names every option with its default, and no option line goes
// without one.
TEST(CommandLine, EveryCommandsHelpListsEveryOptionWithItsDefault) {
    // Fragments to look for in the command's own help. Those starting with "--" must also appear
    // in the overall help, while usage lines and ACTION are checked only in the command's. The
    // gnuplot entry leaves its parenthesis open, so the help may say more after the program's
    // name.
    const struct {
        const char* command;
        std::vector<std::string> expected;
    } cases[] = {
        {"list", {"Usage: asiohost list"}},
        {"info", {"Usage: asiohost info [OPTIONS] NAME"}},
        {"panel", {"Usage: asiohost panel [OPTIONS] NAME"}},
        {"stream",
         {"--seconds SECONDS (default 5)", "--rate HZ (default the current rate)",
          "--buffer SAMPLES (default the preferred size)", "--inputs LIST (default all)",
          "--outputs LIST (default all)", "--signal sine|ramp|silence (default ramp)",
          "--format pcm|dsd (default pcm)", "--expect-loopback (default off)",
          "--max-missed N (default 0)", "--reconnect SECONDS (default off)",
          "--stall SWITCH:MS (default none)"}},
        {"trace",
         {"ACTION on|off|show", "--level LIST (default the levels set now)",
          "--lines N (default 20)"}},
        {"latency",
         {"--rate HZ (default the current rate)", "--buffer SAMPLES (default the preferred size)",
          "--input N (default 0)", "--output N (default 0)", "--count N (default 10)",
          "--plot FILE.png (default no plot)", "--gnuplot PROGRAM (default gnuplot.exe"}},
        {"record",
         {"Usage: asiohost record [OPTIONS] NAME FILE", "--seconds SECONDS (default until Ctrl-C)",
          "--inputs LIST (default all)", "--rate HZ (default the current rate)",
          "--buffer SAMPLES (default the preferred size)", "--format pcm|dsd (default pcm)"}},
        {"play",
         {"Usage: asiohost play [OPTIONS] NAME FILE", "--outputs LIST (default all)",
          "--loop (default off)", "--buffer SAMPLES (default the preferred size)",
          "--record FILE (default off)", "--inputs LIST (default all)"}},
    };
    // Parsed once ahead of the loop, because each command's option texts are looked up in it and
    // the run without arguments is compared with it at the end.
    const Parsed all = Parse({"--help"});
    EXPECT_EQ(0, all.code);
    for (const auto& c : cases) {
        const Parsed one = Parse({c.command, "--help"});
        EXPECT_EQ(0, one.code) << c.command;
        EXPECT_TRUE(one.error.empty()) << c.command;
        for (const std::string& text : c.expected) {
            EXPECT_NE(std::string::npos, one.help.find(text)) << c.command << ": " << text;
            // "--lines N (default 20)" is therefore sought in both helps, "ACTION on|off|show" in
            // one.
            if (text.compare(0, 2, "--") == 0) {
                EXPECT_NE(std::string::npos, all.help.find(text)) << "asiohost --help: " << text;
            }
        }
        // The table can't notice an option that was added to the help but not to it, so this pass
        // reads the help line by line and needs no list of options.
        std::istringstream lines(one.help);
        std::string line;
        while (std::getline(lines, line)) {
            // An option line is indented by exactly two spaces: with deeper indentation the match
            // would not be at position 0. The default has to stand on that same line, not on a
            // continuation. --help is exempt, as it has no value to default to.
            if (line.find("  --") == 0 && line.find("--help") == std::string::npos) {
                EXPECT_NE(std::string::npos, line.find("(default ")) << c.command << ": " << line;
            }
        }
    }
    // Without arguments the usage is the answer, as a usage error.
    const Parsed none = Parse({});
    // The usage text arrives in help, identical to that of --help; just the exit code tells the
    // two apart.
    EXPECT_EQ(2, none.code);
    EXPECT_EQ(all.help, none.help);
}

// A wrong value or word is one line that names the option and what it takes, and
// exit 2.
TEST(CommandLine, AWrongValueIsOneLineNamingTheOptionAndExitTwo) {
    // Each row is a full argument list and a fragment of its message. Limits are tried just
    // outside the range, such as 86401 seconds against a maximum of 86400, or 0 where counting
    // starts at 1. Conflicts between options are tried with either one first: --expect-loopback
    // stands before --signal silence but after --inputs none, so the check can't depend on the
    // order of the arguments.
    const struct {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{"dance"},
         "unknown command \"dance\": want list, info, stream, trace, latency, record, play or panel"},
        {{"list", "extra"}, "extra"},
        {{"info"}, "NAME is required"},
        {{"info", "A", "B"}, "B"},
        {{"stream", "D", "--seconds"}, "--seconds"},
        {{"stream", "D", "--seconds", "0"}, "bad value \"0\" for --seconds: want seconds above 0"},
        {{"stream", "D", "--seconds", "86401"},
         "for --seconds: want seconds above 0, at most 86400"},
        {{"stream", "D", "--reconnect", "x"}, "for --reconnect: want seconds above 0"},
        {{"stream", "D", "--stall", "5"}, "for --stall: want SWITCH:MS"},
        {{"stream", "D", "--stall", "0:5"}, "for --stall: want SWITCH:MS"},
        {{"stream", "D", "--stall", "5:20000"}, "for --stall: want SWITCH:MS"},
        {{"stream", "D", "--rate", "-48000"}, "for --rate: want a sample rate in Hz"},
        {{"stream", "D", "--buffer", "25.5"},
         "for --buffer: want a whole number of samples above 0"},
        {{"stream", "D", "--buffer", "0"}, "for --buffer: want a whole number of samples above 0"},
        {{"stream", "D", "--max-missed", "-1"}, "for --max-missed: want a whole number from 0"},
        {{"stream", "D", "--inputs", "0,,1"}, "for --inputs: want all, none or numbers like 0,1"},
        {{"stream", "D", "--outputs", "-1"}, "for --outputs: want all, none or numbers like 0,1"},
        {{"stream", "D", "--signal", "square"},
         "\"square\" for --signal: want sine, ramp or silence"},
        {{"stream", "D", "--format", "wav"}, "\"wav\" for --format: want pcm or dsd"},
        {{"stream", "D", "--volume", "3"}, "--volume"},
        {{"trace", "D"}, "ACTION is required"},
        {{"trace", "D", "start"}, "\"start\" for ACTION: want on, off or show"},
        {{"trace", "D", "off", "--level", "Error"}, "--level goes with on only"},
        {{"trace", "D", "on", "--lines", "5"}, "--lines goes with show only"},
        {{"trace", "D", "show", "--lines", "many"}, "for --lines: want a whole number from 0"},
        {{"latency"}, "NAME is required"},
        {{"latency", "D", "--input", "-1"}, "for --input: want a whole number from 0 to 1023"},
        {{"latency", "D", "--output", "x"}, "for --output: want a whole number from 0 to 1023"},
        {{"latency", "D", "--count", "0"}, "for --count: want a whole number from 1 to 1000"},
        {{"latency", "D", "--plot", ""}, "for --plot: want the name of a PNG file"},
        {{"latency", "D", "--rate", "fast"}, "for --rate: want a sample rate in Hz"},
        {{"record", "D"}, "FILE is required"},
        {{"record", "D", "f.wav", "--seconds", "0"}, "for --seconds: want seconds above 0"},
        {{"record", "D", "f.wav", "--inputs", "1,x"}, "for --inputs: want all, none or numbers"},
        {{"record", "D", "f.wav", "--inputs", "none"}, "--inputs none leaves nothing to record"},
        {{"record", "D", "f.wav", "--rate", "fast"}, "for --rate: want a sample rate in Hz"},
        {{"record", "D", "f.wav", "--buffer", "-5"},
         "for --buffer: want a whole number of samples"},
        {{"record", "D", "f.wav", "--format", "flac"}, "\"flac\" for --format: want pcm or dsd"},
        {{"record", "D", "f.wav", "g.wav"}, "g.wav"},
        {{"record", "D", "f.wav", "--format", "dsd"},
         "f.wav: DSD is recorded as a DSF file, so name it .dsf"},
        {{"record", "D", "f.DSF"},
         "f.DSF: PCM is recorded as a WAV file, so name it .wav, or record DSD with --format dsd"},
        {{"stream", "D", "--expect-loopback", "--signal", "silence"},
         "--expect-loopback has nothing to compare with --signal silence"},
        {{"stream", "D", "--inputs", "none", "--expect-loopback"},
         "--expect-loopback has nothing to compare with --inputs none"},
        {{"stream", "D", "--expect-loopback", "--outputs", "none"},
         "--expect-loopback has nothing to compare with --outputs none"},
        {{"stream", "D", "--max-missed", "some"}, "want a whole number from 0, or any"},
        {{"latency", "D", "--tolerance", "-1"}, "for --tolerance: want a whole number from 0"},
        {{"play", "D"}, "FILE is required"},
        {{"play", "D", ""}, "bad value \"\" for FILE: want a file name"},
        {{"play", "D", "f.wav", "--outputs", "none"}, "--outputs none leaves nothing to play to"},
        {{"play", "D", "f.wav", "--outputs", "0,-1"}, "for --outputs: want all, none or numbers"},
        {{"play", "D", "f.wav", "--inputs", "0"}, "--inputs goes with --record only"},
        {{"play", "D", "f.wav", "--record", "r.wav", "--inputs", "none"},
         "--inputs none leaves nothing to record"},
        {{"play", "D", "f.wav", "--record"}, "--record"},
        {{"play", "D", "f.wav", "--loop", "--buffer", "1.5"}, "for --buffer: want a whole number"},
        {{"play", "D", "f.wav", "--seconds", "2"}, "--seconds"},
    };
    for (const auto& c : cases) {
        const Parsed parsed = Parse(c.args);
        // The last argument labels a failing row. This needs a non-empty list, so the run without
        // arguments can't become a row here.
        const std::string what = c.args.back();
        EXPECT_EQ(2, parsed.code) << what;
        EXPECT_NE(std::string::npos, parsed.error.find(c.expected)) << what << ": " << parsed.error;
        // Not even a trailing line break is allowed in the message.
        EXPECT_EQ(std::string::npos, parsed.error.find('\n')) << what << ": " << parsed.error;
    }
}

// An accepted line gives -1, asserted before any field is read, since the options mean nothing
// after a refusal. Each command is parsed once with its options set, mostly to values other than
// the defaults, and its defaults are checked from a shorter line.
TEST(CommandLine, ValuesReachTheCommandAndTheLastOfARepeatedOptionCounts) {
    const Parsed stream = Parse({"stream",
                                 "Some Driver",
                                 "--seconds",
                                 "1",
                                 "--seconds",
                                 "2.5",
                                 "--rate",
                                 "48000",
                                 "--buffer",
                                 "512",
                                 "--inputs",
                                 "2,1",
                                 "--outputs",
                                 "0,3",
                                 "--signal",
                                 "sine",
                                 "--format",
                                 "dsd",
                                 "--expect-loopback",
                                 "--max-missed",
                                 "4",
                                 "--reconnect",
                                 "3",
                                 "--stall",
                                 "700:25"});
    ASSERT_EQ(-1, stream.code) << stream.error;
    const StreamOptions& s = stream.line.stream;
    EXPECT_EQ(Command::Stream, stream.line.command);
    EXPECT_EQ(L"Some Driver", s.driver);
    // --seconds was given as 1 and then 2.5, and the later one wins. The doubles in this test are
    // exact in binary, so comparing them for equality is sound.
    EXPECT_EQ(2.5, s.seconds);
    EXPECT_EQ(48000.0, s.sampleRate);
    EXPECT_EQ(512, s.bufferSize);
    // Channels keep the order they were typed in: "2,1" must not come back sorted.
    EXPECT_EQ(std::vector<long>({2, 1}), s.inputs.channels);
    EXPECT_EQ(std::vector<long>({0, 3}), s.outputs.channels);
    EXPECT_EQ(Signal::Sine, s.signal);
    EXPECT_TRUE(s.dsd && s.expectLoopback);
    EXPECT_EQ(4, s.maxMissed);
    EXPECT_EQ(3.0, s.reconnect);
    // "700:25" splits at the colon into the switch and the milliseconds.
    EXPECT_EQ(700, s.stallSwitch);
    EXPECT_EQ(25, s.stallMs);

    const Parsed defaults = Parse({"stream", "D"});
    ASSERT_EQ(-1, defaults.code);
    // The same 5 that the help promises for --seconds; the two have to change together.
    EXPECT_EQ(5.0, defaults.line.stream.seconds);
    EXPECT_TRUE(defaults.line.stream.inputs.all && !defaults.line.stream.dsd);
    // 0 stands for no stall. It can't be mistaken for a typed value, because "0:5" is refused.
    EXPECT_EQ(0, defaults.line.stream.stallSwitch);

    const Parsed record = Parse({"record", "D", "take \xC3\xA9.dsf", "--seconds", "1.5", "--inputs",
                                 "3,1", "--rate", "96000", "--buffer", "512", "--format", "dsd"});
    ASSERT_EQ(-1, record.code) << record.error;
    const RecordOptions& r = record.line.record;
    EXPECT_EQ(Command::Record, record.line.command);
    // The arguments are UTF-8 and the file name is wide: the bytes C3 A9 become the single
    // character U+00E9.
    EXPECT_EQ(L"take \u00E9.dsf", r.file);
    EXPECT_EQ(1.5, r.seconds);
    EXPECT_EQ(std::vector<long>({3, 1}), r.inputs.channels);
    EXPECT_EQ(96000.0, r.sampleRate);
    EXPECT_EQ(512, r.bufferSize);
    EXPECT_TRUE(r.dsd);
    const Parsed recordDefaults = Parse({"record", "D", "f.wav"});
    ASSERT_EQ(-1, recordDefaults.code);
    // 0 means record until Ctrl-C, as the help puts it. Typing --seconds 0 is refused, so only
    // leaving the option out gives this value.
    EXPECT_EQ(0.0, recordDefaults.line.record.seconds);
    EXPECT_TRUE(recordDefaults.line.record.inputs.all && !recordDefaults.line.record.dsd);

    // --inputs is accepted here because --record is present; without it the same option is a usage
    // error.
    const Parsed play = Parse({"play", "D", "song.dsf", "--outputs", "2,3", "--loop", "--buffer",
                               "2048", "--record", "back.dsf", "--inputs", "0,1"});
    ASSERT_EQ(-1, play.code) << play.error;
    const PlayOptions& p = play.line.play;
    EXPECT_EQ(Command::Play, play.line.command);
    EXPECT_EQ(L"song.dsf", p.file);
    EXPECT_EQ(std::vector<long>({2, 3}), p.outputs.channels);
    EXPECT_TRUE(p.loop);
    EXPECT_EQ(2048, p.bufferSize);
    EXPECT_EQ(L"back.dsf", p.record);
    EXPECT_EQ(std::vector<long>({0, 1}), p.inputs.channels);
    const Parsed playDefaults = Parse({"play", "D", "f.wav"});
    ASSERT_EQ(-1, playDefaults.code);
    // An empty record name is how playing without recording shows.
    EXPECT_TRUE(playDefaults.line.play.outputs.all && !playDefaults.line.play.loop &&
                playDefaults.line.play.record.empty());

    const Parsed trace = Parse({"trace", "D\xC3\xA9", "on", "--level", "Error,Data flow"});
    ASSERT_EQ(-1, trace.code) << trace.error;
    EXPECT_EQ(Command::Trace, trace.line.command);
    EXPECT_EQ(L"D\u00E9", trace.line.trace.driver);
    EXPECT_EQ(TraceAction::On, trace.line.trace.action);
    EXPECT_TRUE(trace.line.trace.levelsGiven);
    // The list stays as typed at this stage. Which names are valid depends on the levels a driver
    // offers, so resolving it to bits is left to ParseLevelList.
    EXPECT_EQ("Error,Data flow", trace.line.trace.levels);

    const Parsed latency = Parse({"latency", "D", "--rate", "96000", "--buffer", "64", "--input",
                                  "3", "--output", "2", "--count", "7", "--plot", "r.png",
                                  "--tolerance", "4"});
    ASSERT_EQ(-1, latency.code) << latency.error;
    EXPECT_EQ(Command::Latency, latency.line.command);
    const LatencyOptions& l = latency.line.latency;
    EXPECT_EQ(96000.0, l.sampleRate);
    EXPECT_EQ(64, l.bufferSize);
    EXPECT_EQ(3, l.input);
    EXPECT_EQ(2, l.output);
    EXPECT_EQ(7, l.count);
    EXPECT_EQ("r.png", l.plot);
    EXPECT_EQ(4, l.tolerance);
    // The default tolerance is 1, not 0.
    EXPECT_EQ(1, Parse({"latency", "D"}).line.latency.tolerance);
    // The word "any" maps to a constant of its own, while a typed -1 is refused as a number.
    EXPECT_EQ(StreamOptions::kAnyMissed,
              Parse({"stream", "D", "--max-missed", "any"}).line.stream.maxMissed);
}

// The levels as the driver's settings key names them.
std::vector<TraceLevel> DriverLevels() {
    // Gives bits 0 to 4 and 16 to 18, with bit 4 left nameless on purpose: the list test relies on
    // it.
    std::vector<TraceLevel> levels;
    for (const wchar_t* name : {L"00: Error", L"01: Warning", L"02: Info", L"03: Extended Info",
                                L"04", L"16: ASIO calls: state changes", L"17: ASIO calls: queries",
                                L"18: Data flow, buffer switch, etc."}) {
        TraceLevel level;
        // EXPECT rather than ASSERT, since a gtest ASSERT can't be used in a function that returns
        // a value.
        EXPECT_TRUE(ParseLevelValueName(name, &level));
        levels.push_back(level);
    }
    return levels;
}

// A level's value name is two digits from 00 to 31, alone or followed by a colon, a space and a
// name. "7" lacks a digit, "32" is past the last bit of a 32-bit mask, and "05:" and "05: "
// announce a name that isn't there.
TEST(TraceLevels, OnlyTheDriversValueNamesForBitsAreLevels) {
    const struct {
        const wchar_t* name;
        bool level;
        int bit;
        const char* levelName;
    } cases[] = {
        {L"00: Error", true, 0, "Error"},
        {L"18: Data flow, buffer switch, etc.", true, 18, "Data flow, buffer switch, etc."},
        {L"07", true, 7, ""},
        {L"31", true, 31, ""},
        {L"32", false, 0, ""},
        {L"7", false, 0, ""},
        {L"05:", false, 0, ""},
        {L"05: ", false, 0, ""},
        {L"TraceFileEnable", false, 0, ""},
    };
    for (const auto& c : cases) {
        // Neither -1 nor "x" is expected by any row, so a parse that reports success without
        // writing both fields fails. For "07" it also shows that the name is really set to empty.
        TraceLevel level = {-1, "x"};
        EXPECT_EQ(c.level, ParseLevelValueName(c.name, &level)) << c.name;
        if (c.level) {
            EXPECT_EQ(c.bit, level.bit);
            EXPECT_EQ(c.levelName, level.name);
        }
    }
}

// Names may hold commas themselves, so cutting the list at every comma is not enough. "Data flow,
// buffer switch, etc.,Error" is two levels, 0x40000 and 0x1, giving 0x40001. A short name ends at
// the comma within the full name: "Data flow" is accepted, but "Data flow, buffer" is neither
// form, and "ASIO calls" stops at a colon and is refused.
TEST(TraceLevels, AListTakesNamesShortNamesAndBitNumbersInAnyCase) {
    const std::vector<TraceLevel> levels = DriverLevels();
    const struct {
        const char* list;
        // Bit n counts as 1 << n: "0,4,18" is 0x1 + 0x10 + 0x40000 = 0x40011. "all" gives 0x7000F,
        // bits 0 to 3 and 16 to 18, without the nameless bit 4, which can still be asked for by
        // number. No accepted list here gives 0, which leaves 0 free to mark a refusal.
        DWORD mask; // 0: refused
    } cases[] = {
        {"Error", 0x1},
        {"error,WARNING", 0x3},
        {" info , extended info ", 0xC},
        {"ASIO calls: state changes,ASIO calls: queries", 0x30000},
        {"Data flow", 0x40000},
        {"Data flow, buffer switch, etc.,Error", 0x40001},
        {"0,4,18", 0x40011},
        {"all", 0x7000F},
        {"", 0},
        {"Error,", 0},
        {"Errors", 0},
        {"ASIO calls", 0},
        {"32", 0},
        {"Data flow, buffer", 0},
    };
    for (const auto& c : cases) {
        // A value that no row expects, so an accepted list has to have written its mask.
        DWORD mask = 0xDEAD;
        std::string error;
        const bool ok = ParseLevelList(c.list, levels, &mask, &error);
        EXPECT_EQ(c.mask != 0, ok) << c.list;
        if (ok) {
            EXPECT_EQ(c.mask, mask) << c.list;
        } else {
            // The message is built from the names of the levels passed in: commas cut them to
            // their short form, and bit 4 is missing because it has no name to show.
            EXPECT_NE(std::string::npos, error.find("for --level: want the driver's level names "
                                                    "(Error, Warning, Info, Extended Info, ASIO "
                                                    "calls: state changes, ASIO calls: queries, "
                                                    "Data flow), bit numbers from 0 to 31"))
                << error;
        }
    }
}

} // namespace
