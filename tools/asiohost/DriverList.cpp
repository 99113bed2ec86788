/*
 * Reads the ASIO driver subkeys from the registry, resolves each one's CLSID to a COM class and
 * DLL, and creates a driver object from one such entry. The registry is read afresh on each
 * listing or lookup, so nothing is cached between calls. An entry carries flags for how far its
 * registration resolved, and opening a driver turns the first flag that is unset into the error
 * text. The driver instance holds the COM reference together with two flags that its user sets
 * after creating buffers and starting; teardown undoes just what those flags record. COM has to be
 * initialised on the calling thread before a driver is opened, as nothing here does so.
 */
#include "tools/asiohost/DriverList.h"

#include <objbase.h>
#include <stdio.h>

namespace {

const wchar_t kDriverListPath[] = L"SOFTWARE\\ASIO";

// A REG_SZ or REG_EXPAND_SZ value (expanded); empty when there is none.
std::wstring ReadString(HKEY root, const std::wstring& path, const wchar_t* name, REGSAM view) {
    HKEY key = NULL;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) {
        return std::wstring();
    }
    // A registry string may be stored without its terminating zero. The buffer starts zeroed and
    // the size offered is one wchar_t short, so up to 1023 characters are read and a zero still
    // follows them. A longer value makes the query fail and counts as absent.
    wchar_t buffer[1024] = {0};
    DWORD bytes = sizeof(buffer) - sizeof(wchar_t);
    DWORD type = REG_NONE;
    const LONG result =
        RegQueryValueExW(key, name, NULL, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return std::wstring();
    }
    if (type == REG_EXPAND_SZ) {
        wchar_t expanded[1024];
        const DWORD chars = ExpandEnvironmentStringsW(buffer, expanded, ARRAYSIZE(expanded));
        // The count includes the terminator; 0 means failure, and a count above 1024 is the size
        // that would have been needed. In both cases the unexpanded text is returned instead.
        if (chars != 0 && chars <= ARRAYSIZE(expanded)) {
            return expanded;
        }
    }
    return buffer;
}

// The key is opened for reading, so one that exists but denies access counts as missing too.
bool KeyExists(HKEY root, const std::wstring& path, REGSAM view) {
    HKEY key = NULL;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

// COM finds a DLL given without a folder on the search path, so look there too.
bool FileExists(const std::wstring& path) {
    if (path.empty()) {
        return false;
    }
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return true;
    }
    // A path with a separator names one place, so it is not searched for. Only a bare name such as
    // "driver.dll" goes on to the search.
    if (path.find_first_of(L"\\/") != std::wstring::npos) {
        return false;
    }
    wchar_t found[MAX_PATH];
    // A result too long for the buffer gives the needed length, which is also nonzero, so the file
    // still counts as found.
    return SearchPathW(NULL, path.c_str(), NULL, MAX_PATH, found, NULL) != 0;
}

// Each step depends on the one before: without a valid CLSID there is no class to look up, and the
// later fields keep their defaults of false and empty. A view of 0 is this program's own registry
// view.
DriverEntry ReadEntry(const std::wstring& name, REGSAM view) {
    DriverEntry entry;
    entry.key = name;
    const std::wstring path = std::wstring(kDriverListPath) + L"\\" + name;
    entry.clsidText = ReadString(HKEY_LOCAL_MACHINE, path, L"CLSID", view);
    entry.description = ReadString(HKEY_LOCAL_MACHINE, path, L"Description", view);
    if (!entry.clsidText.empty()) {
        std::wstring text = entry.clsidText;
        entry.clsidValid = CLSIDFromString(&text[0], &entry.clsid) == NOERROR;
    }
    if (entry.clsidValid) {
        const std::wstring classPath = L"CLSID\\" + entry.clsidText;
        entry.classRegistered = KeyExists(HKEY_CLASSES_ROOT, classPath, view);
        // A NULL name reads the key's default value, which is where COM keeps the DLL's path.
        entry.dllPath = ReadString(HKEY_CLASSES_ROOT, classPath + L"\\InprocServer32", NULL, view);
        // Only this view's DLLs can be loaded here, so only they are looked for.
        entry.dllPresent = view == 0 && FileExists(entry.dllPath);
    }
    return entry;
}

std::vector<DriverEntry> ReadDriverList(REGSAM view) {
    std::vector<DriverEntry> entries;
    HKEY key = NULL;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDriverListPath, 0, KEY_READ | view, &key) !=
        ERROR_SUCCESS) {
        return entries;
    }
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // Must be reset on each pass, as the call overwrites it with the length of the name it
        // returned. 256 characters hold the longest key name, 255, and its terminator.
        DWORD chars = ARRAYSIZE(name);
        // Any failure ends the list, the normal one being that no subkey is left at this index.
        if (RegEnumKeyExW(key, i, name, &chars, NULL, NULL, NULL, NULL) != ERROR_SUCCESS) {
            break;
        }
        entries.push_back(ReadEntry(name, view));
    }
    RegCloseKey(key);
    return entries;
}

