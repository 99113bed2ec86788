/*
 * Checks the string helpers: bounded formatting, copy, append and length for narrow and wide text,
 * comparison without case, and edits in place. Tables hold the cases, and templates run one narrow
 * table through several combinations of character width. Sizes count characters with the
 * terminator, so the cases sit at a text's exact size and just below it, and guard characters
 * behind the buffer show a write beyond it. A TraceCapture tells the quiet functions from those
 * that report: the former must leave no line, the latter a given one.
 */
#include "libwn/WnString.h"
#include "libwn/WnTrace.h"
#include "tests/support/TraceCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// As large as the largest maxChars in the tables that use it, where no guard is left to look at;
// the smaller sizes are the ones that test the bound.
const size_t kGuardChars = 16;
const char kGuard = 'X';

// Goes through unsigned char so that a byte from 0x80 up is not sign-extended: 0xE9 becomes
// 0x00E9, not 0xFFE9.
std::wstring Widen(const char* text) {
    std::wstring wide;
    for (; *text != 0; ++text) {
        wide += static_cast<wchar_t>(static_cast<unsigned char>(*text));
    }
    return wide;
}

// A buffer filled with guard characters, so that a write past the size handed to the
// function under test shows.
template <class C> struct Guarded {
    C chars[kGuardChars];
    Guarded() {
        for (C& c : chars) {
            c = kGuard;
        }
    }
    // From index 0 this means nothing was written at all; from 16 it is true without looking at
    // anything.
    bool UntouchedFrom(size_t index) const {
        for (size_t i = index; i < kGuardChars; ++i) {
            if (chars[i] != kGuard) {
                return false;
            }
        }
        return true;
    }
};

// Turns ordinary arguments into a va_list, so that the entry taking one can be tested like the
// variadic one. The overloads differ in character type, and the buffer and format pick between
// them.
DWORD VFormat(char* buffer, size_t maxChars, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const DWORD result = WnStringVPrintf_impl(buffer, maxChars, format, args);
    va_end(args);
    return result;
}

DWORD VFormat(wchar_t* buffer, size_t maxChars, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const DWORD result = WnStringVPrintf_impl(buffer, maxChars, format, args);
    va_end(args);
    return result;
}

// The message without its header: some tests count it in the capture, another puts HeaderFor in
// front to compare a whole line.
std::string AssertionLine(const char* expression) {
    return std::string("ASSERTION FAILED: (") + expression + ")\n";
}

// ---------------------------------------------------------------------------------
// Quiet formatting, both widths, through the variadic and the va_list entry.

TEST(WnStringPrintfQuiet, ConversionsFollowTheMicrosoftWidthRules) {
    TraceCapture cap;
    char narrow[32];
    // %s takes text of the format's own width and %S of the other one, while %hs is narrow in
    // both. The arguments therefore swap between the narrow and the wide call.
    EXPECT_EQ(WnStringPrintfQuiet(narrow, 32, "%s|%S|%hs|%d", "ab", L"cd", "ef", -7), 0u);
    EXPECT_STREQ(narrow, "ab|cd|ef|-7");
    wchar_t wide[32];
    EXPECT_EQ(WnStringPrintfQuiet(wide, 32, L"%s|%S|%hs|%d", L"ab", "cd", "ef", -7), 0u);
    EXPECT_STREQ(wide, L"ab|cd|ef|-7");

    EXPECT_EQ(VFormat(narrow, 32, "%s|%S|%hs|%u", "ab", L"cd", "ef", 7u), 0u);
    EXPECT_STREQ(narrow, "ab|cd|ef|7");
    EXPECT_EQ(VFormat(wide, 32, L"%s|%S|%hs|%u", L"ab", "cd", "ef", 7u), 0u);
    EXPECT_STREQ(wide, L"ab|cd|ef|7");
    EXPECT_TRUE(cap.Lines().empty()) << cap.Text();
}

struct BoundCase {
    size_t maxChars;
    DWORD result;
    // Kept narrow and widened for the wide checks, so one table serves both.
    const char* text;
};

