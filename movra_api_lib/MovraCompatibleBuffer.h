#pragma once

// CompatibleBufferSize mode, for hosts that take only a power of two: which hosts get
// it and which size they are offered. The driver decides by these, and the control
// panel tells by them what such a host sees.

#include <stdint.h>

// Hosts always given the mode, whatever ReportCompatibleBufferSizesFor names.
const wchar_t* const kMovraCompatibleHosts[] = {L"ProTools.exe", L"ProToolsFirst.exe"};

// The one size a host in the mode is offered in PCM (in DSD the mode changes
// nothing): the smallest power of two not below the device's buffer size, or below
// its minimum at the current rate when the kernel driver's buffer size request
// answered 0; a size above 2^31 is offered as it is.
inline uint32_t MovraCompatibleBufferSize(uint32_t bufferSize, uint32_t minBufferSize,
                                          bool useMinimum) {
    const uint32_t size = useMinimum ? minBufferSize : bufferSize;
    uint32_t p = 1;
    while (p != 0 && p < size) {
        p <<= 1;
    }
    return p != 0 ? p : size;
}