// Why a registered DLL that is there gave no driver object, in words.
std::string CreateFailureText(HRESULT hr) {
    // Each text continues a sentence that begins with the DLL's path, so it starts with a verb.
    // HRESULT_FROM_WIN32 wraps a Win32 code: ERROR_MOD_NOT_FOUND, 126, arrives as 0x8007007E. The
    // caller appends the number, so the default case still leaves something to look up.
    switch (hr) {
    case CLASS_E_CLASSNOTAVAILABLE:
        return "does not make the class it is registered for: its configuration beside it "
               "(custom.ini) is missing or names another CLSID";
    case HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND):
        return "cannot be loaded: it or a DLL it needs is missing";
    case HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT):
        return "cannot be loaded: it is not a DLL of this architecture";
    case HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED):
        return "cannot be read (access denied)";
    case E_OUTOFMEMORY:
        return "found no memory for the driver";
    case REGDB_E_CLASSNOTREG:
        return "is not registered for this architecture's hosts";
    default:
        return "did not make a driver object";
    }
}

} // namespace

std::vector<DriverEntry> ListDrivers() {
    return ReadDriverList(0);
}

std::vector<DriverEntry> ListOtherArchitectureOnly(int* otherBits) {
    *otherBits = 0;
    REGSAM view = 0;
    if (sizeof(void*) == 8) {
        view = KEY_WOW64_32KEY;
        *otherBits = 32;
    } else {
        // Only a 32-bit program on 64-bit Windows has another view beside its own.
        BOOL wow64 = FALSE;
        // A failed query is treated like 32-bit Windows: no entries, and *otherBits stays 0.
        if (!IsWow64Process(GetCurrentProcess(), &wow64) || !wow64) {
            return std::vector<DriverEntry>();
        }
        view = KEY_WOW64_64KEY;
        *otherBits = 64;
    }
    const std::vector<DriverEntry> own = ListDrivers();
    std::vector<DriverEntry> otherOnly;
    for (const DriverEntry& entry : ReadDriverList(view)) {
        bool inOwn = false;
        for (const DriverEntry& mine : own) {
            // Registry key names ignore case, so "Foo" in one view and "FOO" in the other are the
            // same driver.
            inOwn = inOwn || CompareStringOrdinal(mine.key.c_str(), -1, entry.key.c_str(), -1,
                                                  TRUE) == CSTR_EQUAL;
        }
        if (!inOwn) {
            otherOnly.push_back(entry);
        }
    }
    return otherOnly;
}

// *entry is written only on a match, so the caller's value survives a failed lookup.
bool FindDriver(const std::wstring& name, DriverEntry* entry) {
    for (const DriverEntry& candidate : ListDrivers()) {
        if (CompareStringOrdinal(candidate.key.c_str(), -1, name.c_str(), -1, TRUE) == CSTR_EQUAL) {
            *entry = candidate;
            return true;
        }
    }
    return false;
}

std::string UnknownDriverError(const std::wstring& name) {
    int otherBits = 0;
    for (const DriverEntry& entry : ListOtherArchitectureOnly(&otherBits)) {
        if (CompareStringOrdinal(entry.key.c_str(), -1, name.c_str(), -1, TRUE) == CSTR_EQUAL) {
            char text[400];
            // The host's own width is the opposite of the other view's: otherBits 32 means that
            // this is a 64-bit host. When otherBits is 0 the list is empty and the loop body does
            // not run.
            wsprintfA(text,
                      "driver \"%s\" is registered for %d-bit hosts only: this %d-bit host "
                      "cannot load it",
                      Ascii(entry.key).c_str(), otherBits, otherBits == 32 ? 64 : 32);
            return text;
        }
    }
    return "unknown driver \"" + Ascii(name) + "\": not in the driver list (see 'list')";
}

