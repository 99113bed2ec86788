// asiohost trace: a driver's trace file on or off through its own registry settings,
// and where the file is with its last lines.

#include "tools/asiohost/Commands.h"
#include "tools/asiohost/DriverList.h"
#include "tools/asiohost/TraceLevels.h"

#include <objbase.h>
#include <stdio.h>

namespace {

// Splits at the last backslash or slash, so "C:\drv\a.dll" gives "a.dll". A path with neither
// comes back whole, and one that ends in a separator gives an empty name.
std::wstring FileName(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::string LevelNames(const DriverTraceValues& settings, bool on) {
    std::string names;
    for (const TraceLevel& level : settings.levels) {
        const auto value = settings.bitValues.find(level.bit);
        // Compares two truth values, so one loop can list the set levels or the clear ones.
        if ((value->second != 0) == on) {
            names += (names.empty() ? "" : ", ") +
                     (level.name.empty() ? "bit " + std::to_string(level.bit) : level.name);
        }
    }
    return names.empty() ? std::string("none") : names;
}

// A driver that has never been loaded has written no settings yet; loading it once,
// as a host does, makes it write its own.
void LoadOnce(const DriverEntry& entry) {
    IUnknown* object = NULL;
    // In-process, so the driver's DLL runs inside this tool. COM must already be initialized on
    // the calling thread. The result is not passed on: RunTrace reads the settings again and
    // judges by whether they exist then.
    if (SUCCEEDED(CoCreateInstance(entry.clsid, NULL, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&object))) &&
        object != NULL) {
        object->Release();
    }
}

// The file's last lines, without their line ends.
bool LastLines(const std::wstring& path, long count, std::vector<std::string>* lines,
               LONGLONG* size) {
    // A host may have the driver loaded and its trace file open for writing. Without sharing
    // writes and deletes, the open would fail in that case.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    // Starts at zero, so a size that cannot be had is reported as 0. The size is taken before the
    // read, so a file that is still growing can yield more text than it says.
    LARGE_INTEGER length = {};
    GetFileSizeEx(file, &length);
    *size = length.QuadPart;
    std::string text;
    char buffer[65536];
    DWORD got = 0;
    // At the end of the file ReadFile succeeds with 0 bytes, which is why got is tested as well.
    while (ReadFile(file, buffer, sizeof(buffer), &got, NULL) && got > 0) {
        text.append(buffer, got);
    }
    CloseHandle(file);
    size_t end = text.size();
    // Drops all line ends at the tail, so blank last lines do not use up the count.
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) {
        --end;
    }
    std::vector<std::string> reversed;
    // Walks backwards from the end, one line per turn. For "a\nb" end is 3, the newline is found
    // at 1 and "b" is taken; then end is 1, no newline is left and "a" is taken. Empty lines in
    // between are kept and counted. A count of 0 or less takes nothing, yet the call still
    // succeeds and gives the size.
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

// Finds the driver and its settings first, since every action needs both. Show then prints and
// returns. The remaining actions change the settings, and anything but On counts as off.
int RunTrace(const TraceOptions& options) {
    DriverEntry entry;
    if (!FindDriver(options.driver, &entry)) {
        PrintError(UnknownDriverError(options.driver));
        return kExitFailure;
    }
    const std::string name = Ascii(entry.key);
    // Both are needed below: the class id to load the driver, the DLL path to find its settings.
    if (!entry.clsidValid || entry.dllPath.empty()) {
        PrintError("driver \"" + name + "\": no DLL is registered for its class");
        return kExitFailure;
    }
    // The driver names its key after the file it was loaded from, as the registry gives it.
    const std::wstring moduleFile = FileName(entry.dllPath);
    DriverTraceSettings found = ReadDriverTraceSettings(moduleFile);
    if (!found.values.exists) {
        LoadOnce(entry);
        found = ReadDriverTraceSettings(moduleFile);
    }
    // A reference into found, bound after the possible second read. ChangeDriverTraceSettings gets
    // found itself, so the levels printed at the end are the ones it left there.
    DriverTraceValues& settings = found.values;
    const std::string where = Ascii(found.where);
    if (!settings.exists) {
        PrintError("driver \"" + name + "\" keeps no trace settings under HKEY_LOCAL_MACHINE\\" +
                   Ascii(found.keyPath));
        return kExitFailure;
    }
    const std::wstring filePath = found.FilePath();

    if (options.action == TraceAction::Show) {
        printf("driver: \"%s\"\n", name.c_str());
        printf("dll: %s\n", Ascii(entry.dllPath).c_str());
        printf("settings: %s\n", where.c_str());
        printf("trace file: %s, append %s\n", settings.enable ? "on" : "off",
               settings.append ? "on" : "off");
        printf("levels:\n");
        for (const TraceLevel& level : settings.levels) {
            const bool on = settings.bitValues[level.bit] != 0;
            // A bit without a name is listed only while it is set, so that no active level stays
            // hidden.
            if (!level.name.empty() || on) {
                printf("  %-3s %02d %s\n", on ? "on" : "off", level.bit, level.name.c_str());
            }
        }
        std::vector<std::string> lines;
        LONGLONG size = 0;
        // A file that cannot be opened is no failure of the command, as the settings above have
        // already been shown.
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
        // Parsed before anything is written, so a bad list leaves the settings as they were and
        // ends with the usage exit code.
        if (!ParseLevelList(options.levels, settings.levels, &mask, &error)) {
            PrintError(error);
            return kExitUsage;
        }
    }
    const bool enable = options.action == TraceAction::On;
    // NULL tells "no levels given" apart from a mask of 0, which "all" yields when the driver
    // names no level.
    const LONG result =
        ChangeDriverTraceSettings(&found, enable, options.levelsGiven ? &mask : NULL);
    if (result != ERROR_SUCCESS) {
        PrintError("cannot change the trace settings at " + where + ": " + RegistryErrorText(result));
        return kExitFailure;
    }
    if (enable) {
        printf("trace file on for \"%s\" from its next load: %s\n", name.c_str(),
               Ascii(filePath).c_str());
        printf("levels: %s\n", LevelNames(settings, true).c_str());
    } else {
        printf("trace file off for \"%s\" from its next load\n", name.c_str());
    }
    printf("settings: %s\n", where.c_str());
    return kExitOk;
}
