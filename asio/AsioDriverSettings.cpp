// Device settings and channels as the host sees them: the cached settings, the
// channel list, buffer sizes and latencies.
#include "asio/AsioDriver.h"

#include "libwn/WnString.h"
#include "libwn/WnTrace.h"
#include "movra_api_lib/MovraCompatibleBuffer.h"

#include <string.h>

namespace {

bool IsTokenSeparator(wchar_t c) {
    return c == L',' || c == L' ' || c == L'\t';
}

} // namespace

ZSTATUS AsioDriver::UpdateAsioSettings() {
    // Read into a record of its own and published whole, under the lock for the
    // requests too: no other thread sees a record half read, and a refresh of a
    // device that did not change changes nothing.
    WnPreferringLockHold lock(mSettingsLock);
    AsioSettings settings;
    memset(&settings, 0, sizeof(settings));
    uint32_t minBufferSize = 0;
    bool useMinBufferSize = false;
    bool dsdFormat = false;

    // Every request is sent whatever the earlier ones gave; the first failure counts.
    ZSTATUS result = mDevice.IoctlAsioQuerySettings(&settings);
    if (result != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("AsioDriver::UpdateAsioSettings: IoctlAsioQuerySettings failed (0x%08X)\n",
                       result);
        memset(&settings, 0, sizeof(settings));
    } else {
        dsdFormat = (settings.StateFlags & kMovraStateDsdActive) != 0;
    }

    ZSTATUS status = mDevice.IoctlGetMinAsioBufferSize(settings.CurrentSampleRate, &minBufferSize);
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("AsioDriver::UpdateAsioSettings: IoctlGetMinAsioBufferSize failed "
                       "(0x%08X)\n",
                       status);
        minBufferSize = 0;
        if (result == ZSTATUS_SUCCESS) {
            result = status;
        }
    }

    uint32_t bufferSize = 0;
    status = mDevice.IoctlGetAsioBufferSize(&bufferSize);
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("AsioDriver::UpdateAsioSettings: IoctlGetAsioBufferSize failed (0x%08X)\n",
                       status);
        if (result == ZSTATUS_SUCCESS) {
            result = status;
        }
    } else {
        useMinBufferSize = (bufferSize == 0);
    }

    mAsioSettings = settings;
    mMinAsioBufferSize = minBufferSize;
    mUseMinAsioBufferSize = useMinBufferSize;
    mDsdFormat = dsdFormat;
    return result;
}

ZSTATUS AsioDriver::UpdateAsioChannels() {
    // No other thread may look up a channel while the list is rebuilt.
    WnPreferringLockHold lock(mSettingsLock);
    WN_TRACE_EXTINFO("AsioDriver::UpdateAsioChannels: RemoveAllChannels\n");
    mChannels.RemoveAllChannels();

    WN_TRACE_EXTINFO("AsioDriver::UpdateAsioChannels: IoctlAsioQueryChannels\n");
    // 8 KiB: too large for the host's stack to carry lightly.
    AsioChannelList* list = new (std::nothrow) AsioChannelList;
    if (list == NULL) {
        return ZSTATUS_NO_MEMORY;
    }
    const ZSTATUS status = mDevice.IoctlAsioQueryChannels(list);
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("AsioDriver::UpdateAsioChannels: IoctlAsioQueryChannels failed (0x%08X)\n",
                       status);
        delete list;
        SetErrorText(L"No device is connected to the PC.");
        mDevice.Close();
        return status;
    }

    const struct {
        const char* what;
        uint32_t count;
        const AsioChannelDescriptor* descriptors;
    } directions[] = {
        {"AsioDriver::UpdateAsioChannels: add %u input channels\n", list->InputCount, list->Inputs},
        {"AsioDriver::UpdateAsioChannels: add %u output channels\n", list->OutputCount,
         list->Outputs},
    };
    for (const auto& direction : directions) {
        WN_TRACE_EXTINFO(direction.what, direction.count);
        for (uint32_t i = 0; i < direction.count; ++i) {
            const AsioChannelDescriptor& descriptor = direction.descriptors[i];
            WN_TRACE_EXTINFO("AsioDriver::UpdateAsioChannels: IoctlAsioGetChannelInfo 0x%I64X\n",
                             descriptor.Second);
            AsioChannelProps props;
            memset(&props, 0, sizeof(props));
            const ZSTATUS infoStatus = mDevice.IoctlAsioGetChannelInfo(descriptor, &props);
            if (infoStatus != ZSTATUS_SUCCESS) {
                WN_TRACE_ERROR("AsioDriver::UpdateAsioChannels: IoctlAsioGetChannelInfo failed "
                               "(0x%08X)\n",
                               infoStatus);
                continue;
            }
            // The name must end inside its field whatever the device sent.
            props.Name[kMovraChannelNameChars - 1] = 0;
            WN_TRACE_EXTINFO("AsioDriver::UpdateAsioChannels: '%S' props.type: %u\n",
                             reinterpret_cast<const wchar_t*>(props.Name), props.SampleFormat);
            mChannels.AddChannel(props, false);
        }
    }
    delete list;

    if (mChannels.GetOutputCount() == 0) {
        if (mChannels.GetInputCount() == 0) {
            return ZSTATUS_NOT_AVAILABLE;
        }
        // An input-only device still gets outputs, so that hosts which need a
        // stereo output accept it; these are never acquired from the device.
        for (const wchar_t* side : {L"L", L"R"}) {
            AsioChannelProps props;
            memset(&props, 0, sizeof(props));
            props.Direction = kMovraDirectionOutput;
            props.SampleFormat = MOVRA_FORMAT_INT32_ALT;
            WnStringPrintfQuiet(reinterpret_cast<wchar_t*>(props.Name), 41, L"Dummy OUT %s", side);
            mChannels.AddChannel(props, true);
        }
    }
    return ZSTATUS_SUCCESS;
}

