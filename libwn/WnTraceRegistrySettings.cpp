/*
 * Carries a module's trace settings between the registry and the active trace context.
 * WnTraceLogInit reads the current user's key, then the machine's, and if neither is complete
 * writes the context's present settings out so that a later start can find them. Reading and
 * writing share the helpers that build the key path and the value names, so both sides address the
 * same entries. The settings class works through gTraceContext, which must be set first.
 */
#include "libwn/WnTraceRegistrySettings.h"

#include "libwn/WnRegistryKey.h"
#include "libwn/WnString.h"
#include "libwn/WnTrace.h"

#include <stdlib.h>

namespace {

const size_t kKeyPathChars = 512;
const REGSAM kWriteAccess = KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY; // 0x2001F

// Keeps the earliest failure, so that later calls can go on without hiding what went wrong first.
inline void Remember(DWORD& first, DWORD result) {
    if (first == ERROR_SUCCESS && result != ERROR_SUCCESS) {
        first = result;
    }
}

} // namespace

const wchar_t WnTraceRegistrySettings::kRootPath[] = L"Software\\Zarnek\\Debug";

WnTraceRegistrySettings::WnTraceRegistrySettings(HMODULE module)
    : mModule(module), mHaveModuleFileName(false) {}

// The name is looked up once and kept only on success; after a failure the next call tries again.
DWORD WnTraceRegistrySettings::FillModuleFileName() {
    if (mHaveModuleFileName) {
        return ERROR_SUCCESS;
    }
    const DWORD error = mModuleFileName.InitWithModuleHandle(mModule);
    mHaveModuleFileName = (error == ERROR_SUCCESS);
    return error;
}

// For module foo.dll and a context named Main the result is Software\Zarnek\Debug\foo.dll\Main.
// The name lookup runs first because the path contains the module name.
DWORD WnTraceRegistrySettings::BuildKeyPath(wchar_t* buffer, size_t maxChars) {
    const DWORD error = FillModuleFileName();
    if (error != ERROR_SUCCESS) {
        return error;
    }
    return WnStringPrintf(buffer, maxChars, L"%s\\%s%s\\%s", kRootPath, mModuleFileName.GetName(),
                          mModuleFileName.GetExtension(), gTraceContext->GetName());
}

void WnTraceRegistrySettings::BuildValueName(int traceBitNb, wchar_t* buffer,
                                             size_t maxChars) const {
    const char* name = gTraceContext->GetTraceBitName(traceBitNb);
    // Bit 3 named Init gives "03: Init", an unnamed one "03". Since the bit's name is part of the
    // value name, renaming a bit makes a value stored under the old name go unread.
    if (name[0] != 0) {
        WnStringPrintfQuiet(buffer, maxChars, L"%02u: %hs", traceBitNb, name);
    } else {
        WnStringPrintfQuiet(buffer, maxChars, L"%02u", traceBitNb);
    }
}

void WnTraceRegistrySettings::TraceBanner(HKEY root, const wchar_t* keyPath, bool written) const {
    if ((GetTraceMask() & WN_TRACE_MASK_INFO) == 0) {
        return;
    }
    TraceAlways("\n");
    TraceInfoW(L"*** %s%s - Trace Module init ***\n", mModuleFileName.GetName(),
               mModuleFileName.GetExtension());
    TraceInfoW(written ? L"Trace settings have been written to %s\\%s\n"
                       : L"Trace settings have been read from %s\\%s\n",
               root == HKEY_LOCAL_MACHINE ? L"HKEY_LOCAL_MACHINE" : L"HKEY_CURRENT_USER", keyPath);
}

DWORD WnTraceRegistrySettings::ReadSettings(HKEY root) {
    DWORD first = FillModuleFileName();
    if (first != ERROR_SUCCESS) {
        return first;
    }
    WnTraceLogContext& context = *gTraceContext;
    context.SetPrefix(mModuleFileName.GetName());

    // From here on failures no longer return early. Mask bits and flags that cannot be read keep
    // the context's present setting, and the context is updated all the same.
    wchar_t path[MAX_PATH];
    WnStringCopy(path, L"%TEMP%", ARRAYSIZE(path));
    bool enable = context.GetTraceFileEnable();
    bool append = context.GetTraceFileAppend();

    wchar_t keyPath[kKeyPathChars];
    WnRegistryKey key;
    Remember(first, BuildKeyPath(keyPath, ARRAYSIZE(keyPath)));
    if (first == ERROR_SUCCESS) {
        Remember(first, key.Open(root, keyPath, KEY_READ));
    }
    if (key.IsValid()) {
        DWORD mask = context.GetTraceMask();
        for (int bit = 0; bit < 32; ++bit) {
            wchar_t valueName[64];
            BuildValueName(bit, valueName, ARRAYSIZE(valueName));
            DWORD value = 0;
            const DWORD result = key.QueryDword(valueName, &value);
            Remember(first, result);
            if (result == ERROR_SUCCESS) {
                mask = value != 0 ? (mask | WN_TRACE_MASK(bit)) : (mask & ~WN_TRACE_MASK(bit));
            }
        }
        context.SetTraceMask(mask);

        Remember(first, key.QueryString(L"TraceFilePath", path, ARRAYSIZE(path)));
        DWORD value = 0;
        DWORD result = key.QueryDword(L"TraceFileEnable", &value);
        Remember(first, result);
        if (result == ERROR_SUCCESS) {
            enable = value != 0;
        }
        result = key.QueryDword(L"TraceFileAppend", &value);
        Remember(first, result);
        if (result == ERROR_SUCCESS) {
            append = value != 0;
        }
    }

    const size_t length = WnStringLength(path);
    if (length > 0 && path[length - 1] != L'\\') {
        WnStringAppend(path, L"\\", ARRAYSIZE(path));
    }
    WnStringAppend(path, mModuleFileName.GetName(), ARRAYSIZE(path));
    WnStringAppend(path, L".log", ARRAYSIZE(path));
    context.SetTraceFile(path);
    context.SetTraceFileAppend(append);
    context.SetTraceFileEnable(enable);

    if (first == ERROR_SUCCESS) {
        TraceBanner(root, keyPath, false);
    }
    return first;
}

