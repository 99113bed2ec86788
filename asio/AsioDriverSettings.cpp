// Device settings and channels as the host sees them: the cached settings, the
// channel list, buffer sizes and latencies.
#include "asio/AsioDriver.h"

#include "libwn/WnString.h"
#include "libwn/WnTrace.h"
#include "movra_api_lib/MovraCompatibleBuffer.h"

#include <string.h>

namespace {

// A space ends a token too, so a host whose file name contains one cannot be listed as a single
// name.
bool IsTokenSeparator(wchar_t c) {
    return c == L',' || c == L' ' || c == L'\t';
}

} // namespace

// Where the answer can have changed since the device was last asked: without buffers
// no thread watches the device's signals, so each query asks; with them the device
// tells of a change (a reset or latency event), and only then is it asked again.
bool AsioDriver::KnownSettings(AsioKnownSettings::Settings* settings) {
    return mKnown.Get(settings, mState < AsioStatePrepared || mKnown.SettingsChanged());
}

ZSTATUS AsioDriver::ReadChannels(AsioChannelContainer* list) {
    WN_TRACE_EXTINFO("AsioDriver::UpdateAsioChannels: IoctlAsioQueryChannels\n");
    // 8 KiB: too large for the host's stack to carry lightly.
    std::unique_ptr<AsioChannelList> channels(new (std::nothrow) AsioChannelList);
    if (channels == nullptr) {
        return ZSTATUS_NO_MEMORY;
    }
    const ZSTATUS status = mDevice.IoctlAsioQueryChannels(channels.get());
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("AsioDriver::UpdateAsioChannels: IoctlAsioQueryChannels failed (0x%08X)\n",
                       status);
        return status;
    }

    const struct {
        const char* what;
        uint32_t count;
        const AsioChannelDescriptor* descriptors;
    } directions[] = {
        {"AsioDriver::UpdateAsioChannels: add %u input channels\n", channels->InputCount,
         channels->Inputs},
        {"AsioDriver::UpdateAsioChannels: add %u output channels\n", channels->OutputCount,
         channels->Outputs},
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
                // A channel left out would shift every later channel's number, and a
                // host's saved routing with it: the list is not taken at all.
                WN_TRACE_ERROR("AsioDriver::UpdateAsioChannels: IoctlAsioGetChannelInfo failed "
                               "(0x%08X)\n",
                               infoStatus);
                return infoStatus;
            }
            // The name must end inside its field whatever the device sent.
            props.Name[kMovraChannelNameChars - 1] = 0;
            WN_TRACE_EXTINFO("AsioDriver::UpdateAsioChannels: '%S' props.type: %u\n",
                             reinterpret_cast<const wchar_t*>(props.Name), props.SampleFormat);
            if (!list->AddChannel(props, false)) {
                return ZSTATUS_NO_MEMORY;
            }
        }
    }

    if (list->GetOutputCount() == 0) {
        if (list->GetInputCount() == 0) {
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
            if (!list->AddChannel(props, true)) {
                return ZSTATUS_NO_MEMORY;
            }
        }
    }
    return ZSTATUS_SUCCESS;
}

ZSTATUS AsioDriver::UpdateAsioChannels() {
    // Read aside and taken in one step: no other thread waits for the requests, and a
    // list the device did not give whole leaves the known one as it was.
    WnCriticalSectionLock refresh(mKnown.RefreshLock());
    AsioChannelContainer list;
    const ZSTATUS status = ReadChannels(&list);
    if (status != ZSTATUS_SUCCESS) {
        return status;
    }
    WnPreferringLockHold lock(mSettingsLock);
    mChannels.Swap(list);
    return ZSTATUS_SUCCESS;
}

ASIOError AsioDriver::getChannels(long* numInputChannels, long* numOutputChannels) {
    WN_TRACE_ASIO_QUERY("AsioDriver::getChannels[\n");
    if (numInputChannels == NULL || numOutputChannels == NULL) {
        WN_TRACE_ASIO_QUERY("AsioDriver::getChannels] %d\n", ASE_InvalidParameter);
        return ASE_InvalidParameter;
    }
    // Without buffers the channels may change with the device's settings; a list not
    // read again is the one known.
    if (mState == AsioStateInitialized) {
        mKnown.RefreshUnlessUnderWay(true, [this] {
            if (mKnown.UpdateAsioSettings() == ZSTATUS_SUCCESS &&
                UpdateAsioChannels() != ZSTATUS_SUCCESS) {
                WN_TRACE_WARNING("AsioDriver::getChannels: the channels known stand\n");
            }
        });
    }
    WnPreferringLockHold lock(mSettingsLock);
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
    WnStringToAnsi(info->name, reinterpret_cast<const wchar_t*>(channel->GetProps().Name),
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
    AsioKnownSettings::Settings known;
    if (!KnownSettings(&known)) {
        WN_TRACE_ERROR("AsioDriver::getBufferSize: UpdateAsioSettings failed, no settings known\n");
        WN_TRACE_ASIO_QUERY("AsioDriver::getBufferSize] %d\n", ASE_NoClock);
        return ASE_NoClock;
    }
    uint32_t size = known.asio.CurrentBufferSize;
    if (mCompatibleBufferSize && !known.dsd) {
        size = MovraCompatibleBufferSize(size, known.minBufferSize, known.useMinBufferSize);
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
    AsioLatencies latencies;
    // Latencies of 0 would place every recording of the host at the wrong time: with
    // nothing known the host is told so.
    if (!mKnown.GetLatencies(&latencies, mState < AsioStatePrepared)) {
        WN_TRACE_ASIO_QUERY("AsioDriver::getLatencies] %d\n", ASE_HWMalfunction);
        return ASE_HWMalfunction;
    }
    const uint32_t buffer = mHostBufferSize;
    *inputLatency = static_cast<long>(latencies.InputLatency + buffer);
    *outputLatency = static_cast<long>(latencies.OutputLatency + buffer);
    WN_TRACE_ASIO_QUERY("AsioDriver::getLatencies] %d in=%d out=%d\n", ASE_OK, *inputLatency,
                        *outputLatency);
    return ASE_OK;
}
