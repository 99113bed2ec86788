/*
 * Asks Windows for a module's path and splits it into drive, directory, name and extension, all
 * kept in the object's own fixed buffers.
 */
#include "libwn/WnModuleFileName.h"

#include "libwn/WnTrace.h"

#include <stdlib.h>
#include <string.h>

void WnModuleFileName::Clear() {
    memset(mFullPath, 0, sizeof(mFullPath));
    memset(mDrive, 0, sizeof(mDrive));
    memset(mDirectory, 0, sizeof(mDirectory));
    memset(mName, 0, sizeof(mName));
    memset(mExtension, 0, sizeof(mExtension));
}

// A NULL module means the executable of the process. C:\Tools\app.exe gives "C:", "\Tools\", "app"
// and ".exe".
DWORD WnModuleFileName::InitWithModuleHandle(HMODULE module) {
    // Cleared before the query, so that a failed call does not leave the parts of an earlier
    // module behind.
    Clear();
    if (GetModuleFileNameW(module, mFullPath, ARRAYSIZE(mFullPath)) == 0) {
        const DWORD error = GetLastError();
        DebugPrintf("WnModuleFileName::InitWithModuleHandle: ERROR: GetModuleFileName failed, "
                    "err=0x%X\n",
                    error);
        return error;
    }
    _wsplitpath_s(mFullPath, mDrive, ARRAYSIZE(mDrive), mDirectory, ARRAYSIZE(mDirectory), mName,
                  ARRAYSIZE(mName), mExtension, ARRAYSIZE(mExtension));
    return ERROR_SUCCESS;
}
