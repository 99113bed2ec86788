/*
 * Writes small custom.ini files, loads them with MovraConfigSettings and checks the parsed values,
 * the returned status and the exact trace text. File contents are put together mostly from Header
 * and Section, and the fixture's Load stores them on disk and loads them into its settings object.
 * A load needs a readable InterfaceGUID first; then instances are read from the sections ASIO,
 * ASIO1, ASIO2 in turn until one fails. The last fixture test also works on the global
 * gConfigSettings through LoadConfiguration, and the plain tests after it cover the module's own
 * path and the stored process name.
 */
#include "movra_api_lib/MovraConfigSettings.h"

#include "libwn/WnTrace.h"
#include "tests/support/TraceCapture.h"
#include "tests/support/Text.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

// The text and binary forms below have to stay in step, since tests write the text to the file and
// compare the loaded result with the GUID.
const char kInterfaceGuidText[] = "{4D4F5652-4131-4E60-9C21-3A5B7E90C1D4}";
const GUID kInterfaceGuid = {
    0x4D4F5652, 0x4131, 0x4E60, {0x9C, 0x21, 0x3A, 0x5B, 0x7E, 0x90, 0xC1, 0xD4}};
// Same as kInterfaceGuid but for Data1, which is one higher: 0x4D4F5653 after 0x4D4F5652. No test
// file holds it; the settings derive it.
const GUID kAsioInterfaceGuid = {
    0x4D4F5653, 0x4131, 0x4E60, {0x9C, 0x21, 0x3A, 0x5B, 0x7E, 0x90, 0xC1, 0xD4}};
// These class ids differ from one another in the last byte alone, so a comparison that stops early
// would mix them up.
const char kClsidText0[] = "{4D4F5652-4131-4E60-9C21-3A5B7E90C1E0}";
const char kClsidText1[] = "{4D4F5652-4131-4E60-9C21-3A5B7E90C1E1}";
const char kClsidText2[] = "{4D4F5652-4131-4E60-9C21-3A5B7E90C1E2}";
const GUID kClsid0 = {0x4D4F5652, 0x4131, 0x4E60, {0x9C, 0x21, 0x3A, 0x5B, 0x7E, 0x90, 0xC1, 0xE0}};
const GUID kClsid1 = {0x4D4F5652, 0x4131, 0x4E60, {0x9C, 0x21, 0x3A, 0x5B, 0x7E, 0x90, 0xC1, 0xE1}};
const GUID kClsid2 = {0x4D4F5652, 0x4131, 0x4E60, {0x9C, 0x21, 0x3A, 0x5B, 0x7E, 0x90, 0xC1, 0xE2}};

// Decides whether a load succeeds at all; the instance sections decide only whether the settings
// are valid.
std::string Header() {
    return "[DriverInterface]\nInterfaceGUID=" + std::string(kInterfaceGuidText) + "\n";
}

// Both required keys are written even when the argument is empty, which gives a key with no value.
// Lines in extra must bring their own line feed, or the next section header would join the last of
// them.
std::string Section(const std::string& name, const char* clsid, const std::string& displayName,
                    const std::string& extra = "") {
    return "[" + name + "]\nAsioDriverGUID=" + clsid + "\nAsioDisplayName=" + displayName + "\n" +
           extra;
}

std::string Info(const std::string& text) {
    return HeaderFor(WN_TRACE_BIT_INFO, "INFO") + text;
}

bool SameGuid(const GUID& a, const GUID& b) {
    return memcmp(&a, &b, sizeof(GUID)) == 0;
}