// "abcdef" is six characters: it needs seven with the terminator.
const BoundCase kBoundCases[] = {
    {16, ERROR_SUCCESS, "abcdef"},       {7, ERROR_SUCCESS, "abcdef"},
    {6, ERROR_BUFFER_OVERFLOW, "abcde"}, {4, ERROR_BUFFER_OVERFLOW, "abc"},
    {1, ERROR_BUFFER_OVERFLOW, ""},
};

TEST(WnStringPrintfQuiet, StaysInsideTheBufferAndReportsACut) {
    TraceCapture cap;
    for (const BoundCase& c : kBoundCases) {
        SCOPED_TRACE(testing::Message() << "maxChars=" << c.maxChars);
        Guarded<char> narrow;
        // The result tells a cut from a fit: with 7 all of "abcdef" is there, with 6 the last
        // letter makes way for the terminator and ERROR_BUFFER_OVERFLOW comes back.
        EXPECT_EQ(WnStringPrintfQuiet(narrow.chars, c.maxChars, "%s", "abcdef"), c.result);
        EXPECT_STREQ(narrow.chars, c.text);
        EXPECT_TRUE(narrow.UntouchedFrom(c.maxChars));

        Guarded<wchar_t> wide;
        EXPECT_EQ(WnStringPrintfQuiet(wide.chars, c.maxChars, L"%S", "abcdef"), c.result);
        EXPECT_EQ(std::wstring(wide.chars), Widen(c.text));
        EXPECT_TRUE(wide.UntouchedFrom(c.maxChars));

        Guarded<char> viaList;
        // The same text from two conversions, so that the bound has to hold for the output as a
        // whole and not for each part.
        EXPECT_EQ(VFormat(viaList.chars, c.maxChars, "%c%s", 'a', "bcdef"), c.result);
        EXPECT_STREQ(viaList.chars, c.text);
        EXPECT_TRUE(viaList.UntouchedFrom(c.maxChars));
    }
    EXPECT_TRUE(cap.Lines().empty()) << cap.Text();
}

TEST(WnStringPrintfQuiet, InvalidParametersGive87WithoutWritingOutside) {
    TraceCapture cap;
    Guarded<char> narrow;
    // The cast gives NULL a character type, without which the call could not choose between the
    // narrow and the wide overload.
    EXPECT_EQ(WnStringPrintfQuiet(static_cast<char*>(NULL), 8, "%d", 1), 87u);
    EXPECT_EQ(WnStringPrintfQuiet(narrow.chars, 0, "%d", 1), 87u);
    // With a size of 0 there is no room for a terminator either, so nothing may be written.
    EXPECT_TRUE(narrow.UntouchedFrom(0));
    EXPECT_EQ(WnStringPrintfQuiet(narrow.chars, 8, static_cast<const char*>(NULL)), 87u);
    // A missing format with a usable buffer still leaves an empty string: the terminator goes to
    // index 0 and the rest stays as it was.
    EXPECT_STREQ(narrow.chars, "");
    EXPECT_TRUE(narrow.UntouchedFrom(1));

    Guarded<wchar_t> wide;
    EXPECT_EQ(WnStringPrintfQuiet(static_cast<wchar_t*>(NULL), 8, L"%d", 1), 87u);
    EXPECT_EQ(WnStringPrintfQuiet(wide.chars, 0, L"%d", 1), 87u);
    EXPECT_TRUE(wide.UntouchedFrom(0));
    EXPECT_EQ(WnStringPrintfQuiet(wide.chars, 8, static_cast<const wchar_t*>(NULL)), 87u);
    EXPECT_STREQ(wide.chars, L"");
    EXPECT_TRUE(wide.UntouchedFrom(1));

    EXPECT_EQ(VFormat(static_cast<char*>(NULL), 8, "x"), 87u);
    EXPECT_EQ(VFormat(wide.chars, 0, L"x"), 87u);
    EXPECT_EQ(VFormat(narrow.chars, 8, static_cast<const char*>(NULL)), 87u);
    EXPECT_TRUE(cap.Lines().empty()) << cap.Text();
}

// ---------------------------------------------------------------------------------
// The tracing form.

