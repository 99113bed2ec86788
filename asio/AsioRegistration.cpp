#include "asio/AsioRegistration.h"

#include "asio/AsioModule.h"
#include "libwn/WnRegistryKey.h"
#include "libwn/WnString.h"
#include "libwn/WnTrace.h"
#include "movra_api_lib/MovraConfigSettings.h"

#include <objbase.h>
#include <string.h>

namespace {

const size_t kKeyPathChars = 360;
const size_t kClsidTextChars = 100;
const size_t kMessageChars = 300;
const REGSAM kReadWrite = KEY_READ | KEY_WRITE;
// What regsvr32 reports for a custom.ini without a usable instance.
const HRESULT kInvalidSettings = HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION);

// Paths are compared without case: CharLowerW folds both sides the same way, for
// every character the system knows a lower case of.
DWORD GetLowerCaseDllPath(wchar_t* path, DWORD maxChars) {
    path[0] = 0;
    if (GetModuleFileNameW(gModuleHandle, path, maxChars) == 0 || path[0] == 0) {
        // The last error can be 0 when the path merely came back empty; ERROR_INVALID_HANDLE then
        // stands in, so that the caller never takes an empty path for success.
        const DWORD error = GetLastError();
        return error != ERROR_SUCCESS ? error : ERROR_INVALID_HANDLE;
    }
    CharLowerW(path);
    return ERROR_SUCCESS;
}

// The text comes back in a block that COM allocates: it is copied into the caller's buffer and
// freed here, so the caller owns nothing. On failure text is an empty string.
HRESULT ClsidToText(const GUID& clsid, wchar_t* text, size_t maxChars) {
    text[0] = 0;
    LPOLESTR converted = NULL;
    const HRESULT result = StringFromCLSID(clsid, &converted);
    if (FAILED(result)) {
        return result;
    }
    WnStringCopy(text, converted, maxChars);
    CoTaskMemFree(converted);
    return S_OK;
}

// A key that was not there counts as removed.
DWORD Removed(DWORD result) {
    return result == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : result;
}

// Removes CLSID\{clsid} with everything below it.
DWORD DeleteClassTree(const wchar_t* clsidText) {
    WnRegistryKey classes;
    const DWORD opened = classes.Open(HKEY_CLASSES_ROOT, L"CLSID", kReadWrite);
    if (opened != ERROR_SUCCESS) {
        return Removed(opened);
    }
    return Removed(RegDeleteTreeW(classes.GetKey(), clsidText));
}

// Whether the class's InprocServer32 names this very file.
bool ClassNamesThisFile(const wchar_t* inprocPath, const wchar_t* dllPath) {
    WnRegistryKey existing;
    if (existing.Open(HKEY_CLASSES_ROOT, inprocPath, KEY_READ) != ERROR_SUCCESS) {
        return false;
    }
    wchar_t registeredPath[kKeyPathChars];
    if (existing.QueryString(NULL, registeredPath, ARRAYSIZE(registeredPath)) != ERROR_SUCCESS) {
        return false;
    }
    CharLowerW(registeredPath);
    return wcscmp(registeredPath, dllPath) == 0;
}

// Makes the class this file's own, or says why it could not: a host creates the
// driver from what is there, so a class left naming another file, or with a
// threading model the driver cannot be used under, is no registration. A class of
// another file, or of none that can be read, is replaced as a whole, so that nothing
// of the other registration stays; the class of this file is written over.
DWORD WriteClassEntries(const wchar_t* clsidText, const wchar_t* clsidPath,
                        const wchar_t* inprocPath, const wchar_t* description,
                        const wchar_t* dllPath, const wchar_t* threadingModel) {
    if (!ClassNamesThisFile(inprocPath, dllPath)) {
        const DWORD deleted = DeleteClassTree(clsidText);
        if (deleted != ERROR_SUCCESS) {
            WN_TRACE_ERROR_W(L"RegisterAsioDriver: removing the class %s of another file failed "
                             L"(0x%08X)\n",
                             clsidPath, deleted);
            return deleted;
        }
    }
    WnRegistryKey classKey;
    DWORD result = classKey.Create(HKEY_CLASSES_ROOT, clsidPath, kReadWrite);
    if (result == ERROR_SUCCESS) {
        result = classKey.SetString(NULL, description, REG_SZ);
    }
    if (result != ERROR_SUCCESS) {
        WN_TRACE_ERROR_W(L"RegisterAsioDriver: writing %s failed (0x%08X)\n", clsidPath, result);
        return result;
    }
    WnRegistryKey inprocKey;
    result = inprocKey.Create(HKEY_CLASSES_ROOT, inprocPath, kReadWrite);
    if (result == ERROR_SUCCESS) {
        result = inprocKey.SetString(NULL, dllPath, REG_SZ);
    }
    if (result == ERROR_SUCCESS) {
        result = inprocKey.SetString(L"ThreadingModel", threadingModel, REG_SZ);
    }
    if (result != ERROR_SUCCESS) {
        WN_TRACE_ERROR_W(L"RegisterAsioDriver: writing %s failed (0x%08X)\n", inprocPath, result);
    }
    return result;
}

