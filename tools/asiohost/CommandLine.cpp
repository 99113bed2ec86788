/*
 * Turns the argument list into a filled CommandLine, or into help or error text with an exit code.
 * ParseCommandLine declares the subcommands and their options with CLI11, and the small Add
 * helpers and the Build functions attach callbacks that write straight into the caller's option
 * structs. A callback that dislikes its value throws the error made by BadValue, which leaves the
 * parse and ends up as the error text. Once the parse succeeds, ParseCommandLine sets the command
 * and checks rules that span several options, such as one option that needs another. No driver or
 * audio file is opened here, so a value can pass and still be refused later.
 */
#include "tools/asiohost/CommandLine.h"
#include "version/MovraVersion.h"

#include <CLI/CLI.hpp>

#include <windows.h>
#include <stdlib.h>

namespace {

// Each row holds 8 characters with the terminator, so "latency" just fits and a longer name would
// not compile. ParseCommandLine hands a matching name to get_subcommand, which throws for a name
// it does not know, so a name here needs an add_subcommand call of the same name.
const char kCommands[][8] = {"list",    "info",   "stream", "trace",
                             "latency", "record", "play",   "panel"};

// Text for the console: anything outside printable ASCII becomes '?'.
std::string Printable(const std::string& text) {
    // Works byte by byte: a UTF-8 character of two bytes becomes two '?', and tabs, line breaks
    // and DEL are replaced as well. The length in bytes stays the same, and ASCII parts such as a
    // file ending survive.
    std::string out;
    for (char c : text) {
        out += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return out;
}

// Converts in two calls, the first of which just asks for the length. The early return for empty
// text is needed because MultiByteToWideChar treats a length of 0 as an error.
std::wstring Wide(const std::string& utf8) {
    if (utf8.empty()) {
        return std::wstring();
    }
    const int chars =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), NULL, 0);
    // The source length was passed explicitly, so the count holds no terminator and the string
    // gets exactly that many characters. A failed conversion reports 0 and gives an empty string.
    std::wstring wide(chars > 0 ? chars : 0, L'\0');
    if (chars > 0) {
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0],
                            chars);
    }
    return wide;
}

// Returns the exception rather than throwing it, so the callers' throw statements stay visible
// where the value is refused. ValidationError derives from CLI::ParseError, which is what
// ParseCommandLine catches to produce its usage error.
CLI::ValidationError BadValue(const std::string& option, const std::string& value,
                              const std::string& allowed) {
    return CLI::ValidationError("bad value \"" + Printable(value) + "\" for " + option + ": " +
                                allowed);
}

// The whole text must be a number: "12x" stops at the x and fails. Whatever strtod accepts passes,
// including "1e3", "inf" and "nan", so callers check the range themselves. The target is written
// even when the result is false.
bool ParseNumber(const std::string& text, double* value) {
    // For empty text strtod converts nothing and leaves end on the terminator, which the test at
    // the end would take for a successful 0.
    if (text.empty()) {
        return false;
    }
    char* end = NULL;
    *value = strtod(text.c_str(), &end);
    return end != NULL && *end == 0;
}

// Goes through ParseNumber, so "1e3" gives 1000 and "64.0" gives 64, while "2.5" fails because its
// cast to 2 no longer equals it. Unlike ParseNumber, it leaves the target alone on failure.
bool ParseWhole(const std::string& text, long* value) {
    double number = 0;
    // The range test must come before the cast, since casting a double that does not fit a long is
    // undefined. The limits are those of the 32-bit long on Windows, and the negated form also
    // turns away NaN, for which both comparisons are false.
    if (!ParseNumber(text, &number) || !(number >= -2147483648.0 && number <= 2147483647.0) ||
        number != static_cast<double>(static_cast<long>(number))) {
        return false;
    }
    *value = static_cast<long>(number);
    return true;
}

