/*
 * Enumerates a registry key into a DriverTraceValues, picks between the user's and the machine's
 * copy, and writes changes back to the one picked. ReadDriverTraceSettings comes first: it fills
 * in the root, key path and value names that ChangeDriverTraceSettings later needs. Each level is
 * found by the two digits its value name starts with, and the full name is kept so that a write
 * lands on the same value. After each successful write the struct in memory is updated, so a
 * caller can show it without reading again.
 */
#include "tools/common/DriverTraceSettings.h"

#include <string.h>

namespace {

const wchar_t kTraceRoot[] = L"Software\\Zarnek\\Debug\\";
const wchar_t kTraceContext[] = L"\\default";

// Ordinal and case-blind, as the registry itself treats value names.
bool SameName(const wchar_t* a, const wchar_t* b) {
    return CompareStringOrdinal(a, -1, b, -1, TRUE) == CSTR_EQUAL;
}

} // namespace

// "07: Errors, warnings" gives bit 7 and the name "Errors, warnings"; a bare "07" gives bit 7 and
// no name. *level is written only on success.
bool ParseLevelValueName(const std::wstring& valueName, TraceLevel* level) {
    if (valueName.size() < 2 || !iswdigit(valueName[0]) || !iswdigit(valueName[1])) {
        return false;
    }
    const int bit = (valueName[0] - L'0') * 10 + (valueName[1] - L'0');
    // A level is one bit of a 32-bit mask, and ChangeDriverTraceSettings shifts by this number, so
    // 32 to 99 are no levels.
    if (bit > 31) {
        return false;
    }
    std::string name;
    if (valueName.size() > 2) {
        // A separator with nothing after it, as in "07: ", is refused too.
        if (valueName.compare(2, 2, L": ") != 0 || valueName.size() == 4) {
            return false;
        }
        for (size_t i = 4; i < valueName.size(); ++i) {
            // Names are kept as plain ASCII; each UTF-16 unit beyond it becomes one '?'.
            name += valueName[i] < 0x80 ? static_cast<char>(valueName[i]) : '?';
        }
    }
    level->bit = bit;
    level->name = name;
    return true;
}

std::string ShortLevelName(const std::string& name) {
    // Without a comma, find gives npos and the whole name is returned.
    return name.substr(0, name.find(','));
}

std::wstring DriverTraceKeyPath(const std::wstring& moduleFile) {
    return kTraceRoot + moduleFile + kTraceContext;
}

DriverTraceValues ReadDriverTraceValues(HKEY root, const std::wstring& keyPath) {
    DriverTraceValues values;
    HKEY key = NULL;
    if (RegOpenKeyExW(root, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return values;
    }
    values.exists = true;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD nameChars = ARRAYSIZE(name);
        DWORD type = REG_NONE;
        BYTE data[2 * MAX_PATH + 2] = {0};
        // One wchar_t of the zeroed buffer is held back, so a string stored without its terminator
        // still ends inside data.
        DWORD bytes = sizeof(data) - sizeof(wchar_t);
        const LONG result = RegEnumValueW(key, i, name, &nameChars, NULL, &type, data, &bytes);
        if (result == ERROR_NO_MORE_ITEMS) {
            break;
        }
        // A value that does not fit the buffers is passed over, and the enumeration goes on with
        // the next index.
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
            // If two names carry the same bit, the maps keep the later one while levels lists
            // both.
            values.bitValueNames[level.bit] = name;
            values.bitValues[level.bit] = dword;
            values.levels.push_back(level);
        } else if (SameName(name, L"TraceFilePath") && (type == REG_SZ || type == REG_EXPAND_SZ)) {
            values.havePath = true;
            values.path = reinterpret_cast<const wchar_t*>(data);
        } else if (isDword && SameName(name, L"TraceFileEnable")) {
            values.haveEnable = true;
            values.enable = dword != 0;
        } else if (isDword && SameName(name, L"TraceFileAppend")) {
            values.haveAppend = true;
            values.append = dword != 0;
        }
    }
    RegCloseKey(key);
    return values;
}

std::wstring DriverTraceSettings::FilePath() const {
    std::wstring path = values.havePath ? values.path : std::wstring(L"%TEMP%");
    // An empty stored folder gets no backslash, which would otherwise point at the root of the
    // current drive.
    if (!path.empty() && path.back() != L'\\') {
        path += L'\\';
    }
    const size_t dot = moduleFile.find_last_of(L'.');
    // "movra_asio.dll" with no folder set gives "%TEMP%\movra_asio.log" before expansion; a name
    // without a dot is taken whole.
    path += moduleFile.substr(0, dot) + L".log";
    wchar_t expanded[MAX_PATH];
    const DWORD chars = ExpandEnvironmentStringsW(path.c_str(), expanded, ARRAYSIZE(expanded));
    // A count above the buffer size means the result did not fit; the unexpanded path is returned
    // then.
    return chars != 0 && chars <= ARRAYSIZE(expanded) ? std::wstring(expanded) : path;
}

DriverTraceSettings ReadDriverTraceSettings(const std::wstring& moduleFile) {
    DriverTraceSettings settings;
    settings.moduleFile = moduleFile;
    settings.keyPath = DriverTraceKeyPath(moduleFile);
    const DriverTraceValues user = ReadDriverTraceValues(HKEY_CURRENT_USER, settings.keyPath);
    const DriverTraceValues machine = ReadDriverTraceValues(HKEY_LOCAL_MACHINE, settings.keyPath);
    // An incomplete user key loses to a machine key but is still taken when there is none. With
    // neither present the root is the user's and values.exists stays false.
    const bool useUser = user.Complete() || !machine.exists;
    settings.root = useUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    settings.values = useUser ? user : machine;
    settings.where =
        std::wstring(useUser ? L"HKEY_CURRENT_USER\\" : L"HKEY_LOCAL_MACHINE\\") + settings.keyPath;
    return settings;
}

LONG ChangeDriverTraceSettings(DriverTraceSettings* settings, bool enable, const DWORD* mask) {
    HKEY key = NULL;
    // Opens but never creates: when the key does not exist the error goes back to the caller.
    LONG result = RegOpenKeyExW(settings->root, settings->keyPath.c_str(), 0, KEY_SET_VALUE, &key);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    const DWORD enableValue = enable ? 1 : 0;
    result = RegSetValueExW(key, L"TraceFileEnable", 0, REG_DWORD,
                            reinterpret_cast<const BYTE*>(&enableValue), sizeof(enableValue));
    if (result == ERROR_SUCCESS) {
        settings->values.haveEnable = true;
        settings->values.enable = enable;
    }
    // Only levels already in the key are written, and a null mask leaves them alone. The first
    // failure ends the loop; earlier writes stand and are reflected in values.
    for (auto it = settings->values.bitValueNames.begin();
         result == ERROR_SUCCESS && mask != NULL && it != settings->values.bitValueNames.end();
         ++it) {
        // Mask 0x21 writes 1 to bits 0 and 5, and 0 to the others.
        const DWORD value = (*mask >> it->first) & 1;
        result = RegSetValueExW(key, it->second.c_str(), 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&value), sizeof(value));
        if (result == ERROR_SUCCESS) {
            settings->values.bitValues[it->first] = value;
        }
    }
    RegCloseKey(key);
    return result;
}

std::string RegistryErrorText(LONG error) {
    return error == ERROR_ACCESS_DENIED ? std::string("access denied (administrator rights needed)")
                                        : "Windows error " + std::to_string(error);
}
