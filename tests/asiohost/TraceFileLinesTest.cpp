#include "tools/asiohost/TraceFileLines.h"

#include <gtest/gtest.h>

namespace {

// A file two drivers wrote at once, after an older load of a process number that
// came again, with a line of a driver that named no writer.
const char kFile[] =
    "movra_asio: (7) WARNING DllMain DLL_PROCESS_ATTACH\r\n"
    "movra_asio: [x64 40] (41) *** trace file opened: x64 driver, version 1036, process 40, "
    "host old, daw.exe ***\r\n"
    "movra_asio: [x64 40] (41) WARNING DllMain DLL_PROCESS_DETACH\r\n"
    "movra_asio: [x64 40] (42) *** trace file opened: x64 driver, version 1037, process 40, "
    "host asiohost.exe ***\r\n"
    "movra_asio: [x86 50] (51) *** trace file opened: x86 driver, version 1037, process 50, "
    "host Rec (32).exe ***\r\n"
    "movra_asio: [x86 50] (51) WARNING DllMain DLL_PROCESS_ATTACH\r\n"
    "movra_asio: [x64 60] (61)  AsioDriver::init[\r\n"
    "movra_asio: [x64 40] (43)  AsioDriver::DoBufferSwitch[ this=0x1\r\n"
    // Another writer's opened line names only its own writer.
    "movra_asio: [x64 70] (71) *** trace file opened: x64 driver, version 1037, process 40, "
    "host other.exe ***\r\n"
    "a line in no trace format [x64 1] (2)\r\n";

std::string Describe(const std::vector<TraceWriter>& writers) {
    std::string text;
    for (const TraceWriter& w : writers) {
        text += "[" + w.writer + "] " + (w.opened ? w.host + " " + w.version : "?") + "; ";
    }
    return text;
}

TEST(TraceFileLines, TheWritersOfTheLinesShownWithWhatTheirOpenedLinesSay) {
    const std::vector<std::string> lines = SplitTraceLines(kFile);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "movra_asio: (7) WARNING DllMain DLL_PROCESS_ATTACH");
    const struct {
        size_t first;
        const char* expected;
    } cases[] = {
        {0, "[x64 40] old, daw.exe 1036; [x86 50] Rec (32).exe 1037; [x64 60] ?; [x64 70] ?; "},
        // From the latest load of process 40 on: its own opened line names it.
        {3, "[x64 40] asiohost.exe 1037; [x86 50] Rec (32).exe 1037; [x64 60] ?; [x64 70] ?; "},
        {6, "[x64 60] ?; [x64 40] asiohost.exe 1037; [x64 70] ?; "},
        {9, ""},
        {10, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Describe(TraceWritersFrom(lines, c.first)), c.expected) << c.first;
    }
}

TEST(TraceFileLines, OnlyAWriterAfterThePrefixCounts) {
    const struct {
        const char* line;
        const char* writer;
    } cases[] = {
        {"movra_asio_virtual: [x86 123] (4) INFO x", "x86 123"},
        {"movra_asio: [x64 9] (9) ", "x64 9"},
        {"movra_asio: (9) INFO [x64 9] (9)", ""},
        {"movra_asio: [arm 9] (9) x", ""},
        {"movra_asio: [x64 9a] (9) x", ""},
        {"movra_asio: [x64 ] (9) x", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TraceLineWriter(c.line), c.writer) << c.line;
    }
}

} // namespace