DWORD WnTraceRegistrySettings::WriteSettings(HKEY root) {
    DWORD error = FillModuleFileName();
    if (error != ERROR_SUCCESS) {
        return error;
    }
    wchar_t keyPath[kKeyPathChars];
    error = BuildKeyPath(keyPath, ARRAYSIZE(keyPath));
    if (error != ERROR_SUCCESS) {
        return error;
    }

    // Start from an empty key, so that no value of an older layout stays behind.
    WnRegistryKey key;
    for (;;) {
        error = key.Create(root, keyPath, kWriteAccess);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        wchar_t name[256];
        DWORD type = 0;
        // Index 0 is asked for each time because deleting a value shifts the others down.
        error = key.EnumValue(0, name, ARRAYSIZE(name), &type);
        if (error == ERROR_NO_MORE_ITEMS) {
            // The key stays open here for the writes that follow.
            break;
        }
        if (error != ERROR_SUCCESS) {
            return error;
        }
        key.DeleteValue(name);
        key.Close();
    }

    const WnTraceLogContext& context = *gTraceContext;
    DWORD first = ERROR_SUCCESS;
    const DWORD mask = context.GetTraceMask();
    for (int bit = 0; bit < 32 && first == ERROR_SUCCESS; ++bit) {
        wchar_t valueName[64];
        BuildValueName(bit, valueName, ARRAYSIZE(valueName));
        Remember(first, key.SetDword(valueName, (mask & WN_TRACE_MASK(bit)) != 0 ? 1 : 0));
    }

    wchar_t drive[_MAX_DRIVE] = L"";
    wchar_t directory[MAX_PATH] = L"";
    // Only drive and directory are kept, C:\Logs\foo.log giving C:\Logs\; ReadSettings adds the
    // file name again from the module name.
    _wsplitpath_s(context.GetTraceFile(), drive, ARRAYSIZE(drive), directory, ARRAYSIZE(directory),
                  NULL, 0, NULL, 0);
    wchar_t traceDirectory[MAX_PATH];
    WnStringCopy(traceDirectory, drive, ARRAYSIZE(traceDirectory));
    WnStringAppend(traceDirectory, directory, ARRAYSIZE(traceDirectory));
    // REG_EXPAND_SZ marks the text as one that may hold variables such as %TEMP%.
    Remember(first, key.SetString(L"TraceFilePath", traceDirectory, REG_EXPAND_SZ));
    Remember(first, key.SetDword(L"TraceFileEnable", context.GetTraceFileEnable() ? 1 : 0));
    Remember(first, key.SetDword(L"TraceFileAppend", context.GetTraceFileAppend() ? 1 : 0));

    if (first == ERROR_SUCCESS) {
        TraceBanner(root, keyPath, true);
    }
    return first;
}

DWORD WnTraceLogInit(const TraceBitInfo* bitTable, HMODULE module, WnTraceLogContext* context) {
    if (context != NULL) {
        gTraceContext = context;
    }
    // The bit table is set before any registry access because GetTraceBitName supplies part of
    // each value name. With a NULL context argument gTraceContext must already point to a context.
    gTraceContext->SetTraceBitInfo(bitTable);
    WnTraceRegistrySettings settings(module);
    // A read that misses even one value counts as failed, though the mask bits and flags it did
    // find stay in the context and are the starting point for the next step.
    if (settings.ReadSettings(HKEY_CURRENT_USER) == ERROR_SUCCESS) {
        return ERROR_SUCCESS;
    }
    if (settings.ReadSettings(HKEY_LOCAL_MACHINE) == ERROR_SUCCESS) {
        return ERROR_SUCCESS;
    }
    // Writing under HKEY_LOCAL_MACHINE normally takes administrator rights, so the user's key is
    // the fallback and its status the final result.
    if (settings.WriteSettings(HKEY_LOCAL_MACHINE) == ERROR_SUCCESS) {
        return ERROR_SUCCESS;
    }
    return settings.WriteSettings(HKEY_CURRENT_USER);
}
