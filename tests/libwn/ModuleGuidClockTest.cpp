/*
 * Checks how a module's path is split into parts, how registry-form text becomes a GUID, and how a
 * millisecond count is rounded up to the clock's step. The path tests compare the object with what
 * Windows itself reports, and after a failure they expect empty parts. The GUID tests and the live
 * clock test run beside a TraceCapture, because success has to be silent while a failed conversion
 * has to leave exactly one error line. Rounding is checked first with resolutions from a table,
 * then with the one the system reports.
 */
#include "libwn/WnClock.h"
#include "libwn/WnGuid.h"
#include "libwn/WnModuleFileName.h"
#include "libwn/WnTrace.h"
#include "tests/support/TraceCapture.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string>

namespace {

// ---------------------------------------------------------------------------------
// Module file name

void ExpectAllPartsEmpty(const WnModuleFileName& name) {
    EXPECT_STREQ(name.GetFullPath(), L"");
    EXPECT_STREQ(name.GetDrive(), L"");
    EXPECT_STREQ(name.GetDirectory(), L"");
    EXPECT_STREQ(name.GetName(), L"");
    EXPECT_STREQ(name.GetExtension(), L"");
}

TEST(WnModuleFileName, ThePartsOfTheRunningProgram) {
    WnModuleFileName name;
    ASSERT_EQ(name.InitWithModuleHandle(NULL), 0u);

    wchar_t expected[MAX_PATH];
    ASSERT_NE(GetModuleFileNameW(NULL, expected, MAX_PATH), 0u);
    EXPECT_STREQ(name.GetFullPath(), expected);

    const std::wstring drive = name.GetDrive();
    // A drive part is a letter and a colon, so this test needs the program to be started from a
    // lettered drive and not from a network path.
    ASSERT_EQ(drive.size(), 2u);
    EXPECT_TRUE(iswalpha(drive[0]));
    EXPECT_EQ(drive[1], L':');
    const std::wstring directory = name.GetDirectory();
    ASSERT_GE(directory.size(), 1u);
    EXPECT_EQ(directory.front(), L'\\');
    EXPECT_EQ(directory.back(), L'\\');
    EXPECT_STREQ(name.GetName(), L"libwn_registry_tests");
    EXPECT_STREQ(name.GetExtension(), L".exe");
    // The separators belong to the parts: the colon to the drive, both outer backslashes to the
    // directory, the dot to the extension. Plain joining therefore has to give back the path.
    EXPECT_EQ(drive + directory + name.GetName() + name.GetExtension(), std::wstring(expected));
}

TEST(WnModuleFileName, ALoadedLibrary) {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    ASSERT_NE(kernel, nullptr);
    WnModuleFileName name;
    ASSERT_EQ(name.InitWithModuleHandle(kernel), 0u);
    EXPECT_EQ(_wcsicmp(name.GetName(), L"kernel32"), 0) << name.GetName();
    EXPECT_EQ(_wcsicmp(name.GetExtension(), L".dll"), 0) << name.GetExtension();
}

TEST(WnModuleFileName, AnInvalidHandleFailsAndLeavesEveryPartEmpty) {
    WnModuleFileName name;
    // Filled first, so that leftovers of an earlier success would show.
    ASSERT_EQ(name.InitWithModuleHandle(NULL), 0u);
    ASSERT_STRNE(name.GetName(), L"");
    EXPECT_NE(name.InitWithModuleHandle(reinterpret_cast<HMODULE>(0x10)), 0u);
    ExpectAllPartsEmpty(name);
}

// ---------------------------------------------------------------------------------
// GUID text

const GUID kUnknownInterface = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// No two bytes are equal, so fields or bytes taken in the wrong order cannot compare equal by
// chance.
const GUID kMixedDigits = {
    0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

TEST(WnGuid, RegistryFormGivesTheGuid) {
    TraceCapture cap;
    WnGuid guid;
    EXPECT_EQ(guid.GuidFromString(L"{00000000-0000-0000-C000-000000000046}"), S_OK);
    EXPECT_TRUE(IsEqualGUID(guid.Get(), kUnknownInterface));
    EXPECT_EQ(guid.GuidFromString(L"{12345678-9abc-DEF0-0123-456789abcdef}"), S_OK);
    EXPECT_TRUE(IsEqualGUID(guid.Get(), kMixedDigits));
    EXPECT_TRUE(cap.Lines().empty()) << cap.Text();
}

TEST(WnGuid, MalformedTextFailsAndTracesTheResult) {
    const wchar_t* const kMalformed[] = {
        L"00000000-0000-0000-C000-000000000046",
        L"{bad}",
        L"{00000000-0000-0000-C000-00000000004G}",
        L"",
    };
    // The loop variable is a reference into the array, so its address minus the array start gives
    // the case number.
    for (const wchar_t* const& text : kMalformed) {
        SCOPED_TRACE(testing::Message() << "case " << (&text - kMalformed));
        TraceCapture cap;
        WnGuid guid;
        const HRESULT result = guid.GuidFromString(text);
        EXPECT_TRUE(FAILED(result)) << std::hex << result;
        char expected[96];
        // The expected line is built from the HRESULT just returned, so the test asks for a
        // failure and a matching trace but not for one particular code.
        snprintf(expected, sizeof(expected),
                 "WnGuid::GuidFromString: CLSIDFromString failed, res=0x%X\n",
                 static_cast<unsigned>(result));
        ASSERT_EQ(cap.Lines().size(), 1u) << cap.Text();
        EXPECT_EQ(cap.Lines()[0], HeaderFor(WN_TRACE_BIT_ERROR, "ERROR") + expected);
    }
}

// ---------------------------------------------------------------------------------
// Clock

struct RoundCase {
    DWORD ms;
    // In units of 100 ns: 156250 is 15.625 ms.
    DWORD resolution100ns;
    DWORD rounded;
};

// The resolution is first rounded up to whole milliseconds, then the time up to a multiple of that
// step: 156250 gives 16, so 17 becomes 32, and 10001 gives 2, so 3 becomes 4.
const RoundCase kRoundCases[] = {
    // A 15.625 ms clock steps in whole 16 ms.
    {0, 156250, 0},
    {1, 156250, 16},
    {15, 156250, 16},
    {16, 156250, 16},
    {17, 156250, 32},
    {20, 156250, 32},
    {33, 156250, 48},
    {20, 10000, 20},
    {1, 10000, 1},
    // Just over 1 ms already needs 2 ms steps.
    {3, 10001, 4},
    {4, 10001, 4},
    {1, 10001, 2},
    // Below 1 ms counts as 1 ms.
    {3, 5000, 3},
    // No known resolution: unchanged.
    {0, 0, 0},
    {17, 0, 17},
};

TEST(WnClock, RoundUpMillisecsToWholeSteps) {
    for (const RoundCase& c : kRoundCases) {
        SCOPED_TRACE(testing::Message() << c.ms << " ms at " << c.resolution100ns);
        EXPECT_EQ(WnRoundUpMillisecs(c.ms, c.resolution100ns), c.rounded);
    }
}

TEST(WnClock, CurrentResolutionIsUsedForRounding) {
    TraceCapture cap;
    DWORD resolution = 0;
    ASSERT_EQ(WnGetCurrentClockResolution(&resolution), 0u);
    EXPECT_NE(resolution, 0u);
    EXPECT_EQ(WnRoundUpMillisecsToClockResolution(20), WnRoundUpMillisecs(20, resolution));
    EXPECT_TRUE(cap.Lines().empty()) << cap.Text();
}

} // namespace
