#pragma once

// The delays at which a stream's loopback came back exact, switch by switch, so that
// the stream reports the device's own. The host numbers what it plays by its
// switches, not by the device's periods, so a merged tick moves the delay by whole
// buffers until the data it shifted has come back: the device's delay is the one
// most switches came back at, not the one a run ended at. Fixed storage, as it is
// counted on the driver's thread.

#include <stdint.h>

class DelayTally {
public:
    void Clear() { mSeen = 0; }

    void Count(int64_t delay) {
        for (int i = 0; i < mSeen; ++i) {
            if (mEntries[i].delay == delay) {
                ++mEntries[i].switches;
                return;
            }
        }
        // Merged ticks within one round trip stack their shifts; delays beyond the
        // table are not counted, which only the busiest of runs would have.
        if (mSeen < kKept) {
            mEntries[mSeen++] = {delay, 1};
        }
    }

    // The delay most switches came back at (the first of equals); `none` when no
    // switch was counted.
    int64_t Most(int64_t none) const {
        int64_t delay = none;
        long most = 0;
        for (int i = 0; i < mSeen; ++i) {
            if (mEntries[i].switches > most) {
                most = mEntries[i].switches;
                delay = mEntries[i].delay;
            }
        }
        return delay;
    }

private:
    struct Entry {
        int64_t delay;
        long switches;
    };
    static const int kKept = 8;
    Entry mEntries[kKept] = {};
    int mSeen = 0;
};
