// MovraControlPanel.exe: the device's state, the driver's trace settings and the
// device check in one window, or as a report file without one (/report FILE). It
// reads custom.ini beside itself, as the driver does.

#include "movra_check/DeviceOpen.h"
#include "panel/PanelCommandLine.h"
#include "panel/PanelDialog.h"
#include "panel/PanelModel.h"
#include "panel/PanelReportFile.h"
#include "panel/PanelText.h"
#include "panel/PanelVariant.h"
#include "tools/common/CrashExit.h"

#include <shellapi.h>

#include <string>
#include <vector>

namespace {

std::vector<std::wstring> Arguments() {
    std::vector<std::wstring> arguments;
    int count = 0;
    wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 1; list != NULL && i < count; ++i) {
        arguments.push_back(list[i]);
    }
    if (list != NULL) {
        LocalFree(list);
    }
    return arguments;
}

// A handle the caller passed may name nothing in this process (a console handle of
// a console it is not attached to): only one the system can tell the kind of counts.
bool Usable(HANDLE handle) {
    if (handle == NULL || handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    SetLastError(NO_ERROR);
    return GetFileType(handle) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

// Where a line for whoever started the panel goes: a program of the window subsystem
// has a standard handle when its caller gave it one (a script's pipe or file); else
// it writes to the console it was started from, if any. NULL when there is neither,
// as when Explorer or a host's button started it.
HANDLE StandardHandle(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    if (Usable(handle)) {
        return handle;
    }
    // ERROR_ACCESS_DENIED: attached to a console already, without standard handles.
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && GetLastError() != ERROR_ACCESS_DENIED) {
        return NULL;
    }
    handle = GetStdHandle(which);
    if (Usable(handle)) {
        return handle;
    }
    handle = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    if (handle == INVALID_HANDLE_VALUE) {
        return NULL;
    }
    SetStdHandle(which, handle);
    return handle;
}

// Text to the standard output or error, each line ended by LF: to a console as its
// own characters, else as UTF-8. false when there is nowhere to write it.
bool Print(DWORD which, const std::wstring& text) {
    HANDLE handle = StandardHandle(which);
    if (handle == NULL) {
        return false;
    }
    const std::wstring lines = text + L"\n";
    DWORD mode = 0;
    DWORD written = 0;
    if (GetConsoleMode(handle, &mode)) {
        return WriteConsoleW(handle, lines.data(), static_cast<DWORD>(lines.size()), &written,
                             NULL) != FALSE;
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, lines.data(), static_cast<int>(lines.size()),
                                         NULL, 0, NULL, NULL);
    std::string utf8(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, lines.data(), static_cast<int>(lines.size()), &utf8[0], size,
                        NULL, NULL);
    return WriteFile(handle, utf8.data(), static_cast<DWORD>(utf8.size()), &written, NULL) != FALSE;
}

// An error where whoever gave the command looks: its error stream or console, else
// (started from Explorer or a host's button) a message box.
void Refuse(const std::wstring& text, bool withUsage) {
    if (Print(STD_ERROR_HANDLE,
              PanelText(TXT_ERROR_PREFIX) + text +
                  (withUsage ? L"\n" + std::wstring(PanelText(TXT_USAGE)) : L""))) {
        return;
    }
    MessageBoxW(NULL,
                (text + (withUsage ? L"\n\n" + std::wstring(PanelText(TXT_USAGE)) : L"")).c_str(),
                PanelText(TXT_PROGRAM_NAME), MB_OK | MB_ICONERROR);
}

std::wstring ProgramPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD chars = GetModuleFileNameW(NULL, &path[0], static_cast<DWORD>(path.size()));
        if (chars < path.size()) {
            path.resize(chars);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::wstring FullPath(const std::wstring& path) {
    wchar_t full[MAX_PATH * 2];
    const DWORD chars = GetFullPathNameW(path.c_str(), ARRAYSIZE(full), full, NULL);
    return chars != 0 && chars < ARRAYSIZE(full) ? std::wstring(full) : path;
}

int WriteReport(PanelModel& model, const std::wstring& programPath, const std::wstring& file) {
    model.Refresh();
    model.RunCheck();
    // The stream as it is when the report is written, not as it was before the check.
    model.ReadStream();
    SYSTEMTIME now;
    GetLocalTime(&now);
    const std::wstring path = FullPath(file);
    std::wstring error;
    if (!WritePanelReport(path, model.Report(programPath, now), &error)) {
        Refuse(PanelFormat(TXT_SAVE_FAILED, {path, error}), false);
        return kPanelNotWritten;
    }
    Print(STD_OUTPUT_HANDLE,
          PanelText(TXT_ERROR_PREFIX) + PanelFormat(TXT_REPORT_DONE, {path, model.Summary()}));
    return model.Verdict();
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    InstallCrashExit("MovraControlPanel");
    const std::vector<std::wstring> arguments = Arguments();
    PanelCommandLine line;
    std::wstring error;
    if (!ParsePanelCommandLine(arguments, &line, &error)) {
        Refuse(error, true);
        return kPanelNotWritten;
    }
    if (line.help) {
        const std::wstring help = std::wstring(PanelText(TXT_USAGE)) + L"\n" + PanelText(TXT_HELP);
        if (!Print(STD_OUTPUT_HANDLE, help)) {
            MessageBoxW(NULL, help.c_str(), PanelText(TXT_PROGRAM_NAME),
                        MB_OK | MB_ICONINFORMATION);
        }
        return 0;
    }

    const std::wstring problem = PrepareToolDeviceAccess(GetModuleHandleW(NULL));
    const std::wstring programPath = ProgramPath();
    const std::wstring folder = programPath.substr(0, programPath.find_last_of(L"\\/") + 1);
    PanelModel model(PanelDriverFile());
    model.SetDeviceAccessProblem(problem);
    model.SetVirtualDevice(PanelForVirtualDevice());
    const bool configured = model.Configure(folder + L"custom.ini", line.instance, &error);
    if (line.report) {
        if (!configured) {
            Refuse(error, false);
            return kPanelNotWritten;
        }
        return WriteReport(model, programPath, line.reportFile);
    }
    // Without an instance the window says why, in place of the device.
    model.Refresh();
    DWORD windowError = 0;
    if (!RunPanelDialog(instance, model, programPath, &windowError)) {
        Refuse(PanelFormat(TXT_NO_WINDOW, {WindowsErrorText(windowError)}), false);
        return kPanelNoWindow;
    }
    return 0;
}
