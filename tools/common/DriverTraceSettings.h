#pragma once

// A driver's trace settings as the driver keeps them in the registry, for the
// project's programs that show and change them (asiohost trace, the control panel):
// which key the driver takes when it next loads, what it holds, and where the trace
// file then goes. Plain registry access: nothing of the driver is linked in.

#include <windows.h>

#include <map>
#include <string>
#include <vector>

struct TraceLevel {
    int bit;
    std::string name; // empty for a bit the driver does not name
};

// A value name of the settings key that holds a level: two digits, the bit, then
// nothing or ": " and the level's name. false for any other value.
bool ParseLevelValueName(const std::wstring& valueName, TraceLevel* level);

// The part of a level's name before its first comma, which a list can hold.
std::string ShortLevelName(const std::string& name);

// The driver keeps its settings under this key, then its module's file name (name
// and extension), then its trace context's name.
std::wstring DriverTraceKeyPath(const std::wstring& moduleFile);

// What one settings key holds.
struct DriverTraceValues {
    bool exists = false;
    std::map<int, std::wstring> bitValueNames; // bit -> its value's name
    std::map<int, DWORD> bitValues;
    std::vector<TraceLevel> levels; // in the key's order
    bool havePath = false;
    std::wstring path; // unexpanded
    bool haveEnable = false;
    bool enable = false;
    bool haveAppend = false;
    bool append = false;

    // Every value the driver reads, so that it takes these and looks no further.
    bool Complete() const {
        return exists && bitValues.size() == 32 && havePath && haveEnable && haveAppend;
    }
    bool LevelOn(int bit) const {
        const auto value = bitValues.find(bit);
        return value != bitValues.end() && value->second != 0;
    }
};

DriverTraceValues ReadDriverTraceValues(HKEY root, const std::wstring& keyPath);

// The key a driver module takes its settings from when it next loads: the current
// user's when they are complete, else the local machine's, which the driver writes
// itself when it finds none.
struct DriverTraceSettings {
    std::wstring moduleFile; // the driver's file name, as in "movra_asio.dll"
    std::wstring keyPath;    // under the root
    HKEY root = HKEY_LOCAL_MACHINE;
    std::wstring where; // the root's name, a backslash and keyPath
    DriverTraceValues values; // values.exists is false when neither key exists

    // Where the driver writes: the folder of its settings (%TEMP% when none is
    // given), then its module's name without extension and ".log", expanded as the
    // driver does.
    std::wstring FilePath() const;
};

DriverTraceSettings ReadDriverTraceSettings(const std::wstring& moduleFile);

// Turns the trace file on or off and, with a mask given, each level the key holds
// on or off by its bit in the mask; the values follow what was written. A Windows
// error when the key cannot be changed.
LONG ChangeDriverTraceSettings(DriverTraceSettings* settings, bool enable, const DWORD* mask);

// "access denied (administrator rights needed)" or "Windows error N".
std::string RegistryErrorText(LONG error);
