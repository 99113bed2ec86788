#pragma once

#include "libwn/WnStatusCodes.h"

#include <windows.h>

#include <stdint.h>
#include <vector>

// One ASIO instance of custom.ini. Text is UTF-16, zero-filled before loading.
struct MovraAsioConfig {
    GUID AsioDriverGUID;
    uint32_t AsioInstanceNumber; // 0 when absent
    wchar_t AsioDisplayName[100];
    wchar_t AsioControlPanel[MAX_PATH];
    wchar_t AsioControlPanelArgs[MAX_PATH];
    wchar_t ReportCompatibleBufferSizesFor[MAX_PATH];
};

// custom.ini beside the DLL: the kernel driver's interface class and the ASIO
// instances, each a COM class of its own. Read once, when the DLL loads.
class MovraConfigSettings {
public:
    MovraConfigSettings();

    // Reads custom.ini from the module's directory.
    ZSTATUS LoadSettings(HMODULE module);
    // The same for a file given by path.
    ZSTATUS LoadSettingsFromFile(const wchar_t* path);

    // Set once InterfaceGUID was read.
    bool IsLoaded() const { return mLoaded; }
    // Set once at least one instance was read.
    bool IsValid() const { return mValid; }

    const GUID& GetAudioInterfaceGuid() const { return mAudioInterfaceGuid; }
    // The class the ASIO device interfaces are listed under: Data1 of InterfaceGUID plus 1.
    const GUID& GetAsioInterfaceGuid() const { return mAsioInterfaceGuid; }

    size_t GetInstanceCount() const { return mInstances.size(); }
    const MovraAsioConfig& GetInstance(size_t index) const { return mInstances[index]; }
    // The first instance with that CLSID, or NULL.
    const MovraAsioConfig* FindInstance(const GUID& clsid) const;

private:
    void Clear();
    // LoadSettingsFromFile after the trace, where exceptions may still come out.
    ZSTATUS LoadFrom(const wchar_t* path);

    GUID mAudioInterfaceGuid;
    GUID mAsioInterfaceGuid;
    std::vector<MovraAsioConfig> mInstances;
    bool mLoaded;
    bool mValid;
};

// The process-wide settings, constructed before DllMain runs.
extern MovraConfigSettings gConfigSettings;

// Loads gConfigSettings once; a failure only leaves it invalid.
void LoadConfiguration(HMODULE module);

// The host program's file name with extension, without directory.
DWORD StoreProcessExeName();
const wchar_t* GetProcessExeName();
// For tests of host-dependent behaviour.
void SetProcessExeName(const wchar_t* name);
