// The fuzz program: GoogleTest with the run's own options. A crash or a hang of a
// case prints that case's seed and the command that reruns exactly it.
#include "tests/fuzz/FuzzRun.h"

#include "libwn/WnModuleFileName.h"
#include "tests/support/LowAddressSpace.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

// Starts from the defaults in FuzzOptions; ParseOptions overwrites the ones named on the command
// line.
FuzzOptions gFuzzOptions;

namespace {

// Far beyond what any case takes (milliseconds): only a case that never ends gets here.
const DWORD kHangLimitMs = 120000;

// Filled by BeginCase before the case runs, so the crash filter has only to print it. The text
// outlives EndCase, and ReportFailure relies on that.
char gCaseText[160];
volatile LONG gCaseActive = 0;
// Rises with each BeginCase. The watchdog compares two samples of it to tell a case that is stuck
// from a later one.
volatile LONG gCaseNumber = 0;

// Borrowed lists, not copies: the vectors must stay alive until EndCase clears these pointers,
// because a crash or a hang reads them.
const std::vector<std::string>* gCaseNotes[2] = {NULL, NULL};

void PrintCase(const char* what) {
    fprintf(stderr, "\nFUZZ %s in %s\n", what, gCaseText);
    for (const std::vector<std::string>* notes : gCaseNotes) {
        for (size_t i = 0; notes != NULL && i < notes->size(); ++i) {
            fprintf(stderr, "  case: %s\n", (*notes)[i].c_str());
        }
    }
    fflush(stderr);
}

// Runs in the thread that faulted. For an access violation the second exception parameter is the
// address that was touched, hence the check that two parameters exist.
LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    char what[128];
    snprintf(what, sizeof(what), "CRASH (exception 0x%08lX at %p, address %p)",
             static_cast<unsigned long>(record->ExceptionCode), record->ExceptionAddress,
             record->NumberParameters >= 2
                 ? reinterpret_cast<void*>(record->ExceptionInformation[1])
                 : NULL);
    PrintCase(what);
    // Ends the process at once, without destructors or exit handlers that could fault again. Exit
    // code 3 marks a crash, 4 a hang.
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

// Samples the case number every two minutes and reports a hang when an active case shows the same
// number twice running. A case that sticks 10 s after the start is first seen at 120 s and
// reported at 240 s, so a hang is named after two to four minutes.
DWORD WINAPI Watchdog(void*) {
    LONG seen = -1;
    for (;;) {
        const LONG now = gCaseNumber;
        if (gCaseActive != 0 && now == seen) {
            PrintCase("HANG (no end after two minutes)");
            TerminateProcess(GetCurrentProcess(), 4);
        }
        seen = now;
        Sleep(kHangLimitMs);
    }
}

bool ParseNumber(const char* text, uint64_t* value) {
    char* end = NULL;
    *value = strtoull(text, &end, 0);
    // Refuses text without digits and text with anything after the number. Base 0 takes 0x as
    // hexadecimal and a leading 0 as octal, so "010" is 8.
    return end != text && *end == 0;
}

bool ParseOptions(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : NULL;
        uint64_t* target = NULL;
        if (strcmp(arg, "--seed") == 0) {
            target = &gFuzzOptions.seed;
        } else if (strcmp(arg, "--cases") == 0) {
            target = &gFuzzOptions.driverCases;
        } else if (strcmp(arg, "--settings-cases") == 0) {
            target = &gFuzzOptions.settingsCases;
        } else if (strcmp(arg, "--progress") == 0) {
            target = &gFuzzOptions.progressEvery;
        } else if (strcmp(arg, "--replay") == 0 && next != NULL && strchr(next, ':') != NULL) {
            // "driver:0x10" gives the kind "driver" and the seed 16. Without a colon in the next
            // argument, --replay ends up in the unknown option branch.
            const char* colon = strchr(next, ':');
            gFuzzOptions.replayKind.assign(next, colon);
            if (!ParseNumber(colon + 1, &gFuzzOptions.replaySeed)) {
                return false;
            }
            ++i;
            continue;
        } else {
            fprintf(stderr, "unknown option %s\n", arg);
            return false;
        }
        if (next == NULL || !ParseNumber(next, target)) {
            return false;
        }
        ++i;
    }
    return true;
}

} // namespace

void BeginCase(const char* kind, uint64_t index, uint64_t caseSeed) {
    snprintf(gCaseText, sizeof(gCaseText),
             "%s case %llu of seed %llu (case seed 0x%016llX); rerun it alone with: scripts/fuzz "
             "--replay %s:0x%016llX",
             kind, static_cast<unsigned long long>(index),
             static_cast<unsigned long long>(gFuzzOptions.seed),
             static_cast<unsigned long long>(caseSeed), kind,
             static_cast<unsigned long long>(caseSeed));
    // The text is complete before the flag goes up, so a watchdog that finds this case active has
    // its text to print.
    InterlockedIncrement(&gCaseNumber);
    InterlockedExchange(&gCaseActive, 1);
}

void EndCase() {
    InterlockedExchange(&gCaseActive, 0);
    SetCaseNotes(NULL, NULL);
}

void SetCaseNotes(const std::vector<std::string>* first, const std::vector<std::string>* second) {
    gCaseNotes[0] = first;
    gCaseNotes[1] = second;
}

void ReportFailure(const char* kind, uint64_t index, uint64_t caseSeed, const FuzzFindings& f) {
    // Rebuilds the case text, then ends the case at once so that the printing below is not watched
    // as a running case.
    BeginCase(kind, index, caseSeed);
    EndCase();
    fprintf(stderr, "\nFUZZ FAILURE in %s\n", gCaseText);
    for (const std::string& problem : f.problems) {
        fprintf(stderr, "  problem: %s\n", problem.c_str());
    }
    for (const std::string& note : f.notes) {
        fprintf(stderr, "  case: %s\n", note.c_str());
    }
    fflush(stderr);
}

void InstallCaseGuards() {
    SetUnhandledExceptionFilter(&OnUnhandledException);
    const HANDLE thread = CreateThread(NULL, 0, &Watchdog, NULL, 0, NULL);
    if (thread != NULL) {
        // Closing the handle does not stop the thread; it runs until the process ends.
        CloseHandle(thread);
    }
}

std::wstring ProgramFolder() {
    WnModuleFileName exe;
    exe.InitWithModuleHandle(GetModuleHandleW(NULL));
    // Callers append a file name directly, so the result has to end with a separator.
    return std::wstring(exe.GetDrive()) + exe.GetDirectory();
}

int main(int argc, char** argv) {
    // Keeps Windows from showing an error box, which would hold up an unattended run until
    // somebody closed it.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    // What the driver hands the device lies above 4 GiB in a 64-bit process.
    if (!ReserveLowAddressSpace()) {
        fprintf(stderr, "could not reserve the address space below 4 GiB\n");
        return 1;
    }
    // GoogleTest takes its own --gtest options out of argv here. Parsed the other way round,
    // ParseOptions would refuse them as unknown.
    testing::InitGoogleTest(&argc, argv);
    if (!ParseOptions(argc, argv)) {
        fprintf(stderr, "usage: fuzz_tests [--seed S] [--cases N] [--settings-cases N] "
                        "[--progress N] [--replay driver|custom|device:SEED]\n");
        return 2;
    }
    InstallCaseGuards();
    return RUN_ALL_TESTS();
}
