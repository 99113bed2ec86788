/*
 * Checks how trace calls become lines: the header, line splitting, formatting, level mask, tag
 * table, prefix, assertions and the optional trace file. A TraceCapture is set up first in each
 * test, the trace functions are called as the driver would call them, and the captured pieces are
 * compared with expected text built from the same header parts. Most expectations hold the process
 * and thread id, so they are computed at run time on the thread that traces. The TraceFileEnable
 * tests also read back the file that the context writes.
 */
#include "libwn/WnString.h"
#include "libwn/WnTrace.h"
#include "tests/support/TraceCapture.h"

#include <gtest/gtest.h>

#include <process.h>
#include <string>
#include <vector>

namespace {

typedef std::vector<std::string> Lines;

std::string Err() {
    return HeaderFor(WN_TRACE_BIT_ERROR, "ERROR");
}

// Each message is one TraceError call and each expected entry one piece of output. A header
// appears only where a new line begins: "abc" then "def\n" gives one header, while "a\nb" then
// "c\n" gives two.
TEST(TraceLineAssembly, LinesAndPartialLines) {
    struct Case {
        const char* what;
        std::vector<const char*> messages;
        Lines expected;
    };
    const std::string h = Err();
    const Case cases[] = {
        {"two lines, two headers", {"a\nb\n"}, {h + "a\n", h + "b\n"}},
        {"a partial line goes out at once", {"abc"}, {h + "abc"}},
        {"the next message continues the line", {"abc", "def\n"}, {h + "abc", "def\n"}},
        {"an empty line", {"\n"}, {h + "\n"}},
        {"a line feed ends, the rest starts anew", {"a\nb", "c\n"}, {h + "a\n", h + "b", "c\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case, so that a line left open by one case is not continued by
        // the next.
        TraceCapture cap;
        for (const char* message : c.messages) {
            // The text goes through "%s", so a percent sign in a case would not be taken for a
            // conversion.
            TraceError("%s", message);
        }
        EXPECT_EQ(cap.Lines(), c.expected);
    }
}

TEST(TraceLineAssembly, LongLineIsSplitAt511BytesWithOneHeader) {
    TraceCapture cap;
    const std::string text(600, 'x');
    TraceError("%s", text.c_str());
    const std::string h = Err();
    ASSERT_EQ(cap.Lines().size(), 2u);
    // The 511 bytes include the header: with a header of 30 bytes, 481 of the 600 characters fit
    // and the other 119 follow in a second piece without a header.
    EXPECT_EQ(cap.Lines()[0], h + std::string(511 - h.size(), 'x'));
    EXPECT_EQ(cap.Lines()[1], std::string(600 - (511 - h.size()), 'x'));
}

// Each line names its writer: the architecture and the process, then the thread.
TEST(TraceLineAssembly, HeaderByLevelAndPrefix) {
    const std::string who = WriterTag() + "(" + std::to_string(GetCurrentThreadId()) + ")";
    {
        TraceCapture cap;
        TraceWarning("w\n");
        TraceAsioState("s\n");
        TraceAsioQuery("q\n");
        TraceDataFlow("d\n");
        TraceExtInfo("e\n");
        TraceBit8("b\n");
        TraceAlways("t\n");
        // The header is the writer, a space, the tag and another space. Levels with an empty tag
        // therefore show two spaces, while TraceAlways has no tag field at all and shows one.
        const Lines expected = {who + " WARNING w\n", who + "  s\n", who + "  q\n", who + "  d\n",
                                who + " INFO e\n",    who + "  b\n", who + " t\n"};
        EXPECT_EQ(cap.Lines(), expected);
    }
    {
        TraceCapture cap;
        // The prefix is stored with ": " added and stands before the writer, not before the
        // message.
        cap.SetPrefix(L"movra_asio");
        TraceInfo("i\n");
        EXPECT_EQ(cap.Lines(), Lines{"movra_asio: " + who + " INFO i\n"});
    }
}

TEST(TraceLineAssembly, FormatLineHeaderTagsAndSpace) {
    TraceCapture cap;
    const std::string who = WriterTag() + "(" + std::to_string(GetCurrentThreadId()) + ") ";
    char buffer[64];
    struct Case {
        int bit;
        std::string expected;
    };
    // Three kinds of bit: a known one gives its tag and a space, one without a tag still gives the
    // space, and a negative one gives neither. The returned length leaves out the terminating
    // zero.
    const Case cases[] = {
        {0, who + "ERROR "}, {3, who + "INFO "},
        {16, who + " "},     {40, who + " "}, // outside the table: empty tag
        {-1, who},           {-5, who},
    };
    for (const Case& c : cases) {
        const DWORD n = cap.FormatLineHeader(c.bit, buffer, sizeof(buffer));
        EXPECT_EQ(std::string(buffer), c.expected) << c.bit;
        EXPECT_EQ(n, c.expected.size()) << c.bit;
    }
    // A header that does not fit is cut inside the space given.
    memset(buffer, '#', sizeof(buffer));
    // Four bytes hold three characters and the terminating zero, so 3 is returned.
    const DWORD n = cap.FormatLineHeader(0, buffer, 4);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(std::string(buffer), who.substr(0, 3));
    // The first byte past the given space must still have its filler, which shows that the size
    // was respected.
    EXPECT_EQ(buffer[4], '#');
}

TEST(TraceFormatting, MicrosoftMeaningOfStringConversionsInBothWidths) {
    TraceCapture cap;
    // %s takes text of the function's own width and %S the other width, so those two arguments
    // swap between the calls; %hs is narrow and %ls wide in both.
    TraceError("%s|%S|%hs|%ls|%d\n", "ab", L"cd", "ef", L"gh", 5);
    TraceErrorW(L"%s|%S|%hs|%ls|%d\n", L"ab", "cd", "ef", L"gh", 5);
    const std::string h = Err();
    EXPECT_EQ(cap.Lines(), (Lines{h + "ab|cd|ef|gh|5\n", h + "ab|cd|ef|gh|5\n"}));
}

TEST(TraceFormatting, WideTextIsNarrowedToItsLowByte) {
    TraceCapture cap;
    // Only the low byte of each character is kept: 0x141 becomes 0x41 'A', 0x142 becomes 'B' and
    // 0x4143 becomes 'C'. The '|' also ends the second hex escape, which would otherwise take in
    // further hex digits.
    TraceInfoW(L"\x141\x142|%s\n", L"\x4143");
    EXPECT_EQ(cap.Lines(), Lines{HeaderFor(2, "INFO") + "AB|C\n"});
}

TEST(TraceFormatting, OverlongMessageIsCutAndStillWritten) {
    TraceCapture cap;
    const std::string text(2000, 'y');
    // Text() is compared rather than Lines(), because a message this long passes the 511-byte line
    // limit and goes out in several pieces.
    TraceError("%s", text.c_str());
    // 1023 characters survive the 1024-character message buffer.
    EXPECT_EQ(cap.Text(), Err() + std::string(1023, 'y'));
}

TEST(TraceMask, OffBitCostsNoFormattingAndNoOutput) {
    TraceCapture cap(L"capture", WN_TRACE_MASK_ERROR);
    int evaluated = 0;
    // The increment sits in the argument on purpose: with the bit off the macro must not evaluate
    // its arguments at all. Code that traces must therefore not rely on side effects there.
    WN_TRACE_WARNING("%d\n", ++evaluated);
    WN_TRACE_DATAFLOW("%d\n", ++evaluated);
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(cap.Lines().empty());
    WN_TRACE_ERROR("%d\n", ++evaluated);
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(cap.Lines(), Lines{Err() + "1\n"});
}

TEST(TraceBitTable, InstallSkipAndReset) {
    TraceCapture cap;
    // Entry 40 is out of range and is skipped without ending the table, so 6 is still installed;
    // the NULL tag of entry 7 ends it, so 8 is never reached.
    const TraceBitInfo table[] = {
        {5, "FIVE", "Five"}, {40, "FORTY", "Forty"}, {6, "SIX", "Six"},
        {7, NULL, "Seven"},  {8, "EIGHT", "Eight"}, // after the end marker
    };
    cap.SetTraceBitInfo(table);
    EXPECT_STREQ(cap.GetTraceBitTag(5), "FIVE");
    EXPECT_STREQ(cap.GetTraceBitName(6), "Six");
    EXPECT_STREQ(cap.GetTraceBitTag(0), ""); // earlier table entries are gone
    EXPECT_STREQ(cap.GetTraceBitTag(7), "");
    EXPECT_STREQ(cap.GetTraceBitTag(8), "");
    EXPECT_STREQ(cap.GetTraceBitTag(40), "");
    EXPECT_STREQ(cap.GetTraceBitName(-1), "");
    // NULL clears the table: unknown bits read as an empty string, not as a null pointer.
    cap.SetTraceBitInfo(NULL);
    EXPECT_STREQ(cap.GetTraceBitTag(5), "");
}

TEST(TraceBitTable, DriverTableAtLoad) {
    TraceCapture cap;
    const struct {
        int bit;
        const char* tag;
        const char* name;
    } expected[] = {
        {0, "ERROR", "Error"},
        {1, "WARNING", "Warning"},
        {2, "INFO", "Info"},
        {3, "INFO", "Extended Info"},
        {8, "", ""},
        {16, "", "ASIO calls: state changes"},
        {17, "", "ASIO calls: queries"},
        {18, "", "Data flow, buffer switch, etc."},
    };
    for (const auto& e : expected) {
        EXPECT_STREQ(cap.GetTraceBitTag(e.bit), e.tag) << e.bit;
        EXPECT_STREQ(cap.GetTraceBitName(e.bit), e.name) << e.bit;
    }
    // 7 is bits 0, 1 and 2 (1 + 2 + 4): errors, warnings and info are on by default, while
    // extended info at bit 3 and the ASIO and data flow bits are off.
    EXPECT_EQ(WnTraceLogContext(L"fresh").GetTraceMask(), 7u);
}

TEST(TracePrefix, NarrowedAndCutTo41Characters) {
    TraceCapture cap;
    cap.SetPrefix(L"ab\x143");
    // 0x143 keeps its low byte 0x43, 'C', and the separator is added by SetPrefix.
    EXPECT_STREQ(cap.GetPrefix(), "abC: ");
    const std::wstring longName(60, L'n');
    cap.SetPrefix(longName.c_str());
    // The cut applies to the name alone; with ": " the stored prefix is 43 characters long.
    EXPECT_EQ(std::string(cap.GetPrefix()), std::string(41, 'n') + ": ");
    // Neither an empty name nor NULL leaves a bare ": " in front of each line.
    cap.SetPrefix(L"");
    EXPECT_STREQ(cap.GetPrefix(), "");
    cap.SetPrefix(NULL);
    EXPECT_STREQ(cap.GetPrefix(), "");
}

TEST(TraceGuid, LowerCaseRegistryFormWithoutLineFeed) {
    TraceCapture cap;
    const GUID guid = {
        0x1A2B3C4D, 0x5E6F, 0xA0B1, {0xC2, 0xD3, 0xE4, 0xF5, 0x06, 0x17, 0x28, 0x39}};
    cap.PrintGuid(guid);
    // No line feed follows the GUID, so the caller can continue the line; the header is the one
    // without a tag.
    EXPECT_EQ(cap.Text(), HeaderFor(-1, "") + "{1a2b3c4d-5e6f-a0b1-c2d3-e4f506172839}");
}

TEST(TraceAssertions, AssertTracesAndGoesOn) {
    TraceCapture cap;
    // This must stay directly above the WN_ASSERT: the expected text holds that line's number, and
    // any line put between them makes the test fail.
    const int line = __LINE__ + 1;
    WN_ASSERT(1 == 2);
    const std::string t = HeaderFor(-1, "");
    // A failed assertion writes three lines, an empty one, the condition and the place, each with
    // its own header. Reaching the code after it shows that execution went on.
    const Lines expected = {t + "\n", t + "FATAL: ASSERTION FAILED: (1 == 2)\n",
                            t + "  tests/libwn/TraceContextTest.cpp(" + std::to_string(line) +
                                ")\n"};
    EXPECT_EQ(cap.Lines(), expected);
    cap.Clear();
    WN_ASSERT(2 == 2);
    EXPECT_TRUE(cap.Lines().empty());
}

TEST(TraceAssertions, ErrorAssertOnlyWithTheErrorBit) {
    {
        TraceCapture cap;
        // Unlike WN_ASSERT this one writes at the error level, without "FATAL: ", and takes the
        // condition's text, file and line from its caller.
        WnErrorAssert(false, "maxChars>0", "f.cpp", 12);
        EXPECT_EQ(cap.Lines(), (Lines{Err() + "\n", Err() + "ASSERTION FAILED: (maxChars>0)\n",
                                      Err() + "  f.cpp(12)\n"}));
    }
    {
        // With only the warning bit on, even a failed condition writes nothing.
        TraceCapture cap(L"capture", WN_TRACE_MASK_WARNING);
        WnErrorAssert(false, "maxChars>0", "f.cpp", 12);
        EXPECT_TRUE(cap.Lines().empty());
    }
}

TEST(TraceOutput, TracingKeepsTheLastError) {
    TraceCapture cap;
    // Code often traces between a failed system call and its GetLastError, so neither trace call
    // may change the value.
    SetLastError(1234);
    TraceError("x\n");
    DebugPrintf("y\n");
    EXPECT_EQ(GetLastError(), 1234u);
}

// The lines of one message are never mixed with another thread's.
TEST(TraceOutput, MessagesOfConcurrentThreadsStayWhole) {
    TraceCapture cap;
    const int kThreads = 4;
    const int kMessages = 300;
    struct Worker {
        static unsigned __stdcall Run(void*) {
            const DWORD id = GetCurrentThreadId();
            for (int i = 0; i < kMessages; ++i) {
                // One call writes both lines, so they must come out next to each other whatever
                // the other three threads do.
                TraceInfo("%lu first %d\n%lu second %d\n", id, i, id, i);
            }
            return 0;
        }
    };
    HANDLE threads[kThreads];
    for (HANDLE& t : threads) {
        t = reinterpret_cast<HANDLE>(_beginthreadex(NULL, 0, &Worker::Run, NULL, 0, NULL));
        ASSERT_NE(t, nullptr);
    }
    // The time limit turns a deadlock in the tracing into a failed test instead of a hang.
    ASSERT_EQ(WaitForMultipleObjects(kThreads, threads, TRUE, 30000), WAIT_OBJECT_0);
    for (HANDLE t : threads) {
        CloseHandle(t);
    }
    const Lines& lines = cap.Lines();
    // 2 lines * 4 threads * 300 messages = 2400. The loop reads lines i and i + 1, so this has to
    // hold before it starts.
    ASSERT_EQ(lines.size(), static_cast<size_t>(2 * kThreads * kMessages));
    for (size_t i = 0; i < lines.size(); i += 2) {
        // Up to the ')' the header holds the thread id, which is how a second line from another
        // thread is told apart.
        const std::string header = lines[i].substr(0, lines[i].find(')') + 1);
        const size_t at = lines[i].find(" first ");
        ASSERT_NE(at, std::string::npos) << lines[i];
        // " first " is 7 characters long. The rest keeps its line feed, so number 1 cannot match a
        // line that ends in 12.
        const std::string number = lines[i].substr(at + 7);
        EXPECT_EQ(lines[i + 1].substr(0, header.size()), header) << i;
        EXPECT_NE(lines[i + 1].find(" second " + number), std::string::npos) << lines[i + 1];
    }
}

// Gives each test a folder for its trace file and removes the file, its backup and the folder
// afterwards.
class TraceFileEnable : public testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        mDir = std::wstring(temp) + L"movra_trace_enable_" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(mDir.c_str(), NULL);
        mFile = mDir + L"\\trace.log";
    }
    void TearDown() override {
        DeleteFileW(mFile.c_str());
        DeleteFileW((mFile + L".bak").c_str());
        RemoveDirectoryW(mDir.c_str());
    }
    // Hides the system function of the same name inside the class, hence the :: in the loop. A
    // file that cannot be opened reads as empty.
    std::string ReadFile() const {
        std::string content;
        // The trace still has the file open for writing, so this open fails unless it shares write
        // access.
        HANDLE h = CreateFileW(mFile.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               NULL, OPEN_EXISTING, 0, NULL);
        if (h == INVALID_HANDLE_VALUE) {
            return content;
        }
        char buffer[4096];
        DWORD n = 0;
        while (::ReadFile(h, buffer, sizeof(buffer), &n, NULL) && n > 0) {
            content.append(buffer, n);
        }
        CloseHandle(h);
        return content;
    }
    // The line every open of the file starts with, from this test program.
    static std::string Opened(long version) {
        // The line names the host by its program file, so renaming the test program breaks these
        // expectations. It ends in CR LF, as it is compared with the file's own bytes.
        return HeaderFor(WN_TRACE_BIT_NONE, "") +
               "*** trace file opened: " + (sizeof(void*) == 8 ? "x64" : "x86") +
               " driver, version " + std::to_string(version) + ", process " +
               std::to_string(GetCurrentProcessId()) + ", host libwn_trace_tests.exe ***\r\n";
    }
    std::wstring mDir;
    std::wstring mFile;
};

TEST_F(TraceFileEnable, LinesGoToTheFileWithCrLfWhileEnabled) {
    TraceCapture cap;
    cap.SetTraceFile(mFile.c_str());
    // SetTraceFileEnable returns 0 or a system error code, not a success flag.
    ASSERT_EQ(cap.SetTraceFileEnable(true), 0u);
    EXPECT_TRUE(cap.GetTraceFileEnable());
    TraceError("one\ntwo\n");
    const std::string written = Opened(0) + Err() + "one\r\n" + Err() + "two\r\n";
    EXPECT_EQ(ReadFile(), written);
    EXPECT_EQ(cap.SetTraceFileEnable(false), 0u);
    EXPECT_FALSE(cap.GetTraceFileEnable());
    TraceError("three\n");
    EXPECT_EQ(ReadFile(), written);
}

// Whatever the levels, the file's first line of each open says who writes what
// follows (another host's lines may come between): the architecture, the process,
// the host program and the version. The debugger, which knows the process, does
// not get it.
TEST_F(TraceFileEnable, EachOpenStartsWithALineNamingItsWriter) {
    // A mask of 0 turns every level off, yet the opening line must still reach the file.
    TraceCapture cap(L"capture", 0);
    cap.SetModuleVersion(1037);
    cap.SetTraceFileAppend(true);
    cap.SetTraceFile(mFile.c_str());
    ASSERT_EQ(cap.SetTraceFileEnable(true), 0u);
    EXPECT_EQ(ReadFile(), Opened(1037));
    cap.SetTraceMask(WN_TRACE_MASK_ERROR);
    TraceError("one\n");
    // Enabling while already enabled opens the file again, so a second opening line follows.
    // Append mode keeps what the first open wrote.
    ASSERT_EQ(cap.SetTraceFileEnable(true), 0u);
    EXPECT_EQ(ReadFile(), Opened(1037) + Err() + "one\r\n" + Opened(1037));
    // The capture sees the error line alone; both opening lines went only to the file.
    EXPECT_EQ(cap.Lines(), Lines{Err() + "one\n"});
    cap.SetTraceFileEnable(false);
}

TEST_F(TraceFileEnable, EnvironmentReferencesAreExpandedAndSpaceTrimmed) {
    SetEnvironmentVariableW(L"MOVRA_TRACE_DIR", mDir.c_str());
    TraceCapture cap;
    cap.SetTraceFile(L"  %MOVRA_TRACE_DIR%\\trace.log \t");
    ASSERT_EQ(cap.SetTraceFileEnable(true), 0u);
    TraceError("x\n");
    cap.SetTraceFileEnable(false);
    EXPECT_EQ(ReadFile(), Opened(0) + Err() + "x\r\n");
}

TEST_F(TraceFileEnable, BadPathsAreRefusedAndLeaveTheFileOff) {
    struct Case {
        const wchar_t* path; // NULL: never set
        DWORD expected;
    };
    const std::wstring missingDir = mDir + L"\\missing\\trace.log";
    // Blank text counts as no path once it is trimmed, so it gives the same code as NULL. A
    // missing folder is not created: the open fails.
    const Case cases[] = {
        {NULL, ERROR_INVALID_PARAMETER},
        {L"  \t ", ERROR_INVALID_PARAMETER},
        {missingDir.c_str(), ERROR_OPEN_FAILED},
    };
    for (const Case& c : cases) {
        TraceCapture cap;
        cap.SetTraceFile(mFile.c_str());
        // Each case starts with a good file open, so that a refusal is seen to close it as well.
        ASSERT_EQ(cap.SetTraceFileEnable(true), 0u);
        cap.SetTraceFile(c.path);
        EXPECT_EQ(cap.SetTraceFileEnable(true), c.expected);
        // The old file was closed: the flag must not claim otherwise.
        EXPECT_FALSE(cap.GetTraceFileEnable());
        cap.SetTraceFileEnable(false);
    }
}

} // namespace