DWORD DeleteDriverListEntry(const wchar_t* driverListName) {
    WnRegistryKey asio;
    const DWORD opened = asio.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO", kReadWrite);
    if (opened != ERROR_SUCCESS) {
        return Removed(opened);
    }
    return Removed(asio.DeleteSubKey(driverListName));
}

HRESULT RegistrationResult(DWORD error) {
    // Windows error codes as HRESULTs; an HRESULT (a failed CLSID conversion) as it is.
    return (error & 0x80000000) != 0 ? static_cast<HRESULT>(error) : HRESULT_FROM_WIN32(error);
}

// A service's window station, or one of a session nobody sits at, is not visible.
bool ProcessHasVisibleWindowStation() {
    const HWINSTA station = GetProcessWindowStation();
    USEROBJECTFLAGS flags;
    memset(&flags, 0, sizeof(flags));
    DWORD needed = 0;
    return station != NULL &&
           GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof(flags), &needed) &&
           (flags.dwFlags & WSF_VISIBLE) != 0;
}

void ShowInvalidSettingsMessage(const wchar_t* title) {
    wchar_t text[kMessageChars];
    WnStringPrintf(text, ARRAYSIZE(text), L"Invalid configuration settings. Check %s !",
                   L"custom.ini");
    ShowRegistrationMessage(text, title);
}

void ShowFailureMessage(const wchar_t* action, DWORD error, const wchar_t* title) {
    wchar_t text[kMessageChars];
    RegistrationFailureText(text, ARRAYSIZE(text), action, error);
    ShowRegistrationMessage(text, title);
}

} // namespace

// The wording depends on the error: ERROR_ACCESS_DENIED (5) gives the hint about privileges, while
// 2 with the action "Registration" gives "Registration failed! Error=2". An HRESULT prints as a
// negative number, since its top bit is set: 0x80070005 becomes -2147024891 and does not match the
// access denied case.
void RegistrationFailureText(wchar_t* buffer, size_t maxChars, const wchar_t* action, DWORD error) {
    if (error == ERROR_ACCESS_DENIED) {
        WnStringPrintf(buffer, maxChars,
                       L"%s failed! Access denied. Make sure you have Administrator privileges.",
                       action);
    } else {
        WnStringPrintf(buffer, maxChars, L"%s failed! Error=%d", action, static_cast<int>(error));
    }
}

bool RegistrationMessagesWanted(const wchar_t* exeName, const wchar_t* commandLine,
                                bool visibleWindowStation) {
    if (!visibleWindowStation || _wcsicmp(exeName, L"regsvr32.exe") != 0) {
        return false;
    }
    // The words of the command line: white space between them, quotes around a word
    // with spaces in it. The program's own name comes first.
    bool first = true;
    const wchar_t* next = commandLine;
    while (*next != 0) {
        while (*next == L' ' || *next == L'\t') {
            ++next;
        }
        if (*next == 0) {
            break;
        }
        // The first three characters are all a switch is told by.
        wchar_t word[3] = {0, 0, 0};
        size_t length = 0;
        bool quoted = false;
        for (; *next != 0 && (quoted || (*next != L' ' && *next != L'\t')); ++next) {
            if (*next == L'"') {
                quoted = !quoted;
                continue;
            }
            if (length < ARRAYSIZE(word)) {
                word[length] = *next;
            }
            ++length;
        }
        // regsvr32 takes a switch as one letter after / or -, perhaps with ":" and more.
        const bool silent = length >= 2 && (word[0] == L'/' || word[0] == L'-') &&
                            (word[1] == L's' || word[1] == L'S') &&
                            (length == 2 || word[2] == L':');
        if (!first && silent) {
            return false;
        }
        first = false;
    }
    return true;
}

int ShowRegistrationMessage(const wchar_t* text, const wchar_t* title) {
    WN_TRACE_WARNING_W(L"ShowRegistrationMessage: [%s] %s\n", title, text);
    if (!RegistrationMessagesWanted(GetProcessExeName(), GetCommandLineW(),
                                    ProcessHasVisibleWindowStation())) {
        WN_TRACE_WARNING("ShowRegistrationMessage: not shown, no user is there to answer it\n");
        return 0;
    }
    return MessageBoxW(NULL, text, title, MB_OK);
}

