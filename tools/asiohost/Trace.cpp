// asiohost trace: a driver's trace file on or off through its own registry settings,
// and where the file is with its last lines.

#include "tools/asiohost/Commands.h"
#include "tools/asiohost/DriverList.h"
#include "tools/asiohost/TraceFileLines.h"
#include "tools/asiohost/TraceLevels.h"

#include <objbase.h>
#include <stdio.h>

namespace {

// The last separator of either kind ends the directory part; a path without one comes back whole,
// so "C:\a\b.dll" and "b.dll" both give "b.dll".
std::wstring FileName(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Picks the levels whose stored value, zero or nonzero, agrees with on. A level without a name
// reads as "bit 5" for bit 5, and an empty selection reads "none", so the caller's line still has
// something after its colon.
std::string LevelNames(const DriverTraceValues& settings, bool on) {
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

// A driver that has never been loaded has written no settings yet; loading it once,
// as a host does, makes it write its own.
void LoadOnce(const DriverEntry& entry) {
    IUnknown* object = NULL;
    // Asking for plain IUnknown is enough to load the DLL and create its object. COM must already
    // be initialized on this thread, which Dispatch does. A failure is not reported here: RunTrace
    // reads the settings again and judges by what it finds.
    if (SUCCEEDED(CoCreateInstance(entry.clsid, NULL, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&object))) &&
        object != NULL) {
        object->Release();
    }
}

// The file's lines, without their line ends.
bool ReadLines(const std::wstring& path, std::vector<std::string>* lines, LONGLONG* size) {
    // Sharing read, write and delete lets the file open while a driver holds it for writing, and
    // leaves that driver free to go on writing during the read.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    LARGE_INTEGER length = {};
    // The size is taken before the contents are read, so when a driver appends in between, the
    // lines can hold more than this size says.
    GetFileSizeEx(file, &length);
    *size = length.QuadPart;
    std::string text;
    char buffer[65536];
    DWORD got = 0;
    // At the end of a file ReadFile succeeds with zero bytes, so got has to be tested as well as
    // the result.
    while (ReadFile(file, buffer, sizeof(buffer), &got, NULL) && got > 0) {
        text.append(buffer, got);
    }
    CloseHandle(file);
    *lines = SplitTraceLines(text);
    // Blank lines at the end would use up places among the last lines RunTrace prints; blank lines
    // further up are kept.
    while (!lines->empty() && lines->back().empty()) {
        lines->pop_back();
    }
    return true;
}

} // namespace

// Both actions need the driver's settings, so those are found first; Show then prints and returns,
// and the rest changes them. A bad level list gives kExitUsage, a driver or settings that cannot
// be used kExitFailure, and a trace file that is not there is still kExitOk.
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
    DriverTraceSettings found = ReadDriverTraceSettings(moduleFile);
    // The driver is loaded only when the first read finds no settings, so one that already has
    // them is not started just to be shown or changed.
    if (!found.values.exists) {
        LoadOnce(entry);
        found = ReadDriverTraceSettings(moduleFile);
    }
    // This refers into found, so it is taken after the second read. ChangeDriverTraceSettings gets
    // found itself, and the level names printed after it come from what it leaves here.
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
        // The other architecture's driver keeps settings of its own, and may write
        // the same file.
        printf("settings: %s (%s driver)\n", where.c_str(), sizeof(void*) == 8 ? "x64" : "x86");
        printf("trace file: %s, append %s\n", settings.enable ? "on" : "off",
               settings.append ? "on" : "off");
        printf("levels:\n");
        for (const TraceLevel& level : settings.levels) {
            const bool on = settings.bitValues[level.bit] != 0;
            // A level without a name is listed only while it is on, which keeps unused bits out of
            // the list.
            if (!level.name.empty() || on) {
                printf("  %-3s %02d %s\n", on ? "on" : "off", level.bit, level.name.c_str());
            }
        }
        std::vector<std::string> lines;
        LONGLONG size = 0;
        if (!ReadLines(filePath, &lines, &size)) {
            printf("file: %s (not there)\n", Ascii(filePath).c_str());
            return kExitOk;
        }
        printf("file: %s (%lld bytes)\n", Ascii(filePath).c_str(), static_cast<long long>(size));
        // The index of the first line to print: 500 lines with 20 asked for give 480, and 10 lines
        // with 20 asked for give 0. The comparison keeps the unsigned subtraction from wrapping.
        const size_t first =
            lines.size() > static_cast<size_t>(options.lines) ? lines.size() - options.lines : 0;
        // This takes the whole file and not just the tail, because a writer's opened line may
        // stand far above the lines that are printed.
        const std::vector<TraceWriter> writers = TraceWritersFrom(lines, first);
        if (!writers.empty()) {
            printf("written by:\n");
            for (const TraceWriter& writer : writers) {
                if (writer.opened) {
                    printf("  [%s] %s, version %s\n", writer.writer.c_str(),
                           Ascii(std::wstring(writer.host.begin(), writer.host.end())).c_str(),
                           writer.version.c_str());
                } else {
                    printf("  [%s] (its first line is no longer in the file)\n",
                           writer.writer.c_str());
                }
            }
        }
        printf("last %u lines:\n", static_cast<unsigned>(lines.size() - first));
        for (size_t i = first; i < lines.size(); ++i) {
            printf("  %s\n", Ascii(std::wstring(lines[i].begin(), lines[i].end())).c_str());
        }
        return kExitOk;
    }

    DWORD mask = 0;
    // The list is parsed before anything is written, so a mistyped level leaves the settings as
    // they were. Without a list the change below gets NULL, which keeps "no levels given" apart
    // from a mask of 0.
    if (options.levelsGiven) {
        std::string error;
        if (!ParseLevelList(options.levels, settings.levels, &mask, &error)) {
            PrintError(error);
            return kExitUsage;
        }
    }
    const bool enable = options.action == TraceAction::On;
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
