/*
 * Loads the driver's configuration from custom.ini beside the module and offers a general ini
 * reader over the same library. LoadConfiguration fills gConfigSettings through LoadSettings,
 * LoadSettingsFromFile and LoadFrom, which reads the interface GUID and then one entry per ASIO
 * section until a section fails. Loaded means that the interface GUID was read, valid that at
 * least one instance was found as well. Exceptions from reading the file end at
 * LoadSettingsFromFile and become status codes. The name of the host executable is kept here too,
 * empty until it is stored or set.
 */
#include "movra_api_lib/MovraConfigSettings.h"
#include "movra_api_lib/MovraIniFile.h"

#include "libwn/WnGuid.h"
#include "libwn/WnModuleFileName.h"
#include "libwn/WnString.h"
#include "libwn/WnTrace.h"

// The ini text is read with the Win32 code page conversion; sections and keys then
// compare without case. This is the one file that includes the reader, so its
// implementation is compiled here.
#define SI_CONVERT_WIN32
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include <new>
#include <string.h>

MovraConfigSettings gConfigSettings;

namespace {

// Not UTF-8, no repeated keys, no values over several lines.
class IniFile : public CSimpleIniW {
public:
    IniFile() : CSimpleIniW(false, false, false) {}
};

const size_t kGuidTextChars = 100;
const size_t kSectionChars = 40;

wchar_t gProcessExeName[MAX_PATH];

// The text, the GUID and the line feed go out as one line, and not at all when Info is off.
void TraceInfoGuid(const char* text, const GUID& guid) {
    if ((GetTraceMask() & WN_TRACE_MASK_INFO) != 0) {
        TraceInfo("%s", text);
        gTraceContext->PrintGuid(guid);
        gTraceContext->PrintfEx("\n");
    }
}

// The GUID is cleared first, so both failures, a missing key and unreadable text, leave it all
// zero.
ZSTATUS QueryGuidValue(GUID& guid, const IniFile& ini, const wchar_t* section, const wchar_t* key) {
    memset(&guid, 0, sizeof(guid));
    const wchar_t* value = ini.GetValue(section, key, NULL);
    if (value == NULL) {
        WN_TRACE_WARNING_W(L"QueryGuidValue: section:'%s' key:'%s' not present\n", section, key);
        return ZSTATUS_OBJECT_NOT_FOUND;
    }
    WN_TRACE_INFO_W(L"QueryGuidValue: section:'%s' key:'%s' = '%s'\n", section, key, value);

    // GetValue returns a pointer into the reader's own data, so the quotes are removed from a
    // copy. A GUID with braces has 38 characters, 40 with quotes, which fits the 100.
    wchar_t text[kGuidTextChars];
    WnStringCopy(text, value, ARRAYSIZE(text));
    WnStringRemoveQuotes(text, L'"');

    WnGuid converted;
    if (FAILED(converted.GuidFromString(text))) {
        WN_TRACE_ERROR_W(
            L"QueryGuidValue: section:'%s' conversion of GUID %s='%s' failed, invalid format.\n",
            section, key, text);
        return ZSTATUS_INVALID_FORMAT;
    }
    guid = converted.Get();
    return ZSTATUS_SUCCESS;
}

// Reports a missing key and an empty value with different status codes, and in both cases leaves
// an empty string in the buffer. Reads of optional keys ignore the status and rely on that.
ZSTATUS QueryStringValue(wchar_t* buffer, size_t maxChars, const IniFile& ini,
                         const wchar_t* section, const wchar_t* key) {
    WN_ASSERT_TEXT(maxChars >= 2, "maxChars>=2");
    if (maxChars > 0) {
        buffer[0] = 0;
    }
    const wchar_t* value = ini.GetValue(section, key, NULL);
    if (value == NULL) {
        WN_TRACE_INFO_W(L"QueryStringValue: key %s not present\n", key);
        return ZSTATUS_OBJECT_NOT_FOUND;
    }
    // A value of nothing but its quotes is as empty as none.
    if (value[0] == 0 || WnStringEqualNoCase(value, L"\"\"")) {
        WN_TRACE_INFO_W(L"QueryStringValue: key %s set to an empty string\n", key);
        return ZSTATUS_INVALID_PARAMETER;
    }
    WN_TRACE_INFO_W(L"QueryStringValue: key %s = '%s'\n", key, value);
    if (maxChars > 0) {
        // The quotes are copied and stripped afterwards, so they need room in the buffer: "abc"
        // takes five characters plus the terminator before it shrinks to abc.
        WnStringCopy(buffer, value, maxChars);
        WnStringRemoveQuotes(buffer, L'"');
    }
    return ZSTATUS_SUCCESS;
}

ZSTATUS LoadAsioInstanceSettings(MovraAsioConfig& config, const IniFile& ini, unsigned index) {
    // Clearing the raw bytes requires MovraAsioConfig to stay a plain structure; a member such as
    // std::wstring would be corrupted. It also gives the optional fields their empty default.
    memset(&config, 0, sizeof(config));

    wchar_t section[kSectionChars];
    // Index 0 reads [ASIO], index 1 [ASIO1], index 2 [ASIO2].
    if (index == 0) {
        WnStringCopy(section, L"ASIO", ARRAYSIZE(section));
    } else {
        WnStringPrintf(section, ARRAYSIZE(section), L"ASIO%u", index);
    }

    // The GUID and the display name are required. A failure of either ends the list in LoadFrom,
    // so the sections after it are not looked at.
    ZSTATUS status = QueryGuidValue(config.AsioDriverGUID, ini, section, L"AsioDriverGUID");
    if (status != ZSTATUS_SUCCESS) {
        return status;
    }
    TraceInfoGuid("LoadAsioInstanceSettings: AsioDriverGuid is ", config.AsioDriverGUID);

    status = QueryStringValue(config.AsioDisplayName, ARRAYSIZE(config.AsioDisplayName), ini,
                              section, L"AsioDisplayName");
    if (status != ZSTATUS_SUCCESS) {
        return status;
    }
    WN_TRACE_INFO("LoadAsioInstanceSettings: AsioDriverName is '%S'\n", config.AsioDisplayName);

    // Zero, negative and unreadable numbers all mean "no instance number".
    const long instanceNumber = ini.GetLongValue(section, L"AsioInstanceNumber", 0);
    // The sign is checked before the cast; -1 would otherwise turn into 4294967295.
    if (instanceNumber > 0) {
        config.AsioInstanceNumber = static_cast<uint32_t>(instanceNumber);
        WN_TRACE_INFO("LoadAsioInstanceSettings: AsioInstanceNumber is %u\n",
                      config.AsioInstanceNumber);
    }

    // The remaining keys are optional: an absent one leaves its field empty.
    QueryStringValue(config.AsioControlPanel, ARRAYSIZE(config.AsioControlPanel), ini, section,
                     L"AsioControlPanel");
    WN_TRACE_INFO("LoadAsioInstanceSettings: AsioControlPanelExe is '%S'\n",
                  config.AsioControlPanel);
    QueryStringValue(config.AsioControlPanelArgs, ARRAYSIZE(config.AsioControlPanelArgs), ini,
                     section, L"AsioControlPanelArgs");
    WN_TRACE_INFO("LoadAsioInstanceSettings: AsioControlPanelExeArgs is '%S'\n",
                  config.AsioControlPanelArgs);
    QueryStringValue(config.ReportCompatibleBufferSizesFor,
                     ARRAYSIZE(config.ReportCompatibleBufferSizesFor), ini, section,
                     L"ReportCompatibleBufferSizesFor");
    WN_TRACE_INFO("LoadAsioInstanceSettings: ReportCompatibleBufferSizesExeList is '%S'\n",
                  config.ReportCompatibleBufferSizesFor);
    return ZSTATUS_SUCCESS;
}

} // namespace

