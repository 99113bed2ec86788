/*
 * Loads trace settings from real registry keys and checks which root wins, what gets written back
 * and what the trace context ends up with. Key contents are built as RegValues maps and stored
 * with WriteKey under HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE. WnTraceLogInit or a single
 * ReadSettings then runs with a TraceCapture whose context name is part of the key path, and the
 * results are read from the capture and through ReadKey. Both roots use the same key path and are
 * cleared before and after each test. Writing under HKEY_LOCAL_MACHINE normally needs an elevated
 * process.
 */
#include "libwn/WnTrace.h"
#include "libwn/WnTraceRegistrySettings.h"
#include "tests/support/TraceCapture.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// The test program's own name without .exe: the expected key path, trace prefix and log file name
// are all built from it, so renaming the program breaks these tests.
const wchar_t kModule[] = L"libwn_trace_settings_tests";

// Just the member that fits the type carries data; the other stays empty or 0, so SameValues can
// compare all of them.
struct RegValue {
    DWORD type;
    std::wstring text; // REG_SZ, REG_EXPAND_SZ
    DWORD number;      // REG_DWORD
};
typedef std::map<std::wstring, RegValue> RegValues;

std::wstring BitValueName(int bit) {
    // Entries after the last named one are NULL through the initializer, so bits 4 to 15 and 19 to
    // 31 have no text. Bit 2 gives "02: Info" and bit 5 gives "05".
    static const char* const names[32] = {"Error",
                                          "Warning",
                                          "Info",
                                          "Extended Info",
                                          NULL,
                                          NULL,
                                          NULL,
                                          NULL,
                                          NULL,
                                          NULL,
                                          NULL,
                                          NULL,
                                          NULL,
                                          NULL,
                                          NULL,
                                          NULL,
                                          "ASIO calls: state changes",
                                          "ASIO calls: queries",
                                          "Data flow, buffer switch, etc."};
    wchar_t buffer[64];
    if (names[bit] != NULL) {
        swprintf(buffer, 64, L"%02d: %hs", bit, names[bit]);
    } else {
        swprintf(buffer, 64, L"%02d", bit);
    }
    return buffer;
}

// A complete settings key as the driver writes it.
RegValues FullKey(DWORD mask, const std::wstring& path, DWORD enable, DWORD append) {
    RegValues values;
    // One DWORD of 0 or 1 for each of the 32 bits, so mask 0x7 sets the values 00 to 02. With the
    // three file values a full key holds 35.
    for (int bit = 0; bit < 32; ++bit) {
        values[BitValueName(bit)] = {REG_DWORD, L"", (mask >> bit) & 1};
    }
    values[L"TraceFilePath"] = {REG_EXPAND_SZ, path, 0};
    values[L"TraceFileEnable"] = {REG_DWORD, L"", enable};
    values[L"TraceFileAppend"] = {REG_DWORD, L"", append};
    return values;
}

// Each test uses its own context name, so its keys are its own.
class TraceSettings : public testing::Test {
protected:
    void SetUp() override {
        // Process id and tick count keep runs apart that share the registry.
        mContextName = L"settings_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                       std::to_wstring(GetTickCount());
        mKeyPath = std::wstring(L"Software\\Zarnek\\Debug\\") + kModule + L".exe\\" + mContextName;
        DeleteKeys();
    }
    void TearDown() override { DeleteKeys(); }

    void DeleteKeys() {
        RegDeleteTreeW(HKEY_CURRENT_USER, mKeyPath.c_str());
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, mKeyPath.c_str());
    }

    void WriteKey(HKEY root, const RegValues& values) {
        HKEY key = NULL;
        ASSERT_EQ(
            RegCreateKeyExW(root, mKeyPath.c_str(), 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL),
            0);
        for (const auto& v : values) {
            if (v.second.type == REG_DWORD) {
                RegSetValueExW(key, v.first.c_str(), 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&v.second.number), 4);
            } else {
                // The size is in bytes and includes the terminating null, hence one more character
                // and two bytes for each.
                RegSetValueExW(key, v.first.c_str(), 0, v.second.type,
                               reinterpret_cast<const BYTE*>(v.second.text.c_str()),
                               static_cast<DWORD>((v.second.text.size() + 1) * 2));
            }
        }
        RegCloseKey(key);
    }

    // Every value of the key, or nothing when it does not exist.
    bool ReadKey(HKEY root, RegValues* values) {
        values->clear();
        HKEY key = NULL;
        if (RegOpenKeyExW(root, mKeyPath.c_str(), 0, KEY_READ, &key) != 0) {
            return false;
        }
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            // RegEnumValueW takes the room in characters here and overwrites it with the name's
            // length, so it has to be 256 again for each value.
            DWORD nameChars = 256;
            DWORD type = 0;
            BYTE data[1024];
            DWORD bytes = sizeof(data);
            // Besides a real failure, this is also how the end of the list shows
            // (ERROR_NO_MORE_ITEMS).
            if (RegEnumValueW(key, i, name, &nameChars, NULL, &type, data, &bytes) != 0) {
                break;
            }
            RegValue value = {type, L"", 0};
            if (type == REG_DWORD) {
                value.number = *reinterpret_cast<DWORD*>(data);
            } else {
                value.text = reinterpret_cast<const wchar_t*>(data);
            }
            (*values)[name] = value;
        }
        RegCloseKey(key);
        return true;
    }

    std::string Banner(const char* verb, const char* root) const {
        const std::string prefix = "libwn_trace_settings_tests: ";
        // Narrows one character at a time, which is right only while the path is plain ASCII, as
        // it is here.
        std::string keyPath(mKeyPath.begin(), mKeyPath.end());
        // Three lines are expected: an empty one at bit -1, the module line and the line that
        // tells the source. Each starts with the module prefix, ahead of the header.
        return prefix + HeaderFor(-1, "") + "\n" + prefix + HeaderFor(2, "INFO") +
               "*** libwn_trace_settings_tests.exe - Trace Module init ***\n" + prefix +
               HeaderFor(2, "INFO") + "Trace settings have been " + verb + " " + root + "\\" +
               keyPath + "\n";
    }

    std::wstring mContextName;
    std::wstring mKeyPath;
};

