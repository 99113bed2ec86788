// The sample rate: what the device takes, the change, and the clock sources.
#include "asio/AsioDriver.h"

#include "libwn/WnString.h"
#include "libwn/WnTrace.h"

namespace {

// A host rate the device could be asked for: finite, not negative, within u32.
bool ToDeviceRate(ASIOSampleRate rate, uint32_t* hz) {
    if (!(rate >= 0.0) || rate >= 4294967296.0) {
        return false;
    }
    *hz = static_cast<uint32_t>(rate);
    return true;
}

bool InList(uint32_t value, const uint32_t* list, uint32_t count) {
    for (uint32_t i = 0; i < count && i < kMovraMaxRates; ++i) {
        if (list[i] == value) {
            return true;
        }
    }
    return false;
}

// How long after a rate change a reset from the device is taken for that change.
const DWORD kRateChangeResetWindowMs = 1000;

} // namespace

// The settings a rate query answers from: none without channels (no device), nor
// when nothing good is known.
ASIOError AsioDriver::KnownRateSettings(const char* entry, AsioKnownSettings::Settings* known) {
    const bool isKnown = KnownSettings(known);
    WnPreferringLockHold lock(mSettingsLock);
    if (mChannels.GetInputCount() == 0 && mChannels.GetOutputCount() == 0) {
        WN_TRACE_WARNING("%s: no channels\n", entry);
        return ASE_NotPresent;
    }
    if (!isKnown) {
        WN_TRACE_ERROR("%s: UpdateAsioSettings failed, no settings known\n", entry);
        return ASE_NoClock;
    }
    return ASE_OK;
}

ASIOError AsioDriver::canSampleRate(ASIOSampleRate sampleRate) {
    uint32_t rate = 0;
    if (!ToDeviceRate(sampleRate, &rate)) {
        WN_TRACE_WARNING("AsioDriver::canSampleRate: rate %g not supported\n", sampleRate);
        return ASE_NoClock;
    }
    AsioKnownSettings::Settings known;
    const ASIOError answer = KnownRateSettings("AsioDriver::canSampleRate", &known);
    if (answer != ASE_OK) {
        return answer;
    }
    if (InList(rate, known.asio.PcmRates, known.asio.PcmRateCount) ||
        InList(rate, known.asio.DsdRates, known.asio.DsdRateCount)) {
        return ASE_OK;
    }
    WN_TRACE_WARNING("AsioDriver::canSampleRate: rate %u not supported\n", rate);
    return ASE_NoClock;
}

ASIOError AsioDriver::getSampleRate(ASIOSampleRate* sampleRate) {
    if (sampleRate == NULL) {
        return ASE_InvalidParameter;
    }
    AsioKnownSettings::Settings known;
    const ASIOError answer = KnownRateSettings("AsioDriver::getSampleRate", &known);
    if (answer != ASE_OK) {
        return answer;
    }
    *sampleRate = static_cast<double>(known.asio.CurrentSampleRate);
    return ASE_OK;
}

ASIOError AsioDriver::setSampleRate(ASIOSampleRate sampleRate) {
    WN_TRACE_ASIO_STATE("AsioDriver::setSampleRate[ %g\n", sampleRate);
    // It stops and restarts the stream, which only the host's own thread can wait for.
    if (RefusedOnStreamingThread("setSampleRate")) {
        return ASE_InvalidMode;
    }
    WnEntryGateHold gate(mEntryGate, kEntryGateTimeoutMs);
    if (!gate.Entered()) {
        return GateTimedOut("setSampleRate");
    }
    const ASIOError result = setSampleRateInGate(sampleRate);
    WN_TRACE_ASIO_STATE("AsioDriver::setSampleRate] %d\n", result);
    return result;
}

