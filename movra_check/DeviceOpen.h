#pragma once

// The open that the snapshot and the check share: the interface that answers the
// instance, as the driver picks it, without requiring the interface version (both
// report it), and the reason in words when there is none.

#include "movra_api_lib/MovraAsioInterface.h"

#include <string>

ZSTATUS OpenInstance(MovraAsioInterface& device, const GUID& asioInterfaceClass,
                     uint32_t asioInstanceNumber, std::wstring* absentReason);

// "0xEE000071 (ZSTATUS_DEVICE_REMOVED)", or for a Windows error code its number and
// the system's sentence: "Windows error 32 (Sharing violation)".
std::wstring StatusText(ZSTATUS status);
std::wstring WindowsErrorText(unsigned long error);
std::wstring GuidText(const GUID& guid);
std::wstring NumberText(uint64_t value);
