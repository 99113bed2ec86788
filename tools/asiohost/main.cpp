// asiohost: lists the registered ASIO drivers, shows what one of them offers and
// streams through it, checking what comes back.

#include "tools/asiohost/Commands.h"
#include "tools/asiohost/DriverList.h"

#include <objbase.h>
#include <shellapi.h>
#include <stdio.h>
#include <wchar.h>

namespace {

const char kUsage[] =
    "usage: asiohost list\n"
    "       asiohost info NAME\n"
    "       asiohost stream NAME [--seconds N] [--rate HZ] [--buffer SAMPLES]\n"
    "                            [--inputs LIST] [--outputs LIST] [--signal sine|ramp|silence]\n"
    "                            [--format pcm|dsd] [--expect-loopback] [--max-missed N]\n"
    "                            [--reconnect SECONDS]\n"
    "NAME is a key of the driver list (see 'list'), in any case. LIST is 'all', 'none'\n"
    "or channel numbers from 0, like 0,1. Defaults: 5 seconds, the current rate, the\n"
    "preferred buffer size, all channels, ramp, pcm. Without --expect-loopback, inputs\n"
    "are compared with the outputs only when the first switches come back exactly.\n"
    "A run passes with no missed switch unless --max-missed allows some. After a reset\n"
    "request the driver is set up again; --reconnect retries, with back-off, for up to\n"
    "SECONDS while init fails (a device pulled out and plugged back in).\n";

int UsageError(const std::string& text) {
    PrintError(text + " (asiohost without arguments shows the usage)");
    return kExitUsage;
}

bool ParseNumber(const std::wstring& text, double* value) {
    if (text.empty()) {
        return false;
    }
    wchar_t* end = NULL;
    *value = wcstod(text.c_str(), &end);
    return end != NULL && *end == 0;
}

bool ParseWhole(const std::wstring& text, long* value) {
    double number = 0;
    if (!ParseNumber(text, &number) || number != static_cast<double>(static_cast<long>(number))) {
        return false;
    }
    *value = static_cast<long>(number);
    return true;
}

bool ParseChannelList(const std::wstring& text, ChannelList* list) {
    list->channels.clear();
    list->all = text == L"all";
    if (list->all || text == L"none") {
        return true;
    }
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(L',', start);
        const std::wstring item = text.substr(start, comma - start);
        long channel = 0;
        if (item.empty() || item.find_first_not_of(L"0123456789") != std::wstring::npos ||
            !ParseWhole(item, &channel)) {
            return false;
        }
        list->channels.push_back(channel);
        if (comma == std::wstring::npos) {
            return true;
        }
        start = comma + 1;
    }
}

// 0 when the options were understood, else the exit code.
int ParseStreamOptions(int argc, wchar_t** argv, StreamOptions* options) {
    options->driver = argv[2];
    for (int i = 3; i < argc; ++i) {
        const std::wstring option = argv[i];
        if (option == L"--expect-loopback") {
            options->expectLoopback = true;
            continue;
        }
        if (option != L"--seconds" && option != L"--rate" && option != L"--buffer" &&
            option != L"--inputs" && option != L"--outputs" && option != L"--signal" &&
            option != L"--format" && option != L"--max-missed" && option != L"--reconnect") {
            return UsageError("unknown option \"" + Ascii(option) + "\"");
        }
        if (i + 1 >= argc) {
            return UsageError("option " + Ascii(option) + " needs a value");
        }
        const std::wstring value = argv[++i];
        const std::string bad = "bad value \"" + Ascii(value) + "\" for " + Ascii(option) + ": ";
        if (option == L"--seconds") {
            if (!ParseNumber(value, &options->seconds) || !(options->seconds > 0) ||
                options->seconds > 86400) {
                return UsageError(bad + "want seconds above 0, at most 86400");
            }
        } else if (option == L"--reconnect") {
            if (!ParseNumber(value, &options->reconnect) || !(options->reconnect > 0) ||
                options->reconnect > 86400) {
                return UsageError(bad + "want seconds above 0, at most 86400");
            }
        } else if (option == L"--rate") {
            if (!ParseNumber(value, &options->sampleRate) || !(options->sampleRate > 0) ||
                options->sampleRate > 1e8) {
                return UsageError(bad + "want a sample rate in Hz");
            }
        } else if (option == L"--buffer") {
            if (!ParseWhole(value, &options->bufferSize) || options->bufferSize <= 0) {
                return UsageError(bad + "want a whole number of samples above 0");
            }
        } else if (option == L"--max-missed") {
            if (!ParseWhole(value, &options->maxMissed) || options->maxMissed < 0) {
                return UsageError(bad + "want a whole number from 0");
            }
        } else if (option == L"--inputs" || option == L"--outputs") {
            if (!ParseChannelList(value,
                                  option == L"--inputs" ? &options->inputs : &options->outputs)) {
                return UsageError(bad + "want all, none or numbers like 0,1");
            }
        } else if (option == L"--signal") {
            if (value == L"ramp") {
                options->signal = Signal::Ramp;
            } else if (value == L"sine") {
                options->signal = Signal::Sine;
            } else if (value == L"silence") {
                options->signal = Signal::Silence;
            } else {
                return UsageError(bad + "want sine, ramp or silence");
            }
        } else if (value == L"pcm" || value == L"dsd") {
            options->dsd = value == L"dsd";
        } else {
            return UsageError(bad + "want pcm or dsd");
        }
    }
    return 0;
}

int Dispatch(int argc, wchar_t** argv) {
    if (argc < 2) {
        fputs(kUsage, stderr);
        return kExitUsage;
    }
    const std::wstring command = argv[1];
    if (command == L"help" || command == L"--help" || command == L"-h") {
        fputs(kUsage, stdout);
        return kExitOk;
    }
    if (command != L"list" && command != L"info" && command != L"stream") {
        return UsageError("unknown command \"" + Ascii(command) + "\"");
    }
    if (command == L"list" ? argc != 2 : argc < 3) {
        return UsageError(command == L"list" ? "list takes no arguments"
                                             : Ascii(command) + " needs a driver NAME");
    }
    StreamOptions options;
    if (command == L"info" && argc != 3) {
        return UsageError("info takes one driver NAME; unexpected \"" + Ascii(argv[3]) + "\"");
    }
    if (command == L"stream") {
        const int parsed = ParseStreamOptions(argc, argv, &options);
        if (parsed != 0) {
            return parsed;
        }
    }

    // Drivers are apartment-threaded COM objects.
    const HRESULT hr = CoInitialize(NULL);
    if (FAILED(hr)) {
        char text[64];
        wsprintfA(text, "CoInitialize failed (0x%08lX)", static_cast<unsigned long>(hr));
        PrintError(text);
        return kExitFailure;
    }
    int code = kExitFailure;
    if (command == L"list") {
        code = RunList();
    } else if (command == L"info") {
        code = RunInfo(argv[2]);
    } else {
        code = RunStream(options);
    }
    CoUninitialize();
    return code;
}

} // namespace

void PrintError(const std::string& text) {
    fflush(stdout);
    fprintf(stderr, "asiohost: %s\n", text.c_str());
}

int wmain() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == NULL) {
        PrintError("cannot read the command line");
        return kExitFailure;
    }
    const int code = Dispatch(argc, argv);
    LocalFree(argv);
    fflush(stdout);
    return code;
}
