#pragma once

// What the driver knows of its device's settings and latencies: the last good answer
// to each request, published whole. A request that fails or times out leaves what was
// known as it was. A refresh asks the device outside the lock that readers take, one
// refresh at a time, so that no reader (the streaming thread least) waits for a
// request of another thread.

#include "libwn/WnCriticalSection.h"
#include "libwn/WnPreferringLock.h"
#include "movra_api_lib/MovraAsioInterface.h"

#include <atomic>

class AsioKnownSettings {
public:
    struct Settings {
        AsioSettings asio;
        bool dsd;               // the device streams DSD
        uint32_t minBufferSize; // at the current rate
        bool useMinBufferSize;  // the device's buffer size request answered 0
    };

    // lock: the one readers take, for an instant; the owner guards more with it.
    AsioKnownSettings(MovraAsioInterface& device, WnPreferringLock& lock);

    // Asks the device; the first failure's status.
    ZSTATUS UpdateAsioSettings();
    ZSTATUS UpdateAsioLatencies();

    // What is known, asked of the device first when mustAsk. false when nothing good
    // is known.
    bool Get(Settings* settings, bool mustAsk);
    bool GetLatencies(AsioLatencies* latencies, bool mustAsk);

    // The device signalled that its settings or latencies changed (the streaming
    // thread calls it): the next query asks again.
    void DeviceChanged() {
        mSettingsChanged.store(true, std::memory_order_release);
        mLatenciesChanged.store(true, std::memory_order_release);
    }
    bool SettingsChanged() const { return mSettingsChanged.load(std::memory_order_acquire); }

    // Runs refresh unless another thread's refresh is under way, which answers as well
    // as one of this thread's own; a query does not wait for it, unless nothing is
    // known yet.
    template <typename Refresh> void RefreshUnlessUnderWay(bool known, Refresh refresh) {
        const bool entered = mRefreshLock.TryEnter();
        if (entered || !known) {
            refresh();
        }
        if (entered) {
            mRefreshLock.Leave();
        }
    }
    // Held around a change of the device's settings and the refresh after it, so that
    // no other refresh comes between (recursive: the refreshes take it too).
    WnCriticalSection& RefreshLock() { return mRefreshLock; }

private:
    MovraAsioInterface& mDevice;
    WnPreferringLock& mLock;
    WnCriticalSection mRefreshLock;
    std::atomic<bool> mSettingsChanged{false};
    std::atomic<bool> mLatenciesChanged{false};
    // Under mLock.
    Settings mSettings;
    bool mSettingsKnown = false;
    AsioLatencies mLatencies;
    bool mLatenciesKnown = false;
};