// Leaves one of three states: all set with no channels for "all", all clear with no channels for
// "none", or all clear with the numbers in the order typed, repeats included. ParseCommandLine
// recognises "none" later by the second state. A bad item returns false with the earlier items
// still in the list, so the caller must not use it then.
bool ParseChannelList(const std::string& text, ChannelList* list) {
    list->channels.clear();
    list->all = text == "all";
    if (list->all || text == "none") {
        return true;
    }
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        // For the last item comma is npos, and the huge count that results makes substr take the
        // rest. With "0,1" the items are "0" from position 0 and "1" from position 2. A trailing
        // comma, as in "0,", leaves an empty last item, which is refused.
        const std::string item = text.substr(start, comma - start);
        long channel = 0;
        // The digits test is stricter than ParseWhole, which would also take "-1", " 1" or "1e3".
        // ParseWhole still has to reject numbers too large for a long.
        if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos ||
            !ParseWhole(item, &channel)) {
            return false;
        }
        list->channels.push_back(channel);
        if (comma == std::string::npos) {
            return true;
        }
        start = comma + 1;
    }
}

// Seconds above 0, at most a day.
void AddSeconds(CLI::App* app, const std::string& name, double* target, const std::string& text,
                const std::string& defaultText) {
    // The callback runs inside app.parse, long after this function has returned, so it holds a
    // copy of the name and a pointer whose target must outlive the parse. The default text is for
    // the help alone: without the option the target keeps the value it already had.
    app->add_option_function<std::string>(
           name,
           [name, target](const std::string& value) {
               // Written as !(x > 0) so that "nan", which ParseNumber accepts, is refused too;
               // "inf" falls to the upper limit.
               if (!ParseNumber(value, target) || !(*target > 0) || *target > 86400) {
                   throw BadValue(name, value, "want seconds above 0, at most 86400");
               }
           },
           text)
        ->type_name("SECONDS")
        ->default_str(defaultText);
}

void AddRate(CLI::App* app, double* target) {
    app->add_option_function<std::string>(
           "--rate",
           [target](const std::string& value) {
               // Checks plausibility alone; whether the driver supports the rate is not asked
               // here. As with the seconds, the negated comparison catches NaN.
               if (!ParseNumber(value, target) || !(*target > 0) || *target > 1e8) {
                   throw BadValue("--rate", value, "want a sample rate in Hz");
               }
           },
           "sample rate to set")
        ->type_name("HZ")
        ->default_str("the current rate");
}

void AddFormat(CLI::App* app, bool* dsd, const std::string& text) {
    app->add_option_function<std::string>(
           "--format",
           [dsd](const std::string& value) {
               if (value != "pcm" && value != "dsd") {
                   throw BadValue("--format", value, "want pcm or dsd");
               }
               *dsd = value == "dsd";
           },
           text)
        ->type_name("pcm|dsd")
        ->default_str("pcm");
}

void AddBufferSize(CLI::App* app, long* target) {
    app->add_option_function<std::string>(
           "--buffer",
           [target](const std::string& value) {
               // The sign is tested after ParseWhole has succeeded, so the comparison sees the new
               // value and not the one the target held before.
               if (!ParseWhole(value, target) || *target <= 0) {
                   throw BadValue("--buffer", value, "want a whole number of samples above 0");
               }
           },
           "buffer size")
        ->type_name("SAMPLES")
        ->default_str("the preferred size");
}

// A whole number from low to high.
void AddWhole(CLI::App* app, const std::string& name, long* target, long low, long high,
              const std::string& text) {
    // The help's default is read from the target at this moment, so the target must already hold
    // its default when this is called. That keeps the number shown and the number used the same.
    app->add_option_function<std::string>(
           name,
           [name, target, low, high](const std::string& value) {
               if (!ParseWhole(value, target) || *target < low || *target > high) {
                   throw BadValue(name, value,
                                  "want a whole number from " + std::to_string(low) + " to " +
                                      std::to_string(high));
               }
           },
           text)
        ->type_name("N")
        ->default_str(std::to_string(*target));
}

void AddChannels(CLI::App* app, const std::string& name, ChannelList* target,
                 const std::string& text) {
    app->add_option_function<std::string>(
           name,
           [name, target](const std::string& value) {
               if (!ParseChannelList(value, target)) {
                   throw BadValue(name, value, "want all, none or numbers like 0,1");
               }
           },
           text)
        ->type_name("LIST")
        ->default_str("all");
}

