#pragma once

#include <windows.h>

#include <avrt.h>

// The multimedia class scheduler's task for threads that must never be late ("Pro
// Audio"), which a system gives its audio threads and a host's processing needs, as
// it runs on the driver's streaming thread.

// The scheduler's functions, reached through one table so that a test can see every
// call and refuse one. By default the system's, looked up in avrt.dll at first use;
// a system without them gives a table of null functions.
struct WnMmcssFunctions {
    HANDLE(WINAPI* setCharacteristics)(LPCWSTR taskName, LPDWORD taskIndex);
    BOOL(WINAPI* setPriority)(HANDLE task, AVRT_PRIORITY priority);
    BOOL(WINAPI* revert)(HANDLE task);
};
const WnMmcssFunctions& WnGetMmcssFunctions();
// For tests: the table used from now on; NULL puts the system's back.
void WnSetMmcssFunctions(const WnMmcssFunctions* functions);

// The calling thread in the "Pro Audio" task at high priority, from Join until Leave
// (or the end of the object), on the thread that joined.
class WnProAudioTask {
public:
    WnProAudioTask() : mTask(NULL) {}
    ~WnProAudioTask() { Leave(); }
    WnProAudioTask(const WnProAudioTask&) = delete;
    WnProAudioTask& operator=(const WnProAudioTask&) = delete;

    // ERROR_SUCCESS, or why the system refused (ERROR_PROC_NOT_FOUND where it lacks
    // the scheduler's functions). A priority the task refuses still leaves the thread
    // in the task.
    DWORD Join();
    void Leave();
    bool Joined() const { return mTask != NULL; }

private:
    HANDLE mTask;
};
