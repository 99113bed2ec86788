// The stream format, PCM or DSD: the future selectors that ask and switch it.
#include "asio/AsioDriver.h"

#include "libwn/WnTrace.h"

ASIOError AsioDriver::FutureSetIoFormat(void* opt) {
    WN_TRACE_EXTINFO("AsioDriver::future: Selector 'kAsioSetIoFormat'\n");
    // Buffers exist while the streaming thread runs, and the switch rebuilds the
    // channels: it is refused there like the other calls that tear the set down.
    if (RefusedOnStreamingThread("future")) {
        return ASE_InvalidMode;
    }
    if (opt == NULL) {
        WN_TRACE_ERROR("AsioDriver::future: Selector 'kAsioSetIoFormat' NULL == opt\n");
        return ASE_NotPresent;
    }
    const ASIOIoFormatType type = static_cast<const ASIOIoFormat*>(opt)->FormatType;
    if (type != kASIOPCMFormat && type != kASIODSDFormat) {
        WN_TRACE_ERROR("AsioDriver::future: Selector 'kAsioSetIoFormat' invalid formatType=%d\n",
                       type);
        return ASE_NotPresent;
    }
    const bool dsd = type == kASIODSDFormat;
    WN_TRACE_EXTINFO(dsd ? "AsioDriver::future: Selector 'kAsioSetIoFormat' kASIODSDFormat\n"
                         : "AsioDriver::future: Selector 'kAsioSetIoFormat' kASIOPCMFormat\n");
    WnEntryGateHold gate(mEntryGate, kEntryGateTimeoutMs);
    if (!gate.Entered()) {
        return GateTimedOut("future");
    }
    // The switch and its refresh as one step: no other refresh comes between.
    WnCriticalSectionLock refresh(mKnown.RefreshLock());
    AsioKnownSettings::Settings known;
    mKnown.Get(&known, false);
    if ((known.asio.SupportedFormats & (dsd ? kMovraSupportsDsd : kMovraSupportsPcm)) == 0) {
        WN_TRACE_ERROR(dsd ? "AsioDriver::future: Selector 'kAsioSetIoFormat' DSD not supported\n"
                           : "AsioDriver::future: Selector 'kAsioSetIoFormat' PCM not supported\n");
        return ASE_NotPresent;
    }
    // The switch rebuilds the channel list; while buffers exist the host and the
    // streaming thread still use those channels, so it is refused until disposeBuffers.
    if (mState >= AsioStatePrepared) {
        WN_TRACE_ERROR("AsioDriver::future: Selector 'kAsioSetIoFormat' refused while buffers "
                       "exist\n");
        return ASE_NotPresent;
    }
    const ZSTATUS status = mDevice.IoctlAsioSetFormat(dsd);
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR(dsd ? "AsioDriver::future: Selector 'kAsioSetIoFormat' "
                             "IoctlAsioSetFormat(DSD) failed (0x%08x)\n"
                           : "AsioDriver::future: Selector 'kAsioSetIoFormat' "
                             "IoctlAsioSetFormat(PCM) failed (0x%08x)\n",
                       status);
        return ASE_NotPresent;
    }
    const ZSTATUS refreshed = mKnown.UpdateAsioSettings();
    if (refreshed != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR(dsd ? "AsioDriver::future: kASIODSDFormat: UpdateAsioSettings failed, "
                             "err=0x%08X\n"
                           : "AsioDriver::future: kASIOPCMFormat: UpdateAsioSettings failed, "
                             "err=0x%08X\n",
                       refreshed);
        return ASE_NoClock;
    }
    // The channels' types change with the format: when they cannot be read again the
    // device is closed, so that the host does not stream on the old types.
    const ZSTATUS channels = UpdateAsioChannels();
    if (channels != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR(dsd ? "AsioDriver::future: kASIODSDFormat: UpdateAsioChannels failed, "
                             "err=0x%08X\n"
                           : "AsioDriver::future: kASIOPCMFormat: UpdateAsioChannels failed, "
                             "err=0x%08X\n",
                       channels);
        SetNoDeviceText();
        mDevice.Close();
        return ASE_NotPresent;
    }
    return ASE_SUCCESS;
}

ASIOError AsioDriver::FutureGetIoFormat(void* opt) {
    WN_TRACE_EXTINFO("AsioDriver::future: Selector 'kAsioGetIoFormat'\n");
    if (opt == NULL) {
        WN_TRACE_ERROR("AsioDriver::future: Selector 'kAsioGetIoFormat' NULL == opt\n");
        return ASE_NotPresent;
    }
    AsioKnownSettings::Settings known;
    mKnown.Get(&known, false);
    static_cast<ASIOIoFormat*>(opt)->FormatType = known.dsd ? kASIODSDFormat : kASIOPCMFormat;
    return ASE_SUCCESS;
}

ASIOError AsioDriver::FutureCanDoIoFormat(void* opt) {
    WN_TRACE_EXTINFO("AsioDriver::future: Selector 'kAsioCanDoIoFormat'\n");
    if (opt == NULL) {
        WN_TRACE_ERROR("AsioDriver::future: Selector 'kAsioCanDoIoFormat' NULL == opt\n");
        return ASE_NotPresent;
    }
    const ASIOIoFormatType type = static_cast<const ASIOIoFormat*>(opt)->FormatType;
    AsioKnownSettings::Settings known;
    mKnown.Get(&known, false);
    if (type == kASIOPCMFormat) {
        if ((known.asio.SupportedFormats & kMovraSupportsPcm) != 0) {
            return ASE_SUCCESS;
        }
        WN_TRACE_ERROR("AsioDriver::future: Selector 'kAsioCanDoIoFormat' PCM not supported\n");
        return ASE_NotPresent;
    }
    if (type == kASIODSDFormat) {
        if ((known.asio.SupportedFormats & kMovraSupportsDsd) != 0) {
            return ASE_SUCCESS;
        }
        WN_TRACE_ERROR("AsioDriver::future: Selector 'kAsioCanDoIoFormat' DSD not supported\n");
        return ASE_NotPresent;
    }
    WN_TRACE_ERROR("AsioDriver::future: Selector 'kAsioCanDoIoFormat' invalid formatType=%d\n",
                   type);
    return ASE_NotPresent;
}