// Every option's line ends with its default; a flag's is off.
class HelpFormatter : public CLI::Formatter {
public:
    // Replaces what CLI11 prints after an option's name. Positionals keep the library's own form,
    // since NAME, FILE and ACTION are required and have no default to show.
    std::string make_option_opts(const CLI::Option* option) const override {
        if (option->get_positional()) {
            return CLI::Formatter::make_option_opts(option);
        }
        std::string text;
        // A flag has a type size of 0 and takes no value, so no type is printed for it.
        if (option->get_type_size() != 0 && !option->get_type_name().empty()) {
            text += " " + option->get_type_name();
        }
        if (option->get_name() == "--help") {
            return text;
        }
        // Every valued option here states its default; a flag has none to state.
        const std::string defaultText =
            option->get_default_str().empty() ? std::string("off") : option->get_default_str();
        return text + " (default " + defaultText + ")";
    }
};

// %g drops trailing zeros, so 10.0 reads "10" in the help where std::to_string would give
// "10.000000".
std::string Format(double value) {
    char text[32];
    snprintf(text, sizeof(text), "%g", value);
    return text;
}

// A name without dashes makes this a positional argument. CLI11 fills positionals in the order
// they were added, so a command that takes a further one must call this first. The empty type name
// keeps a type from appearing beside NAME in the help.
void AddName(CLI::App* app, std::wstring* target) {
    app->add_option_function<std::string>(
           "NAME", [target](const std::string& value) { *target = Wide(value); },
           "a key of the driver list (see 'list'), in any case")
        ->type_name("")
        ->required();
}

// Serves both the positional FILE and the option --record. It fills two forms of the name: the
// wide one keeps characters outside ASCII, while the shown one is for messages and may have lost
// them to '?'. It does not make the argument required; callers do that for FILE.
void AddFile(CLI::App* app, const std::string& name, std::wstring* path, std::string* shown,
             const std::string& text) {
    app->add_option_function<std::string>(
           name,
           [name, path, shown](const std::string& value) {
               if (value.empty()) {
                   throw BadValue(name, value, "want a file name");
               }
               *path = Wide(value);
               *shown = Printable(value);
           },
           text)
        ->type_name(name == "FILE" ? "" : "FILE");
}

void BuildRecord(CLI::App* record, RecordOptions* options) {
    AddName(record, &options->driver);
    AddFile(record, "FILE", &options->file, &options->fileName,
            "the file to write: WAV of 32-bit integer or float samples as the driver's are "
            "(extensible beyond two channels), or DSF with --format dsd");
    // get_option throws for an option that has not been added, so this has to follow AddFile.
    record->get_option("FILE")->required();
    AddSeconds(record, "--seconds", &options->seconds, "how long to record", "until Ctrl-C");
    AddChannels(record, "--inputs", &options->inputs, "input channels to record, in this order");
    AddRate(record, &options->sampleRate);
    AddBufferSize(record, &options->bufferSize);
    AddFormat(record, &options->dsd, "stream format; dsd records native DSD into a DSF file");
    record->footer("LIST is all or channel numbers from 0, like 0,1. The file's sizes are "
                   "written as it grows, so a recording cut short stays a valid file. Ctrl-C "
                   "or a reset request of the driver stops it cleanly.");
}

void BuildPlay(CLI::App* play, PlayOptions* options) {
    AddName(play, &options->driver);
    AddFile(play, "FILE", &options->file, &options->fileName,
            "WAV (16, 24 or 32-bit integer or 32-bit float, any channel count) or DSF "
            "(DSD64, DSD128, DSD256), told apart by content");
    play->get_option("FILE")->required();
    AddChannels(play, "--outputs", &options->outputs,
                "outputs for the file's channels, in order; outputs beyond them stay silent");
    play->add_flag("--loop", options->loop, "play the file again and again until Ctrl-C");
    AddBufferSize(play, &options->bufferSize);
    AddFile(play, "--record", &options->record, &options->recordName,
            "record the inputs meanwhile into this file (WAV, or DSF when the file is DSD), "
            "in step with what is played: sample N of the recording came in as sample N of "
            "the file went out");
    play->get_option("--record")->default_str("off");
    AddChannels(play, "--inputs", &options->inputs, "with --record: input channels to record");
    play->footer("LIST is all or channel numbers from 0, like 0,1. The driver is switched to "
                 "the file's rate (and to DSD for a DSF file); play ends once the file's last "
                 "sample has played out, on Ctrl-C or on a reset request of the driver.");
}

