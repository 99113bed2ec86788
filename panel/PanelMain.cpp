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

// One line to the standard output or error, as UTF-8. A program of the window
// subsystem has such a handle when its caller redirected it; else it writes to the
// console it was started from, if any.
void PrintLine(DWORD which, const std::wstring& text) {
    HANDLE handle = GetStdHandle(which);
    if (handle == NULL || handle == INVALID_HANDLE_VALUE) {
        AttachConsole(ATTACH_PARENT_PROCESS);
        handle = GetStdHandle(which);
        if (handle == NULL || handle == INVALID_HANDLE_VALUE) {
            return;
        }
    }
    const std::wstring line = text + L"\r\n";
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), NULL, 0, NULL, NULL);
    std::string utf8(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), &utf8[0], size, NULL,
                        NULL);
    DWORD written = 0;
    WriteFile(handle, utf8.data(), static_cast<DWORD>(utf8.size()), &written, NULL);
}

void PrintError(const std::wstring& text) {
    PrintLine(STD_ERROR_HANDLE, PanelText(TXT_ERROR_PREFIX) + text);
}

bool AsksForReport(const std::vector<std::wstring>& arguments) {
    for (const std::wstring& argument : arguments) {
        if (argument.size() > 1 && (argument[0] == L'/' || argument[0] == L'-') &&
            _wcsicmp(argument.c_str() + 1, L"report") == 0) {
            return true;
        }
    }
    return false;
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
    SYSTEMTIME now;
    GetLocalTime(&now);
    const std::wstring path = FullPath(file);
    std::wstring error;
    if (!WritePanelReport(path, model.Report(programPath, now), &error)) {
        PrintError(PanelFormat(TXT_SAVE_FAILED, {path, error}));
        return kPanelNotWritten;
    }
    PrintLine(STD_OUTPUT_HANDLE,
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
        // Told where whoever gave it looks: a script's error stream, else a message box.
        if (AsksForReport(arguments)) {
            PrintError(error);
            PrintLine(STD_ERROR_HANDLE, PanelText(TXT_USAGE));
        } else {
            MessageBoxW(NULL, (error + L"\r\n\r\n" + PanelText(TXT_USAGE)).c_str(),
                        PanelText(TXT_PROGRAM_NAME), MB_OK | MB_ICONERROR);
        }
        return kPanelNotWritten;
    }

    const std::wstring problem = PrepareToolDeviceAccess(GetModuleHandleW(NULL));
    const std::wstring programPath = ProgramPath();
    const std::wstring folder = programPath.substr(0, programPath.find_last_of(L"\\/") + 1);
    PanelModel model(PanelDriverFile());
    model.SetDeviceAccessProblem(problem);
    const bool configured = model.Configure(folder + L"custom.ini", line.instance, &error);
    if (line.report) {
        if (!configured) {
            PrintError(error);
            return kPanelNotWritten;
        }
        return WriteReport(model, programPath, line.reportFile);
    }
    // Without an instance the window says why, in place of the device.
    model.Refresh();
    DWORD windowError = 0;
    if (!RunPanelDialog(instance, model, programPath, &windowError)) {
        PrintError(PanelFormat(TXT_NO_WINDOW, {WindowsErrorText(windowError)}));
        return kPanelNoWindow;
    }
    return 0;
}
