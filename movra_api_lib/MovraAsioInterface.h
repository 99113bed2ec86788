#pragma once

#include "movra_api_lib/MovraDeviceInterface.h"

#include <windows.h>

// The device interface as the ASIO driver uses it: found by its ASIO instance
// number, with one wrapper per control request. Each wrapper returns the request's
// status; an answer of another length than its layout fails with
// ZSTATUS_LENGTH_MISMATCH. Single values reach the caller only on success;
// structures are written by the kernel driver straight into the caller's buffer,
// which is zeroed first and reads all zero after any failure.
class MovraAsioInterface : public MovraDeviceInterface {
public:
    // Instance 0 takes the first interface; otherwise the first interface that
    // answers the instance number wins. ZSTATUS_OBJECT_NOT_FOUND when none does.
    // requireVersion as for Open.
    ZSTATUS OpenDriver(const GUID& interfaceClass, uint32_t asioInstanceNumber,
                       bool requireVersion = true);

    ZSTATUS IoctlGetMinAsioBufferSize(uint32_t sampleRate, uint32_t* minBufferSize);
    ZSTATUS IoctlGetAsioBufferSize(uint32_t* bufferSize);
    // Rate counts above their arrays are cut to the arrays (traced).
    ZSTATUS IoctlAsioQuerySettings(AsioSettings* settings);
    // Channel counts above their arrays are cut to the arrays (traced).
    ZSTATUS IoctlAsioQueryChannels(AsioChannelList* channels);
    ZSTATUS IoctlAsioGetChannelInfo(const AsioChannelDescriptor& descriptor,
                                    AsioChannelProps* props);
    ZSTATUS IoctlAsioQueryLatencies(AsioLatencies* latencies);
    ZSTATUS IoctlAsioSetSampleRate(uint32_t sampleRate);
    ZSTATUS IoctlAsioSetFormat(bool dsd);
    ZSTATUS IoctlAsioGetInstanceNum(uint32_t* instanceNumber);
    ZSTATUS IoctlAsioGetThreadPrio(uint32_t* priority);
    ZSTATUS IoctlAsioSetThreadPrio(uint32_t priority);

    // Streaming.
    ZSTATUS IoctlAsioRegisterInstance(uint32_t asioInstanceNumber);
    ZSTATUS IoctlAsioRegisterSharedObjects(SharedDoubleBufferState* state, HANDLE switchEvent,
                                           HANDLE resetEvent, HANDLE latencyChangedEvent);
    ZSTATUS IoctlAsioAcquireChannel(const AsioChannelDescriptor& descriptor);
    ZSTATUS IoctlAsioAttachDoubleBuffer(const AsioChannelDescriptor& descriptor,
                                        uint32_t halfSizeBytes, uint32_t bitsPerSample,
                                        void* half0);
    ZSTATUS IoctlAsioEnableChannels(uint32_t bufferSize);
    ZSTATUS IoctlAsioDisableChannels();
    ZSTATUS IoctlAsioReleaseChannel(const AsioChannelDescriptor& descriptor);

private:
    ZSTATUS QueryValue(DWORD code, uint32_t* value);
    ZSTATUS SendValue(DWORD code, uint32_t value);
};