MovraConfigSettings::MovraConfigSettings()
    : mAudioInterfaceGuid(), mAsioInterfaceGuid(), mInstances(), mLoaded(false), mValid(false) {}

// Runs at the start of each load and again after an exception, so that neither an earlier file nor
// a half-finished load leaves settings behind.
void MovraConfigSettings::Clear() {
    mLoaded = false;
    mValid = false;
    mInstances.clear();
    memset(&mAudioInterfaceGuid, 0, sizeof(mAudioInterfaceGuid));
    memset(&mAsioInterfaceGuid, 0, sizeof(mAsioInterfaceGuid));
}

ZSTATUS MovraConfigSettings::LoadSettings(HMODULE module) {
    Clear();

    WnModuleFileName moduleName;
    const DWORD error = moduleName.InitWithModuleHandle(module);
    if (error != ERROR_SUCCESS) {
        WN_TRACE_ERROR("MovraConfigSettings::LoadSettings: InitWithModuleHandle failed, err=0x%X\n",
                       error);
        return error;
    }

    // No separator is inserted, so GetDirectory has to end in a backslash: C:\Drv\foo.dll leads to
    // C:\Drv\custom.ini.
    wchar_t path[MAX_PATH];
    WnStringCopy(path, moduleName.GetDrive(), ARRAYSIZE(path));
    WnStringAppend(path, moduleName.GetDirectory(), ARRAYSIZE(path));
    WnStringAppend(path, L"custom.ini", ARRAYSIZE(path));
    return LoadSettingsFromFile(path);
}

