#pragma once

#include "tests/fuzz/FuzzCase.h"

#include <stdint.h>
#include <string>

// The run's parameters, from the command line (FuzzMain.cpp).
struct FuzzOptions {
    uint64_t seed = 1;
    uint64_t driverCases = 1500;
    uint64_t settingsCases = 1000; // for each of the two files
    std::string replayKind;        // "driver", "custom" or "device": one case only
    uint64_t replaySeed = 0;
    uint64_t progressEvery = 10000;
};

extern FuzzOptions gFuzzOptions;

// The index of a case that is none of the run seed's: a replay, a case that once failed.
const uint64_t kCaseOfNoRun = UINT64_MAX;

// Around each case: a crash or a hang inside it names the case and how to run it again.
void BeginCase(const char* kind, uint64_t index, uint64_t caseSeed);
void EndCase();
// What the running case has noted so far, printed with a crash or a hang (the lists
// must live until EndCase; NULL for none).
void SetCaseNotes(const std::vector<std::string>* first, const std::vector<std::string>* second);
// A case's verdict, printed and judged as one: a failed case is printed ("FUZZ FAILURE")
// with its seed, its problems, its notes and the command that reruns it, and fails the
// running test. A passed one is printed ("FUZZ PASSED", with its notes) only when asked
// to: a replay shows what it did.
void ReportCase(const char* kind, uint64_t index, uint64_t caseSeed, const FuzzFindings& f,
                bool printIfPassed);
// Whether the case asked for with --replay has run (RunCases sets it): a replay that ran
// nothing fails the program.
extern bool gReplayRan;
// Installs the crash filter and the hang watchdog.
void InstallCaseGuards();
// The folder of the test program, where the settings samples lie.
std::wstring ProgramFolder();
