/*
 * Feeds the trace functions string pointers that cannot be read and checks that the fault is
 * caught and reported as a trace message of its own. The output is taken through a TraceCapture
 * and compared with text that FaultyLines builds. The last test calls
 * WnCallCatchingAccessViolation directly, without the trace, to check its result and its nesting.
 */
#include "libwn/WnFaultCatch.h"
#include "libwn/WnTrace.h"
#include "tests/support/TraceCapture.h"

#include <gtest/gtest.h>

#include <process.h>
#include <string>
#include <vector>

namespace {

typedef std::vector<std::string> Lines;

// Address 8 lies in the lowest pages, which Windows keeps unmapped, so reading it raises an access
// violation. It is not NULL, because printf-style formatting may print a null string as a
// placeholder instead of faulting.
const char* const kBadString = reinterpret_cast<const char*>(8);
const wchar_t* const kBadWideString = reinterpret_cast<const wchar_t*>(8);

// The lines of the faulty-message text, each with the Error header.
Lines FaultyLines(int bit, const std::string& format) {
    const std::string text =
        "\n*** FAULTY TRACE MESSAGE CAUGHT! TraceBitNb=" + std::to_string(bit) +
        ". Format string is given in the next line.\n" + format + "\n***\n";
    const std::string h = HeaderFor(WN_TRACE_BIT_ERROR, "ERROR");
    Lines lines;
    // The text ends in a line feed, so find succeeds on each pass; npos + 1 would be 0 and the
    // loop would start over. With "value %s\n" the result is five lines, the first and fourth
    // empty but for their header.
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start) + 1;
        lines.push_back(h + text.substr(start, end - start));
        start = end;
    }
    return lines;
}

TEST(TraceFaultyArguments, BadStringPointerGivesTheFaultyMessageAtErrorLevel) {
    TraceCapture cap;
    TraceInfo("value %s\n", kBadString);
    EXPECT_EQ(cap.Lines(), FaultyLines(2, "value %s\n"));
    cap.Clear();
    TraceAsioStateW(L"wide %s", kBadWideString);
    EXPECT_EQ(cap.Lines(), FaultyLines(16, "wide %s"));
    cap.Clear();
    TraceAlways("narrow in wide %S|", kBadWideString);
    EXPECT_EQ(cap.Lines(), FaultyLines(-1, "narrow in wide %S|"));
}

TEST(TraceFaultyArguments, TracingGoesOnAfterManyFaultsOnSeveralThreads) {
    TraceCapture cap;
    struct Worker {
        static unsigned __stdcall Run(void*) {
            for (int i = 0; i < 200; ++i) {
                TraceWarning("%s", kBadString);
            }
            return 0;
        }
    };
    HANDLE threads[3];
    for (HANDLE& t : threads) {
        t = reinterpret_cast<HANDLE>(_beginthreadex(NULL, 0, &Worker::Run, NULL, 0, NULL));
        ASSERT_NE(t, nullptr);
    }
    ASSERT_EQ(WaitForMultipleObjects(3, threads, TRUE, 30000), WAIT_OBJECT_0);
    for (HANDLE t : threads) {
        CloseHandle(t);
    }
    // Three threads with 200 faults each make 600 messages, so a lost or doubled one shows.
    EXPECT_EQ(cap.Count("FAULTY TRACE MESSAGE CAUGHT! TraceBitNb=1."), 600u);
    cap.Clear();
    TraceError("fine %s\n", "now");
    EXPECT_EQ(cap.Lines(), Lines{HeaderFor(0, "ERROR") + "fine now\n"});
}

TEST(FaultCatch, ReportsWhetherTheRoutineCompleted) {
    struct Routines {
        static void Fine(void* context) { *static_cast<int*>(context) = 1; }
        static void Faulty(void* context) {
            *static_cast<int*>(context) = 2;
            *static_cast<volatile int*>(NULL) = 3;
        }
        // A fault caught by an inner catch must not disarm the outer one.
        static void Nested(void* context) {
            int inner = 0;
            // Faulty stores 2 in inner before it faults, so Nested passes on 2, not -1, and then
            // faults itself.
            const bool completed = WnCallCatchingAccessViolation(&Faulty, &inner);
            *static_cast<int*>(context) = completed ? -1 : inner;
            *static_cast<volatile int*>(NULL) = 4;
        }
    };
    int value = 0;
    EXPECT_TRUE(WnCallCatchingAccessViolation(&Routines::Fine, &value));
    EXPECT_EQ(value, 1);
    EXPECT_FALSE(WnCallCatchingAccessViolation(&Routines::Faulty, &value));
    EXPECT_EQ(value, 2);
    EXPECT_FALSE(WnCallCatchingAccessViolation(&Routines::Nested, &value));
    EXPECT_EQ(value, 2);
}

} // namespace