ZSTATUS MovraConfigSettings::LoadSettingsFromFile(const wchar_t* path) {
    Clear();
    WN_TRACE_INFO_W(L"MovraConfigSettings::LoadSettings: loading '%s'\n", path);
    try {
        return LoadFrom(path);
    } catch (const std::bad_alloc&) {
        Clear();
        WN_TRACE_ERROR("MovraConfigSettings::LoadSettings: out of memory\n");
        return ZSTATUS_NO_MEMORY;
    } catch (...) {
        Clear();
        WN_TRACE_ERROR("MovraConfigSettings::LoadSettings: unexpected exception\n");
        return ZSTATUS_INTERNAL_ERROR;
    }
}

ZSTATUS MovraConfigSettings::LoadFrom(const wchar_t* path) {
    IniFile ini;
    const SI_Error rc = ini.LoadFile(path);
    if (rc < 0) {
        WN_TRACE_ERROR_W(L"MovraConfigSettings::LoadSettings: LoadFile(%s) failed, rc=%d\n", path,
                         rc);
        return ZSTATUS_CANNOT_OPEN_INI_FILE;
    }

    const ZSTATUS status =
        QueryGuidValue(mAudioInterfaceGuid, ini, L"DriverInterface", L"InterfaceGUID");
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR(
            "MovraConfigSettings::LoadSettings: configuration error: %s not present, err=0x%X\n",
            "InterfaceGUID", status);
        return status;
    }
    TraceInfoGuid("MovraConfigSettings::LoadSettings: DriverInterfaceGuidAudio is ",
                  mAudioInterfaceGuid);

    // The ASIO interface GUID is not in the file but derived: a Data1 of 0x12345678 gives
    // 0x12345679, with the other fields unchanged. Data1 is unsigned, so 0xFFFFFFFF wraps to 0.
    mAsioInterfaceGuid = mAudioInterfaceGuid;
    mAsioInterfaceGuid.Data1 += 1;
    mLoaded = true;

    // Instances are numbered without gaps: the first section that cannot be read ends the list.
    for (unsigned index = 0;; ++index) {
        MovraAsioConfig config;
        // With sections ASIO, ASIO1 and ASIO3 the list gets two entries, since ASIO2 is missing.
        if (LoadAsioInstanceSettings(config, ini, index) != ZSTATUS_SUCCESS) {
            break;
        }
        mInstances.push_back(config);
    }
    // Finding no instance still returns success; the settings are then loaded but not valid.
    mValid = !mInstances.empty();
    return ZSTATUS_SUCCESS;
}

// The pointer refers to an element of mInstances and becomes invalid with the next load or Clear.
// If two instances share a GUID the lower-numbered one is returned, and NULL when none matches.
const MovraAsioConfig* MovraConfigSettings::FindInstance(const GUID& clsid) const {
    for (const MovraAsioConfig& config : mInstances) {
        if (memcmp(&config.AsioDriverGUID, &clsid, sizeof(GUID)) == 0) {
            return &config;
        }
    }
    return NULL;
}

