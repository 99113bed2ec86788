#include "tools/common/CrashExit.h"

#include <stdint.h>
#include <windows.h>

namespace {

const char* gProgram = "program";

// Without the C run-time: the crash may have come from inside it, holding its locks.
char* AppendText(char* at, const char* text) {
    while (*text != '\0') {
        *at++ = *text++;
    }
    return at;
}

char* AppendHex(char* at, uint64_t value, int digits) {
    static const char kDigits[] = "0123456789ABCDEF";
    at = AppendText(at, "0x");
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        *at++ = kDigits[(value >> shift) & 0xF];
    }
    return at;
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    char line[256];
    char* at = AppendText(line, gProgram);
    at = AppendText(at, ": crashed: exception ");
    at = AppendHex(at, record->ExceptionCode, 8);
    at = AppendText(at, " at ");
    at = AppendHex(at, reinterpret_cast<uintptr_t>(record->ExceptionAddress),
                   static_cast<int>(sizeof(void*) * 2));
    at = AppendText(at, "\n");
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(at - line), &written, NULL);
    // Not ExitProcess: DLL detach code (a driver's among it) must not run in a
    // process whose state is unknown.
    TerminateProcess(GetCurrentProcess(), kCrashExitCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

} // namespace

void InstallCrashExit(const char* program) {
    gProgram = program;
    SetUnhandledExceptionFilter(&OnUnhandledException);
}