bool SameValues(const RegValues& a, const RegValues& b) {
    // Maps of equal size in which each entry of a is found in b hold the same values, so the
    // reverse search is not needed.
    if (a.size() != b.size()) {
        return false;
    }
    for (const auto& v : a) {
        auto it = b.find(v.first);
        if (it == b.end() || it->second.type != v.second.type || it->second.text != v.second.text ||
            it->second.number != v.second.number) {
            return false;
        }
    }
    return true;
}

TEST_F(TraceSettings, WithNoKeyAnywhereTheLocalMachineKeyIsWrittenWithTheDefaults) {
    TraceCapture cap(mContextName.c_str(), WnTraceLogContext::kInitialTraceMask);
    EXPECT_EQ(WnTraceLogInit(gDriverTraceBits, NULL, &cap), 0u);
    EXPECT_EQ(gTraceContext, &cap);

    RegValues values;
    ASSERT_TRUE(ReadKey(HKEY_LOCAL_MACHINE, &values));
    // Mask 0x7 turns on Error, Warning and Info, and the path is stored with %TEMP% unexpanded.
    EXPECT_TRUE(SameValues(values, FullKey(0x7, L"%TEMP%\\", 0, 0)));
    EXPECT_FALSE(ReadKey(HKEY_CURRENT_USER, &values));
    EXPECT_EQ(cap.Text(), Banner("written to", "HKEY_LOCAL_MACHINE"));
    EXPECT_EQ(std::wstring(cap.GetTraceFile()), std::wstring(L"%TEMP%\\") + kModule + L".log");
    EXPECT_STREQ(cap.GetPrefix(), "libwn_trace_settings_tests: ");
    EXPECT_EQ(cap.GetTraceMask(), 0x7u);
    EXPECT_FALSE(cap.GetTraceFileEnable());

    // The next load reads what was written.
    TraceCapture again(mContextName.c_str(), 0x7);
    EXPECT_EQ(WnTraceLogInit(gDriverTraceBits, NULL, &again), 0u);
    EXPECT_EQ(again.Text(), Banner("read from", "HKEY_LOCAL_MACHINE"));
}

TEST_F(TraceSettings, CurrentUserSettingsComeFirst) {
    // Bits 0 to 3 and bit 18. The local machine key gets a different mask and append flag, so a
    // value taken from there would show.
    const DWORD mask = 0x4000F; // Error..Extended Info and data flow
    WriteKey(HKEY_CURRENT_USER, FullKey(mask, L"C:\\nowhere", 0, 1));
    WriteKey(HKEY_LOCAL_MACHINE, FullKey(0x1, L"%TEMP%\\", 0, 0));
    TraceCapture cap(mContextName.c_str(), 0x7);
    EXPECT_EQ(WnTraceLogInit(gDriverTraceBits, NULL, &cap), 0u);
    EXPECT_EQ(cap.GetTraceMask(), mask);
    EXPECT_TRUE(cap.GetTraceFileAppend());
    // A directory without its backslash gets one.
    EXPECT_EQ(std::wstring(cap.GetTraceFile()), std::wstring(L"C:\\nowhere\\") + kModule + L".log");
    EXPECT_EQ(cap.Text(), Banner("read from", "HKEY_CURRENT_USER"));
}

TEST_F(TraceSettings, WithoutTheInfoBitNoBannerIsTraced) {
    WriteKey(HKEY_CURRENT_USER, FullKey(0x1, L"%TEMP%\\", 0, 0));
    TraceCapture cap(mContextName.c_str(), 0x7);
    EXPECT_EQ(WnTraceLogInit(gDriverTraceBits, NULL, &cap), 0u);
    // The mask that counts is the one just loaded: the capture starts at 0x7 with Info on, yet no
    // banner appears.
    EXPECT_EQ(cap.GetTraceMask(), 0x1u);
    EXPECT_TRUE(cap.Lines().empty());
}