TEST(WnStringPrintf, SuccessFormatsAndTracesNothing) {
    TraceCapture cap;
    wchar_t buffer[32];
    EXPECT_EQ(WnStringPrintf(buffer, 32, L"%s=%S %hs %d", L"key", "value", "x", 42), 0u);
    EXPECT_STREQ(buffer, L"key=value x 42");
    EXPECT_TRUE(cap.Lines().empty()) << cap.Text();
}

TEST(WnStringPrintf, ACutTextIsKeptAndTracedAsWarning) {
    TraceCapture cap;
    Guarded<wchar_t> buffer;
    // 111 is ERROR_BUFFER_OVERFLOW. The caller gets the first three letters together with the
    // error, and the trace quotes the text as it was cut.
    EXPECT_EQ(WnStringPrintf(buffer.chars, 4, L"%s", L"abcdef"), 111u);
    EXPECT_STREQ(buffer.chars, L"abc");
    EXPECT_TRUE(buffer.UntouchedFrom(4));
    ASSERT_EQ(cap.Lines().size(), 1u) << cap.Text();
    EXPECT_EQ(cap.Lines()[0], HeaderFor(WN_TRACE_BIT_WARNING, "WARNING") +
                                  "WnStringPrintf: string truncated to 'abc'\n");
}

TEST(WnStringPrintf, ZeroSizeIsTracedAsError) {
    TraceCapture cap;
    Guarded<wchar_t> buffer;
    EXPECT_EQ(WnStringPrintf(buffer.chars, 0, L"abc"), 87u);
    EXPECT_TRUE(buffer.UntouchedFrom(0));
    // Exactly one line: a size of 0 is reported as an error but, unlike a null pointer, raises no
    // assertion.
    ASSERT_EQ(cap.Lines().size(), 1u) << cap.Text();
    EXPECT_EQ(cap.Lines()[0],
              HeaderFor(WN_TRACE_BIT_ERROR, "ERROR") + "WnStringPrintf: invalid parameter\n");
}

TEST(WnStringPrintf, NullBufferOrFormatIsAssertedAndSurvived) {
    TraceCapture cap;
    EXPECT_EQ(WnStringPrintf(NULL, 8, L"abc"), 87u);
    // A null pointer gives two messages, the assertion naming the argument and then the general
    // error, and the call still returns.
    EXPECT_EQ(cap.Count(AssertionLine("buffer!=NULL")), 1u) << cap.Text();
    EXPECT_EQ(cap.Count("WnStringPrintf: invalid parameter\n"), 1u) << cap.Text();

    // Emptied so that the counts below belong to the second call alone.
    cap.Clear();
    wchar_t buffer[8] = L"old";
    EXPECT_EQ(WnStringPrintf(buffer, 8, NULL), 87u);
    // The buffer is usable here, so the old text has to be replaced by an empty one and not be
    // left looking like a result.
    EXPECT_STREQ(buffer, L"");
    EXPECT_EQ(cap.Count(AssertionLine("format!=NULL")), 1u) << cap.Text();
    EXPECT_EQ(cap.Count("WnStringPrintf: invalid parameter\n"), 1u) << cap.Text();
    EXPECT_EQ(cap.Count("buffer!=NULL"), 0u) << cap.Text();
}

// ---------------------------------------------------------------------------------
// Copy, append and length in every width combination.

struct CopyCase {
    const char* source; // NULL: a null source
    size_t maxChars;
    // Characters now in the destination without the terminator, not the length of the source:
    // "abcdef" with a size of 4 gives 3.
    size_t result;
    const char* text;
};

const CopyCase kCopyCases[] = {
    {"abcdef", 16, 6, "abcdef"},
    {"abcdef", 7, 6, "abcdef"},
    {"abcdef", 6, 5, "abcde"},
    {"abcdef", 4, 3, "abc"},
    {"abcdef", 1, 0, ""},
    {"", 8, 0, ""},
    {NULL, 8, 0, ""},
};