// Each test writes its custom.ini into a folder of its own below the temp folder.
class ConfigSettingsTest : public testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        mFolder = std::wstring(temp) + L"movra_config_" + std::to_wstring(GetCurrentProcessId()) +
                  L"_" + std::to_wstring(GetTickCount()) + L"_" +
                  std::wstring(info->name(), info->name() + strlen(info->name()));
        for (wchar_t& c : mFolder) {
            // gtest puts a slash into the names of parameterized tests, and in a path it would
            // separate folders.
            if (c == L'/') {
                c = L'_';
            }
        }
        ASSERT_TRUE(CreateDirectoryW(mFolder.c_str(), NULL));
        mPath = mFolder + L"\\custom.ini";
    }

    void TearDown() override {
        // Some tests write no file, so a failed delete is no error. Any other file left in the
        // folder makes RemoveDirectoryW fail.
        DeleteFileW(mPath.c_str());
        EXPECT_TRUE(RemoveDirectoryW(mFolder.c_str()));
    }

    void Write(const std::string& content) {
        // Binary mode keeps the bytes as the test gives them; text mode would turn each LF into CR
        // LF.
        FILE* file = _wfopen(mPath.c_str(), L"wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(fwrite(content.data(), 1, content.size(), file), content.size());
        fclose(file);
    }

    ZSTATUS Load(const std::string& content) {
        Write(content);
        return mSettings.LoadSettingsFromFile(mPath.c_str());
    }

    std::wstring mFolder;
    std::wstring mPath;
    MovraConfigSettings mSettings;
};

TEST_F(ConfigSettingsTest, CompleteFileWithSeveralInstances) {
    // The first instance has all optional keys, the second some, the third none, so a field
    // carried over from one to the next would show. Quotes around the arguments and around Movra
    // Two are expected to be gone after loading.
    const std::string content = "; comment line\n" + Header() +
                                Section("ASIO", kClsidText0, "Movra One",
                                        "AsioInstanceNumber=1\n"
                                        "AsioControlPanel=Panel.exe\n"
                                        "AsioControlPanelArgs=\"-page 2\"\n"
                                        "ReportCompatibleBufferSizesFor=host.exe;other.exe\n") +
                                Section("ASIO1", kClsidText1, "\"Movra Two\"",
                                        "AsioInstanceNumber=2\n"
                                        "AsioControlPanel=C:\\Tools\\Panel Two.exe\n") +
                                Section("ASIO2", kClsidText2, "Movra Three");
    ASSERT_EQ(Load(content), ZSTATUS_SUCCESS);

    EXPECT_TRUE(mSettings.IsLoaded());
    EXPECT_TRUE(mSettings.IsValid());
    EXPECT_TRUE(SameGuid(mSettings.GetAudioInterfaceGuid(), kInterfaceGuid));
    EXPECT_TRUE(SameGuid(mSettings.GetAsioInterfaceGuid(), kAsioInterfaceGuid));
    ASSERT_EQ(mSettings.GetInstanceCount(), 3u);

    const MovraAsioConfig& first = mSettings.GetInstance(0);
    EXPECT_TRUE(SameGuid(first.AsioDriverGUID, kClsid0));
    EXPECT_STREQ(first.AsioDisplayName, L"Movra One");
    EXPECT_EQ(first.AsioInstanceNumber, 1u);
    EXPECT_STREQ(first.AsioControlPanel, L"Panel.exe");
    EXPECT_STREQ(first.AsioControlPanelArgs, L"-page 2");
    EXPECT_STREQ(first.ReportCompatibleBufferSizesFor, L"host.exe;other.exe");

    const MovraAsioConfig& second = mSettings.GetInstance(1);
    EXPECT_TRUE(SameGuid(second.AsioDriverGUID, kClsid1));
    EXPECT_STREQ(second.AsioDisplayName, L"Movra Two");
    EXPECT_EQ(second.AsioInstanceNumber, 2u);
    EXPECT_STREQ(second.AsioControlPanel, L"C:\\Tools\\Panel Two.exe");
    EXPECT_STREQ(second.AsioControlPanelArgs, L"");

    // Optional keys that are absent leave their fields empty, not what the instance
    // before had.
    const MovraAsioConfig& third = mSettings.GetInstance(2);
    EXPECT_TRUE(SameGuid(third.AsioDriverGUID, kClsid2));
    EXPECT_STREQ(third.AsioDisplayName, L"Movra Three");
    EXPECT_EQ(third.AsioInstanceNumber, 0u);
    EXPECT_STREQ(third.AsioControlPanel, L"");
    EXPECT_STREQ(third.AsioControlPanelArgs, L"");
    EXPECT_STREQ(third.ReportCompatibleBufferSizesFor, L"");
}

