/*
 * Runs seeded fuzz cases against the driver and against the two settings files, and turns each
 * case's findings into test results. The fixture installs the virtual bus and makes a scratch
 * folder; RunCases then derives a seed per case, calls the runner for that kind and reports the
 * outcome. A replay goes through the same loop with one given seed, and the other kinds return at
 * once. The settings cases mutate samples read from the program's folder, so SetSettingsSamples
 * has to come before them. Two further tests rerun seeds that once failed and load the samples
 * unmutated.
 */
#include "tests/fuzz/AnswerMutator.h"
#include "movra_api_lib/MovraConfigSettings.h"
#include "vdev/DeviceProfileFile.h"
#include "tests/fuzz/FuzzRun.h"
#include "tests/support/ProcessResources.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <string>

namespace {

// Counted for each RunCases call, so ten failing driver cases do not use up the allowance of the
// settings cases.
const unsigned kMaxReportedFailures = 10;

// Returns the file's bytes unchanged, or an empty string when it cannot be opened; the mutation
// test catches that by looking for a section name in the text.
std::string ReadSample(const wchar_t* name) {
    const std::wstring path = ProgramFolder() + name;
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    std::string text;
    if (file == INVALID_HANDLE_VALUE) {
        return text;
    }
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &read, NULL) && read > 0) {
        text.append(buffer, read);
    }
    CloseHandle(file);
    return text;
}

// A handle count or committed size that keeps rising from one line to the next points to a leak
// across cases. Ticks are milliseconds, so 2500 of them print as 2.5 s.
void Progress(const char* kind, uint64_t done, ULONGLONG startTick) {
    printf("%s: %llu cases, %.1f s, %u handles, %.1f MiB committed\n", kind,
           static_cast<unsigned long long>(done), (GetTickCount64() - startTick) / 1000.0,
           static_cast<unsigned>(ProcessHandleCount()), CommittedPrivateBytes() / 1048576.0);
    // Flushed at once, because text still in the buffer would be lost if a later case brought the
    // process down.
    fflush(stdout);
}

// One signature for all kinds, so that RunCases can drive each of them; a runner that needs no
// folder ignores it.
typedef FuzzFindings (*CaseRunner)(uint64_t seed, const std::wstring& folder);

// Runs the cases of the run's seed, or the one case asked for. Each failed case fails
// the running test (ReportCase); after kMaxReportedFailures the run of this kind stops.
void RunCases(const char* kind, uint64_t count, CaseRunner run, const std::wstring& folder) {
    const bool replay = gFuzzOptions.replayKind == kind;
    // A replay names one kind, so the calls for the other kinds must run nothing.
    if (!gFuzzOptions.replayKind.empty() && !replay) {
        return;
    }
    const uint64_t cases = replay ? 1 : count;
    const ULONGLONG start = GetTickCount64();
    unsigned failures = 0;
    uint64_t done = 0; // the count printed: a run stopped early says how far it got
    while (done < cases) {
        // The seed comes from the run's seed and the case's index, not from the case before, so
        // one case can be rerun without those ahead of it.
        const uint64_t seed = replay ? gFuzzOptions.replaySeed : CaseSeed(gFuzzOptions.seed, done);
        const uint64_t index = replay ? kCaseOfNoRun : done;
        BeginCase(kind, index, seed);
        const FuzzFindings findings = run(seed, folder);
        EndCase();
        ++done;
        gReplayRan = gReplayRan || replay;
        ReportCase(kind, index, seed, findings, replay);
        // The counter goes up only for a failed case, since && stops at a passed one; the tenth
        // failure ends the loop.
        if (!findings.Passed() && ++failures >= kMaxReportedFailures) {
            printf("%s: stopped after %u failed cases\n", kind, failures);
            break;
        }
        // Zero switches the periodic lines off, and testing it first also keeps the remainder from
        // dividing by zero.
        if (gFuzzOptions.progressEvery != 0 && done % gFuzzOptions.progressEvery == 0) {
            Progress(kind, done, start);
        }
    }
    // A run of 1500 cases with a line every 10000 gets its only line here. A count of 0 needs its
    // own test, because 0 % 10000 is 0 and would look like a line already printed.
    if (done == 0 || gFuzzOptions.progressEvery == 0 || done % gFuzzOptions.progressEvery != 0) {
        Progress(kind, done, start);
    }
}

// Gives RunDriverCase the CaseRunner signature; a driver case takes its folder from
// ConfigureDriverFuzz instead.
FuzzFindings DriverCase(uint64_t seed, const std::wstring&) {
    return RunDriverCase(seed);
}