void BuildStream(CLI::App* stream, StreamOptions* options) {
    // A fresh set of options supplies the default texts below, so they follow the struct's initial
    // values whatever the caller's options hold.
    const StreamOptions defaults;
    AddName(stream, &options->driver);
    AddSeconds(stream, "--seconds", &options->seconds, "how long to stream",
               Format(defaults.seconds));
    AddRate(stream, &options->sampleRate);
    AddBufferSize(stream, &options->bufferSize);
    AddChannels(stream, "--inputs", &options->inputs, "input channels to check");
    AddChannels(stream, "--outputs", &options->outputs, "output channels to send the signal to");
    stream
        ->add_option_function<std::string>(
            "--signal",
            [options](const std::string& value) {
                if (value == "ramp") {
                    options->signal = Signal::Ramp;
                } else if (value == "sine") {
                    options->signal = Signal::Sine;
                } else if (value == "silence") {
                    options->signal = Signal::Silence;
                } else {
                    throw BadValue("--signal", value, "want sine, ramp or silence");
                }
            },
            "what the outputs send")
        ->type_name("sine|ramp|silence")
        ->default_str("ramp");
    AddFormat(stream, &options->dsd, "stream format");
    stream->add_flag(
        "--expect-loopback", options->expectLoopback,
        "compare every input with its output, and the drop-outs a driver reports with the "
        "switches missed; without it, only when the first switches come back exactly");
    stream
        ->add_option_function<std::string>(
            "--max-missed",
            [options](const std::string& value) {
                // The word is tested before the number, because ParseWhole would refuse it. It is
                // stored as kAnyMissed, so code that reads maxMissed has to know that value.
                if (value == "any") {
                    options->maxMissed = StreamOptions::kAnyMissed;
                } else if (!ParseWhole(value, &options->maxMissed) || options->maxMissed < 0) {
                    throw BadValue("--max-missed", value, "want a whole number from 0, or any");
                }
            },
            "missed switches a run may have and still pass (any: as many as it has)")
        ->type_name("N")
        ->default_str(std::to_string(defaults.maxMissed));
    AddSeconds(stream, "--reconnect", &options->reconnect,
               "after a reset request, retry a failing init with back-off for up to this long "
               "(a device pulled out and plugged back in)",
               "off");
    stream
        ->add_option_function<std::string>(
            "--stall",
            [options](const std::string& value) {
                // Splits at the first colon: "100:50" gives switch 100 and 50 ms. A second colon,
                // as in "1:2:3", leaves "2:3" for ParseWhole, which fails, and so does an empty
                // half. Without a colon the condition stops at its first test, before any substr.
                const size_t colon = value.find(':');
                long n = 0, ms = 0;
                if (colon == std::string::npos || !ParseWhole(value.substr(0, colon), &n) ||
                    !ParseWhole(value.substr(colon + 1), &ms) || n < 1 || ms < 1 || ms > 10000) {
                    throw BadValue("--stall", value,
                                   "want SWITCH:MS, a switch from 1 and 1 to 10000 ms");
                }
                // Both numbers were parsed into locals, so the options change together or not at
                // all.
                options->stallSwitch = n;
                options->stallMs = ms;
            },
            "at the device's switch SWITCH, hold the callback MS ms between its first input and "
            "the next, as the system may hold a host's thread: to see what the driver reports "
            "and the check makes of it")
        ->type_name("SWITCH:MS")
        ->default_str("none");
    stream->footer(
        "LIST is all, none or channel numbers from 0, like 0,1. The run passes when every "
        "switch came with its sample position, the device delivered switches, no switch was "
        "missed beyond --max-missed and the loopback held; with --expect-loopback, also when "
        "a driver that reports drop-outs counted as many periods lost as switches were missed "
        "and told the host of each. After a reset request the driver is set up again and the "
        "stream goes on.");
}