DWORD RegisterAsioDriver(const GUID& clsid, const wchar_t* driverListName,
                         const wchar_t* description, const wchar_t* threadingModel) {
    WN_TRACE_INFO("RegisterAsioDriver\n");

    wchar_t dllPath[kKeyPathChars];
    const DWORD pathError = GetLowerCaseDllPath(dllPath, ARRAYSIZE(dllPath));
    if (pathError != ERROR_SUCCESS) {
        return pathError;
    }
    wchar_t clsidText[kClsidTextChars];
    const HRESULT converted = ClsidToText(clsid, clsidText, ARRAYSIZE(clsidText));
    if (FAILED(converted)) {
        return static_cast<DWORD>(converted);
    }

    wchar_t clsidPath[kKeyPathChars];
    wchar_t inprocPath[kKeyPathChars];
    WnStringPrintf(clsidPath, ARRAYSIZE(clsidPath), L"CLSID\\%s", clsidText);
    WnStringPrintf(inprocPath, ARRAYSIZE(inprocPath), L"CLSID\\%s\\InprocServer32", clsidText);

    const DWORD classResult =
        WriteClassEntries(clsidText, clsidPath, inprocPath, description, dllPath, threadingModel);
    if (classResult != ERROR_SUCCESS) {
        return classResult;
    }

    // The driver list entry is always written afresh.
    DeleteDriverListEntry(driverListName);
    wchar_t listPath[kKeyPathChars];
    WnStringPrintf(listPath, ARRAYSIZE(listPath), L"%s\\%s\\%s", L"SOFTWARE", L"ASIO",
                   driverListName);
    WnRegistryKey listKey;
    DWORD result = listKey.Create(HKEY_LOCAL_MACHINE, listPath, kReadWrite);
    if (result == ERROR_SUCCESS) {
        result = listKey.SetString(L"CLSID", clsidText, REG_SZ);
    }
    if (result == ERROR_SUCCESS) {
        result = listKey.SetString(L"Description", description, REG_SZ);
    }
    if (result != ERROR_SUCCESS) {
        WN_TRACE_ERROR_W(L"RegisterAsioDriver: writing HKLM\\%s failed (0x%08X)\n", listPath,
                         result);
    }
    return result;
}

DWORD UnregisterAsioDriver(const GUID& clsid, const wchar_t* driverListName) {
    WN_TRACE_INFO("UnregisterAsioDriver\n");
    wchar_t clsidText[kClsidTextChars];
    const HRESULT converted = ClsidToText(clsid, clsidText, ARRAYSIZE(clsidText));
    if (FAILED(converted)) {
        return static_cast<DWORD>(converted);
    }
    // What is not there is no failure; what stays after a failed delete still leads
    // hosts to the driver.
    DWORD result = DeleteClassTree(clsidText);
    if (result != ERROR_SUCCESS) {
        WN_TRACE_ERROR_W(L"UnregisterAsioDriver: removing CLSID\\%s failed (0x%08X)\n", clsidText,
                         result);
        return result;
    }
    result = DeleteDriverListEntry(driverListName);
    if (result != ERROR_SUCCESS) {
        WN_TRACE_ERROR_W(
            L"UnregisterAsioDriver: removing HKLM\\SOFTWARE\\ASIO\\%s failed (0x%08X)\n",
            driverListName, result);
    }
    return result;
}

HRESULT DllRegisterServerImpl() {
    WN_TRACE_INFO("DllRegisterServer\n");
    if (!gConfigSettings.IsValid()) {
        WN_TRACE_ERROR("DllRegisterServer no valid ASIO settings\n");
        ShowInvalidSettingsMessage(L"Register ASIO Driver");
        return kInvalidSettings;
    }
    for (size_t i = 0; i < gConfigSettings.GetInstanceCount(); ++i) {
        const MovraAsioConfig& config = gConfigSettings.GetInstance(i);
        const DWORD error = RegisterAsioDriver(config.AsioDriverGUID, config.AsioDisplayName,
                                               config.AsioDisplayName, L"Apartment");
        if (error != ERROR_SUCCESS) {
            // Instances registered before stay registered.
            WN_TRACE_ERROR("DllRegisterServer RegisterAsioDriver failed, err=%d\n",
                           static_cast<int>(error));
            ShowFailureMessage(L"Registration", error, config.AsioDisplayName);
            return RegistrationResult(error);
        }
    }
    return S_OK;
}

HRESULT DllUnregisterServerImpl() {
    WN_TRACE_INFO("DllUnregisterServer\n");
    if (!gConfigSettings.IsValid()) {
        WN_TRACE_ERROR("DllUnregisterServer no valid ASIO settings\n");
        ShowInvalidSettingsMessage(L"Unregister ASIO Driver");
        return kInvalidSettings;
    }
    for (size_t i = 0; i < gConfigSettings.GetInstanceCount(); ++i) {
        const MovraAsioConfig& config = gConfigSettings.GetInstance(i);
        const DWORD error = UnregisterAsioDriver(config.AsioDriverGUID, config.AsioDisplayName);
        if (error != ERROR_SUCCESS) {
            WN_TRACE_ERROR("DllUnregisterServer RegisterAsioDriver failed, err=%d\n",
                           static_cast<int>(error));
            ShowFailureMessage(L"Unregister", error, config.AsioDisplayName);
            return RegistrationResult(error);
        }
    }
    return S_OK;
}
