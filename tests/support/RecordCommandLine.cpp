// Writes its own command line, as UTF-16, to the file named by its last argument:
// the stand-in for a control panel program in the tests.
#include <windows.h>
#include <shellapi.h>

int wmain() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == NULL || argc < 2) {
        return 2;
    }
    const HANDLE file = CreateFileW(argv[argc - 1], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        return 3;
    }
    const wchar_t* commandLine = GetCommandLineW();
    DWORD written = 0;
    WriteFile(file, commandLine, static_cast<DWORD>(lstrlenW(commandLine) * sizeof(wchar_t)),
              &written, NULL);
    CloseHandle(file);
    LocalFree(argv);
    return 0;
}
