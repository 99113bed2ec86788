/*
 * Turns the text into UTF-8 bytes in memory, writes them in one call to the target's path plus
 * ".partial", then renames that file over the target; a failed step puts its reason in *error, and
 * once the partial file is open, a failure also deletes it.
 */
#include "panel/PanelReportFile.h"

#include "movra_check/DeviceOpen.h"

#include <windows.h>

#include <string>

bool WritePanelReport(const std::wstring& path, const std::wstring& text, std::wstring* error) {
    std::string bytes = "\xEF\xBB\xBF";
    // WideCharToMultiByte fails on a length of 0, so an empty text skips it and gives a file of
    // just the three mark bytes.
    if (!text.empty()) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                             NULL, 0, NULL, NULL);
        std::string utf8(size, '\0');
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &utf8[0], size,
                            NULL, NULL);
        bytes += utf8;
    }
    const std::wstring partial = path + L".partial";
    HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        *error = WindowsErrorText(GetLastError());
        return false;
    }
    DWORD written = 0;
    const BOOL wrote = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, NULL);
    // Taken before CloseHandle, which can replace the thread's last error.
    const DWORD writeError = GetLastError();
    const BOOL closed = CloseHandle(file);
    if (!wrote || written != bytes.size() || !closed) {
        *error = WindowsErrorText(wrote ? ERROR_WRITE_FAULT : writeError);
        DeleteFileW(partial.c_str());
        return false;
    }
    if (!MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        *error = WindowsErrorText(GetLastError());
        DeleteFileW(partial.c_str());
        return false;
    }
    return true;
}