template <class D, class S> void CheckCopyCases() {
    for (const CopyCase& c : kCopyCases) {
        SCOPED_TRACE(testing::Message() << (c.source ? c.source : "(null)") << " max " << c.maxChars
                                        << " into " << sizeof(D) << " from " << sizeof(S));
        // The table is narrow ASCII, so a plain cast of each character gives the same text in
        // either width.
        std::basic_string<S> source;
        if (c.source != NULL) {
            for (const char* p = c.source; *p != 0; ++p) {
                source += static_cast<S>(*p);
            }
        }
        Guarded<D> dest;
        // The conditional keeps the pointer type of the source even when it is null, so the
        // overload for the widths under test is still the one called.
        EXPECT_EQ(WnStringCopy(dest.chars, c.source ? source.c_str() : NULL, c.maxChars), c.result);
        EXPECT_EQ(WnStringLength(dest.chars), c.result);
        for (size_t i = 0; i < c.result; ++i) {
            EXPECT_EQ(dest.chars[i], static_cast<D>(c.text[i]));
        }
        // Only the text and one terminator may be written; the remaining space is not filled with
        // zeros.
        EXPECT_TRUE(dest.UntouchedFrom(c.result + 1));
    }
}

TEST(WnStringCopy, CopiesAtMostMaxMinusOneInEveryWidth) {
    TraceCapture cap;
    CheckCopyCases<char, char>();
    CheckCopyCases<char, wchar_t>();
    CheckCopyCases<wchar_t, wchar_t>();
    EXPECT_TRUE(cap.Lines().empty()) << cap.Text();
}

TEST(WnStringCopy, WideIntoNarrowKeepsTheLowByte) {
    char dest[8];
    // 0x141 loses its high byte and becomes 0x41, an A; 0x142 becomes B, and 0x3E9 becomes 0xE9.
    // No code page is involved.
    EXPECT_EQ(WnStringCopy(dest, L"\x141\x142z\x3e9", 8), 4u);
    EXPECT_STREQ(dest, "ABz\xe9");
    char appended[8] = "x";
    EXPECT_EQ(WnStringAppend(appended, L"\x141\x142", 8), 3u);
    EXPECT_STREQ(appended, "xAB");
}

TEST(WnStringCopy, ZeroMaxWritesNothingAndAsserts) {
    TraceCapture cap;
    Guarded<char> narrow;
    Guarded<wchar_t> wide;
    EXPECT_EQ(WnStringCopy(narrow.chars, "abc", 0), 0u);
    EXPECT_EQ(WnStringCopy(narrow.chars, L"abc", 0), 0u);
    EXPECT_EQ(WnStringCopy(wide.chars, L"abc", 0), 0u);
    EXPECT_EQ(WnStringAppend(narrow.chars, "abc", 0), 0u);
    EXPECT_EQ(WnStringAppend(narrow.chars, L"abc", 0), 0u);
    EXPECT_EQ(WnStringAppend(wide.chars, L"abc", 0), 0u);
    EXPECT_TRUE(narrow.UntouchedFrom(0));
    EXPECT_TRUE(wide.UntouchedFrom(0));
    // Built with its header because each of the six calls has to leave this very line, at error
    // level.
    const std::string line = HeaderFor(WN_TRACE_BIT_ERROR, "ERROR") + AssertionLine("maxChars>0");
    size_t exact = 0;
    for (const std::string& l : cap.Lines()) {
        exact += (l == line) ? 1 : 0;
    }
    EXPECT_EQ(exact, 6u) << cap.Text();
}

struct AppendCase {
    const char* dest;
    const char* source; // NULL: a null source
    // The size of the whole destination, not the room left behind its text: "ab" and "cd" with 4
    // give "abc".
    size_t maxChars;
    size_t result;
    const char* text;
};

const AppendCase kAppendCases[] = {
    {"ab", "cd", 16, 4, "abcd"},
    {"ab", "cd", 5, 4, "abcd"},
    {"ab", "cd", 4, 3, "abc"},
    {"ab", "cd", 3, 2, "ab"},
    {"", "cd", 2, 1, "c"},
    {"ab", "", 8, 2, "ab"},
    {"ab", NULL, 8, 2, "ab"},
    // A destination already longer than the bound is cut to it.
    {"abcdef", "x", 4, 3, "abc"},
};

