/*
 * Writes and removes the registry data of the configured ASIO instances. Both entry points check
 * gConfigSettings, then walk its instances in order and stop at the first error, which the user
 * sees in a message box and the caller gets as E_FAIL. An instance has two parts: the COM class
 * under HKEY_CLASSES_ROOT\CLSID, whose InprocServer32 key names the file to load, and an entry
 * under SOFTWARE\ASIO that refers to that class by its CLSID text. The helpers that touch the
 * class part report nothing back.
 */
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
// A CLSID as text takes 38 characters with its braces and dashes, 39 with the terminator.
const size_t kClsidTextChars = 100;
const size_t kMessageChars = 300;
const REGSAM kReadWrite = KEY_READ | KEY_WRITE;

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

// Removes CLSID\{clsid} with everything below it.
void DeleteClassTree(const wchar_t* clsidText) {
    WnRegistryKey classes;
    if (classes.Open(HKEY_CLASSES_ROOT, L"CLSID", kReadWrite) == ERROR_SUCCESS) {
        // The class key has InprocServer32 below it, and a plain key delete refuses a key with
        // subkeys. The result is dropped: a class that is not there needs no removal.
        RegDeleteTreeW(classes.GetKey(), clsidText);
    }
}

// Failures here are not the registration's result: the driver list entry decides it.
void WriteClassEntries(const wchar_t* clsidPath, const wchar_t* inprocPath,
                       const wchar_t* description, const wchar_t* dllPath,
                       const wchar_t* threadingModel) {
    WnRegistryKey classKey;
    if (classKey.Create(HKEY_CLASSES_ROOT, clsidPath, kReadWrite) == ERROR_SUCCESS) {
        // A NULL name addresses the key's default value, which for a class key is its readable
        // name.
        classKey.SetString(NULL, description, REG_SZ);
    }
    WnRegistryKey inprocKey;
    if (inprocKey.Create(HKEY_CLASSES_ROOT, inprocPath, kReadWrite) == ERROR_SUCCESS) {
        // COM loads the file named by this key's default value when a host creates the class.
        inprocKey.SetString(NULL, dllPath, REG_SZ);
        inprocKey.SetString(L"ThreadingModel", threadingModel, REG_SZ);
    }
}

void DeleteDriverListEntry(const wchar_t* driverListName) {
    WnRegistryKey asio;
    if (asio.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO", kReadWrite) == ERROR_SUCCESS) {
        asio.DeleteSubKey(driverListName);
    }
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

int ShowRegistrationMessage(const wchar_t* text, const wchar_t* title) {
    WN_TRACE_WARNING_W(L"ShowRegistrationMessage: [%s] %s\n", title, text);
    // Blocks until the box is dismissed, so a registration that fails waits here for the user.
    return MessageBoxW(NULL, text, title, MB_OK);
}

// Works in three steps: gather the DLL path and the CLSID text, bring the class entries up to
// date, then rewrite the driver list entry. The first step touches no registry key, so a failure
// there leaves the earlier registration as it was.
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
        // A failed HRESULT has its top bit set, so the cast value cannot equal ERROR_SUCCESS.
        return static_cast<DWORD>(converted);
    }

    wchar_t clsidPath[kKeyPathChars];
    wchar_t inprocPath[kKeyPathChars];
    WnStringPrintf(clsidPath, ARRAYSIZE(clsidPath), L"CLSID\\%s", clsidText);
    WnStringPrintf(inprocPath, ARRAYSIZE(inprocPath), L"CLSID\\%s\\InprocServer32", clsidText);

    // A class served by this very file is left as it is; one served by another file
    // is replaced as a whole, so that nothing of the other registration stays.
    bool writeClass = true;
    {
        WnRegistryKey existing;
        if (existing.Open(HKEY_CLASSES_ROOT, inprocPath, KEY_READ) == ERROR_SUCCESS) {
            wchar_t registeredPath[kKeyPathChars];
            if (existing.QueryString(NULL, registeredPath, ARRAYSIZE(registeredPath)) ==
                ERROR_SUCCESS) {
                CharLowerW(registeredPath);
                // Both sides are in lower case by now, so C:\Drivers\A.dll and c:\drivers\a.dll
                // count as the same file.
                if (wcscmp(registeredPath, dllPath) != 0) {
                    // The handle has to go before the tree does: Windows only marks a key for
                    // deletion while a handle to it is open, and creating the same key again fails
                    // until that handle is closed.
                    existing.Close();
                    DeleteClassTree(clsidText);
                } else {
                    writeClass = false;
                }
            } else {
                writeClass = false;
            }
        }
    }
    // Still true when there was no InprocServer32 key to open, or when it named another file and
    // its class has just been deleted.
    if (writeClass) {
        WriteClassEntries(clsidPath, inprocPath, description, dllPath, threadingModel);
    }

    // The driver list entry is always written afresh.
    DeleteDriverListEntry(driverListName);
    wchar_t listPath[kKeyPathChars];
    WnStringPrintf(listPath, ARRAYSIZE(listPath), L"%s\\%s\\%s", L"SOFTWARE", L"ASIO",
                   driverListName);
    WnRegistryKey listKey;
    // This is the result the caller gets. Creating the key needs write access to
    // HKEY_LOCAL_MACHINE, so a user without those rights typically ends here with
    // ERROR_ACCESS_DENIED.
    const DWORD result = listKey.Create(HKEY_LOCAL_MACHINE, listPath, kReadWrite);
    if (result == ERROR_SUCCESS) {
        // A host lists the subkeys of SOFTWARE\ASIO and creates the chosen driver from this CLSID
        // value, so it must be the same text as the class key's name.
        listKey.SetString(L"CLSID", clsidText, REG_SZ);
        listKey.SetString(L"Description", description, REG_SZ);
    }
    return result;
}

