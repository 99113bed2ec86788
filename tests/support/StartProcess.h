#pragma once

#include <windows.h>

#include <stdio.h>
#include <string>

// CreateProcessW for the tests' own helper programs, started once more when the
// system lost the new process before any of its code ran. Under a loaded Wine a
// start now and then fails so, with ERROR_INTERNAL_ERROR (about one in a thousand
// beside a full test run, never in thousands on a quiet machine): nothing of the
// program ran, so starting it again changes nothing of what a test checks. Any
// other failure, and a third lost start, is returned as it is, GetLastError set.
inline BOOL StartProcess(const wchar_t* application, const std::wstring& commandLine,
                         BOOL inheritHandles, DWORD flags, STARTUPINFOW* startup,
                         PROCESS_INFORMATION* process) {
    const int kStarts = 3;
    for (int start = 1;; ++start) {
        // CreateProcessW may write into its command line.
        std::wstring writable = commandLine;
        if (CreateProcessW(application, &writable[0], NULL, NULL, inheritHandles, flags, NULL,
                           NULL, startup, process)) {
            return TRUE;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR || start == kStarts) {
            SetLastError(error);
            return FALSE;
        }
        fprintf(stderr, "the system lost the start of %ls (error %lu); starting it again\n",
                commandLine.c_str(), static_cast<unsigned long>(error));
    }
}
