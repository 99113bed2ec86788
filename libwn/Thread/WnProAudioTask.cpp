/*
 * Puts the calling thread into the scheduler's audio task and takes it out again, through a table
 * of functions that is either the system's or a replacement. Join and Leave each fetch the table
 * when they run, and the task handle alone records whether there is something to undo.
 */
#include "libwn/Thread/WnProAudioTask.h"

namespace {

WnMmcssFunctions LoadSystemFunctions() {
    WnMmcssFunctions functions = {NULL, NULL, NULL};
    // Kept for the life of the process: the streaming threads of every driver
    // object use it.
    const HMODULE avrt = LoadLibraryW(L"avrt.dll");
    if (avrt == NULL) {
        return functions;
    }
    functions.setCharacteristics = reinterpret_cast<decltype(functions.setCharacteristics)>(
        reinterpret_cast<void*>(GetProcAddress(avrt, "AvSetMmThreadCharacteristicsW")));
    functions.setPriority = reinterpret_cast<decltype(functions.setPriority)>(
        reinterpret_cast<void*>(GetProcAddress(avrt, "AvSetMmThreadPriority")));
    functions.revert = reinterpret_cast<decltype(functions.revert)>(
        reinterpret_cast<void*>(GetProcAddress(avrt, "AvRevertMmThreadCharacteristics")));
    // A task that could not be left again is not offered, so these two functions come together or
    // not at all. Only setPriority may be missing by itself, and Join then skips it.
    if (functions.setCharacteristics == NULL || functions.revert == NULL) {
        functions.setCharacteristics = NULL;
        functions.setPriority = NULL;
        functions.revert = NULL;
    }
    return functions;
}

const WnMmcssFunctions* volatile gReplaced = NULL;

} // namespace

const WnMmcssFunctions& WnGetMmcssFunctions() {
    // Read once, so that the test and the use see the same pointer even if it is replaced in
    // between.
    const WnMmcssFunctions* replaced = gReplaced;
    if (replaced != NULL) {
        return *replaced;
    }
    // A function-local static is initialised once, safely against other threads.
    static const WnMmcssFunctions system = LoadSystemFunctions();
    return system;
}

void WnSetMmcssFunctions(const WnMmcssFunctions* functions) {
    gReplaced = functions;
}

DWORD WnProAudioTask::Join() {
    // Gives back a task from an earlier Join, whose handle would otherwise be overwritten below.
    Leave();
    const WnMmcssFunctions& functions = WnGetMmcssFunctions();
    if (functions.setCharacteristics == NULL) {
        return ERROR_PROC_NOT_FOUND;
    }
    DWORD index = 0;
    const HANDLE task = functions.setCharacteristics(L"Pro Audio", &index);
    if (task == NULL) {
        const DWORD error = GetLastError();
        // Without a task the result must not be ERROR_SUCCESS, even when the last error is 0.
        return error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
    }
    mTask = task;
    if (functions.setPriority != NULL) {
        functions.setPriority(task, AVRT_PRIORITY_HIGH);
    }
    return ERROR_SUCCESS;
}

void WnProAudioTask::Leave() {
    if (mTask == NULL) {
        return;
    }
    const WnMmcssFunctions& functions = WnGetMmcssFunctions();
    if (functions.revert != NULL) {
        functions.revert(mTask);
    }
    mTask = NULL;
}