ASIOError AsioDriver::getChannels(long* numInputChannels, long* numOutputChannels) {
    WN_TRACE_ASIO_QUERY("AsioDriver::getChannels[\n");
    if (numInputChannels == NULL || numOutputChannels == NULL) {
        WN_TRACE_ASIO_QUERY("AsioDriver::getChannels] %d\n", ASE_InvalidParameter);
        return ASE_InvalidParameter;
    }
    WnPreferringLockHold lock(mSettingsLock);
    if (mState == AsioStateInitialized) {
        const ZSTATUS status = UpdateAsioSettings();
        if (status != ZSTATUS_SUCCESS) {
            WN_TRACE_ERROR("AsioDriver::getChannels: UpdateAsioSettings failed, err=0x%08X\n",
                           status);
            WN_TRACE_ASIO_QUERY("AsioDriver::getChannels] %d\n", ASE_NoClock);
            return ASE_NoClock;
        }
        UpdateAsioChannels();
    }
    *numInputChannels = static_cast<long>(mChannels.GetInputCount());
    *numOutputChannels = static_cast<long>(mChannels.GetOutputCount());
    WN_TRACE_INFO("AsioDriver::getChannels: IN %d, OUT %d\n", *numInputChannels,
                  *numOutputChannels);
    ASIOError result = ASE_OK;
    if (*numInputChannels == 0 && *numOutputChannels == 0) {
        WN_TRACE_INFO("AsioDriver::getChannels: no channels available\n");
        result = ASE_NotPresent;
    }
    WN_TRACE_ASIO_QUERY("AsioDriver::getChannels] %d\n", result);
    return result;
}

ASIOError AsioDriver::getChannelInfo(ASIOChannelInfo* info) {
    if (info == NULL) {
        return ASE_InvalidParameter;
    }
    WN_TRACE_ASIO_QUERY("AsioDriver::getChannelInfo[ channel=%d isInput=%d\n", info->channel,
                        info->isInput);
    WnPreferringLockHold lock(mSettingsLock);
    const AsioChannel* channel = info->isInput != 0 ? mChannels.GetInputChannel(info->channel)
                                                    : mChannels.GetOutputChannel(info->channel);
    if (channel == NULL) {
        WN_TRACE_ERROR("AsioDriver::getChannelInfo: INDEX %d not supported\n", info->channel);
        return ASE_NotPresent;
    }
    ASIOSampleType type;
    switch (channel->GetProps().SampleFormat) {
    case MOVRA_FORMAT_INT32:
    case MOVRA_FORMAT_INT32_ALT:
        type = ASIOSTInt32LSB;
        break;
    case MOVRA_FORMAT_FLOAT32:
        type = ASIOSTFloat32LSB;
        break;
    case MOVRA_FORMAT_DSD_MSB:
        type = ASIOSTDSDInt8MSB1;
        break;
    default:
        WN_TRACE_ERROR("AsioDriver::getChannelInfo: channel type %d unknown\n",
                       channel->GetProps().SampleFormat);
        return ASE_InvalidMode;
    }
    info->type = type;
    info->channelGroup = 0;
    info->isActive = channel->HasBuffer() ? ASIOTrue : ASIOFalse;
    WnStringCopy(info->name, reinterpret_cast<const wchar_t*>(channel->GetProps().Name),
                 sizeof(info->name));
    WN_TRACE_ASIO_QUERY("AsioDriver::getChannelInfo] %d\n", ASE_OK);
    return ASE_OK;
}

