/*
 * Exercises the registry key wrapper against the real registry: opening and closing, numbers,
 * strings, enumeration and deletion. The fixture creates a key for the test before its body and
 * removes the tree afterwards, so no test depends on another. Values are either written through
 * the wrapper and checked with the plain API, or stored with the plain API and read through the
 * wrapper, which separates faults in writing from faults in reading. Beside the result codes, many
 * tests look at the captured trace, since a malformed value has to be reported and an absent one
 * has not.
 */
#include "libwn/WnRegistryKey.h"
#include "libwn/WnTrace.h"
#include "tests/support/TraceCapture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Put into an output variable before a call, so that a failed query which still writes to it
// shows.
const DWORD kUntouched = 0xDEADBEEF;

// Each test works below its own key of the current user, written and read back
// through the real registry.
class WnRegistryKeyTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps two runs at the same time out of each other's keys.
        mPath = L"Software\\MovraTests\\RegistryKey\\" + std::to_wstring(GetCurrentProcessId());
        // Clears what a run that ended early under the same id may have left. The result is
        // ignored since usually there is nothing to delete.
        RegDeleteTreeW(HKEY_CURRENT_USER, mPath.c_str());
        ASSERT_EQ(mKey.Create(HKEY_CURRENT_USER, mPath.c_str(), KEY_ALL_ACCESS), 0u);
    }

    void TearDown() override {
        // Closed first, because Windows keeps a deleted key until its last handle is closed.
        mKey.Close();
        RegDeleteTreeW(HKEY_CURRENT_USER, mPath.c_str());
    }

    // Written past the class, so that stored forms it would never write can be had.
    void WriteRaw(const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
        // The ASSERT macros return only from this helper; a test calling it goes on, with the
        // failure recorded.
        ASSERT_EQ(
            RegSetValueExW(mKey.GetKey(), name, 0, type, static_cast<const BYTE*>(data), bytes), 0);
        DWORD stored = 0;
        ASSERT_EQ(RegQueryValueExW(mKey.GetKey(), name, NULL, NULL, NULL, &stored), 0);
        ASSERT_EQ(stored, bytes) << "the registry changed the stored length";
    }

    std::wstring mPath;
    WnRegistryKey mKey;
};

// Asks an open key for its value count. Only ERROR_INVALID_HANDLE counts as closed, so another
// error, such as missing access, does not pass for it.
bool HandleIsClosed(HKEY key) {
    DWORD values = 0;
    return RegQueryInfoKeyW(key, NULL, NULL, NULL, NULL, NULL, NULL, &values, NULL, NULL, NULL,
                            NULL) == ERROR_INVALID_HANDLE;
}

TEST(WnRegistryKey, CloseWithNothingOpenSucceeds) {
    WnRegistryKey key;
    EXPECT_FALSE(key.IsValid());
    EXPECT_EQ(key.Close(), 0u);
    EXPECT_EQ(key.Close(), 0u);
}

TEST_F(WnRegistryKeyTest, OpenAndCreateCloseTheKeyHeldBefore) {
    const std::wstring child = mPath + L"\\child";
    WnRegistryKey key;
    // SetUp made only the parent key, so the child is not there yet and the open gives 2,
    // ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(key.Open(HKEY_CURRENT_USER, child.c_str(), KEY_READ), 2u);
    EXPECT_FALSE(key.IsValid());

    ASSERT_EQ(key.Create(HKEY_CURRENT_USER, child.c_str(), KEY_ALL_ACCESS), 0u);
    ASSERT_TRUE(key.IsValid());
    HKEY first = key.GetKey();
    ASSERT_EQ(key.Create(HKEY_CURRENT_USER, child.c_str(), KEY_ALL_ACCESS), 0u);
    // The system may hand out a freed handle value again, which it can only do after the close.
    EXPECT_TRUE(key.GetKey() == first || HandleIsClosed(first));

    HKEY second = key.GetKey();
    ASSERT_EQ(key.Open(HKEY_CURRENT_USER, child.c_str(), KEY_READ), 0u);
    EXPECT_TRUE(key.GetKey() == second || HandleIsClosed(second));

    HKEY third = key.GetKey();
    EXPECT_EQ(key.Close(), 0u);
    EXPECT_FALSE(key.IsValid());
    // Nothing was opened since the close, so the old value has to be invalid; the comparison with
    // a new handle used above is not needed.
    EXPECT_TRUE(HandleIsClosed(third));

    // A failed open leaves nothing open either.
    ASSERT_EQ(key.Open(HKEY_CURRENT_USER, child.c_str(), KEY_READ), 0u);
    HKEY fourth = key.GetKey();
    EXPECT_EQ(key.Open(HKEY_CURRENT_USER, (child + L"\\missing").c_str(), KEY_READ), 2u);
    EXPECT_FALSE(key.IsValid());
    EXPECT_TRUE(HandleIsClosed(fourth));
}

