#include "tools/common/StandardOutput.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

namespace {

bool IsConsole(DWORD which) {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

} // namespace

void UseUtf8StandardOutput() {
    SetConsoleOutputCP(CP_UTF8);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // A console stream is unbuffered, and written a byte at a time then: a character
    // of two bytes would arrive as two broken ones.
    static char outBuffer[8192];
    static char errBuffer[4096];
    if (IsConsole(STD_OUTPUT_HANDLE)) {
        setvbuf(stdout, outBuffer, _IOFBF, sizeof(outBuffer));
    }
    if (IsConsole(STD_ERROR_HANDLE)) {
        setvbuf(stderr, errBuffer, _IOFBF, sizeof(errBuffer));
    }
}
