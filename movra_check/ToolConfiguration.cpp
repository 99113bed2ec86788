/*
 * Loads the driver's configuration and picks one ASIO instance from it by number. The tests run
 * from the file itself to the interface class to the instances, so the sentence in *error names
 * the first thing that stops the driver's settings from being used. *chosen is written only when
 * true is returned, while *config is loaded into in either case.
 */
#include "movra_check/DeviceCheck.h"
#include "movra_check/DeviceOpen.h"

bool ChooseConfiguredInstance(const std::wstring& iniPath, uint32_t instanceNumber,
                              MovraConfigSettings* config, MovraAsioConfig* chosen,
                              std::wstring* error) {
    const std::wstring what = L"The driver's configuration " + iniPath;
    const ZSTATUS status = config->LoadSettingsFromFile(iniPath.c_str());
    if (status == ZSTATUS_CANNOT_OPEN_INI_FILE) {
        // Separates a file that is missing or out of reach, where the system's error is quoted,
        // from one that exists but could not be read as an ini file.
        const DWORD attributes = GetFileAttributesW(iniPath.c_str());
        *error = what + L" cannot be read" +
                 (attributes == INVALID_FILE_ATTRIBUTES ? L": " + WindowsErrorText(GetLastError())
                                                        : std::wstring(L" as an ini file")) +
                 L".";
        return false;
    }
    if (!config->IsLoaded()) {
        *error = what + (status == ZSTATUS_INVALID_FORMAT
                             ? L": InterfaceGUID of [DriverInterface] is not a GUID in braces."
                             : L" has no InterfaceGUID in [DriverInterface] (the kernel driver's "
                               L"interface class, a GUID in braces).");
        return false;
    }
    if (!config->IsValid()) {
        *error = what + L" names no ASIO instance: [ASIO] needs AsioDriverGUID (a GUID in braces) "
                        L"and AsioDisplayName.";
        return false;
    }
    // This comes after the IsValid test because it takes the first instance without looking at the
    // count.
    if (instanceNumber == 0) {
        *chosen = config->GetInstance(0);
        return true;
    }
    std::wstring numbers;
    for (size_t i = 0; i < config->GetInstanceCount(); ++i) {
        const MovraAsioConfig& instance = config->GetInstance(i);
        // The first match wins when two sections carry the same number.
        if (instance.AsioInstanceNumber == instanceNumber) {
            *chosen = instance;
            return true;
        }
        // Instances without a number cannot be asked for by one, so they are left out: 0, 3 and 5
        // give "it has 3, 5".
        if (instance.AsioInstanceNumber != 0) {
            numbers += (numbers.empty() ? L"" : L", ") + NumberText(instance.AsioInstanceNumber);
        }
    }
    *error = L"custom.ini has no ASIO instance with AsioInstanceNumber " +
             NumberText(instanceNumber) +
             (numbers.empty() ? std::wstring(L" (none of its instances has a number)")
                              : L" (it has " + numbers + L")") +
             L".";
    return false;
}
