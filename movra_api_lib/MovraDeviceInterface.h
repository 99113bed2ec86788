#pragma once

#include "libwn/DeviceInterface/WnDeviceInterface.h"
#include "libwn/DeviceInterface/WnOverlapped.h"
#include "libwn/WnStatusCodes.h"
#include "libwn/WnStringBuffer.h"
#include "movra_api_lib/MovraEnumerator.h"
#include "movra_api_lib/MovraWire.h"

// One opened interface of the kernel driver: its identity and the one synchronous
// path every control request takes. Requests from any thread run one at a time,
// each within a time limit; Close waits for a request under way.
class MovraDeviceInterface : public WnDeviceInterface {
public:
    // Far above any request's normal time, a rate change included: a request that
    // takes longer is taken for a device that stopped answering.
    static const DWORD kRequestTimeLimitMs = 10000;

    MovraDeviceInterface();
    ~MovraDeviceInterface() override { MovraDeviceInterface::Close(); }

    // Opens the index-th interface shared for read and write, reads its identity
    // (a missing one does not fail the open) and checks the interface version. A
    // tool that reports the version asks for it without requiring it: then only a
    // failed driver info request fails the open, and not one whose answer had
    // another length than its layout (the tool judges that answer itself; the
    // driver info then reads all zero).
    ZSTATUS Open(MovraEnumerator& enumerator, unsigned index, bool requireVersion = true);
    void Close() override;
    ZSTATUS CheckApiVersion();

    // Past the time limit the request is cancelled and waited for until the device
    // has let go of its buffers; then it answers ZSTATUS_TIMEOUT unless it succeeded.
    // The answer's length is the caller's to judge: the request wrappers below
    // never hand on an answer of another length than its layout.
    ZSTATUS DoSyncIoctl(DWORD code, const void* input, DWORD inputLength, void* output,
                        DWORD outputLength, DWORD* bytesReturned = NULL);

    // The kernel driver's ID of the channel followed by the device instance ID,
    // narrowed to 8 bits and terminated; both parts must fit the buffer. On failure
    // the buffer holds an empty string.
    ZSTATUS IoctlGetChannelIdString(uint32_t isInput, uint32_t channelIndex, char* buffer,
                                    DWORD bufferChars);
    // On failure the driver info reads all zero.
    ZSTATUS IoctlGetDriverInfo();

    const wchar_t* GetDeviceInstanceId() const {
        return DeviceInstanceIdStr.GetString() != NULL ? DeviceInstanceIdStr.GetString() : L"";
    }
    const GUID& GetContainerId() const { return mContainerId; }
    unsigned GetOpenedIndex() const { return mOpenedIndex; }
    const DriverInfo& GetDriverInfo() const { return mDriverInfo; }
    // Requests of this thread (0: none) go before those of other threads.
    void SetPreferredThread(DWORD threadId) { mSyncContext.mLock.SetPreferredThread(threadId); }
    // For tests, which cannot wait the product's limit for every silent device.
    void SetRequestTimeLimit(DWORD ms) { mRequestTimeLimitMs = ms; }
    DWORD GetRequestTimeLimit() const { return mRequestTimeLimitMs; }

protected:
    // A request whose answer has one length, that of its layout. The answer is
    // zeroed before the request and again after any failure, so that no caller
    // finds part of an answer in it; an answer of another length fails with
    // ZSTATUS_LENGTH_MISMATCH.
    ZSTATUS DoSyncIoctlExact(DWORD code, const void* input, DWORD inputLength, void* answer,
                             DWORD answerLength);

    // The request itself: the answer is a string terminated within the bytes the
    // device wrote into the 256-byte buffer; all zero on failure.
    ZSTATUS IoctlGetChannelIdString(uint32_t isInput, uint32_t channelIndex,
                                    char (&answer)[kMovraChannelIdStringBytes]);

private:
    static ZSTATUS CheckInterfaceVersion(const DriverInfo& info);

    WnStringBuffer DeviceInstanceIdStr;
    GUID mContainerId;
    WnOverlappedSync mSyncContext;
    unsigned mOpenedIndex;
    DriverInfo mDriverInfo;
    volatile DWORD mRequestTimeLimitMs;
};