void LoadConfiguration(HMODULE module) {
    // Settings already valid are kept, while an earlier attempt that failed or found no instance
    // is repeated on the next call.
    if (gConfigSettings.IsValid()) {
        WN_TRACE_INFO("LoadConfiguration: already done\n");
        return;
    }
    const ZSTATUS status = gConfigSettings.LoadSettings(module);
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("LoadConfiguration: LoadSettings failed, err=0x%X\n", status);
    }
    if (gConfigSettings.IsValid()) {
        WN_TRACE_INFO("LoadConfiguration: ASIO configuration settings successfully loaded\n");
    } else {
        WN_TRACE_ERROR("LoadConfiguration: invalid ASIO configuration settings\n");
    }
}

DWORD StoreProcessExeName() {
    WnModuleFileName exe;
    // A NULL name yields the executable that started the process, not a DLL this code may be part
    // of. On failure the stored name is left as it was.
    const DWORD error = exe.InitWithModuleHandle(GetModuleHandleW(NULL));
    if (error != ERROR_SUCCESS) {
        WN_TRACE_ERROR("StoreProcessExeName: InitWithModuleHandle failed, err=0x%X\n", error);
        return error;
    }
    WnStringCopy(gProcessExeName, exe.GetName(), ARRAYSIZE(gProcessExeName));
    WnStringAppend(gProcessExeName, exe.GetExtension(), ARRAYSIZE(gProcessExeName));
    return ERROR_SUCCESS;
}

const wchar_t* GetProcessExeName() {
    return gProcessExeName;
}

void SetProcessExeName(const wchar_t* name) {
    WnStringCopy(gProcessExeName, name, ARRAYSIZE(gProcessExeName));
}

// ---------------------------------------------------------------------------------
// MovraIniFile: the same reader for other files of the form.

// As custom.ini is read, but keeping every value of a repeated key.
class MovraIniFile::Impl : public CSimpleIniW {
public:
    Impl() : CSimpleIniW(false, true, false) {}
};

MovraIniFile::MovraIniFile() : mImpl(new Impl) {}

MovraIniFile::~MovraIniFile() {
    delete mImpl;
}

bool MovraIniFile::LoadFile(const wchar_t* path) {
    // SimpleIni adds a load to the data it already holds; without the reset, repeated keys would
    // pile up values from both files.
    mImpl->Reset();
    return mImpl->LoadFile(path) >= 0;
}

bool MovraIniFile::LoadText(const std::string& text) {
    mImpl->Reset();
    return mImpl->LoadData(text.data(), text.size()) >= 0;
}

namespace {

// SimpleIni collects names in sorted order, so they are put back into load order: [b] followed by
// [a] comes out as b, a. The strings are copied, so the result outlives the reader's data.
std::vector<std::wstring> InFileOrder(CSimpleIniW::TNamesDepend names) {
    names.sort(CSimpleIniW::Entry::LoadOrder());
    std::vector<std::wstring> result;
    for (const CSimpleIniW::Entry& entry : names) {
        result.push_back(entry.pItem);
    }
    return result;
}

} // namespace

std::vector<std::wstring> MovraIniFile::Sections() const {
    CSimpleIniW::TNamesDepend names;
    mImpl->GetAllSections(names);
    return InFileOrder(names);
}

std::vector<std::wstring> MovraIniFile::Keys(const wchar_t* section) const {
    CSimpleIniW::TNamesDepend names;
    mImpl->GetAllKeys(section, names);
    return InFileOrder(names);
}

// The pointer belongs to the reader and dies with the next load or with this object; a missing key
// gives NULL.
const wchar_t* MovraIniFile::Value(const wchar_t* section, const wchar_t* key) const {
    return mImpl->GetValue(section, key, NULL);
}

// For a key given as k=1 and then k=2 the result is 1, 2; an absent key gives an empty list.
std::vector<std::wstring> MovraIniFile::Values(const wchar_t* section, const wchar_t* key) const {
    CSimpleIniW::TNamesDepend values;
    mImpl->GetAllValues(section, key, values);
    return InFileOrder(values);
}