TEST_F(TraceSettings, AnIncompleteKeyFailsAndTheLocalMachineKeyIsRewrittenWhole) {
    // The values that were read still count; the missing bit keeps its value.
    RegValues incomplete = FullKey(0xF, L"%TEMP%\\", 0, 0);
    incomplete.erase(BitValueName(5));
    WriteKey(HKEY_CURRENT_USER, incomplete);
    // A failed read applies what it found too, so the stale key holds no bit values.
    RegValues stale;
    stale[L"Obsolete"] = {REG_SZ, L"left over", 0};
    stale[L"TraceFilePath"] = {REG_EXPAND_SZ, L"%TEMP%\\", 0};
    WriteKey(HKEY_LOCAL_MACHINE, stale);

    TraceCapture cap(mContextName.c_str(), 0x7);
    EXPECT_EQ(WnTraceLogInit(gDriverTraceBits, NULL, &cap), 0u);
    // Bit 3 came from the incomplete user key, as the starting mask was 0x7. Bit 5 keeps its
    // starting 0.
    EXPECT_EQ(cap.GetTraceMask(), 0xFu);
    RegValues values;
    ASSERT_TRUE(ReadKey(HKEY_LOCAL_MACHINE, &values));
    // An exact match also proves that Obsolete is gone: the key holds the 35 values and nothing
    // else.
    EXPECT_TRUE(SameValues(values, FullKey(0xF, L"%TEMP%\\", 0, 0)));
    EXPECT_EQ(cap.Text(), Banner("written to", "HKEY_LOCAL_MACHINE"));
}

TEST_F(TraceSettings, ReadResultsPerValue) {
    struct Case {
        const char* what;
        const wchar_t* erase;     // value left out, or NULL
        const wchar_t* replaceSz; // value stored as REG_SZ "1" instead, or NULL
        DWORD expected;
        const wchar_t* traceFile; // expected name
    };
    const std::wstring inTemp = std::wstring(L"%TEMP%\\") + kModule + L".log";
    const std::wstring bare = std::wstring(kModule) + L".log";
    const Case cases[] = {
        {"complete", NULL, NULL, 0, inTemp.c_str()},
        {"no file path: module name only", L"TraceFilePath", NULL, ERROR_FILE_NOT_FOUND,
         bare.c_str()},
        {"no enable flag", L"TraceFileEnable", NULL, ERROR_FILE_NOT_FOUND, inTemp.c_str()},
        {"bit of the wrong type", NULL, L"02: Info", ERROR_BAD_FORMAT, inTemp.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeleteKeys();
        RegValues values = FullKey(0x7, L"%TEMP%\\", 0, 0);
        if (c.erase != NULL) {
            values.erase(c.erase);
        }
        if (c.replaceSz != NULL) {
            // The name is already in the map, so this replaces the DWORD rather than adding a
            // second value.
            values[c.replaceSz] = {REG_SZ, L"1", 0};
        }
        WriteKey(HKEY_CURRENT_USER, values);
        TraceCapture cap(mContextName.c_str(), 0x7);
        // The settings object is not given the capture, yet its results are read from there, so
        // the capture has to exist first.
        WnTraceRegistrySettings settings(NULL);
        EXPECT_EQ(settings.ReadSettings(HKEY_CURRENT_USER), c.expected);
        EXPECT_EQ(std::wstring(cap.GetTraceFile()), std::wstring(c.traceFile));
    }
}

TEST_F(TraceSettings, AnEnabledFileReceivesTheTraceFromLoadOn) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring dir = std::wstring(temp) + mContextName;
    ASSERT_TRUE(CreateDirectoryW(dir.c_str(), NULL));
    const std::wstring file = dir + L"\\" + kModule + L".log";
    WriteKey(HKEY_CURRENT_USER, FullKey(0x7, dir, 1, 0));
    {
        TraceCapture cap(mContextName.c_str(), 0x7);
        EXPECT_EQ(WnTraceLogInit(gDriverTraceBits, NULL, &cap), 0u);
        EXPECT_TRUE(cap.GetTraceFileEnable());
        TraceError("after load\n");
        // The file has to be closed before it is read: the open below shares reading only and
        // would fail while a writer's handle exists.
        cap.SetTraceFileEnable(false);
    }
    std::string content;
    HANDLE h =
        CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buffer[4096];
    DWORD n = 0;
    ReadFile(h, buffer, sizeof(buffer), &n, NULL);
    CloseHandle(h);
    content.assign(buffer, n);
    EXPECT_NE(content.find("Trace Module init ***\r\n"), std::string::npos) << content;
    EXPECT_NE(content.find("ERROR after load\r\n"), std::string::npos) << content;
    DeleteFileW(file.c_str());
    DeleteFileW((file + L".bak").c_str());
    RemoveDirectoryW(dir.c_str());
}

} // namespace
