/*
 * Builds a gnuplot script with the data inline, runs gnuplot on it and judges the outcome by the
 * files left on disk. PlotScript only assembles text. DrawPlot does the rest in a fixed order:
 * find the program, check the target's folder, name the paths as that program sees them, write a
 * temporary script, start the process and poll until it ends or its marker file appears. The
 * picture counts as drawn when the marker exists and the PNG is not empty. Failures return false
 * with one line in *error.
 */
#include "tools/asiohost/Plot.h"

#include <windows.h>
#include <stdio.h>

#include <algorithm>

namespace {

// The timeout message in DrawPlot spells this limit out as "60 s", so the two have to be changed
// together.
const DWORD kGnuplotLimitMs = 60000;
// The step of the wait for gnuplot, whether it is spent waiting on a process handle or merely
// sleeping.
const DWORD kPollMs = 50;

// A gnuplot single-quoted string, where only the quote itself is special.
std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // The quote is copied and then doubled, which is how gnuplot escapes it: it's becomes
        // 'it''s'.
        out += c;
        if (c == '\'') {
            out += '\'';
        }
    }
    return out + "'";
}

bool FileExists(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Wine names the host system's files for programs and back; real Windows has
// neither function.
typedef char*(CDECL* UnixNameFunction)(LPCWSTR);
typedef WCHAR*(CDECL* DosNameFunction)(LPCSTR);

// Looked up at run time, because a static import would keep the program from loading on real
// Windows. Null there, which callers take to mean that paths need no translation.
UnixNameFunction WineUnixName() {
    return reinterpret_cast<UnixNameFunction>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
}

std::string FullPath(const std::string& path) {
    char full[MAX_PATH * 2];
    // On success the length excludes the terminating zero; when the buffer is too small it is the
    // size needed. A length of sizeof(full) or more therefore means that full holds no usable
    // path, and the path goes back as it was given.
    const DWORD length = GetFullPathNameA(path.c_str(), sizeof(full), full, NULL);
    return length > 0 && length < sizeof(full) ? std::string(full, length) : path;
}

// The path as the program will see it: a program of the host system under Wine
// wants the host's own name of the file. Empty when the file cannot be named so: a
// Windows path handed to it instead would become a file of that literal name.
std::string PathFor(bool unixProgram, const std::string& path) {
    const std::string full = FullPath(path);
    UnixNameFunction unixName = WineUnixName();
    if (!unixProgram || unixName == nullptr) {
        return full;
    }
    WCHAR wide[MAX_PATH * 2];
    // The length -1 converts the terminating zero too, so wide is a complete string for the call
    // below.
    if (MultiByteToWideChar(CP_ACP, 0, full.c_str(), -1, wide, MAX_PATH * 2) <= 0) {
        return std::string();
    }
    char* name = unixName(wide);
    if (name == nullptr) {
        return std::string();
    }
    const std::string result = name;
    // Wine allocates the name on the process heap and leaves freeing it to the caller, so it is
    // copied into result first.
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

std::string FolderOf(const std::string& file) {
    const std::string full = FullPath(file);
    // Either separator may come last. For C:\a.png the slash is at 2 after a colon, so three
    // characters stay: C:\, as C: alone would mean the drive's current folder. C:\x\a.png gives
    // C:\x.
    const size_t slash = full.find_last_of("\\/");
    if (slash == std::string::npos) {
        return std::string(".");
    }
    // A drive's root keeps its backslash.
    return full.substr(0, slash > 0 && full[slash - 1] == ':' ? slash + 1 : slash);
}

// Tells a host program from a Windows one by content: an ELF file starts with the byte 0x7F and
// the letters ELF. A file that cannot be opened or is shorter than four bytes counts as a Windows
// program.
bool IsUnixProgram(const std::string& program) {
    HANDLE file =
        CreateFileA(program.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    char magic[4] = {0};
    DWORD read = 0;
    const BOOL ok = ReadFile(file, magic, sizeof(magic), &read, NULL);
    CloseHandle(file);
    return ok && read == 4 && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' &&
           magic[3] == 'F';
}

// The PATH comes first, so a Windows gnuplot wins over the host's under Wine. The result is a name
// that Windows calls accept, also for a host program; empty means none was found.
std::string FindGnuplot() {
    char found[MAX_PATH];
    if (SearchPathA(NULL, "gnuplot.exe", NULL, MAX_PATH, found, NULL) > 0) {
        return found;
    }
    DosNameFunction dosName = reinterpret_cast<DosNameFunction>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_dos_file_name")));
    if (dosName == nullptr) {
        return std::string();
    }
    for (const char* place : {"/usr/bin/gnuplot", "/usr/local/bin/gnuplot"}) {
        WCHAR* name = dosName(place);
        if (name == nullptr) {
            continue;
        }
        char narrow[MAX_PATH * 2];
        // With -1 the terminating zero is converted too, so a positive length means narrow is a
        // complete string. The wide name is freed before the checks, so neither way out of the
        // loop leaks it.
        const int length =
            WideCharToMultiByte(CP_ACP, 0, name, -1, narrow, sizeof(narrow), NULL, NULL);
        HeapFree(GetProcessHeap(), 0, name);
        if (length > 0 && FileExists(narrow)) {
            return narrow;
        }
    }
    return std::string();
}

} // namespace

// Creates and deletes nothing. A file that does not exist yet passes, as does an existing one,
// which DrawPlot later replaces.
bool PlotFileUsable(const std::string& file, std::string* error) {
    const std::string folder = FolderOf(file);
    DWORD attributes = GetFileAttributesA(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        *error = "--plot " + file + ": there is no folder " + folder;
        return false;
    }
    attributes = GetFileAttributesA(file.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, the folder bit included, so without the first test
    // a file that does not exist yet would be refused as a folder.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        *error = "--plot " + file + ": that is a folder, not a file name";
        return false;
    }
    return true;
}

// The order of the parts matters: settings and data blocks come before the plot command that uses
// them, and the command is the last line. The script does not close its output; DrawPlot appends
// that.
std::string PlotScript(const PlotRequest& request, const std::string& pngPath) {
    std::string script;
    // With noenhanced, underscores and carets in titles are drawn as they are instead of becoming
    // subscripts and superscripts.
    script += "set terminal pngcairo size 1100,650 noenhanced font 'sans,11'\n";
    script += "set output " + Quoted(pngPath) + "\n";
    script += "set title " + Quoted(request.title) + "\n";
    script += "set xlabel " + Quoted(request.xLabel) + "\n";
    script += "set ylabel " + Quoted(request.yLabel) + "\n";
    script += "set grid\nset key top right box opaque\nset offsets 0, 0, graph 0.05, graph 0.05\n";
    for (size_t i = 0; i < request.series.size(); ++i) {
        script += "$series" + std::to_string(i) + " << EOD\n";
        char line[64];
        for (const PlotPoint& point : request.series[i].points) {
            // 17 significant digits bring a double back exactly. The longest such number takes 24
            // characters, so two with a space and a line end fit in 64.
            snprintf(line, sizeof(line), "%.17g %.17g\n", point.x, point.y);
            script += line;
        }
        script += "EOD\n";
    }
    // A marker is a line from the bottom of the chart to its top, in its own colour,
    // with a legend entry of that colour.
    for (size_t i = 0; i < request.markers.size(); ++i) {
        char line[160];
        // Colours go on after those of the series, and dash patterns cycle through 2 to 5. With
        // two series, marker 0 gets colour 3 and dash 2, marker 4 colour 7 and dash 2 again. The
        // plot command below must compute the same numbers, or the legend would not match the
        // lines.
        snprintf(line, sizeof(line),
                 "set arrow from %.17g, graph 0 to %.17g, graph 1 nohead lw 2 dt %d lc %zu\n",
                 request.markers[i].x, request.markers[i].x, static_cast<int>(i % 4) + 2,
                 request.series.size() + i + 1);
        script += line;
    }
    std::string plot = "plot ";
    for (size_t i = 0; i < request.series.size(); ++i) {
        plot += (i > 0 ? ", " : "") + std::string("$series") + std::to_string(i) +
                " using 1:2 with linespoints pt 7 ps 0.6 lw 2 lc " + std::to_string(i + 1) +
                " title " + Quoted(request.series[i].title);
    }
    for (size_t i = 0; i < request.markers.size(); ++i) {
        // An arrow has no legend entry, so a plot of NaN, which draws nothing, supplies one. "plot
        // " is five characters long, so a longer text means an item stands before this one and a
        // comma is needed.
        plot += std::string(plot.size() > 5 ? ", " : "") + "NaN with lines lw 2 dt " +
                std::to_string(static_cast<int>(i % 4) + 2) + " lc " +
                std::to_string(request.series.size() + i + 1) + " title " +
                Quoted(request.markers[i].title);
    }
    return script + plot + "\n";
}

// Blocks until gnuplot is done or the limit has passed. An existing picture of that name is
// deleted once the script is written, so a failure after that leaves no old chart to be taken for
// the new one.
bool DrawPlot(const PlotRequest& request, const std::string& given, std::string* error) {
    const std::string program = given.empty() ? FindGnuplot() : given;
    if (program.empty() || !FileExists(program)) {
        *error = given.empty() ? "gnuplot not found for --plot: install it (on Debian: "
                                 "gnuplot-nox) or name it with --gnuplot"
                               : "gnuplot not found at " + given;
        return false;
    }
    if (!PlotFileUsable(request.file, error)) {
        return false;
    }
    const bool unixProgram = IsUnixProgram(program);
    const std::string pngPath = PathFor(unixProgram, request.file);
    if (pngPath.empty()) {
        *error = "cannot name " + request.file + " for " + program;
        return false;
    }
    char folder[MAX_PATH];
    char scriptPath[MAX_PATH];
    if (GetTempPathA(MAX_PATH, folder) == 0 ||
        GetTempFileNameA(folder, "plt", 0, scriptPath) == 0) {
        *error = "cannot make a temporary file for the plot script";
        return false;
    }
    // GetTempFileNameA has already created the script's file under a unique name; the marker
    // borrows that name. A marker left from before would end the wait at once, so it is deleted
    // first.
    const std::string donePath = std::string(scriptPath) + ".done";
    DeleteFileA(donePath.c_str());
    // "unset output" makes gnuplot close the PNG before the marker is written, so once the marker
    // exists the picture is complete.
    const std::string script = PlotScript(request, pngPath) +
                               "unset output\nset print " + Quoted(PathFor(unixProgram, donePath)) +
                               "\nprint 'done'\nunset print\n";
    FILE* out = fopen(scriptPath, "wb");
    const bool written =
        out != NULL && fwrite(script.data(), 1, script.size(), out) == script.size();
    // Buffered data may reach the disk only at fclose, so a full disk can show up here although
    // fwrite reported success.
    if (out != NULL && fclose(out) != 0) {
        DeleteFileA(scriptPath);
        *error = "cannot write the plot script";
        return false;
    }
    if (!written) {
        DeleteFileA(scriptPath);
        *error = "cannot write the plot script";
        return false;
    }
    // Whether gnuplot wrote the picture is then told by the file alone.
    DeleteFileA(request.file.c_str());

    // The program's name is repeated as the first word because a program expects its own name
    // there. Both words are quoted for paths with spaces.
    std::string command = "\"" + program + "\" \"" + PathFor(unixProgram, scriptPath) + "\"";
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process;
    ZeroMemory(&process, sizeof(process));
    if (!CreateProcessA(program.c_str(), &command[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup,
                        &process)) {
        const DWORD code = GetLastError();
        DeleteFileA(scriptPath);
        *error = "cannot start " + program + " (error " + std::to_string(code) + ")";
        return false;
    }
    // Under Wine a program of the host system runs without a process object to wait
    // for, so the script's own last act, a marker file, tells that it is done.
    if (process.hThread != NULL) {
        CloseHandle(process.hThread);
    }
    bool done = false;
    const DWORD begin = GetTickCount();
    // The unsigned difference stays right when the tick count wraps around to zero.
    while (!done && GetTickCount() - begin < kGnuplotLimitMs) {
        // The wait doubles as the pause between two looks at the marker. The process ending is
        // enough to leave the loop, whether or not the script succeeded.
        if (process.hProcess != NULL &&
            WaitForSingleObject(process.hProcess, kPollMs) == WAIT_OBJECT_0) {
            done = true;
        } else if (process.hProcess == NULL) {
            Sleep(kPollMs);
        }
        done = done || FileExists(donePath);
    }
    // Asked again before the marker is deleted. A script that stops at an error ends the process
    // without a marker: done is then true but finished false, and the error below is reported.
    const bool finished = FileExists(donePath);
    if (process.hProcess != NULL) {
        if (!done) {
            TerminateProcess(process.hProcess, 1);
        }
        CloseHandle(process.hProcess);
    }
    DeleteFileA(scriptPath);
    DeleteFileA(donePath.c_str());
    if (!done) {
        *error = "gnuplot did not finish drawing " + request.file + " within 60 s";
        return false;
    }
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!finished || !GetFileAttributesExA(request.file.c_str(), GetFileExInfoStandard, &data) ||
        (data.nFileSizeLow == 0 && data.nFileSizeHigh == 0)) {
        *error = "gnuplot did not draw " + request.file + " (its messages are above)";
        return false;
    }
    return true;
}
