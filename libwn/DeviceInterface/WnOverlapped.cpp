/*
 * Keeps one request block ready for use and tells whether its request is still outstanding; Init
 * has to succeed before a request uses the block.
 */
#include "libwn/DeviceInterface/WnOverlapped.h"

#include "libwn/WnTrace.h"

#include <string.h>

WnOverlapped::WnOverlapped() : mStatus(ERROR_SUCCESS), mBytesTransferred(0) {
    memset(&mOverlapped, 0, sizeof(mOverlapped));
}

WnOverlapped::~WnOverlapped() {
    // The system may write to the block until its request ends, so it must not be destroyed
    // earlier.
    WN_ASSERT(!IsPending());
}

bool WnOverlapped::IsPending() const {
    WN_ASSERT_TEXT(mStatus != ERROR_IO_INCOMPLETE, "ERROR_IO_INCOMPLETE!=mStatus");
    return mStatus == ERROR_IO_PENDING;
}

DWORD WnOverlapped::Init() {
    memset(&mOverlapped, 0, sizeof(mOverlapped));
    mStatus = ERROR_SUCCESS;
    mBytesTransferred = 0;
    const DWORD error = mEvent.Create(FALSE, NULL, NULL);
    if (error != ERROR_SUCCESS) {
        WN_TRACE_ERROR("WnOverlapped::Init: Create event failed err=0x%X\n", error);
        return error;
    }
    mOverlapped.hEvent = mEvent.GetHandle();
    return ERROR_SUCCESS;
}
