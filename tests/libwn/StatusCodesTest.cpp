/*
 * Checks the lookup from a status code to its name in three ways. A table of single codes gives
 * exact names and codes that must have none, a table of runs walks through the whole numbering and
 * looks one step past each end, and a few named constants are compared with their numbers. An
 * unlisted code has to give null from the plain lookup and the text "unknown" from the other one,
 * so that callers can print the latter directly.
 */
#include "libwn/WnStatusCodes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NameCase {
    ZSTATUS code;
    const char* name; // NULL: no name
};

// Includes codes on both sides of a run's end: ten codes from 0xEE000001 end at 0xEE00000A, so
// 0xEE00000B must have no name.
const NameCase kNameCases[] = {
    {0x00000000, "ZSTATUS_SUCCESS"},
    {0xEE000001, "ZSTATUS_FAILED"},
    {0xEE00000A, "ZSTATUS_WOULD_BLOCK"},
    {0xEE00000B, NULL}, // between two runs
    {0xEE000033, "ZSTATUS_NOT_OPENED"},
    {0xEE00004A, "ZSTATUS_INVALID_DEVICE_CONFIG"},
    {0xEE00004B, NULL},
    {0xEE000100, "ZSTATUS_INTERFACE_USED"},
    {0xEE001006, "ZSTATUS_CANNOT_OPEN_INI_FILE"},
    {0xEE001009, "ZSTATUS_SS_EP_COMPANION_DESC_MISSING"},
    {0xEE00100A, NULL},
    {0xEE00100B, "ZSTATUS_SWITCH_STREAM_FORMAT_NOT_ALLOWED"},
    {0xEE001100, "ZSTATUS_DFU_STATE_ERROR"},
    {0xEE001101, NULL},
    {0xEF000004, "ZSTATUS_USBD_STATUS_STALL_PID"},
    {0xEF00000D, "ZSTATUS_USBD_STATUS_BUFFER_UNDERRUN"},
    {0xEF00000E, NULL}, // the gap in the first USB run
    {0xEF00000F, "ZSTATUS_USBD_STATUS_NOT_ACCESSED"},
    {0xEF000030, "ZSTATUS_USBD_STATUS_ENDPOINT_HALTED"},
    {0xEF000A01, NULL}, // inside a run with step 0x100
    {0xEF000F00, "ZSTATUS_USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR"},
    {0xEF009000, "ZSTATUS_USBD_STATUS_HUB_INTERNAL_ERROR"},
    {0xEF050000, "ZSTATUS_USBD_STATUS_ISO_NOT_ACCESSED_LATE"},
    {0xEF060000, NULL},
    {0xEF100009, "ZSTATUS_USBD_STATUS_BAD_ENDPOINT_ADDRESS"},
    {0xEF10000A, NULL},
    {0xAF000400, "ZSTATUS_USBD_STATUS_ERROR_BUSY"},
    {0xAF000500, NULL},
    {0xAF000600, "ZSTATUS_USBD_STATUS_INVALID_PIPE_HANDLE"},
    {0xAF000900, "ZSTATUS_USBD_STATUS_ERROR_SHORT_TRANSFER"},
    {31, NULL}, // a Win32 error code
    {0xFFFFFFFF, NULL},
};

TEST(StatusCodes, NamesOfListedCodesAndNothingElse) {
    for (const NameCase& c : kNameCases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        const char* name = StatusCodeName(c.code);
        if (c.name == NULL) {
            EXPECT_EQ(name, nullptr);
            EXPECT_STREQ(StatusCodeNameOrUnknown(c.code), "unknown");
        } else {
            EXPECT_STREQ(name, c.name);
            EXPECT_STREQ(StatusCodeNameOrUnknown(c.code), c.name);
        }
    }
}

// The runs as the kernel driver defines them: first value, step and length.
struct StatusRun {
    ZSTATUS first;
    ZSTATUS step;
    unsigned count;
};

// The run from 0xEF000A00 has 6 codes in steps of 0x100 and ends at 0xEF000F00; one step further
// is 0xEF001000, where the next run starts.
const StatusRun kRuns[] = {
    {0x00000000, 1, 1},  {0xEE000001, 1, 10},    {0xEE000020, 1, 7},      {0xEE000030, 1, 10},
    {0xEE000040, 1, 11}, {0xEE000050, 1, 6},     {0xEE000060, 1, 5},      {0xEE000070, 1, 5},
    {0xEE000080, 1, 6},  {0xEE000090, 1, 3},     {0xEE000100, 1, 1},      {0xEE001001, 1, 9},
    {0xEE00100B, 1, 1},  {0xEE001100, 1, 1},     {0xEF000001, 1, 13},     {0xEF00000F, 1, 5},
    {0xEF000030, 1, 1},  {0xEF000A00, 0x100, 6}, {0xEF001000, 0x1000, 9}, {0xEF010000, 0x10000, 5},
    {0xEF100000, 1, 10}, {0xAF000200, 0x100, 3}, {0xAF000600, 0x100, 4},
};

// Needed where one run ends directly at the start of another: the code after it then rightly has a
// name.
bool StartsARun(ZSTATUS code) {
    for (const StatusRun& run : kRuns) {
        if (run.first == code) {
            return true;
        }
    }
    return false;
}

TEST(StatusCodes, EveryRunIsNamedThroughAndEndsWhereItShould) {
    unsigned named = 0;
    for (const StatusRun& run : kRuns) {
        for (unsigned i = 0; i < run.count; ++i) {
            const ZSTATUS code = run.first + i * run.step;
            const char* name = StatusCodeName(code);
            ASSERT_NE(name, nullptr) << std::hex << code;
            // A backward search that may start only at position 0 matches nothing but a prefix.
            EXPECT_EQ(std::string(name).rfind("ZSTATUS_", 0), 0u) << name;
            ++named;
        }
        // One step past the last code: 0xAF000200 with 3 steps of 0x100 gives 0xAF000500, which
        // has no name.
        const ZSTATUS after = run.first + run.count * run.step;
        if (!StartsARun(after)) {
            EXPECT_EQ(StatusCodeName(after), nullptr) << std::hex << run.first;
        }
    }
    // The sum of the counts in kRuns; a run added or lengthened there changes it.
    EXPECT_EQ(named, 132u);
}

TEST(StatusCodes, ConstantsCarryTheirOwnNames) {
    // Written out as numbers, so that a constant with a changed value is noticed.
    EXPECT_EQ(ZSTATUS_TIMEOUT, 0xEE000003u);
    EXPECT_EQ(ZSTATUS_NO_MORE_ITEMS, 0xEE000022u);
    EXPECT_EQ(ZSTATUS_SOUND_DEVICE_IN_USE, 0xEE001001u);
    EXPECT_EQ(ZSTATUS_USBD_STATUS_INVALID_PIPE_HANDLE, 0xAF000600u);
    EXPECT_STREQ(StatusCodeName(ZSTATUS_VERSION_MISMATCH), "ZSTATUS_VERSION_MISMATCH");
    EXPECT_STREQ(StatusCodeName(ZSTATUS_OBJECT_NOT_FOUND), "ZSTATUS_OBJECT_NOT_FOUND");
}

} // namespace