class FuzzTest : public testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT in SetUp makes the framework skip the test body, so no case runs without
        // the virtual bus.
        ASSERT_TRUE(vdev::VirtualBus::Install());
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // The process id keeps two test programs running at once out of each other's folder.
        mFolder = std::wstring(temp) + L"movra-fuzz-" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(mFolder.c_str(), NULL);
        ConfigureDriverFuzz(mFolder);
    }
    void TearDown() override {
        vdev::VirtualBus::Instance().Reset();
        // RemoveDirectoryW removes only an empty folder, so the settings file has to go first.
        DeleteFileW((mFolder + L"\\custom.ini").c_str());
        RemoveDirectoryW(mFolder.c_str());
    }
    std::wstring mFolder;
};

TEST_F(FuzzTest, DeviceAnswersNeverCrashHangOrOverrunTheHostsBuffers) {
    RunCases("driver", gFuzzOptions.driverCases, &DriverCase, mFolder);
    // Every request the driver makes got changed answers: the run reached them all.
    if (gFuzzOptions.replayKind.empty() && gFuzzOptions.driverCases >= 400) {
        const std::vector<DWORD>& codes = AnswerMutator::Catalogue();
        // Both lists share one index: entry i of the counts belongs to request code i of the
        // catalogue. Short runs and replays are exempt above, as they may not reach every code.
        for (size_t i = 0; i < codes.size(); ++i) {
            EXPECT_GT(ChangedAnswersByCode()[i], 0u) << "request 0x" << std::hex << codes[i];
        }
    }
}

TEST_F(FuzzTest, MutatedSettingsFilesLoadOrAreRefusedWithTheirErrorLine) {
    const std::string custom = ReadSample(L"custom.sample.ini");
    const std::string device = ReadSample(L"virtual_device.sample.ini");
    // A sample that could not be read is empty and stops the test here, before thousands of cases
    // mutate nothing.
    ASSERT_NE(custom.find("[DriverInterface]"), std::string::npos);
    ASSERT_NE(device.find("[Device1]"), std::string::npos);
    SetSettingsSamples(custom, device);
    RunCases("custom", gFuzzOptions.settingsCases, &RunCustomIniCase, mFolder);
    ConfigureDriverFuzz(mFolder);
    // The virtual DLL reads its file from beside itself: here, the program's folder.
    std::wstring folder = ProgramFolder();
    // ProgramFolder ends with a backslash, as ReadSample relies on; it is dropped because the file
    // name below is joined with its own.
    folder.resize(folder.size() - 1);
    RunCases("device", gFuzzOptions.settingsCases, &RunDeviceIniCase, folder);
    // The last mutated file must not stay beside the program, where the virtual DLL would read it
    // in a later run.
    DeleteFileW((folder + L"\\virtual_device.ini").c_str());
}

// Cases that once failed, each with what it found; they must keep passing.
TEST_F(FuzzTest, CasesThatOnceFailedPass) {
    // Set again here, since a test filter can run this test without the one above.
    SetSettingsSamples(ReadSample(L"custom.sample.ini"), ReadSample(L"virtual_device.sample.ini"));
    const struct {
        const char* kind;
        uint64_t seed;
        const char* found;
    } cases[] = {
        {"driver", 0xB3BB9E0465800099ull,
         "PCM channels got DSD-sized halves after the settings said DSD"},
        {"custom", 0x6B745041CA4006A3ull, "an instance kept with a display name of only quotes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " case that once failed: " + c.found);
        BeginCase(c.kind, kCaseOfNoRun, c.seed);
        // Any kind other than "driver" runs as a custom settings case, so an entry of kind
        // "device" would need a branch of its own.
        const FuzzFindings findings = strcmp(c.kind, "driver") == 0
                                          ? RunDriverCase(c.seed)
                                          : RunCustomIniCase(c.seed, mFolder);
        EndCase();
        ReportCase(c.kind, kCaseOfNoRun, c.seed, findings, false);
    }
}

// The unmutated files load, so that the mutations start from something valid.
TEST_F(FuzzTest, TheSampleFilesThemselvesLoad) {
    SetSettingsSamples(ReadSample(L"custom.sample.ini"), ReadSample(L"virtual_device.sample.ini"));
    ASSERT_EQ(
        gConfigSettings.LoadSettingsFromFile((ProgramFolder() + L"custom.sample.ini").c_str()),
        ZSTATUS_SUCCESS);
    EXPECT_EQ(gConfigSettings.GetInstanceCount(), 1u);
    std::vector<vdev::DeviceSetup> devices;
    std::wstring error;
    EXPECT_TRUE(vdev::ReadDeviceProfileFile(
        (ProgramFolder() + L"virtual_device.sample.ini").c_str(), &devices, &error))
        << std::string(error.begin(), error.end());
    EXPECT_EQ(devices.size(), 1u);
}

} // namespace
