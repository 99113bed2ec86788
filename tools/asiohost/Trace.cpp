// asiohost trace: a driver's trace file on or off through its own registry settings,
// and where the file is with its last lines.

#include "tools/asiohost/Commands.h"
#include "tools/asiohost/DriverList.h"
#include "tools/asiohost/TraceLevels.h"

#include <objbase.h>
#include <stdio.h>

#include <map>

namespace {

// The driver keeps its trace settings under this key, then its module's file name
// (name and extension), then its trace context's name.
const wchar_t kTraceRoot[] = L"Software\\Zarnek\\Debug\\";
const wchar_t kTraceContext[] = L"\\default";

struct Settings {
    bool exists = false;
    std::map<int, std::wstring> bitValueNames; // bit -> its value's name
    std::map<int, DWORD> bitValues;
    std::vector<TraceLevel> levels;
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
};

Settings ReadSettings(HKEY root, const std::wstring& keyPath) {
    Settings settings;
    HKEY key = NULL;
    if (RegOpenKeyExW(root, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return settings;
    }
    settings.exists = true;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD nameChars = ARRAYSIZE(name);
        DWORD type = REG_NONE;
        BYTE data[2 * MAX_PATH + 2] = {0};
        DWORD bytes = sizeof(data) - sizeof(wchar_t);
        const LONG result = RegEnumValueW(key, i, name, &nameChars, NULL, &type, data, &bytes);
        if (result == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (result != ERROR_SUCCESS) {
            continue;
        }
        DWORD dword = 0;
        const bool isDword = type == REG_DWORD && bytes == sizeof(DWORD);
        if (isDword) {
            memcpy(&dword, data, sizeof(dword));
        }
        TraceLevel level;
        if (isDword && ParseLevelValueName(name, &level)) {
            settings.bitValueNames[level.bit] = name;
            settings.bitValues[level.bit] = dword;
            settings.levels.push_back(level);
        } else if (CompareStringOrdinal(name, -1, L"TraceFilePath", -1, TRUE) == CSTR_EQUAL &&
                   (type == REG_SZ || type == REG_EXPAND_SZ)) {
            settings.havePath = true;
            settings.path = reinterpret_cast<const wchar_t*>(data);
        } else if (isDword &&
                   CompareStringOrdinal(name, -1, L"TraceFileEnable", -1, TRUE) == CSTR_EQUAL) {
            settings.haveEnable = true;
            settings.enable = dword != 0;
        } else if (isDword &&
                   CompareStringOrdinal(name, -1, L"TraceFileAppend", -1, TRUE) == CSTR_EQUAL) {
            settings.haveAppend = true;
            settings.append = dword != 0;
        }
    }
    RegCloseKey(key);
    return settings;
}

std::wstring FileName(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Where the driver writes: the folder of its settings (%TEMP% when none is given),
// then its module's name without extension and ".log", expanded as the driver does.
std::wstring TraceFilePath(const Settings& settings, const std::wstring& moduleFile) {
    std::wstring path = settings.havePath ? settings.path : std::wstring(L"%TEMP%");
    if (!path.empty() && path.back() != L'\\') {
        path += L'\\';
    }
    const size_t dot = moduleFile.find_last_of(L'.');
    path += moduleFile.substr(0, dot) + L".log";
    wchar_t expanded[MAX_PATH];
    const DWORD chars = ExpandEnvironmentStringsW(path.c_str(), expanded, ARRAYSIZE(expanded));
    return chars != 0 && chars <= ARRAYSIZE(expanded) ? std::wstring(expanded) : path;
}

std::string LevelNames(const Settings& settings, bool on) {
    std::string names;
    for (const TraceLevel& level : settings.levels) {
        const auto value = settings.bitValues.find(level.bit);
        if ((value->second != 0) == on) {
            names += (names.empty() ? "" : ", ") +
                     (level.name.empty() ? "bit " + std::to_string(level.bit) : level.name);
        }
    }
    return names.empty() ? std::string("none") : names;
}

std::string WindowsError(LONG error) {
    return error == ERROR_ACCESS_DENIED ? std::string("access denied (administrator rights needed)")
                                        : "Windows error " + std::to_string(error);
}

// A driver that has never been loaded has written no settings yet; loading it once,
// as a host does, makes it write its own.
void LoadOnce(const DriverEntry& entry) {
    IUnknown* object = NULL;
    if (SUCCEEDED(CoCreateInstance(entry.clsid, NULL, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&object))) &&
        object != NULL) {
        object->Release();
    }
}

// The file's last lines, without their line ends.
bool LastLines(const std::wstring& path, long count, std::vector<std::string>* lines,
               LONGLONG* size) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    LARGE_INTEGER length = {};
    GetFileSizeEx(file, &length);
    *size = length.QuadPart;
    std::string text;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &got, NULL) && got > 0) {
        text.append(buffer, got);
    }
    CloseHandle(file);
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) {
        --end;
    }
    std::vector<std::string> reversed;
    while (end > 0 && static_cast<long>(reversed.size()) < count) {
        const size_t newline = text.rfind('\n', end - 1);
        const size_t begin = newline == std::string::npos ? 0 : newline + 1;
        std::string line = text.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        reversed.push_back(Ascii(std::wstring(line.begin(), line.end())));
        end = newline == std::string::npos ? 0 : newline;
    }
    lines->assign(reversed.rbegin(), reversed.rend());
    return true;
}

} // namespace

