#pragma once

#include <windows.h>

// A module's file name and its parts. A path cut at MAX_PATH counts as success.
class WnModuleFileName {
public:
    WnModuleFileName() { Clear(); }

    DWORD InitWithModuleHandle(HMODULE module);

    const wchar_t* GetFullPath() const { return mFullPath; }
    const wchar_t* GetDrive() const { return mDrive; }
    const wchar_t* GetDirectory() const { return mDirectory; }
    // Without directory and extension.
    const wchar_t* GetName() const { return mName; }
    // With its dot.
    const wchar_t* GetExtension() const { return mExtension; }

private:
    void Clear();

    wchar_t mFullPath[MAX_PATH];
    wchar_t mDrive[3];
    wchar_t mDirectory[256];
    wchar_t mName[256];
    wchar_t mExtension[256];
};
