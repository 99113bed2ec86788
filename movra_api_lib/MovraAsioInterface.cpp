/*
 * Finds the device interface that answers a given ASIO instance number and turns each ASIO control
 * request into one call on the base class's request methods. Requests that expect an answer go
 * through DoSyncIoctlExact, which also checks its length; those that only send data use
 * DoSyncIoctl. Single numbers share QueryValue and SendValue, while larger requests are built in
 * zeroed local structures. The wrappers keep no state of their own and enforce no order among the
 * requests, so the caller must open the interface first and sequence the streaming calls.
 */
#include "movra_api_lib/MovraAsioInterface.h"

#include "libwn/WnTrace.h"

#include <algorithm>
#include <string.h>

// Tries the interfaces in enumeration order, since an instance number can only be asked of an open
// one. With devices answering 1 and 2 and a request for 2, index 0 is opened, answers 1 and is
// closed; index 1 is opened, answers 2 and stays open for the caller.
ZSTATUS MovraAsioInterface::OpenDriver(const GUID& interfaceClass, uint32_t asioInstanceNumber,
                                       bool requireVersion) {
    MovraEnumerator enumerator;
    ZSTATUS status = enumerator.EnumerateMovraDevices(interfaceClass);
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("MovraAsioInterface::OpenDriver: EnumerateMovraDevices failed, err=0x%X\n",
                       status);
        return status;
    }
    // Instance 0 skips the number query, so whatever number the first interface has is accepted,
    // and the status of Open reaches the caller unchanged.
    if (asioInstanceNumber == 0) {
        status = Open(enumerator, 0, requireVersion);
        if (status != ZSTATUS_SUCCESS) {
            WN_TRACE_ERROR("MovraAsioInterface::OpenDriver: Open(0) failed, err=0x%X\n", status);
        }
        return status;
    }
    for (unsigned index = 0; index < enumerator.GetDeviceCount(); ++index) {
        status = Open(enumerator, index, requireVersion);
        // One interface that cannot be opened must not hide a later one that matches, so the
        // search goes on.
        if (status != ZSTATUS_SUCCESS) {
            WN_TRACE_ERROR("MovraAsioInterface::OpenDriver: Open(%u) failed, err=0x%X\n", index,
                           status);
            continue;
        }
        uint32_t number = 0;
        status = IoctlAsioGetInstanceNum(&number);
        if (status != ZSTATUS_SUCCESS) {
            WN_TRACE_ERROR("MovraAsioInterface::OpenDriver: IoctlAsioGetInstanceNum(%u) failed, "
                           "err=0x%X\n",
                           index, status);
            // Open succeeded for this index, so it has to be undone before the next index is
            // opened on the same object.
            Close();
            continue;
        }
        if (number == asioInstanceNumber) {
            WN_TRACE_INFO("MovraAsioInterface::OpenDriver: successfully opened "
                          "asioInstanceNumber=%u\n",
                          asioInstanceNumber);
            // Returns without Close: the interface just matched is the one the later requests run
            // on.
            return ZSTATUS_SUCCESS;
        }
        Close();
    }
    WN_TRACE_WARNING("MovraAsioInterface::OpenDriver: device with asioInstanceNumber %u not "
                     "found\n",
                     asioInstanceNumber);
    // Also the result when there were no devices, or when each one failed to open or to answer;
    // those individual statuses are found only in the trace.
    return ZSTATUS_OBJECT_NOT_FOUND;
}

// The answer lands in a local first, so on failure the caller's variable keeps its earlier value.
ZSTATUS MovraAsioInterface::QueryValue(DWORD code, uint32_t* value) {
    uint32_t answer = 0;
    const ZSTATUS status = DoSyncIoctlExact(code, NULL, 0, &answer, sizeof(answer));
    if (status == ZSTATUS_SUCCESS) {
        *value = answer;
    }
    return status;
}

ZSTATUS MovraAsioInterface::SendValue(DWORD code, uint32_t value) {
    return DoSyncIoctl(code, &value, sizeof(value), NULL, 0);
}