ASIOError AsioDriver::setSampleRateInGate(ASIOSampleRate sampleRate) {
    if (mState < AsioStateInitialized) {
        WN_TRACE_WARNING("AsioDriver::setSampleRate: not initialized\n");
        return ASE_NotPresent;
    }
    uint32_t rate = 0;
    if (!ToDeviceRate(sampleRate, &rate)) {
        WN_TRACE_BIT8("AsioDriver::setSampleRate: rate %g not supported\n", sampleRate);
        return ASE_NoClock;
    }
    const bool wasRunning = mState == AsioStateRunning;
    if (mStream != nullptr) {
        // A run that a callback stopped may still be ending: the device must be idle.
        mStream->Stop();
        if (wasRunning) {
            mState = AsioStatePrepared;
        }
        // A host that restarts itself on the change must not be told of it again by
        // the device's reset for it; a reset that does not come lets this lapse.
        if (wasRunning && mCompatibleHost) {
            mStream->SuppressResetFor(MovraDeviceInterface::kRequestTimeLimitMs +
                                      kRateChangeResetWindowMs);
        }
    }
    ASIOError result = ChangeSampleRate(rate);
    if (wasRunning) {
        // The run goes on at the new rate: its positions continue, and its first switch
        // tells the host of the change.
        const ASIOError started = startImpl(false);
        if (started != ASE_OK) {
            WN_TRACE_ERROR("AsioDriver::setSampleRate: start failed, err=%d\n", started);
            if (result == ASE_OK) {
                result = started;
            }
        }
        if (mCompatibleHost && mStream != nullptr) {
            mStream->SuppressResetFor(kRateChangeResetWindowMs, true);
        }
    }
    return result;
}

// The change as one step for the other host threads: they see the settings from
// before or from after it, and no other refresh comes between.
ASIOError AsioDriver::ChangeSampleRate(uint32_t rate) {
    WnCriticalSectionLock refresh(mKnown.RefreshLock());
    ZSTATUS status = mKnown.UpdateAsioSettings();
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("AsioDriver::setSampleRate: UpdateAsioSettings failed, err=0x%08X\n",
                       status);
        return ASE_NoClock;
    }
    AsioKnownSettings::Settings known;
    mKnown.Get(&known, false);
    if (!(known.dsd ? InList(rate, known.asio.DsdRates, known.asio.DsdRateCount)
                    : InList(rate, known.asio.PcmRates, known.asio.PcmRateCount))) {
        WN_TRACE_BIT8("AsioDriver::setSampleRate: rate %u not supported\n", rate);
        return ASE_NoClock;
    }
    status = mDevice.IoctlAsioSetSampleRate(rate);
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("AsioDriver::setSampleRate: IoctlAsioSetSampleRate failed (0x%08X)\n",
                       status);
        return status == ZSTATUS_SOUND_DEVICE_IN_USE ? ASE_InvalidMode : ASE_HWMalfunction;
    }
    status = mKnown.UpdateAsioSettings();
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("AsioDriver::setSampleRate: UpdateAsioSettings failed, err=0x%08X\n",
                       status);
        return ASE_NoClock;
    }
    if (mState == AsioStateInitialized) {
        status = UpdateAsioChannels();
        if (status != ZSTATUS_SUCCESS) {
            // The channels of the new rate are unknown: the device is closed, so that
            // the host cannot take the new rate for done and stream on the old list.
            WN_TRACE_ERROR("AsioDriver::setSampleRate: UpdateAsioChannels failed, err=0x%08X\n",
                           status);
            SetNoDeviceText();
            mDevice.Close();
            return ASE_NotPresent;
        }
    }
    return ASE_OK;
}

ASIOError AsioDriver::getClockSources(ASIOClockSource* clocks, long* numSources) {
    if (clocks == NULL || numSources == NULL) {
        return ASE_InvalidParameter;
    }
    WnPreferringLockHold lock(mSettingsLock);
    if (mChannels.GetInputCount() == 0 && mChannels.GetOutputCount() == 0) {
        WN_TRACE_WARNING("AsioDriver::getClockSources: no channels\n");
        return ASE_NotPresent;
    }
    if (*numSources < 1) {
        WN_TRACE_ERROR("AsioDriver::getClockSources: FATAL: numSources=%d.", *numSources);
        return ASE_InvalidParameter;
    }
    clocks[0].index = 0;
    clocks[0].associatedChannel = -1;
    clocks[0].associatedGroup = -1;
    clocks[0].isCurrentSource = ASIOTrue;
    WnStringCopy(clocks[0].name, "Computer", sizeof(clocks[0].name));
    *numSources = 1;
    return ASE_OK;
}

ASIOError AsioDriver::setClockSource(long reference) {
    WnPreferringLockHold lock(mSettingsLock);
    if (mChannels.GetInputCount() == 0 && mChannels.GetOutputCount() == 0) {
        WN_TRACE_WARNING("AsioDriver::setClockSource: no channels\n");
        return ASE_NotPresent;
    }
    if (reference != 0) {
        WN_TRACE_ERROR("AsioDriver::setClockSource: reference %d not supported\n", reference);
        return ASE_InvalidParameter;
    }
    return ASE_OK;
}
