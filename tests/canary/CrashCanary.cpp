// Crashes on purpose, on the main thread or (--thread) on a thread of its own, after
// saying so: the runner must end it with a non-zero status, as a crashing test
// program must be.

#include <stdio.h>
#include <string.h>
#include <windows.h>

namespace {

int* volatile gNowhere = nullptr;

DWORD WINAPI Crash(void*) {
    printf("crash canary: writing through a null pointer\n");
    fflush(stdout);
    *gNowhere = 1;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--thread") == 0) {
        const HANDLE thread = CreateThread(NULL, 0, &Crash, NULL, 0, NULL);
        if (thread == NULL) {
            return 0; // no crash shown: CTest then reports the canary failed
        }
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        return 0;
    }
    Crash(NULL);
    return 0;
}