// Each case spoils the second section in its own way or leaves it out. The load still succeeds and
// keeps the one instance before it.
TEST_F(ConfigSettingsTest, TheInstanceListEndsAtTheFirstSectionThatCannotBeRead) {
    struct Case {
        const char* name;
        std::string secondSection;
    };
    const std::vector<Case> cases = {
        {"no ASIO1 (ASIO2 is not reached)", "[ASIO3]\nAsioDriverGUID=x\n"},
        {"AsioDriverGUID missing", "[ASIO1]\nAsioDisplayName=Two\n"},
        {"AsioDriverGUID malformed", Section("ASIO1", "{4D4F5652-4131-4E60-9C21}", "Two")},
        {"AsioDriverGUID without braces",
         Section("ASIO1", "4D4F5652-4131-4E60-9C21-3A5B7E90C1E1", "Two")},
        {"AsioDriverGUID empty", Section("ASIO1", "", "Two")},
        {"AsioDisplayName missing", "[ASIO1]\nAsioDriverGUID=" + std::string(kClsidText1) + "\n"},
        {"AsioDisplayName empty", Section("ASIO1", kClsidText1, "")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A sound ASIO2 follows in each case, which tells stopping from skipping: a loader that
        // skipped the bad section would count two instances.
        const std::string content = Header() + Section("ASIO", kClsidText0, "One") +
                                    c.secondSection + Section("ASIO2", kClsidText2, "Three");
        ASSERT_EQ(Load(content), ZSTATUS_SUCCESS);
        EXPECT_TRUE(mSettings.IsValid());
        ASSERT_EQ(mSettings.GetInstanceCount(), 1u);
        EXPECT_STREQ(mSettings.GetInstance(0).AsioDisplayName, L"One");
        EXPECT_EQ(mSettings.FindInstance(kClsid2), nullptr);
    }
}

TEST_F(ConfigSettingsTest, NoReadableFirstInstanceLeavesTheSettingsLoadedButInvalid) {
    // ASIO1 is complete, but the search starts at ASIO, so the count stays 0. IsLoaded needs only
    // the interface GUID, IsValid also one instance.
    ASSERT_EQ(Load(Header() + Section("ASIO1", kClsidText1, "Two")), ZSTATUS_SUCCESS);
    EXPECT_TRUE(mSettings.IsLoaded());
    EXPECT_FALSE(mSettings.IsValid());
    EXPECT_EQ(mSettings.GetInstanceCount(), 0u);
}

TEST_F(ConfigSettingsTest, GuidsInDoubleQuotesAreAccepted) {
    const std::string content =
        "[DriverInterface]\nInterfaceGUID=\"" + std::string(kInterfaceGuidText) + "\"\n" +
        Section("ASIO", ("\"" + std::string(kClsidText0) + "\"").c_str(), "One");
    ASSERT_EQ(Load(content), ZSTATUS_SUCCESS);
    EXPECT_TRUE(SameGuid(mSettings.GetAudioInterfaceGuid(), kInterfaceGuid));
    ASSERT_EQ(mSettings.GetInstanceCount(), 1u);
    EXPECT_TRUE(SameGuid(mSettings.GetInstance(0).AsioDriverGUID, kClsid0));
}

TEST_F(ConfigSettingsTest, InstanceNumber) {
    // Decimal and 0x text are read. A negative number, a word, trailing text, an empty value and a
    // missing key each give 0, so "7 units" is 0 rather than 7.
    struct Case {
        const char* line;
        uint32_t expected;
    };
    const Case cases[] = {
        {"AsioInstanceNumber=3\n", 3},    {"AsioInstanceNumber=0x10\n", 16},
        {"AsioInstanceNumber=0\n", 0},    {"AsioInstanceNumber=-4\n", 0},
        {"AsioInstanceNumber=four\n", 0}, {"AsioInstanceNumber=7 units\n", 0},
        {"AsioInstanceNumber=\n", 0},     {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_EQ(Load(Header() + Section("ASIO", kClsidText0, "One", c.line)), ZSTATUS_SUCCESS);
        ASSERT_EQ(mSettings.GetInstanceCount(), 1u);
        EXPECT_EQ(mSettings.GetInstance(0).AsioInstanceNumber, c.expected);
    }
}

TEST_F(ConfigSettingsTest, LongTextsAreCutToTheirFields) {
    // Both texts are longer than their fields: 150 characters are cut to 99 and 300 to 259
    // (MAX_PATH is 260), which leaves one place for the terminating null. A text that is too long
    // does not fail the load.
    const std::string longName(150, 'n');
    const std::string longPanel(300, 'p');
    ASSERT_EQ(Load(Header() +
                   Section("ASIO", kClsidText0, longName, "AsioControlPanel=" + longPanel + "\n")),
              ZSTATUS_SUCCESS);
    ASSERT_EQ(mSettings.GetInstanceCount(), 1u);
    EXPECT_EQ(std::wstring(mSettings.GetInstance(0).AsioDisplayName), std::wstring(99, L'n'));
    EXPECT_EQ(std::wstring(mSettings.GetInstance(0).AsioControlPanel),
              std::wstring(MAX_PATH - 1, L'p'));
}

TEST_F(ConfigSettingsTest, SectionAndKeyNamesIgnoreCase) {
    const std::string content =
        "[driverinterface]\ninterfaceguid=" + std::string(kInterfaceGuidText) +
        "\n[asio]\nASIODRIVERGUID=" + kClsidText0 +
        "\nasiodisplayname=One\nAsioinstancenumber=5\n"
        "[Asio1]\nAsioDriverGuid=" +
        kClsidText1 + "\nASIODisplayName=Two\n";
    ASSERT_EQ(Load(content), ZSTATUS_SUCCESS);
    ASSERT_EQ(mSettings.GetInstanceCount(), 2u);
    EXPECT_STREQ(mSettings.GetInstance(0).AsioDisplayName, L"One");
    EXPECT_EQ(mSettings.GetInstance(0).AsioInstanceNumber, 5u);
    EXPECT_STREQ(mSettings.GetInstance(1).AsioDisplayName, L"Two");
}

TEST_F(ConfigSettingsTest, MissingFile) {
    TraceCapture cap;
    // The folder exists and the file does not, so the open itself is what fails. The trace must
    // name the full path and the return code.
    const std::wstring missing = mFolder + L"\\absent.ini";
    EXPECT_EQ(mSettings.LoadSettingsFromFile(missing.c_str()), ZSTATUS_CANNOT_OPEN_INI_FILE);
    EXPECT_FALSE(mSettings.IsLoaded());
    EXPECT_FALSE(mSettings.IsValid());
    EXPECT_EQ(cap.Count(HeaderFor(WN_TRACE_BIT_ERROR, "ERROR") +
                        "MovraConfigSettings::LoadSettings: LoadFile(" + Narrow(missing) +
                        ") failed, rc=-3\n"),
              1u);
}

TEST_F(ConfigSettingsTest, MissingOrMalformedInterfaceGuid) {
    struct Case {
        const char* name;
        std::string header;
        ZSTATUS expected;
    };
    // An absent key or section gives ZSTATUS_OBJECT_NOT_FOUND, a present but unreadable value
    // ZSTATUS_INVALID_FORMAT. A quote without its partner makes the value malformed.
    const std::vector<Case> cases = {
        {"empty file", "", ZSTATUS_OBJECT_NOT_FOUND},
        {"no section", "[Other]\nInterfaceGUID=" + std::string(kInterfaceGuidText) + "\n",
         ZSTATUS_OBJECT_NOT_FOUND},
        {"no key", "[DriverInterface]\nGUID=" + std::string(kInterfaceGuidText) + "\n",
         ZSTATUS_OBJECT_NOT_FOUND},
        {"malformed", "[DriverInterface]\nInterfaceGUID={4D4F5652-4131}\n", ZSTATUS_INVALID_FORMAT},
        {"one quote",
         "[DriverInterface]\nInterfaceGUID=\"" + std::string(kInterfaceGuidText) + "\n",
         ZSTATUS_INVALID_FORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A good file first: a failed load must not keep anything of it.
        ASSERT_EQ(Load(Header() + Section("ASIO", kClsidText0, "One")), ZSTATUS_SUCCESS);
        ASSERT_TRUE(mSettings.IsValid());

        // Started after the good load, so the single expected error line can come only from the
        // failing one.
        TraceCapture cap;
        // The ASIO section is sound in each case, so the status depends on the header alone, and
        // no instance may be kept without it.
        EXPECT_EQ(Load(c.header + Section("ASIO", kClsidText0, "One")), c.expected);
        EXPECT_FALSE(mSettings.IsLoaded());
        EXPECT_FALSE(mSettings.IsValid());
        EXPECT_EQ(mSettings.GetInstanceCount(), 0u);
        EXPECT_EQ(mSettings.FindInstance(kClsid0), nullptr);
        char expectedLine[200];
        // The wording is the same for a missing and a malformed GUID; the status in hex tells them
        // apart.
        snprintf(expectedLine, sizeof(expectedLine),
                 "MovraConfigSettings::LoadSettings: configuration error: InterfaceGUID not "
                 "present, err=0x%X\n",
                 static_cast<unsigned>(c.expected));
        EXPECT_EQ(cap.Count(HeaderFor(WN_TRACE_BIT_ERROR, "ERROR") + expectedLine), 1u)
            << cap.Text();
    }
}

TEST_F(ConfigSettingsTest, AsioInterfaceGuidIsData1PlusOne) {
    // Data1 is the largest 32-bit value, so adding one wraps to 0. Nothing carries over into
    // Data2, which stays 0x0001, and the audio GUID keeps its own Data1.
    const std::string content = "[DriverInterface]\nInterfaceGUID={FFFFFFFF-0001-0002-0304-"
                                "05060708090A}\n" +
                                Section("ASIO", kClsidText0, "One");
    ASSERT_EQ(Load(content), ZSTATUS_SUCCESS);
    const GUID expected = {0x00000000, 0x0001, 0x0002, {3, 4, 5, 6, 7, 8, 9, 10}};
    EXPECT_TRUE(SameGuid(mSettings.GetAsioInterfaceGuid(), expected));
    EXPECT_EQ(mSettings.GetAudioInterfaceGuid().Data1, 0xFFFFFFFFu);
}

TEST_F(ConfigSettingsTest, FindInstanceReturnsTheFirstWithTheClsid) {
    ASSERT_EQ(Load(Header() + Section("ASIO", kClsidText0, "One") +
                   Section("ASIO1", kClsidText1, "Two") + Section("ASIO2", kClsidText1, "Three")),
              ZSTATUS_SUCCESS);
    ASSERT_EQ(mSettings.GetInstanceCount(), 3u);
    // Addresses are compared, so the result must be the stored instance itself and not a copy.
    // ASIO1 and ASIO2 share one class id, and the search returns the earlier.
    EXPECT_EQ(mSettings.FindInstance(kClsid0), &mSettings.GetInstance(0));
    EXPECT_EQ(mSettings.FindInstance(kClsid1), &mSettings.GetInstance(1));
    // Equal in all but the last byte is another class.
    EXPECT_EQ(mSettings.FindInstance(kClsid2), nullptr);
}

TEST_F(ConfigSettingsTest, TraceOfASuccessfulLoad) {
    // The capture holds the whole load, so the lines and their order are fixed: a change to the
    // loader's trace text on this path has to be made here too.
    TraceCapture cap;
    ASSERT_EQ(Load(Header() + Section("ASIO", kClsidText0, "One", "AsioInstanceNumber=4\n")),
              ZSTATUS_SUCCESS);
    // For each string key the query traces what it found and the loader then traces the value it
    // took. AsioInstanceNumber has just the loader's line. The closing warning comes from the
    // search for ASIO1, which ends the instance list.
    const std::vector<std::string> expected = {
        Info("MovraConfigSettings::LoadSettings: loading '" + Narrow(mPath) + "'\n"),
        Info("QueryGuidValue: section:'DriverInterface' key:'InterfaceGUID' = '" +
             std::string(kInterfaceGuidText) + "'\n"),
        Info("MovraConfigSettings::LoadSettings: DriverInterfaceGuidAudio is "
             "{4d4f5652-4131-4e60-9c21-3a5b7e90c1d4}\n"),
        Info("QueryGuidValue: section:'ASIO' key:'AsioDriverGUID' = '" + std::string(kClsidText0) +
             "'\n"),
        Info(
            "LoadAsioInstanceSettings: AsioDriverGuid is {4d4f5652-4131-4e60-9c21-3a5b7e90c1e0}\n"),
        Info("QueryStringValue: key AsioDisplayName = 'One'\n"),
        Info("LoadAsioInstanceSettings: AsioDriverName is 'One'\n"),
        Info("LoadAsioInstanceSettings: AsioInstanceNumber is 4\n"),
        Info("QueryStringValue: key AsioControlPanel not present\n"),
        Info("LoadAsioInstanceSettings: AsioControlPanelExe is ''\n"),
        Info("QueryStringValue: key AsioControlPanelArgs not present\n"),
        Info("LoadAsioInstanceSettings: AsioControlPanelExeArgs is ''\n"),
        Info("QueryStringValue: key ReportCompatibleBufferSizesFor not present\n"),
        Info("LoadAsioInstanceSettings: ReportCompatibleBufferSizesExeList is ''\n"),
        HeaderFor(WN_TRACE_BIT_WARNING, "WARNING") +
            "QueryGuidValue: section:'ASIO1' key:'AsioDriverGUID' not present\n",
    };
    // A GUID line reaches the output in three pieces: the text, the GUID, the line feed.
    std::string joined;
    for (const std::string& line : expected) {
        joined += line;
    }
    // The whole text is compared, so it does not matter into how many pieces a line was split.
    EXPECT_EQ(cap.Text(), joined);
}

TEST_F(ConfigSettingsTest, TraceOfFailedConversionsAndEmptyStrings) {
    TraceCapture cap;
    ASSERT_EQ(Load(Header() + Section("ASIO", kClsidText0, "One", "AsioControlPanel=\n") +
                   Section("ASIO1", "{bad}", "Two")),
              ZSTATUS_SUCCESS);
    EXPECT_EQ(cap.Count(Info("QueryStringValue: key AsioControlPanel set to an empty string\n")),
              1u);
    // A malformed GUID is an error in the trace, while an absent one is just a warning, though
    // both end the list in the same way.
    EXPECT_EQ(cap.Count(HeaderFor(WN_TRACE_BIT_ERROR, "ERROR") +
                        "QueryGuidValue: section:'ASIO1' conversion of GUID "
                        "AsioDriverGUID='{bad}' failed, invalid format.\n"),
              1u);
}

// A display name of nothing but its quotes is as empty as none: registered under it,
// the driver would write its entry into the ASIO list's own key.
TEST_F(ConfigSettingsTest, ATextThatIsOnlyItsQuotesCountsAsEmpty) {
    TraceCapture cap;
    // Empty quotes on an optional key give an empty field; as the required display name of ASIO1
    // they end the list, which leaves one instance.
    ASSERT_EQ(Load(Header() + Section("ASIO", kClsidText0, "One", "AsioControlPanel=\"\"\n") +
                   Section("ASIO1", kClsidText1, "\"\"")),
              ZSTATUS_SUCCESS);
    ASSERT_EQ(mSettings.GetInstanceCount(), 1u);
    EXPECT_EQ(mSettings.GetInstance(0).AsioControlPanel[0], L'\0');
    EXPECT_EQ(cap.Count(Info("QueryStringValue: key AsioControlPanel set to an empty string\n")),
              1u);
    EXPECT_EQ(cap.Count(Info("QueryStringValue: key AsioDisplayName set to an empty string\n")),
              1u);
}

TEST_F(ConfigSettingsTest, NothingIsTracedWithInfoOff) {
    // The GUID lines are written in pieces; none of them may leak past the mask.
    TraceCapture cap(L"capture", WN_TRACE_MASK_ERROR | WN_TRACE_MASK_WARNING);
    ASSERT_EQ(Load(Header() + Section("ASIO", kClsidText0, "One")), ZSTATUS_SUCCESS);
    // The warning for ASIO1 still comes through because its mask bit is on, so the capture is not
    // expected to be empty.
    const std::vector<std::string> expected = {
        HeaderFor(WN_TRACE_BIT_WARNING, "WARNING") +
            "QueryGuidValue: section:'ASIO1' key:'AsioDriverGUID' not present\n",
    };
    EXPECT_EQ(cap.Lines(), expected);
}

TEST_F(ConfigSettingsTest, LoadConfigurationLoadsOnlyWhileNotValid) {
    TraceCapture cap;
    ASSERT_EQ(Load(Header() + Section("ASIO", kClsidText0, "One")), ZSTATUS_SUCCESS);
    // LoadConfiguration works on the global object, so that one has to be made valid too; the
    // fixture's Load only wrote the file and filled mSettings.
    ASSERT_EQ(gConfigSettings.LoadSettingsFromFile(mPath.c_str()), ZSTATUS_SUCCESS);
    cap.Clear();
    LoadConfiguration(NULL);
    EXPECT_EQ(cap.Lines(), std::vector<std::string>{Info("LoadConfiguration: already done\n")});
    EXPECT_EQ(gConfigSettings.GetInstanceCount(), 1u);

    // Invalid now, so the next call reads custom.ini beside the test program, which
    // is not there.
    ASSERT_EQ(gConfigSettings.LoadSettingsFromFile((mFolder + L"\\absent.ini").c_str()),
              ZSTATUS_CANNOT_OPEN_INI_FILE);
    // Drops the lines of the failed direct load, so the counts below belong to LoadConfiguration
    // alone.
    cap.Clear();
    // The outcome is read from the global object and the trace: one error for the failed load and
    // one for the invalid settings.
    LoadConfiguration(NULL);
    EXPECT_FALSE(gConfigSettings.IsValid());
    char failed[100];
    snprintf(failed, sizeof(failed), "LoadConfiguration: LoadSettings failed, err=0x%X\n",
             static_cast<unsigned>(ZSTATUS_CANNOT_OPEN_INI_FILE));
    const std::string error = HeaderFor(WN_TRACE_BIT_ERROR, "ERROR");
    EXPECT_EQ(cap.Count(error + failed), 1u);
    EXPECT_EQ(cap.Count(error + "LoadConfiguration: invalid ASIO configuration settings\n"), 1u);
    EXPECT_EQ(cap.Count("successfully loaded"), 0u);
}

TEST(ConfigSettings, LoadSettingsReadsCustomIniBesideTheModule) {
    wchar_t exe[MAX_PATH];
    ASSERT_NE(GetModuleFileNameW(NULL, exe, MAX_PATH), 0u);
    std::wstring expected(exe);
    expected = expected.substr(0, expected.find_last_of(L'\\') + 1) + L"custom.ini";
    ASSERT_EQ(GetFileAttributesW(expected.c_str()), INVALID_FILE_ATTRIBUTES)
        << "a custom.ini beside the test program would be read";

    TraceCapture cap;
    MovraConfigSettings settings;
    // NULL stands for the running program, as it does for GetModuleFileNameW. The missing file is
    // expected; the traced path is what proves where the loader looked.
    EXPECT_EQ(settings.LoadSettings(NULL), ZSTATUS_CANNOT_OPEN_INI_FILE);
    EXPECT_EQ(
        cap.Count(Info("MovraConfigSettings::LoadSettings: loading '" + Narrow(expected) + "'\n")),
        1u)
        << cap.Text();
}

TEST(ConfigSettings, LoadSettingsWithABadModuleHandleFails) {
    TraceCapture cap;
    MovraConfigSettings settings;
    // 0x10 is no loaded module, so its path cannot be found out. The exact code is left open: the
    // test accepts any failure but wants the same code in the trace.
    const ZSTATUS status = settings.LoadSettings(reinterpret_cast<HMODULE>(0x10));
    EXPECT_NE(status, ZSTATUS_SUCCESS);
    EXPECT_FALSE(settings.IsLoaded());
    char line[120];
    snprintf(line, sizeof(line),
             "MovraConfigSettings::LoadSettings: InitWithModuleHandle failed, err=0x%X\n",
             static_cast<unsigned>(status));
    EXPECT_EQ(cap.Count(HeaderFor(WN_TRACE_BIT_ERROR, "ERROR") + line), 1u) << cap.Text();
}

TEST(ConfigSettings, ProcessExeNameIsTheProgramsFileName) {
    ASSERT_EQ(StoreProcessExeName(), 0u);
    // The test program has to be built under this name for the check to pass.
    EXPECT_STREQ(GetProcessExeName(), L"movra_config_tests.exe");
    SetProcessExeName(L"Host Program.exe");
    EXPECT_STREQ(GetProcessExeName(), L"Host Program.exe");
    // Reads the real name again over the one just set, which also puts the shared state back for
    // later tests.
    ASSERT_EQ(StoreProcessExeName(), 0u);
    EXPECT_STREQ(GetProcessExeName(), L"movra_config_tests.exe");
}

} // namespace
