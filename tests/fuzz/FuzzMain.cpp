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

// Runs the fuzz tests under GoogleTest and keeps a description of the current case at hand, so
// that a crash or hang can still name it. main parses the options into this global, installs the
// crash filter and the watchdog thread, then runs the tests. BeginCase writes the text and marks
// the case active, and EndCase clears the mark. The filter and the watchdog read that shared state
// through PrintCase and end the process with status 3 or 4. A case that ends normally but finds
// problems goes through ReportCase, which turns them into a test failure.
FuzzOptions gFuzzOptions;

namespace {

// Far beyond what any case takes (milliseconds): only a case that never ends gets here.
const DWORD kHangLimitMs = 120000;

// Formatted when the case begins, so the crash handler only has to print it.
char gCaseText[160];
volatile LONG gCaseActive = 0;
volatile LONG gCaseNumber = 0;

// Borrowed pointers: the vectors must stay alive until EndCase or another SetCaseNotes call
// replaces them.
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

// Runs on the crashing thread. For an access violation the second exception parameter is the
// address the code tried to reach, which is printed beside the address of the instruction.
LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    char what[128];
    snprintf(what, sizeof(what), "CRASH (exception 0x%08lX at %p, address %p)",
             static_cast<unsigned long>(record->ExceptionCode), record->ExceptionAddress,
             record->NumberParameters >= 2
                 ? reinterpret_cast<void*>(record->ExceptionInformation[1])
                 : NULL);
    PrintCase(what);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

// Wakes every two minutes and reports a hang when a case is active under the same number as at the
// previous wake-up. A case that starts just after one wake-up is first seen at the next and
// reported at the one after, so detection takes between two and four minutes.
DWORD WINAPI Watchdog(void*) {
    // Case numbers start at 0, so the first pass matches none.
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

// A number as the options take it: decimal digits, or 0x and hex digits, and no
// more than 64 bits; no sign, no spaces, nothing after it.
bool ParseNumber(const char* text, uint64_t* value) {
    uint64_t base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    // Refuses an empty text and also a bare "0x", whose prefix has been skipped by now.
    if (*text == 0) {
        return false;
    }
    uint64_t number = 0;
    for (; *text != 0; ++text) {
        const char c = *text;
        uint64_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint64_t>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<uint64_t>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<uint64_t>(c - 'A' + 10);
        } else {
            return false;
        }
        // Tests before multiplying, since the product could wrap. In decimal, 1844674407370955161
        // followed by 5 is exactly the 64-bit maximum and passes; followed by 6 the limit drops to
        // 1844674407370955160 and the number is refused.
        if (number > (UINT64_MAX - digit) / base) {
            return false;
        }
        number = number * base + digit;
    }
    *value = number;
    return true;
}

const char kUsage[] =
    "usage: fuzz_tests [--seed N] [--cases N] [--settings-cases N] [--progress N] "
    "[--replay KIND:SEED] (KIND: driver, custom or device; N, SEED: decimal or 0x hex)\n";

bool IsCaseKind(const std::string& kind) {
    return kind == "driver" || kind == "custom" || kind == "device";
}

// The run's options after GoogleTest has taken its own: 0 when they are all valid,
// else 2 (what is wrong printed, then the usage); 1 for --help (the usage printed).
int ParseOptions(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : NULL;
        // Options with a plain number only choose their field here; the shared code at the end of
        // the loop parses the value and steps over it.
        uint64_t* target = NULL;
        if (strcmp(arg, "--help") == 0) {
            fputs(kUsage, stdout);
            return 1;
        } else if (strcmp(arg, "--seed") == 0) {
            target = &gFuzzOptions.seed;
        } else if (strcmp(arg, "--cases") == 0) {
            target = &gFuzzOptions.driverCases;
        } else if (strcmp(arg, "--settings-cases") == 0) {
            target = &gFuzzOptions.settingsCases;
        } else if (strcmp(arg, "--progress") == 0) {
            target = &gFuzzOptions.progressEvery;
        } else if (strcmp(arg, "--replay") == 0) {
            const char* colon = next != NULL ? strchr(next, ':') : NULL;
            // The part before the first colon is the kind and the rest the seed: "driver:0x1F"
            // gives kind driver and seed 31.
            if (colon == NULL || !IsCaseKind(std::string(next, colon)) ||
                !ParseNumber(colon + 1, &gFuzzOptions.replaySeed)) {
                fprintf(stderr,
                        "fuzz_tests: --replay takes driver:SEED, custom:SEED or device:SEED "
                        "(SEED decimal or 0x hex), %s%s%s\n",
                        next != NULL ? "not '" : "and none was given", next != NULL ? next : "",
                        next != NULL ? "'" : "");
                return 2;
            }
            // A non-empty kind is what tells main that a replay was asked for, so it is set only
            // once the seed has parsed.
            gFuzzOptions.replayKind.assign(next, colon);
            ++i;
            continue;
        } else {
            fprintf(stderr, "fuzz_tests: unknown option %s\n", arg);
            return 2;
        }
        if (next == NULL || !ParseNumber(next, target)) {
            fprintf(stderr, "fuzz_tests: %s takes a number (decimal or 0x hex), %s%s%s\n", arg,
                    next != NULL ? "not '" : "and none was given", next != NULL ? next : "",
                    next != NULL ? "'" : "");
            return 2;
        }
        ++i;
    }
    return 0;
}

} // namespace