ZSTATUS AsioDriver::CheckBufferSizeWorkaround() {
    const wchar_t* exeName = GetProcessExeName();
    for (const wchar_t* host : kMovraCompatibleHosts) {
        if (WnStringEqualNoCase(exeName, host)) {
            WN_TRACE_WARNING("AsioDriver::CheckBufferSizeWorkaround: '%S' detected, "
                             "CompatibleBufferSize mode ENABLED.\n",
                             exeName);
            mCompatibleBufferSize = true;
            mCompatibleHost = true;
            return ZSTATUS_SUCCESS;
        }
    }
    const wchar_t* list = mAsioConfig.ReportCompatibleBufferSizesFor;
    size_t i = 0;
    while (list[i] != 0) {
        while (list[i] != 0 && IsTokenSeparator(list[i])) {
            ++i;
        }
        if (list[i] == 0) {
            break;
        }
        wchar_t token[MAX_PATH];
        size_t length = 0;
        while (list[i] != 0 && !IsTokenSeparator(list[i])) {
            if (length + 1 < ARRAYSIZE(token)) {
                token[length++] = list[i];
            }
            ++i;
        }
        token[length] = 0;
        WN_TRACE_INFO("AsioDriver::CheckBufferSizeWorkaround: token = '%S'\n", token);
        if (WnStringEqualNoCase(token, exeName)) {
            WN_TRACE_WARNING("AsioDriver::CheckBufferSizeWorkaround: '%S' detected, "
                             "CompatibleBufferSize mode ENABLED.\n",
                             exeName);
            mCompatibleBufferSize = true;
        }
    }
    return ZSTATUS_SUCCESS;
}

ASIOError AsioDriver::getBufferSize(long* minSize, long* maxSize, long* preferredSize,
                                    long* granularity) {
    WN_TRACE_ASIO_QUERY("AsioDriver::getBufferSize[\n");
    if (minSize == NULL || maxSize == NULL || preferredSize == NULL || granularity == NULL) {
        WN_TRACE_ASIO_QUERY("AsioDriver::getBufferSize] %d\n", ASE_InvalidParameter);
        return ASE_InvalidParameter;
    }
    WnPreferringLockHold lock(mSettingsLock);
    const ZSTATUS status = UpdateAsioSettings();
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("AsioDriver::getBufferSize: UpdateAsioSettings failed, err=0x%08X\n",
                       status);
        WN_TRACE_ASIO_QUERY("AsioDriver::getBufferSize] %d\n", ASE_NoClock);
        return ASE_NoClock;
    }
    uint32_t size = mAsioSettings.CurrentBufferSize;
    if (mCompatibleBufferSize && !mDsdFormat) {
        size = MovraCompatibleBufferSize(size, mMinAsioBufferSize, mUseMinAsioBufferSize);
    }
    *minSize = static_cast<long>(size);
    *maxSize = static_cast<long>(size);
    *preferredSize = static_cast<long>(size);
    *granularity = 0;
    WN_TRACE_ASIO_QUERY("AsioDriver::getBufferSize] %d size=%u\n", ASE_OK, size);
    return ASE_OK;
}

ASIOError AsioDriver::getLatencies(long* inputLatency, long* outputLatency) {
    WN_TRACE_ASIO_QUERY("AsioDriver::getLatencies[\n");
    if (inputLatency == NULL || outputLatency == NULL) {
        WN_TRACE_ASIO_QUERY("AsioDriver::getLatencies] %d\n", ASE_InvalidParameter);
        return ASE_InvalidParameter;
    }
    long input = 0;
    long output = 0;
    WN_TRACE_EXTINFO("AsioDriver::getLatencies: IoctlAsioQueryLatencies\n");
    AsioLatencies latencies;
    const ZSTATUS status = mDevice.IoctlAsioQueryLatencies(&latencies);
    if (status == ZSTATUS_SUCCESS) {
        input = static_cast<long>(latencies.InputLatency + mHostBufferSize);
        output = static_cast<long>(latencies.OutputLatency + mHostBufferSize);
    } else {
        WN_TRACE_ERROR("AsioDriver::getLatencies: IoctlAsioQueryLatencies failed (0x%08X)\n",
                       status);
    }
    *inputLatency = input;
    *outputLatency = output;
    WN_TRACE_ASIO_QUERY("AsioDriver::getLatencies] %d in=%d out=%d\n", ASE_OK, input, output);
    return ASE_OK;
}
