#pragma once

#include "libwn/WnPreferringLock.h"
#include "libwn/WnHandle.h"

#include <windows.h>

// One OVERLAPPED block with its completion event and the result of the last
// request started on it. The object's address is the OVERLAPPED's address.
class WnOverlapped {
public:
    WnOverlapped();
    ~WnOverlapped();
    WnOverlapped(const WnOverlapped&) = delete;
    WnOverlapped& operator=(const WnOverlapped&) = delete;

    // Creates the completion event; every request on the block uses it.
    DWORD Init();
    bool IsValid() const { return mEvent.IsValid(); }
    bool IsPending() const;

    DWORD GetStatus() const { return mStatus; }
    DWORD GetBytesTransferred() const { return mBytesTransferred; }
    OVERLAPPED* GetOverlapped() { return &mOverlapped; }

private:
    friend class WnFileHandle;

    OVERLAPPED mOverlapped;
    DWORD mStatus; // ERROR_IO_PENDING while the request is outstanding
    DWORD mBytesTransferred;
    WnManualResetEvent mEvent;
};

// The synchronous request context of one device handle: requests run one after
// another under its lock, on its one block. The lock lets one thread's requests go
// before the others' (SetPreferredThread), so that a time-critical thread is not
// kept waiting behind another that sends request after request.
struct WnOverlappedSync {
    WnPreferringLock mLock;
    WnOverlapped mOverlapped;
};