void BuildLatency(CLI::App* latency, LatencyOptions* options) {
    AddName(latency, &options->driver);
    AddRate(latency, &options->sampleRate);
    AddBufferSize(latency, &options->bufferSize);
    // The four AddWhole calls take their help defaults from the options as they stand now, so the
    // LatencyOptions passed in must be freshly initialised.
    AddWhole(latency, "--input", &options->input, 0, 1023, "the input the impulses come back on");
    AddWhole(latency, "--output", &options->output, 0, 1023, "the output that sends the impulses");
    AddWhole(latency, "--count", &options->count, 1, 1000, "impulses sent, each one measurement");
    AddWhole(latency, "--tolerance", &options->tolerance, 0, 1000000,
             "samples the measured round trip may differ from the reported one and pass");
    latency
        ->add_option_function<std::string>(
            "--plot",
            [options](const std::string& value) {
                if (value.empty()) {
                    throw BadValue("--plot", value, "want the name of a PNG file");
                }
                // Kept as the UTF-8 text that was given, not widened as the names from AddFile
                // are; code that opens it has to allow for that.
                options->plot = value;
            },
            "also draw the impulse response around the measured delay into this PNG file")
        ->type_name("FILE.png")
        ->default_str("no plot");
    latency
        ->add_option_function<std::string>(
            "--gnuplot", [options](const std::string& value) { options->gnuplot = value; },
            "the gnuplot program that draws --plot")
        ->type_name("PROGRAM")
        ->default_str("gnuplot.exe on the PATH, else the system's own gnuplot under Wine");
    latency->footer(
        "Impulses go out on the output a tenth of a second or more apart; the round trip is "
        "where each comes back on the input, set beside the input plus output latency the "
        "driver reports once its buffers exist. The run fails when the two differ by more "
        "than --tolerance (the report would misplace every recording), and when fewer than "
        "half come back: a physical loopback needs a cable from the output to the input.");
}

void BuildTrace(CLI::App* trace, TraceOptions* options) {
    AddName(trace, &options->driver);
    // Added after NAME, so the order on the command line is driver first, then action: "asiohost
    // trace NAME on".
    trace
        ->add_option_function<std::string>(
            "ACTION",
            [options](const std::string& value) {
                if (value == "on") {
                    options->action = TraceAction::On;
                } else if (value == "off") {
                    options->action = TraceAction::Off;
                } else if (value == "show") {
                    options->action = TraceAction::Show;
                } else {
                    throw BadValue("ACTION", value, "want on, off or show");
                }
            },
            "on or off: the driver's trace file from its next load; show: where the file "
            "is, the settings and the file's last lines")
        ->type_name("on|off|show")
        ->required();
    trace
        ->add_option_function<std::string>(
            "--level",
            [options](const std::string& value) {
                // Records that the option was there at all, which an empty levels string could not
                // tell. ParseCommandLine uses it to refuse --level with off or show. The level
                // names are not checked here.
                options->levelsGiven = true;
                options->levels = value;
            },
            "with on: the levels to trace, by the names 'show' lists (Error,Warning,"
            "ASIO calls: state changes,...) or bit numbers; all for every named level")
        ->type_name("LIST")
        ->default_str("the levels set now");
    trace
        ->add_option_function<std::string>(
            "--lines",
            [options](const std::string& value) {
                if (!ParseWhole(value, &options->lines) || options->lines < 0 ||
                    options->lines > 100000) {
                    throw BadValue("--lines", value, "want a whole number from 0 to 100000");
                }
            },
            "with show: how many of the file's last lines to print")
        ->type_name("N")
        ->default_str(std::to_string(TraceOptions().lines));
    trace->footer("The settings are the driver's own, in the registry under its module's key; "
                  "the driver reads them when it is loaded.");
}

} // namespace

// Returns an empty string when name and format agree, else the complaint. Case does not matter, so
// "take.DSF" counts as a DSF name. For PCM just the .dsf ending is refused: "take" or "take.raw"
// passes.
std::string RecordingNameMisfit(const std::string& name, bool dsd) {
    const std::string ending = ".dsf";
    // The length test has to come first: for a name shorter than four characters the pointer would
    // otherwise land before the start of the string.
    const bool dsfName = name.size() >= ending.size() &&
                         _stricmp(name.c_str() + name.size() - ending.size(), ending.c_str()) == 0;
    if (dsd && !dsfName) {
        return name + ": DSD is recorded as a DSF file, so name it .dsf";
    }
    if (!dsd && dsfName) {
        return name + ": PCM is recorded as a WAV file, so name it .wav";
    }
    return std::string();
}