// Still false after the tests of a replay run, this makes main return 1 even though no test
// failed.
bool gReplayRan = false;

void BeginCase(const char* kind, uint64_t index, uint64_t caseSeed) {
    char which[64] = "";
    // A case outside a numbered run has no index or run seed to name, so the text gives its case
    // seed alone.
    if (index != kCaseOfNoRun) {
        snprintf(which, sizeof(which), " %llu of seed %llu", static_cast<unsigned long long>(index),
                 static_cast<unsigned long long>(gFuzzOptions.seed));
    }
    snprintf(gCaseText, sizeof(gCaseText),
             "%s case%s (case seed 0x%016llX); rerun it alone with: scripts/fuzz --replay "
             "%s:0x%016llX",
             kind, which, static_cast<unsigned long long>(caseSeed), kind,
             static_cast<unsigned long long>(caseSeed));
    // The number changes before the case is marked active. In the other order the watchdog could
    // see an active case under the number it noted while idle, and report a hang.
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

void ReportCase(const char* kind, uint64_t index, uint64_t caseSeed, const FuzzFindings& f,
                bool printIfPassed) {
    if (f.Passed() && !printIfPassed) {
        return;
    }
    // Called only to rebuild the case text for the lines below; EndCase follows at once so that
    // the watchdog does not count the printing as a running case.
    BeginCase(kind, index, caseSeed);
    EndCase();
    fprintf(stderr, "\nFUZZ %s in %s\n", f.Passed() ? "PASSED" : "FAILURE", gCaseText);
    for (const std::string& problem : f.problems) {
        fprintf(stderr, "  problem: %s\n", problem.c_str());
    }
    for (const std::string& note : f.notes) {
        fprintf(stderr, "  case: %s\n", note.c_str());
    }
    fflush(stderr);
    if (!f.Passed()) {
        // The verdict goes with the report: a failure printed is a failure of the test.
        char seed[24];
        snprintf(seed, sizeof(seed), "0x%016llX", static_cast<unsigned long long>(caseSeed));
        // problems[0] exists here, because a case has failed exactly when its list is not empty.
        ADD_FAILURE() << kind << " case " << seed << " failed (FUZZ FAILURE above), "
                      << f.problems.size() << " problem(s), the first: " << f.problems[0];
    }
}

void InstallCaseGuards() {
    SetUnhandledExceptionFilter(&OnUnhandledException);
    const HANDLE thread = CreateThread(NULL, 0, &Watchdog, NULL, 0, NULL);
    if (thread != NULL) {
        // Closing the handle does not stop the thread, which runs until the process ends.
        CloseHandle(thread);
    }
}

std::wstring ProgramFolder() {
    WnModuleFileName exe;
    exe.InitWithModuleHandle(GetModuleHandleW(NULL));
    return std::wstring(exe.GetDrive()) + exe.GetDirectory();
}

int main(int argc, char** argv) {
    // Keeps Windows from showing an error box, which would hold up an unattended run until someone
    // closed it.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    // What the driver hands the device lies above 4 GiB in a 64-bit process.
    if (!ReserveLowAddressSpace()) {
        fprintf(stderr, "could not reserve the address space below 4 GiB\n");
        return 1;
    }
    // GoogleTest removes the options it recognises from argv first; ParseOptions would refuse them
    // as unknown.
    testing::InitGoogleTest(&argc, argv);
    const int parsed = ParseOptions(argc, argv);
    if (parsed != 0) {
        if (parsed == 2) {
            fputs(kUsage, stderr);
        }
        // Asking for help counts as success, a bad option as status 2.
        return parsed == 1 ? 0 : 2;
    }
    InstallCaseGuards();
    const int result = RUN_ALL_TESTS();
    // A replay that ran nothing (its test not selected) has not shown the case passes.
    if (result == 0 && !gFuzzOptions.replayKind.empty() && !gReplayRan) {
        fprintf(stderr,
                "\nFUZZ: the %s case of --replay did not run: no test that runs %s cases "
                "was selected\n",
                gFuzzOptions.replayKind.c_str(), gFuzzOptions.replayKind.c_str());
        return 1;
    }
    return result;
}