int RunTrace(const TraceOptions& options) {
    DriverEntry entry;
    if (!FindDriver(options.driver, &entry)) {
        PrintError(UnknownDriverError(options.driver));
        return kExitFailure;
    }
    const std::string name = Ascii(entry.key);
    if (!entry.clsidValid || entry.dllPath.empty()) {
        PrintError("driver \"" + name + "\": no DLL is registered for its class");
        return kExitFailure;
    }
    // The driver names its key after the file it was loaded from, as the registry gives it.
    const std::wstring moduleFile = FileName(entry.dllPath);
    const std::wstring keyPath = kTraceRoot + moduleFile + kTraceContext;

    Settings user = ReadSettings(HKEY_CURRENT_USER, keyPath);
    Settings machine = ReadSettings(HKEY_LOCAL_MACHINE, keyPath);
    if (!user.exists && !machine.exists) {
        LoadOnce(entry);
        user = ReadSettings(HKEY_CURRENT_USER, keyPath);
        machine = ReadSettings(HKEY_LOCAL_MACHINE, keyPath);
    }
    // The driver takes the current user's settings when they are complete, else the
    // local machine's, which it writes itself when it finds none.
    const bool useUser = user.Complete() || !machine.exists;
    const HKEY root = useUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    Settings& settings = useUser ? user : machine;
    const std::string where =
        std::string(useUser ? "HKEY_CURRENT_USER\\" : "HKEY_LOCAL_MACHINE\\") + Ascii(keyPath);
    if (!settings.exists) {
        PrintError("driver \"" + name + "\" keeps no trace settings under HKEY_LOCAL_MACHINE\\" +
                   Ascii(keyPath));
        return kExitFailure;
    }
    const std::wstring filePath = TraceFilePath(settings, moduleFile);

    if (options.action == TraceAction::Show) {
        printf("driver: \"%s\"\n", name.c_str());
        printf("dll: %s\n", Ascii(entry.dllPath).c_str());
        printf("settings: %s\n", where.c_str());
        printf("trace file: %s, append %s\n", settings.enable ? "on" : "off",
               settings.append ? "on" : "off");
        printf("levels:\n");
        for (const TraceLevel& level : settings.levels) {
            const bool on = settings.bitValues[level.bit] != 0;
            if (!level.name.empty() || on) {
                printf("  %-3s %02d %s\n", on ? "on" : "off", level.bit, level.name.c_str());
            }
        }
        std::vector<std::string> lines;
        LONGLONG size = 0;
        if (!LastLines(filePath, options.lines, &lines, &size)) {
            printf("file: %s (not there)\n", Ascii(filePath).c_str());
            return kExitOk;
        }
        printf("file: %s (%lld bytes)\n", Ascii(filePath).c_str(), static_cast<long long>(size));
        printf("last %u lines:\n", static_cast<unsigned>(lines.size()));
        for (const std::string& line : lines) {
            printf("  %s\n", line.c_str());
        }
        return kExitOk;
    }

    DWORD mask = 0;
    if (options.levelsGiven) {
        std::string error;
        if (!ParseLevelList(options.levels, settings.levels, &mask, &error)) {
            PrintError(error);
            return kExitUsage;
        }
    }
    HKEY key = NULL;
    LONG result = RegOpenKeyExW(root, keyPath.c_str(), 0, KEY_SET_VALUE, &key);
    const DWORD enable = options.action == TraceAction::On ? 1 : 0;
    if (result == ERROR_SUCCESS) {
        result = RegSetValueExW(key, L"TraceFileEnable", 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&enable), sizeof(enable));
        for (auto it = settings.bitValueNames.begin();
             result == ERROR_SUCCESS && options.levelsGiven && it != settings.bitValueNames.end();
             ++it) {
            const DWORD value = (mask >> it->first) & 1;
            result = RegSetValueExW(key, it->second.c_str(), 0, REG_DWORD,
                                    reinterpret_cast<const BYTE*>(&value), sizeof(value));
            settings.bitValues[it->first] = value;
        }
        RegCloseKey(key);
    }
    if (result != ERROR_SUCCESS) {
        PrintError("cannot change the trace settings at " + where + ": " + WindowsError(result));
        return kExitFailure;
    }
    if (enable != 0) {
        printf("trace file on for \"%s\" from its next load: %s\n", name.c_str(),
               Ascii(filePath).c_str());
        printf("levels: %s\n", LevelNames(settings, true).c_str());
    } else {
        printf("trace file off for \"%s\" from its next load\n", name.c_str());
    }
    printf("settings: %s\n", where.c_str());
    return kExitOk;
}