// Returns -1 when the command in line should be run; any other result is the exit code to end
// with, and help or error then holds the text to print. After such a result line may be partly
// filled and should not be used. The arguments are expected without the program's name.
int ParseCommandLine(const std::vector<std::string>& args, CommandLine* line, std::string* help,
                     std::string* error) {
    CLI::App app(
        "asiohost: lists the registered ASIO drivers, shows what one of them offers, "
        "streams through it checking what comes back, measures its round trip, records and "
        "plays files through it, and turns its trace on and off.",
        "asiohost");
    // CLI11 copies the formatter, the Windows-style setting and the option defaults into a
    // subcommand when it is created. They must therefore be set before the add_subcommand calls
    // below, or the commands would keep the library's own.
    app.formatter(std::make_shared<HelpFormatter>());
    app.get_formatter()->column_width(34);
    // On Windows CLI11 would otherwise read an argument that starts with a slash as an option, and
    // a path like /music/a.wav could not be given as a file.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version",
                         "asiohost version " + std::to_string(MovraVersion()) +
                             (sizeof(void*) == 8 ? " (x64)" : " (x86)"),
                         "print asiohost's version, the driver's it was built with, and exit");
    // Demands exactly one subcommand, which the chain of parsed() tests at the end relies on.
    app.require_subcommand(1);
    // As before: an option given twice takes the last value.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    CLI::App* list = app.add_subcommand("list", "the drivers in the registry, broken entries "
                                                "marked, and those of the other architecture");
    CLI::App* info = app.add_subcommand("info", "what a driver reports: channels, rates, buffer "
                                                "sizes, latencies, clock sources, formats, IDs");
    CLI::App* stream = app.add_subcommand(
        "stream", "stream a signal to the outputs and check what comes back on the inputs");
    CLI::App* trace =
        app.add_subcommand("trace", "turn a driver's trace file on or off, or show it");
    CLI::App* latency = app.add_subcommand(
        "latency", "measure the round trip from an output to an input and set it beside what "
                   "the driver reports");
    CLI::App* record = app.add_subcommand("record", "record the inputs into a WAV (or DSF) file");
    CLI::App* play = app.add_subcommand(
        "play", "play a WAV or DSF file to the outputs, optionally recording the inputs");
    CLI::App* panel = app.add_subcommand(
        "panel", "open the driver's control panel, as a host's control panel button does");
    // Info and panel share one driver field because they take nothing but a name; the other
    // commands that need a driver keep it in their own options. The callbacks hold pointers into
    // line, which outlives the local app.
    AddName(info, &line->driver);
    AddName(panel, &line->driver);
    BuildStream(stream, &line->stream);
    BuildTrace(trace, &line->trace);
    BuildLatency(latency, &line->latency);
    BuildRecord(record, &line->record);
    BuildPlay(play, &line->play);

    // Running without arguments shows the full help but still counts as a usage error, unlike an
    // explicit request for help, which returns kExitOk.
    if (args.empty()) {
        *help = app.help("", CLI::AppFormatMode::All);
        return kExitUsage;
    }
    const std::string& first = args[0];
    if (first == "help") {
        *help = app.help("", CLI::AppFormatMode::All);
        return kExitOk;
    }
    // Found before the parse so that the help and error texts can name the command even when the
    // parse throws. It stays null when the first argument is an option such as --version.
    CLI::App* command = nullptr;
    for (const char* name : kCommands) {
        if (first == name) {
            command = app.get_subcommand(name);
        }
    }
    // Gives a misspelt command a clear message of its own instead of the library's. Arguments that
    // start with a dash go on to CLI11, which handles --help and --version; an empty first
    // argument is refused here.
    if (command == nullptr && first.compare(0, 1, "-") != 0) {
        *error = "unknown command \"" + Printable(first) +
                 "\": want list, info, stream, trace, latency, record, play or panel (asiohost --help "
                 "shows the usage)";
        return kExitUsage;
    }

    // CLI11's parse for a vector takes its arguments from the back, so they go in reversed: "info
    // X" is passed as X, info. It also consumes the vector, hence a copy and not args itself.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    // Help and version requests arrive as exceptions too. Both derive from ParseError, so their
    // handlers must stand before the general one, or they would be reported as usage errors.
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        *help =
            command != nullptr ? command->help("asiohost") : app.help("", CLI::AppFormatMode::All);
        return kExitOk;
    } catch (const CLI::CallForVersion& e) {
        *help = std::string(e.what()) + "\n";
        return kExitOk;
    } catch (const CLI::ParseError& e) {
        // Points the user at the help of the command that failed, for example "asiohost stream
        // --help". The library's message can quote raw arguments, which is why it goes through
        // Printable as well.
        const std::string where =
            command != nullptr ? "asiohost " + command->get_name() : "asiohost";
        *error = Printable(e.what()) + " (" + where + " --help shows the usage)";
        return kExitUsage;
    }

    if (list->parsed()) {
        line->command = Command::List;
    } else if (info->parsed()) {
        line->command = Command::Info;
    } else if (panel->parsed()) {
        line->command = Command::Panel;
    } else if (stream->parsed()) {
        line->command = Command::Stream;
        // A check asked for must have something to compare.
        const StreamOptions& s = line->stream;
        // Names the first choice that leaves nothing to compare, in the order signal, inputs,
        // outputs. An empty list with all clear is what "none" parses to. Without
        // --expect-loopback these choices are allowed.
        const char* nothing = s.signal == Signal::Silence                        ? "--signal silence"
                              : !s.inputs.all && s.inputs.channels.empty()   ? "--inputs none"
                              : !s.outputs.all && s.outputs.channels.empty() ? "--outputs none"
                                                                             : nullptr;
        if (s.expectLoopback && nothing != nullptr) {
            *error = std::string("--expect-loopback has nothing to compare with ") + nothing +
                     ": it needs a signal and an input with the output of its number "
                     "(asiohost stream --help shows the usage)";
            return kExitUsage;
        }
    } else if (latency->parsed()) {
        line->command = Command::Latency;
    } else if (record->parsed()) {
        line->command = Command::Record;
        // AddChannels accepts "none" for every command that uses it, so a command that needs at
        // least one channel has to refuse it itself.
        if (!line->record.inputs.all && line->record.inputs.channels.empty()) {
            *error = "--inputs none leaves nothing to record (asiohost record --help shows the "
                     "usage)";
            return kExitUsage;
        }
        // The shown name will do for this test, although Printable may have changed it: the ending
        // is plain ASCII and comes through unaltered.
        const std::string misfit = RecordingNameMisfit(line->record.fileName, line->record.dsd);
        if (!misfit.empty()) {
            *error = misfit + (line->record.dsd ? "" : ", or record DSD with --format dsd") +
                     " (asiohost record --help shows the usage)";
            return kExitUsage;
        }
    } else if (play->parsed()) {
        // The name given to --record is not matched against a format here: whether the recording
        // is WAV or DSF follows from the played file's content, which has not been read yet.
        line->command = Command::Play;
        if (!line->play.outputs.all && line->play.outputs.channels.empty()) {
            *error = "--outputs none leaves nothing to play to (asiohost play --help shows the "
                     "usage)";
            return kExitUsage;
        }
        // Asks whether the option was typed, because the list's content cannot tell: "--inputs
        // all" looks the same as the default.
        if (play->get_option("--inputs")->count() > 0 && line->play.record.empty()) {
            *error = "--inputs goes with --record only (asiohost play --help shows the usage)";
            return kExitUsage;
        }
        // An empty input list matters just when something is recorded, so it is checked together
        // with the record name.
        if (!line->play.record.empty() && !line->play.inputs.all &&
            line->play.inputs.channels.empty()) {
            *error = "--inputs none leaves nothing to record (asiohost play --help shows the "
                     "usage)";
            return kExitUsage;
        }
    } else {
        // Trace is what remains: exactly one subcommand was parsed and the other seven have been
        // ruled out. A new command needs its own branch above, or it would be run as trace.
        line->command = Command::Trace;
        if (line->trace.levelsGiven && line->trace.action != TraceAction::On) {
            *error = "--level goes with on only (asiohost trace --help shows the usage)";
            return kExitUsage;
        }
        // The line count has a default, so its value does not show whether --lines was given; the
        // option's count does.
        if (trace->get_option("--lines")->count() > 0 && line->trace.action != TraceAction::Show) {
            *error = "--lines goes with show only (asiohost trace --help shows the usage)";
            return kExitUsage;
        }
    }
    // Not an exit code: it tells the caller that line is complete and its command can be run.
    return -1;
}