// Works per UTF-16 unit, so a character stored as a surrogate pair becomes two '?'.
std::string Ascii(const std::wstring& text) {
    std::string ascii;
    for (wchar_t c : text) {
        ascii += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    return ascii;
}

std::string Ascii(const char* text, size_t maxChars) {
    std::string ascii;
    // The limit is tested before the character is read, so a fixed-size field filled to its end
    // without a terminator is not overrun.
    for (size_t i = 0; i < maxChars && text[i] != 0; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        ascii += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    return ascii;
}

// The driver must be open. canSampleRate only asks and does not switch the rate; any answer but
// ASE_OK leaves the rate out. The DSD table runs from 64 x 44100 = 2822400 to 512 x 48000 =
// 24576000.
std::vector<double> AcceptedRates(DriverInstance& driver, bool dsd) {
    static const double kPcmRates[] = {8000,   11025,  16000,  22050,  24000,  32000,
                                       44100,  48000,  64000,  88200,  96000,  128000,
                                       176400, 192000, 352800, 384000, 705600, 768000};
    static const double kDsdRates[] = {2822400,  3072000,  5644800,  6144000,
                                       11289600, 12288000, 22579200, 24576000};
    std::vector<double> accepted;
    const double* first = dsd ? kDsdRates : kPcmRates;
    const size_t count = dsd ? ARRAYSIZE(kDsdRates) : ARRAYSIZE(kPcmRates);
    for (size_t i = 0; i < count; ++i) {
        if (driver->canSampleRate(first[i]) == ASE_OK) {
            accepted.push_back(first[i]);
        }
    }
    return accepted;
}

std::string RateListText(const std::vector<double>& rates) {
    if (rates.empty()) {
        return "none";
    }
    std::string text;
    for (double rate : rates) {
        char number[32];
        // Fixed notation without decimals keeps large rates readable: 24576000 does not turn into
        // an exponent form.
        snprintf(number, sizeof(number), "%.0f", rate);
        text += (text.empty() ? "" : ", ") + std::string(number);
    }
    return text + " Hz";
}

// Returns string literals, so the pointer stays valid and is not to be freed.
const char* AsioErrorName(ASIOError error) {
    switch (error) {
    case ASE_OK:
        return "ASE_OK";
    case ASE_SUCCESS:
        return "ASE_SUCCESS";
    case ASE_NotPresent:
        return "ASE_NotPresent";
    case ASE_HWMalfunction:
        return "ASE_HWMalfunction";
    case ASE_InvalidParameter:
        return "ASE_InvalidParameter";
    case ASE_InvalidMode:
        return "ASE_InvalidMode";
    case ASE_SPNotAdvancing:
        return "ASE_SPNotAdvancing";
    case ASE_NoClock:
        return "ASE_NoClock";
    case ASE_NoMemory:
        return "ASE_NoMemory";
    default:
        return "unknown ASIOError";
    }
}

bool DriverInstance::Open(const DriverEntry& entry, std::string* error) {
    bool initFailed = false;
    if (!Open(entry, error, &initFailed)) {
        // After a failed init the other overload still holds the object; this releases it.
        Close();
        return false;
    }
    return true;
}

// Closes whatever was open first, so an instance can be reused. The checks follow the order in
// which an entry is resolved, so the message names the earliest cause. Up to the creation of the
// object a failure leaves mAsio null.
bool DriverInstance::Open(const DriverEntry& entry, std::string* error, bool* initFailed) {
    Close();
    *initFailed = false;
    const std::string name = Ascii(entry.key);
    if (!entry.clsidValid) {
        *error = "driver \"" + name + "\": its CLSID value is missing or malformed";
        return false;
    }
    if (!entry.classRegistered) {
        *error = "driver \"" + name + "\": its class " + Ascii(entry.clsidText) +
                 " is not registered (register its DLL again with regsvr32)";
        return false;
    }
    if (!entry.dllPresent) {
        *error = "driver \"" + name + "\": " +
                 (entry.dllPath.empty() ? std::string("its class names no DLL")
                                        : "its DLL " + Ascii(entry.dllPath) + " is missing") +
                 " (reinstall the driver)";
        return false;
    }
    void* object = NULL;
    // A driver's IID is its CLSID.
    const HRESULT hr =
        CoCreateInstance(entry.clsid, NULL, CLSCTX_INPROC_SERVER, entry.clsid, &object);
    // Success with a null object is also treated as a failure, since init is called through the
    // pointer next.
    if (FAILED(hr) || object == NULL) {
        char code[16];
        wsprintfA(code, "0x%08lX", static_cast<unsigned long>(hr));
        *error = "driver \"" + name + "\": " + Ascii(entry.dllPath) + " " +
                 CreateFailureText(hr) + " (CoCreateInstance " + code + ")";
        return false;
    }
    // From here the instance owns the reference. It is stored before init so that ErrorMessage can
    // ask the driver why init failed and Close can release it.
    mAsio = static_cast<IASIO*>(object);
    // Some drivers want a window for their dialogs; a console may have one.
    if (mAsio->init(GetConsoleWindow()) != ASIOTrue) {
        *error = "driver \"" + name + "\": init failed: " + ErrorMessage();
        *initFailed = true;
        return false;
    }
    return true;
}

// Clearing the flag makes a second call do nothing, so Close can call this whether or not the run
// was already stopped.
void DriverInstance::Stop() {
    if (mAsio != nullptr && mStarted) {
        mAsio->stop();
        mStarted = false;
    }
}

void DriverInstance::Close() {
    if (mAsio == nullptr) {
        return;
    }
    // Buffers may still be in use by the driver's callbacks until it has stopped, so stopping
    // comes before disposing. Clearing each flag and the pointer lets Close run again, as the
    // destructor does, without effect.
    Stop();
    if (mBuffersCreated) {
        mAsio->disposeBuffers();
        mBuffersCreated = false;
    }
    mAsio->Release();
    mAsio = nullptr;
}

// Needs a created driver, as mAsio is used without a check; one whose init failed will do.
std::string DriverInstance::ErrorText() const {
    // Room beyond the 124 characters a driver may write, in case it writes more.
    char message[256] = {0};
    mAsio->getErrorMessage(message);
    message[sizeof(message) - 1] = 0;
    return Ascii(message, 124);
}

std::string DriverInstance::ErrorMessage() const {
    const std::string text = ErrorText();
    return text.empty() ? std::string("(the driver gave no message)") : text;
}