template <class D, class S> void CheckAppendCases() {
    for (const AppendCase& c : kAppendCases) {
        SCOPED_TRACE(testing::Message()
                     << c.dest << "+" << (c.source ? c.source : "(null)") << " max " << c.maxChars
                     << " into " << sizeof(D) << " from " << sizeof(S));
        std::basic_string<S> source;
        if (c.source != NULL) {
            for (const char* p = c.source; *p != 0; ++p) {
                source += static_cast<S>(*p);
            }
        }
        // The starting text is written over the guards and ended by hand, so the guards behind it
        // remain.
        Guarded<D> dest;
        size_t i = 0;
        for (; c.dest[i] != 0; ++i) {
            dest.chars[i] = static_cast<D>(c.dest[i]);
        }
        dest.chars[i] = 0;
        EXPECT_EQ(WnStringAppend(dest.chars, c.source ? source.c_str() : NULL, c.maxChars),
                  c.result);
        EXPECT_EQ(WnStringLength(dest.chars), c.result);
        for (size_t k = 0; k < c.result; ++k) {
            EXPECT_EQ(dest.chars[k], static_cast<D>(c.text[k]));
        }
        // Left out when the starting text itself reaches past maxChars, as "abcdef" with 4 does:
        // its own characters then stand where the guards would be looked for.
        if (c.maxChars >= WnStringLength(c.dest) + 1) {
            EXPECT_TRUE(dest.UntouchedFrom(c.maxChars));
        }
    }
}

TEST(WnStringAppend, NeverGrowsPastMaxMinusOneInEveryWidth) {
    TraceCapture cap;
    CheckAppendCases<char, char>();
    CheckAppendCases<char, wchar_t>();
    CheckAppendCases<wchar_t, wchar_t>();
    EXPECT_TRUE(cap.Lines().empty()) << cap.Text();
}

TEST(WnStringLength, CountsUpToTheTerminatorAndTreatsNullAsEmpty) {
    // The literal goes on behind an inner zero, which has to end the count.
    EXPECT_EQ(WnStringLength("abc\0de"), 3u);
    EXPECT_EQ(WnStringLength(L"abc\0de"), 3u);
    EXPECT_EQ(WnStringLength(""), 0u);
    EXPECT_EQ(WnStringLength(static_cast<const char*>(NULL)), 0u);
    EXPECT_EQ(WnStringLength(static_cast<const wchar_t*>(NULL)), 0u);
}

// ---------------------------------------------------------------------------------
// Comparison and in-place edits.

struct EqualCase {
    const wchar_t* a;
    const wchar_t* b;
    bool equal;
};

// The pairs that must differ are chosen close together: a-umlaut and its capital, [ and {, @ and
// the backquote, and 0x100 and 0x120 are all 0x20 apart, just like a and A. Clearing that bit
// without first checking for a letter would make them equal.
const EqualCase kEqualCases[] = {
    {L"HostApp.exe", L"HOSTAPP.EXE", true},
    {L"hostapp.exe", L"HostApp.Exe", true},
    {L"", L"", true},
    {L"abc", L"abd", false},
    {L"abc", L"ab", false},
    {L"ab", L"abc", false},
    {L"\xe4", L"\xc4", false}, // outside a-z
    {L"[", L"{", false},       // differ by the case bit, but are not letters
    {L"@", L"`", false},
    {L"a\x100", L"A\x120", false},
};

TEST(WnStringEqualNoCase, FoldsOnlyAsciiLetters) {
    for (const EqualCase& c : kEqualCases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - kEqualCases));
        // Asked both ways round, since the answer must not depend on which text is longer or in
        // capitals.
        EXPECT_EQ(WnStringEqualNoCase(c.a, c.b), c.equal);
        EXPECT_EQ(WnStringEqualNoCase(c.b, c.a), c.equal);
    }
}

struct EditCase {
    const wchar_t* before;
    const wchar_t* after;
    // What the edit function has to return: whether it altered the text.
    bool changed;
};