TEST_F(WnRegistryKeyTest, DwordRoundTrip) {
    TraceCapture cap;
    for (DWORD value : {DWORD(0), DWORD(1), DWORD(0x12345678), DWORD(0xFFFFFFFF)}) {
        SCOPED_TRACE(testing::Message() << value);
        ASSERT_EQ(mKey.SetDword(L"n", value), 0u);
        DWORD read = kUntouched;
        EXPECT_EQ(mKey.QueryDword(L"n", &read), 0u);
        EXPECT_EQ(read, value);
    }
    EXPECT_TRUE(cap.Lines().empty()) << cap.Text();
}

// The length is in bytes and goes to the registry as given: L"7" with its terminator is two
// characters of two bytes, so 4.
struct StoredValue {
    const wchar_t* name; // NULL: nothing is written
    DWORD type;
    const void* data;
    DWORD bytes;
};

struct DwordCase {
    const char* what;
    StoredValue stored;
    DWORD result;
    bool traced;
};

const DWORD kDword = 0x01020304;
const unsigned char kEightBytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// Four bytes alone do not make a number: L"7" with its terminator is as long as a DWORD and only
// its type gives it away, while the two-byte entry has the right type and the wrong length. The
// values longer than a DWORD have to end in ERROR_BAD_FORMAT too, not in ERROR_MORE_DATA.
const DwordCase kDwordCases[] = {
    {"missing", {NULL, 0, NULL, 0}, ERROR_FILE_NOT_FOUND, false},
    {"short text", {L"v", REG_SZ, L"7", 4}, ERROR_BAD_FORMAT, true},
    {"longer text", {L"v", REG_SZ, L"12345", 12}, ERROR_BAD_FORMAT, true},
    {"four binary bytes", {L"v", REG_BINARY, &kDword, 4}, ERROR_BAD_FORMAT, true},
    {"eight binary bytes", {L"v", REG_BINARY, kEightBytes, 8}, ERROR_BAD_FORMAT, true},
    {"two-byte dword", {L"v", REG_DWORD, &kDword, 2}, ERROR_BAD_FORMAT, true},
};

TEST_F(WnRegistryKeyTest, QueryDwordRejectsAnythingButAFourByteDword) {
    for (const DwordCase& c : kDwordCases) {
        SCOPED_TRACE(c.what);
        RegDeleteValueW(mKey.GetKey(), L"v");
        if (c.stored.name != NULL) {
            WriteRaw(c.stored.name, c.stored.type, c.stored.data, c.stored.bytes);
        }
        TraceCapture cap;
        DWORD value = kUntouched;
        EXPECT_EQ(mKey.QueryDword(L"v", &value), c.result);
        EXPECT_EQ(value, kUntouched);
        if (c.traced) {
            ASSERT_EQ(cap.Lines().size(), 1u) << cap.Text();
            EXPECT_EQ(cap.Lines()[0], HeaderFor(WN_TRACE_BIT_ERROR, "ERROR") +
                                          "WnRegistryKey::QueryDword: type or length invalid\n");
        } else {
            EXPECT_TRUE(cap.Lines().empty()) << cap.Text();
        }
    }
}

struct StringCase {
    const char* what;
    StoredValue stored;
    DWORD maxChars;
    DWORD result;
    const wchar_t* text;
    const char* trace; // NULL: none
};

const DWORD kFour = 4;
// The registry adds a terminator the caller forgot to count when one follows the data;
// the '!' keeps "hello" stored without one.
const wchar_t kUnterminated[] = L"hello!";