// The two deletes report nothing, so the result is that of the CLSID conversion alone, and
// unregistering an instance that was never registered succeeds.
DWORD UnregisterAsioDriver(const GUID& clsid, const wchar_t* driverListName) {
    WN_TRACE_INFO("UnregisterAsioDriver\n");
    wchar_t clsidText[kClsidTextChars];
    const HRESULT converted = ClsidToText(clsid, clsidText, ARRAYSIZE(clsidText));
    if (FAILED(converted)) {
        return static_cast<DWORD>(converted);
    }
    DeleteClassTree(clsidText);
    DeleteDriverListEntry(driverListName);
    return ERROR_SUCCESS;
}

HRESULT DllRegisterServerImpl() {
    WN_TRACE_INFO("DllRegisterServer\n");
    if (!gConfigSettings.IsValid()) {
        WN_TRACE_ERROR("DllRegisterServer no valid ASIO settings\n");
        ShowInvalidSettingsMessage(L"Register ASIO Driver");
        return E_FAIL;
    }
    for (size_t i = 0; i < gConfigSettings.GetInstanceCount(); ++i) {
        const MovraAsioConfig& config = gConfigSettings.GetInstance(i);
        // The display name serves both as the name of the list key and as the description. Names
        // must therefore differ between instances: a second one with the same name would replace
        // the first one's list entry.
        const DWORD error = RegisterAsioDriver(config.AsioDriverGUID, config.AsioDisplayName,
                                               config.AsioDisplayName, L"Apartment");
        if (error != ERROR_SUCCESS) {
            // Instances registered before stay registered.
            WN_TRACE_ERROR("DllRegisterServer RegisterAsioDriver failed, err=%d\n",
                           static_cast<int>(error));
            ShowFailureMessage(L"Registration", error, config.AsioDisplayName);
            return E_FAIL;
        }
    }
    return S_OK;
}

// Mirrors the registration, with the same check and the same stop at the first error. It finds the
// entries by the current settings, so an instance whose GUID or display name changed since it was
// registered keeps its old keys.
HRESULT DllUnregisterServerImpl() {
    WN_TRACE_INFO("DllUnregisterServer\n");
    if (!gConfigSettings.IsValid()) {
        WN_TRACE_ERROR("DllUnregisterServer no valid ASIO settings\n");
        ShowInvalidSettingsMessage(L"Unregister ASIO Driver");
        return E_FAIL;
    }
    for (size_t i = 0; i < gConfigSettings.GetInstanceCount(); ++i) {
        const MovraAsioConfig& config = gConfigSettings.GetInstance(i);
        const DWORD error = UnregisterAsioDriver(config.AsioDriverGUID, config.AsioDisplayName);
        if (error != ERROR_SUCCESS) {
            WN_TRACE_ERROR("DllUnregisterServer RegisterAsioDriver failed, err=%d\n",
                           static_cast<int>(error));
            ShowFailureMessage(L"Unregister", error, config.AsioDisplayName);
            return E_FAIL;
        }
    }
    return S_OK;
}
