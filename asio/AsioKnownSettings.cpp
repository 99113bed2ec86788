/*
 * Asks the device for its settings and latencies, and hands readers copies of the last good
 * answers. The update methods hold mRefreshLock from start to end, but take mLock only to copy to
 * or from the members, so no device request runs under mLock. The query methods look whether an
 * answer is known, refresh if need be, then copy out under mLock. Where both locks are needed,
 * mRefreshLock comes first.
 */
#include "asio/AsioKnownSettings.h"

#include "libwn/WnTrace.h"

#include <string.h>

AsioKnownSettings::AsioKnownSettings(MovraAsioInterface& device, WnPreferringLock& lock)
    : mDevice(device), mLock(lock) {
    // A query copies the members out even when it returns false; until a first good answer those
    // copies are zeros.
    memset(&mSettings, 0, sizeof(mSettings));
    memset(&mLatencies, 0, sizeof(mLatencies));
}

ZSTATUS AsioKnownSettings::UpdateAsioSettings() {
    WnCriticalSectionLock refresh(mRefreshLock);
    // Cleared before the device is asked: a change signalled during the requests sets it again and
    // is not lost.
    mSettingsChanged.store(false, std::memory_order_release);
    AsioSettings settings;
    memset(&settings, 0, sizeof(settings));
    uint32_t knownRate = 0;
    {
        WnPreferringLockHold lock(mLock);
        knownRate = mSettings.asio.CurrentSampleRate;
    }

    // Every request is sent whatever the earlier ones gave; the first failure counts.
    ZSTATUS result = mDevice.IoctlAsioQuerySettings(&settings);
    // Kept apart from result, which may take a later request's failure: each answer is stored on
    // its own success.
    const bool settingsRead = result == ZSTATUS_SUCCESS;
    if (!settingsRead) {
        WN_TRACE_ERROR("AsioDriver::UpdateAsioSettings: IoctlAsioQuerySettings failed (0x%08X)\n",
                       result);
    }

    uint32_t minBufferSize = 0;
    // The minimum depends on the rate. If the settings could not be read, the last known rate is
    // used, which is 0 before any good answer.
    ZSTATUS status = mDevice.IoctlGetMinAsioBufferSize(
        settingsRead ? settings.CurrentSampleRate : knownRate, &minBufferSize);
    const bool minimumRead = status == ZSTATUS_SUCCESS;
    if (!minimumRead) {
        WN_TRACE_ERROR("AsioDriver::UpdateAsioSettings: IoctlGetMinAsioBufferSize failed "
                       "(0x%08X)\n",
                       status);
        if (result == ZSTATUS_SUCCESS) {
            result = status;
        }
    }

    uint32_t bufferSize = 0;
    status = mDevice.IoctlGetAsioBufferSize(&bufferSize);
    const bool bufferSizeRead = status == ZSTATUS_SUCCESS;
    if (!bufferSizeRead) {
        WN_TRACE_ERROR("AsioDriver::UpdateAsioSettings: IoctlGetAsioBufferSize failed (0x%08X)\n",
                       status);
        if (result == ZSTATUS_SUCCESS) {
            result = status;
        }
    }

    // One hold for all three answers, so that no reader sees some of them new and others still to
    // be stored.
    WnPreferringLockHold lock(mLock);
    if (settingsRead) {
        mSettings.asio = settings;
        mSettings.dsd = (settings.StateFlags & kMovraStateDsdActive) != 0;
        // Only the settings request makes the settings known; a minimum or buffer size read alone
        // does not.
        mSettingsKnown = true;
    }
    if (minimumRead) {
        mSettings.minBufferSize = minBufferSize;
    }
    if (bufferSizeRead) {
        // An answer of 0 gives true, one of 512 gives false.
        mSettings.useMinBufferSize = (bufferSize == 0);
    }
    if (result != ZSTATUS_SUCCESS) {
        WN_TRACE_WARNING(mSettingsKnown ? "AsioDriver::UpdateAsioSettings: the last good settings "
                                          "stand\n"
                                        : "AsioDriver::UpdateAsioSettings: no settings known\n");
    }
    return result;
}

ZSTATUS AsioKnownSettings::UpdateAsioLatencies() {
    WnCriticalSectionLock refresh(mRefreshLock);
    mLatenciesChanged.store(false, std::memory_order_release);
    WN_TRACE_EXTINFO("AsioDriver::getLatencies: IoctlAsioQueryLatencies\n");
    AsioLatencies latencies;
    memset(&latencies, 0, sizeof(latencies));
    const ZSTATUS status = mDevice.IoctlAsioQueryLatencies(&latencies);
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("AsioDriver::getLatencies: IoctlAsioQueryLatencies failed (0x%08X)\n",
                       status);
        return status;
    }
    WnPreferringLockHold lock(mLock);
    mLatencies = latencies;
    mLatenciesKnown = true;
    return status;
}

bool AsioKnownSettings::Get(Settings* settings, bool mustAsk) {
    bool known = false;
    {
        // Released before the refresh, which asks the device and takes the lock itself.
        WnPreferringLockHold lock(mLock);
        known = mSettingsKnown;
    }
    if (mustAsk || !known) {
        RefreshUnlessUnderWay(known, [this] { UpdateAsioSettings(); });
    }
    // The copy and the flag are read in one hold, so the result belongs to the settings handed
    // out.
    WnPreferringLockHold lock(mLock);
    *settings = mSettings;
    return mSettingsKnown;
}

bool AsioKnownSettings::GetLatencies(AsioLatencies* latencies, bool mustAsk) {
    bool known = false;
    {
        WnPreferringLockHold lock(mLock);
        known = mLatenciesKnown;
    }
    // Unlike Get, this looks at the change flag itself, so a signalled change leads to a request
    // even without mustAsk.
    if (mustAsk || !known || mLatenciesChanged.load(std::memory_order_acquire)) {
        RefreshUnlessUnderWay(known, [this, known] {
            if (UpdateAsioLatencies() != ZSTATUS_SUCCESS && known) {
                WN_TRACE_WARNING("AsioDriver::getLatencies: the last good latencies stand\n");
            }
        });
    }
    WnPreferringLockHold lock(mLock);
    *latencies = mLatencies;
    return mLatenciesKnown;
}