// L"hello" with its terminator is 12 bytes, or 6 characters: a size of 6 fits, and 5 gives
// ERROR_MORE_DATA and an empty text. Stored without the terminator it is 10 bytes, which fill 5
// characters and leave no room to end the text, so the last one is given up: L"hell" with
// ERROR_BUFFER_OVERFLOW. With a size of 6 the terminator is added and nothing is lost.
const StringCase kStringCases[] = {
    {"terminated, room to spare", {L"v", REG_SZ, L"hello", 12}, 16, 0, L"hello", NULL},
    {"terminated, exact fit", {L"v", REG_SZ, L"hello", 12}, 6, 0, L"hello", NULL},
    {"terminated, one short", {L"v", REG_SZ, L"hello", 12}, 5, ERROR_MORE_DATA, L"", NULL},
    {"unterminated, fills the buffer",
     {L"v", REG_SZ, kUnterminated, 10},
     5,
     ERROR_BUFFER_OVERFLOW,
     L"hell",
     NULL},
    {"unterminated, shorter", {L"v", REG_SZ, kUnterminated, 10}, 6, 0, L"hello", NULL},
    {"empty, no bytes at all", {L"v", REG_SZ, L"", 0}, 6, 0, L"", NULL},
    {"expandable stays unexpanded",
     {L"v", REG_EXPAND_SZ, L"%TEMP%\\x", 18},
     16,
     0,
     L"%TEMP%\\x",
     NULL},
    {"dword",
     {L"v", REG_DWORD, &kFour, 4},
     6,
     ERROR_BAD_FORMAT,
     L"",
     "WnRegistryKey::QueryString: unexpected type 4\n"},
    {"binary",
     {L"v", REG_BINARY, kEightBytes, 8},
     6,
     ERROR_BAD_FORMAT,
     L"",
     "WnRegistryKey::QueryString: unexpected type 3\n"},
    {"missing", {NULL, 0, NULL, 0}, 6, ERROR_FILE_NOT_FOUND, L"", NULL},
};

TEST_F(WnRegistryKeyTest, QueryStringTerminatesOrReportsAndEmpties) {
    for (const StringCase& c : kStringCases) {
        SCOPED_TRACE(c.what);
        // The missing case comes last here and would find the binary value of the case before if v
        // were not deleted.
        RegDeleteValueW(mKey.GetKey(), L"v");
        if (c.stored.name != NULL) {
            WriteRaw(c.stored.name, c.stored.type, c.stored.data, c.stored.bytes);
        }
        TraceCapture cap;
        wchar_t buffer[32];
        // The storage is larger than the size passed on, and its X filling shows any write at or
        // after maxChars.
        wmemset(buffer, L'X', 32);
        EXPECT_EQ(mKey.QueryString(L"v", buffer, c.maxChars), c.result);
        EXPECT_STREQ(buffer, c.text);
        for (DWORD i = c.maxChars; i < 32; ++i) {
            ASSERT_EQ(buffer[i], L'X') << "written past the buffer at " << i;
        }
        if (c.trace != NULL) {
            ASSERT_EQ(cap.Lines().size(), 1u) << cap.Text();
            EXPECT_EQ(cap.Lines()[0], HeaderFor(WN_TRACE_BIT_ERROR, "ERROR") + c.trace);
        } else {
            EXPECT_TRUE(cap.Lines().empty()) << cap.Text();
        }
    }
}

TEST_F(WnRegistryKeyTest, QueryStringRejectsAZeroSize) {
    WriteRaw(L"v", REG_SZ, L"hello", 12);
    TraceCapture cap;
    wchar_t buffer[4] = L"old";
    // 87 is ERROR_INVALID_PARAMETER. With no room even for a terminator the old text has to stay.
    EXPECT_EQ(mKey.QueryString(L"v", buffer, 0), 87u);
    EXPECT_STREQ(buffer, L"old");
    ASSERT_EQ(cap.Lines().size(), 1u) << cap.Text();
    EXPECT_EQ(cap.Lines()[0], HeaderFor(WN_TRACE_BIT_ERROR, "ERROR") +
                                  "WnRegistryKey::QueryString: maxChars=0 invalid\n");
}