// Takes the array by reference so that its size is deduced, and the edit as a callable so that
// functions with further arguments fit. Each case works on a fresh copy, as the table is constant
// and the edits happen in place.
template <size_t N, class F> void CheckEdits(const EditCase (&cases)[N], F edit) {
    for (const EditCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        wchar_t text[32];
        // Checked before the copy, because wcscpy knows no bound and a longer case would run over
        // the array.
        ASSERT_LT(wcslen(c.before), 32u);
        wcscpy(text, c.before);
        EXPECT_EQ(edit(text), c.changed);
        EXPECT_STREQ(text, c.after);
    }
}

// A lone quote is first and last character at once but no pair, so it stays. One call takes off
// one pair: four quotes leave two, and a quote inside the text is kept.
const EditCase kQuoteCases[] = {
    {L"\"x\"", L"x", true},       {L"\"", L"\"", false},   {L"\"\"", L"", true},
    {L"\"x", L"\"x", false},      {L"x\"", L"x\"", false}, {L"", L"", false},
    {L"\"a\"b\"", L"a\"b", true}, {L"'x'", L"'x'", false}, {L"\"a b\"", L"a b", true},
    {L"\"\"\"\"", L"\"\"", true},
};

TEST(WnStringRemoveQuotes, RemovesOnlyAMatchingPair) {
    CheckEdits(kQuoteCases, [](wchar_t* t) { return WnStringRemoveQuotes(t, L'"'); });
    wchar_t single[] = L"'x'";
    // The quote character is an argument; the double-quote cases above leave 'x' alone, and here
    // it is stripped.
    EXPECT_TRUE(WnStringRemoveQuotes(single, L'\''));
    EXPECT_STREQ(single, L"x");
}

// Only the left side changes: the space after abc stays. A text of nothing but white space becomes
// empty and counts as changed, while the no-break space 0xA0 is not white space here.
const EditCase kTrimLeftCases[] = {
    {L"  \t\r\n\v\fabc ", L"abc ", true},
    {L"abc", L"abc", false},
    {L"", L"", false},
    {L" \t ", L"", true},
    {L"a b", L"a b", false},
    {L"\x08x", L"\x08x", false}, // 8 and 14 border the white space range
    {L"\x0ex", L"\x0ex", false},
    {L"\xa0x", L"\xa0x", false},
};

// The mirror image: the space in front of abc stays, and so does the one between a and b.
const EditCase kTrimRightCases[] = {
    {L" abc \t\r\n\v\f", L" abc", true},
    {L"abc", L"abc", false},
    {L"", L"", false},
    {L" \t ", L"", true},
    {L"a b ", L"a b", true},
    {L"x\x08", L"x\x08", false},
    {L"x\x0e", L"x\x0e", false},
};

TEST(WnStringTrim, RemovesSpaceAndNineToThirteenOnItsSide) {
    {
        // Case numbers start again in each table, so a failure needs the side named as well.
        SCOPED_TRACE("left");
        CheckEdits(kTrimLeftCases, [](wchar_t* t) { return WnStringTrimLeft(t); });
    }
    {
        SCOPED_TRACE("right");
        CheckEdits(kTrimRightCases, [](wchar_t* t) { return WnStringTrimRight(t); });
    }
}

struct ReplaceCase {
    const wchar_t* before;
    const wchar_t* charSet;
    const wchar_t* after;
    // Characters replaced, not members of the set found: four slashes count as 4.
    size_t count;
};

// The set is a list of single characters and not a text to search for, and an empty set or an
// empty text gives 0.
const ReplaceCase kReplaceCases[] = {
    {L"a/b\\c:d", L"/\\:", L"a_b_c_d", 3},
    {L"//x//", L"/", L"__x__", 4},
    {L"abc", L"xyz", L"abc", 0},
    {L"abc", L"", L"abc", 0},
    {L"", L"/", L"", 0},
};

TEST(WnStringReplaceChars, ReplacesEveryMemberOfTheSetAndCounts) {
    for (const ReplaceCase& c : kReplaceCases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - kReplaceCases));
        wchar_t text[32];
        wcscpy(text, c.before);
        EXPECT_EQ(WnStringReplaceChars(text, c.charSet, L'_'), c.count);
        EXPECT_STREQ(text, c.after);
    }
}

} // namespace
