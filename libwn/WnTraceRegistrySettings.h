#pragma once

#include "libwn/WnModuleFileName.h"

#include <windows.h>

// The trace settings of one module and context in the registry, under
// "Software\Zarnek\Debug\<module name><ext>\<context name>": one DWORD per trace
// bit, the trace file's directory, and its enable and append flags. Applies to and
// reads from the active trace context.
class WnTraceRegistrySettings {
public:
    static const wchar_t kRootPath[];

    explicit WnTraceRegistrySettings(HMODULE module);

    // Both return the first failure and 0 when every value was read (written).
    DWORD ReadSettings(HKEY root);
    DWORD WriteSettings(HKEY root);

    DWORD BuildKeyPath(wchar_t* buffer, size_t maxChars);

private:
    DWORD FillModuleFileName();
    void BuildValueName(int traceBitNb, wchar_t* buffer, size_t maxChars) const;
    void TraceBanner(HKEY root, const wchar_t* keyPath, bool written) const;

    HMODULE mModule;
    bool mHaveModuleFileName;
    WnModuleFileName mModuleFileName;
};