TEST_F(WnRegistryKeyTest, SetStringWritesTheTerminatorAndKeepsTheType) {
    TraceCapture cap;
    for (DWORD type : {DWORD(REG_SZ), DWORD(REG_EXPAND_SZ)}) {
        SCOPED_TRACE(testing::Message() << "type " << type);
        ASSERT_EQ(mKey.SetString(L"s", L"hello", type), 0u);
        DWORD storedType = REG_NONE;
        DWORD bytes = 0;
        // Read with the plain API: QueryString ends an unterminated text itself and would hide a
        // terminator that was never stored.
        ASSERT_EQ(RegQueryValueExW(mKey.GetKey(), L"s", NULL, &storedType, NULL, &bytes), 0);
        EXPECT_EQ(storedType, type);
        EXPECT_EQ(bytes, 2u * (5 + 1));
        wchar_t buffer[8];
        EXPECT_EQ(mKey.QueryString(L"s", buffer, 8), 0u);
        EXPECT_STREQ(buffer, L"hello");
    }
    ASSERT_EQ(mKey.SetString(L"empty", L"", REG_SZ), 0u);
    DWORD bytes = 0;
    ASSERT_EQ(RegQueryValueExW(mKey.GetKey(), L"empty", NULL, NULL, NULL, &bytes), 0);
    EXPECT_EQ(bytes, 2u);
    EXPECT_TRUE(cap.Lines().empty()) << cap.Text();
}

TEST_F(WnRegistryKeyTest, SetStringRefusesOtherTypes) {
    TraceCapture cap;
    // 11 is ERROR_BAD_FORMAT, and the 4 in the trace is REG_DWORD.
    EXPECT_EQ(mKey.SetString(L"s", L"hello", REG_DWORD), 11u);
    ASSERT_EQ(cap.Lines().size(), 1u) << cap.Text();
    EXPECT_EQ(cap.Lines()[0], HeaderFor(WN_TRACE_BIT_ERROR, "ERROR") +
                                  "WnRegistryKey::SetString: type=4 invalid\n");
    // The refusal has to come before the write, so no value may exist.
    EXPECT_EQ(RegQueryValueExW(mKey.GetKey(), L"s", NULL, NULL, NULL, NULL), ERROR_FILE_NOT_FOUND);
}

TEST_F(WnRegistryKeyTest, EnumerateAndDeleteValues) {
    ASSERT_EQ(mKey.SetDword(L"first", 1), 0u);
    ASSERT_EQ(mKey.SetString(L"second", L"2", REG_SZ), 0u);

    // Sets, since the registry promises no order for the values.
    std::set<std::wstring> names;
    std::set<DWORD> types;
    DWORD index = 0;
    for (;; ++index) {
        wchar_t name[16];
        DWORD type = REG_NONE;
        const DWORD result = mKey.EnumValue(index, name, 16, &type);
        if (result == ERROR_NO_MORE_ITEMS) {
            break;
        }
        ASSERT_EQ(result, 0u);
        ASSERT_LT(index, 2u);
        names.insert(name);
        types.insert(type);
    }
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(names, (std::set<std::wstring>{L"first", L"second"}));
    EXPECT_EQ(types, (std::set<DWORD>{REG_DWORD, REG_SZ}));

    wchar_t tooSmall[3];
    // Either name is too long for 3 characters, so it does not matter which value has index 0.
    EXPECT_EQ(mKey.EnumValue(0, tooSmall, 3, NULL), ERROR_MORE_DATA);

    EXPECT_EQ(mKey.DeleteValue(L"first"), 0u);
    DWORD value = kUntouched;
    EXPECT_EQ(mKey.QueryDword(L"first", &value), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(mKey.DeleteValue(L"first"), ERROR_FILE_NOT_FOUND);
    wchar_t name[16];
    // Indexes close up after a delete: the remaining value is now at 0, and 1 is past the end.
    EXPECT_EQ(mKey.EnumValue(0, name, 16, NULL), 0u);
    EXPECT_STREQ(name, L"second");
    EXPECT_EQ(mKey.EnumValue(1, name, 16, NULL), ERROR_NO_MORE_ITEMS);
}

TEST_F(WnRegistryKeyTest, DeleteSubKeyRemovesIt) {
    {
        WnRegistryKey child;
        ASSERT_EQ(child.Create(mKey.GetKey(), L"child", KEY_ALL_ACCESS), 0u);
        ASSERT_EQ(child.SetDword(L"n", 1), 0u);
    }
    EXPECT_EQ(mKey.DeleteSubKey(L"child"), 0u);
    WnRegistryKey child;
    EXPECT_EQ(child.Open(mKey.GetKey(), L"child", KEY_READ), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(mKey.DeleteSubKey(L"child"), ERROR_FILE_NOT_FOUND);
}

} // namespace