ZSTATUS MovraAsioInterface::IoctlGetMinAsioBufferSize(uint32_t sampleRate,
                                                      uint32_t* minBufferSize) {
    MinAsioBufferSizeRequest request;
    // Clears the whole request so that fields not set below go out as zero instead of leftover
    // stack bytes.
    memset(&request, 0, sizeof(request));
    request.SampleRate = sampleRate;
    // The kernel driver sees one buffer for both directions either way; a buffer of
    // its own for the answer keeps what the request sent from passing for it.
    MinAsioBufferSizeRequest answer;
    const ZSTATUS status = DoSyncIoctlExact(MOVRA_IOCTL_GET_MIN_ASIO_BUFFER_SIZE, &request,
                                            sizeof(request), &answer, sizeof(answer));
    if (status == ZSTATUS_SUCCESS) {
        *minBufferSize = answer.MinBufferSize;
    }
    return status;
}

// An answer of 0 still counts as success and is passed on; the compatible size calculation falls
// back to the minimum size in that case.
ZSTATUS MovraAsioInterface::IoctlGetAsioBufferSize(uint32_t* bufferSize) {
    return QueryValue(MOVRA_IOCTL_GET_ASIO_BUFFER_SIZE, bufferSize);
}

ZSTATUS MovraAsioInterface::IoctlAsioQuerySettings(AsioSettings* settings) {
    const ZSTATUS status =
        DoSyncIoctlExact(MOVRA_IOCTL_ASIO_QUERY_SETTINGS, NULL, 0, settings, sizeof(*settings));
    if (status != ZSTATUS_SUCCESS) {
        return status;
    }
    // Only the arrays' entries exist; a larger count must never lead past them.
    if (settings->PcmRateCount > kMovraMaxRates || settings->DsdRateCount > kMovraMaxRates) {
        // Traced before the cut, so the message shows the counts the kernel driver really gave.
        WN_TRACE_WARNING("MovraAsioInterface::IoctlAsioQuerySettings: rate counts %u/%u cut to "
                         "%u\n",
                         settings->PcmRateCount, settings->DsdRateCount, kMovraMaxRates);
        // Each count is cut on its own: if only one is too large, the other keeps its value. The
        // status stays a success, so the trace is the sole sign of a cut.
        settings->PcmRateCount = std::min(settings->PcmRateCount, kMovraMaxRates);
        settings->DsdRateCount = std::min(settings->DsdRateCount, kMovraMaxRates);
    }
    return status;
}

ZSTATUS MovraAsioInterface::IoctlAsioQueryChannels(AsioChannelList* channels) {
    const ZSTATUS status =
        DoSyncIoctlExact(MOVRA_IOCTL_ASIO_QUERY_CHANNELS, NULL, 0, channels, sizeof(*channels));
    if (status != ZSTATUS_SUCCESS) {
        return status;
    }
    // Same guard as for the rates: callers may loop up to either count without leaving its array.
    if (channels->InputCount > kMovraMaxChannels || channels->OutputCount > kMovraMaxChannels) {
        WN_TRACE_WARNING("MovraAsioInterface::IoctlAsioQueryChannels: channel counts %u/%u cut "
                         "to %u\n",
                         channels->InputCount, channels->OutputCount, kMovraMaxChannels);
        channels->InputCount = std::min(channels->InputCount, kMovraMaxChannels);
        channels->OutputCount = std::min(channels->OutputCount, kMovraMaxChannels);
    }
    return status;
}

ZSTATUS MovraAsioInterface::IoctlAsioGetChannelInfo(const AsioChannelDescriptor& descriptor,
                                                    AsioChannelProps* props) {
    return DoSyncIoctlExact(MOVRA_IOCTL_ASIO_GET_CHANNEL_INFO, &descriptor, sizeof(descriptor),
                            props, sizeof(*props));
}

ZSTATUS MovraAsioInterface::IoctlAsioQueryLatencies(AsioLatencies* latencies) {
    return DoSyncIoctlExact(MOVRA_IOCTL_ASIO_QUERY_LATENCIES, NULL, 0, latencies,
                            sizeof(*latencies));
}

ZSTATUS MovraAsioInterface::IoctlAsioSetSampleRate(uint32_t sampleRate) {
    return SendValue(MOVRA_IOCTL_ASIO_SET_SAMPLE_RATE, sampleRate);
}

