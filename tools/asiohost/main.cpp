// asiohost: lists the registered ASIO drivers, shows what one of them offers, streams
// through it, checking what comes back, and turns its trace file on and off.

#include "tools/asiohost/CommandLine.h"
#include "tools/asiohost/Commands.h"
#include "tools/common/CrashExit.h"
#include "tools/common/StandardOutput.h"

#include <objbase.h>
#include <shellapi.h>
#include <stdio.h>

namespace {

std::string Utf8(const wchar_t* text) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    if (bytes <= 1) {
        return std::string();
    }
    std::string utf8(bytes, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &utf8[0], bytes, NULL, NULL);
    utf8.resize(bytes - 1);
    return utf8;
}

int Dispatch(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.push_back(Utf8(argv[i]));
    }
    CommandLine line;
    std::string help;
    std::string error;
    const int parsed = ParseCommandLine(args, &line, &help, &error);
    if (parsed >= 0) {
        if (!error.empty()) {
            PrintError(error);
        } else {
            fputs(help.c_str(), parsed == kExitOk ? stdout : stderr);
            fflush(stderr);
        }
        return parsed;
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
    switch (line.command) {
    case Command::List:
        code = RunList();
        break;
    case Command::Info:
        code = RunInfo(line.driver);
        break;
    case Command::Panel:
        code = RunPanel(line.driver);
        break;
    case Command::Stream:
        code = RunStream(line.stream);
        break;
    case Command::Trace:
        code = RunTrace(line.trace);
        break;
    case Command::Latency:
        code = RunLatency(line.latency);
        break;
    case Command::Record:
        code = RunRecord(line.record);
        break;
    case Command::Play:
        code = RunPlay(line.play);
        break;
    }
    CoUninitialize();
    return code;
}

} // namespace

void PrintError(const std::string& text) {
    fflush(stdout);
    fprintf(stderr, "asiohost: %s\n", text.c_str());
    fflush(stderr);
}

int wmain() {
    // A driver that crashes its host must not end it with a status a script takes
    // for success.
    InstallCrashExit("asiohost");
    // Names and units (µs) are written as UTF-8, lines end in LF.
    UseUtf8StandardOutput();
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