ZSTATUS MovraAsioInterface::IoctlAsioSetFormat(bool dsd) {
    return SendValue(MOVRA_IOCTL_ASIO_SET_FORMAT,
                     dsd ? kMovraStreamFormatDsd : kMovraStreamFormatPcm);
}

ZSTATUS MovraAsioInterface::IoctlAsioGetInstanceNum(uint32_t* instanceNumber) {
    return QueryValue(MOVRA_IOCTL_ASIO_GET_INSTANCE_NUM, instanceNumber);
}

ZSTATUS MovraAsioInterface::IoctlAsioGetThreadPrio(uint32_t* priority) {
    return QueryValue(MOVRA_IOCTL_ASIO_GET_THREAD_PRIO, priority);
}

ZSTATUS MovraAsioInterface::IoctlAsioSetThreadPrio(uint32_t priority) {
    return SendValue(MOVRA_IOCTL_ASIO_SET_THREAD_PRIO, priority);
}

ZSTATUS MovraAsioInterface::IoctlAsioRegisterInstance(uint32_t asioInstanceNumber) {
    return SendValue(MOVRA_IOCTL_ASIO_REGISTER_INSTANCE, asioInstanceNumber);
}

// The pointer and the three handles are converted to request fields by MovraSlot. Nothing is
// duplicated or closed here, so the handles remain the caller's to close.
ZSTATUS MovraAsioInterface::IoctlAsioRegisterSharedObjects(SharedDoubleBufferState* state,
                                                           HANDLE switchEvent, HANDLE resetEvent,
                                                           HANDLE latencyChangedEvent) {
    SharedObjectsRequest request;
    memset(&request, 0, sizeof(request));
    request.DoubleBufferState = MovraSlot(state);
    request.SwitchEvent = MovraSlot(switchEvent);
    request.ResetEvent = MovraSlot(resetEvent);
    request.LatencyChangedEvent = MovraSlot(latencyChangedEvent);
    return DoSyncIoctl(MOVRA_IOCTL_ASIO_REGISTER_SHARED_OBJECTS, &request, sizeof(request), NULL,
                       0);
}

// Sends the whole descriptor, unlike attach and release, which pass on only its Second field.
ZSTATUS MovraAsioInterface::IoctlAsioAcquireChannel(const AsioChannelDescriptor& descriptor) {
    return DoSyncIoctl(MOVRA_IOCTL_ASIO_ACQUIRE_CHANNEL, &descriptor, sizeof(descriptor), NULL, 0);
}

// Only the address of the first half and the size of one half, in bytes, are sent; the request is
// given no separate address for the other half.
ZSTATUS MovraAsioInterface::IoctlAsioAttachDoubleBuffer(const AsioChannelDescriptor& descriptor,
                                                        uint32_t halfSizeBytes,
                                                        uint32_t bitsPerSample, void* half0) {
    AttachDoubleBufferRequest request;
    memset(&request, 0, sizeof(request));
    request.Second = descriptor.Second;
    request.HalfSizeBytes = halfSizeBytes;
    request.BitsPerSample = bitsPerSample;
    request.Half0 = MovraSlot(half0);
    return DoSyncIoctl(MOVRA_IOCTL_ASIO_ATTACH_DOUBLE_BUFFER, &request, sizeof(request), NULL, 0);
}

ZSTATUS MovraAsioInterface::IoctlAsioEnableChannels(uint32_t bufferSize) {
    return SendValue(MOVRA_IOCTL_ASIO_ENABLE_CHANNELS, bufferSize);
}

ZSTATUS MovraAsioInterface::IoctlAsioDisableChannels() {
    return DoSyncIoctl(MOVRA_IOCTL_ASIO_DISABLE_CHANNELS, NULL, 0, NULL, 0);
}

// Takes the same descriptor as the acquire call, but copies just Second into a zeroed request of
// its own layout.
ZSTATUS MovraAsioInterface::IoctlAsioReleaseChannel(const AsioChannelDescriptor& descriptor) {
    ReleaseChannelRequest request;
    memset(&request, 0, sizeof(request));
    request.Second = descriptor.Second;
    return DoSyncIoctl(MOVRA_IOCTL_ASIO_RELEASE_CHANNEL, &request, sizeof(request), NULL, 0);
}
