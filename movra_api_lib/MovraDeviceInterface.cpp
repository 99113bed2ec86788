/*
 * Opens one interface of the kernel driver and carries synchronous control requests to it. Open
 * gets the handle, then the device's identity, then checks the driver's interface version; until
 * that has succeeded, requests are turned away. A request goes from its wrapper, for fixed-length
 * answers by way of DoSyncIoctlExact, to DoSyncIoctl, which sends it with the shared overlapped
 * context and the time limit. The lock inside that context also guards Open and Close, and it is
 * taken again by the same thread in nested calls, so it must stay re-entrant.
 */
#include "movra_api_lib/MovraDeviceInterface.h"

#include "libwn/WnString.h"
#include "libwn/WnTrace.h"

#include <string.h>

MovraDeviceInterface::MovraDeviceInterface()
    : mContainerId(), mOpenedIndex(0), mRequestTimeLimitMs(kRequestTimeLimitMs) {
    // A plain structure without a constructor of its own: zeroed here so that GetDriverInfo reads
    // zeros before the first request.
    memset(&mDriverInfo, 0, sizeof(mDriverInfo));
}

ZSTATUS MovraDeviceInterface::Open(MovraEnumerator& enumerator, unsigned index,
                                   bool requireVersion) {
    // Held until the version check is over, so that a request from another thread cannot slip in
    // on a handle whose driver has not been checked yet. CheckApiVersion and Close take it again
    // below.
    WnPreferringLockHold lock(mSyncContext.mLock);
    ZSTATUS status = OpenDevice(enumerator, index, false, NULL, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, NULL);
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("MovraDeviceInterface::Open: Open failed, err=0x%X\n", status);
        // Two system errors get a status of the library's own, so that a caller can tell an index
        // past the end from an interface that has gone. Other codes pass unchanged.
        if (status == ERROR_NO_MORE_ITEMS) {
            return ZSTATUS_INVALID_INDEX;
        }
        if (status == ERROR_FILE_NOT_FOUND) {
            return ZSTATUS_INSTANCE_NOT_AVAILABLE;
        }
        return status;
    }

    wchar_t instanceId[512];
    status = enumerator.GetDeviceInstanceId(index, instanceId, ARRAYSIZE(instanceId), NULL);
    // The open goes on without an instance ID. The request that depends on it, the buffer form of
    // IoctlGetChannelIdString, refuses while no ID is held.
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("MovraDeviceInterface::Open: GetDeviceInstanceId failed, err=0x%X\n",
                       status);
    } else if (!DeviceInstanceIdStr.SetString(instanceId)) {
        WN_TRACE_ERROR("MovraDeviceInterface::Open: SetString failed\n");
    }

    status = enumerator.GetDeviceContainerId(index, &mContainerId);
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("MovraDeviceInterface::Open: GetDeviceContainerId failed, err=0x%X\n",
                       status);
        mContainerId = GUID();
    }

    status = CheckApiVersion();
    // A driver that reports 4.12 against the expected 4.13 gives the first status and leaves its
    // numbers in mDriverInfo; an answer of, say, 20 bytes instead of 24 gives the second and
    // leaves zeros. Another failure, such as a timeout, still fails the open.
    if (!requireVersion &&
        (status == ZSTATUS_VERSION_MISMATCH || status == ZSTATUS_LENGTH_MISMATCH)) {
        status = ZSTATUS_SUCCESS;
    }
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("MovraDeviceInterface::Open: CheckApiVersion failed, err=0x%X\n", status);
        Close();
        return status;
    }
    mOpenedIndex = index;
    return ZSTATUS_SUCCESS;
}

// Runs from the destructor and from Open after a failed version check too. mDriverInfo and
// mOpenedIndex keep their last values, so a version that was refused can still be read after the
// failed open.
void MovraDeviceInterface::Close() {
    // A request under way on another thread keeps the handle and the identity
    // until it has come back.
    WnPreferringLockHold lock(mSyncContext.mLock);
    WnDeviceInterface::Close();
    DeviceInstanceIdStr.Free();
    mContainerId = GUID();
}

// Both numbers must be equal: with 4.13 expected, a newer 4.14 is refused just as 4.12 is.
ZSTATUS MovraDeviceInterface::CheckInterfaceVersion(const DriverInfo& info) {
    if (info.InterfaceMajorVersion != kMovraInterfaceMajorVersion ||
        info.InterfaceMinorVersion != kMovraInterfaceMinorVersion) {
        return ZSTATUS_VERSION_MISMATCH;
    }
    return ZSTATUS_SUCCESS;
}

// Asks the driver anew at each call and overwrites mDriverInfo, so the numbers compared are those
// of this request and not of an earlier one.
ZSTATUS MovraDeviceInterface::CheckApiVersion() {
    ZSTATUS status = IoctlGetDriverInfo();
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("MovraDeviceInterface::CheckApiVersion: IoctlGetDriverInfo failed, "
                       "err=0x%X\n",
                       status);
        return status;
    }
    status = CheckInterfaceVersion(mDriverInfo);
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("MovraDeviceInterface::CheckApiVersion: CheckInterfaceVersion failed, "
                       "err=0x%X\n",
                       status);
    }
    return status;
}

ZSTATUS MovraDeviceInterface::DoSyncIoctl(DWORD code, const void* input, DWORD inputLength,
                                          void* output, DWORD outputLength, DWORD* bytesReturned) {
    // The request path takes the same lock again; holding it here keeps a Close on
    // another thread from coming between the check and the request.
    WnPreferringLockHold lock(mSyncContext.mLock);
    // This return comes before *bytesReturned is written, so a caller that reads the count must
    // set it beforehand, as both callers here do with 0.
    if (!IsValid()) {
        WN_TRACE_INFO("MovraDeviceInterface::DoSyncIoctl: not opened\n");
        return ZSTATUS_NOT_OPENED;
    }
    DWORD bytes = 0;
    // The request path takes a writable input as the system call does; it is only read.
    const ZSTATUS status =
        DeviceIoControlOverlappedSync(code, const_cast<void*>(input), inputLength, output,
                                      outputLength, mSyncContext, &bytes, mRequestTimeLimitMs);
    // ZSTATUS_NO_MORE_ITEMS goes back untraced, but it is still no success: DoSyncIoctlExact
    // zeroes the answer for it like for another failure.
    if (status != ZSTATUS_SUCCESS && status != ZSTATUS_NO_MORE_ITEMS) {
        WN_TRACE_ERROR("MovraDeviceInterface::DoSyncIoctl: DeviceIoControl(0x%08X) failed, "
                       "err=0x%X %s\n",
                       code, status, StatusCodeNameOrUnknown(status));
    }
    if (bytesReturned != NULL) {
        *bytesReturned = bytes;
    }
    return status;
}

ZSTATUS MovraDeviceInterface::DoSyncIoctlExact(DWORD code, const void* input, DWORD inputLength,
                                               void* answer, DWORD answerLength) {
    memset(answer, 0, answerLength);
    DWORD bytes = 0;
    ZSTATUS status = DoSyncIoctl(code, input, inputLength, answer, answerLength, &bytes);
    // Must come before the clearing below, so that a wrong length is cleared like a failed
    // request. For the driver info 24 bytes are expected; 20 or 0 bytes become a mismatch.
    if (status == ZSTATUS_SUCCESS && bytes != answerLength) {
        // A kernel driver built against another layout: what it wrote is not this
        // layout's answer, however much of it looks right.
        WN_TRACE_ERROR("MovraDeviceInterface::DoSyncIoctlExact: DeviceIoControl(0x%08X) answered "
                       "%u bytes, expected %u\n",
                       code, bytes, answerLength);
        status = ZSTATUS_LENGTH_MISMATCH;
    }
    if (status != ZSTATUS_SUCCESS) {
        memset(answer, 0, answerLength);
    }
    return status;
}

ZSTATUS MovraDeviceInterface::IoctlGetDriverInfo() {
    return DoSyncIoctlExact(MOVRA_IOCTL_GET_DRIVER_INFO, NULL, 0, &mDriverInfo,
                            sizeof(mDriverInfo));
}

// Taking the array by reference keeps its size in the type: sizeof(answer) is 256 here, where a
// plain pointer would give the size of a pointer.
ZSTATUS MovraDeviceInterface::IoctlGetChannelIdString(uint32_t isInput, uint32_t channelIndex,
                                                      char (&answer)[kMovraChannelIdStringBytes]) {
    ChannelIdStringRequest request;
    memset(&request, 0, sizeof(request));
    request.IsInput = isInput;
    request.ChannelIndex = channelIndex;
    memset(answer, 0, sizeof(answer));
    DWORD bytes = 0;
    ZSTATUS status = DoSyncIoctl(MOVRA_IOCTL_GET_CHANNEL_ID_STRING, &request, sizeof(request),
                                 answer, sizeof(answer), &bytes);
    // The string is as long as the device makes it, but its terminator must be among
    // the bytes it wrote: the zeros after them are ours, not the end of its string.
    if (status == ZSTATUS_SUCCESS && bytes > sizeof(answer)) {
        WN_TRACE_ERROR("MovraDeviceInterface::IoctlGetChannelIdString: answered %u bytes, at "
                       "most %u fit\n",
                       bytes, static_cast<unsigned>(sizeof(answer)));
        status = ZSTATUS_LENGTH_MISMATCH;
    } else if (status == ZSTATUS_SUCCESS && memchr(answer, 0, bytes) == NULL) {
        // 256 bytes without a terminator are a string that does not end; 12 bytes without one are
        // an answer cut short. A count of 0 ends up in the second case too, because memchr then
        // finds nothing.
        if (bytes == sizeof(answer)) {
            WN_TRACE_ERROR("MovraDeviceInterface::IoctlGetChannelIdString: answer not "
                           "terminated\n");
            status = ZSTATUS_UNEXPECTED_DEVICE_RESPONSE;
        } else {
            WN_TRACE_ERROR("MovraDeviceInterface::IoctlGetChannelIdString: answered %u bytes "
                           "without a terminator\n",
                           bytes);
            status = ZSTATUS_LENGTH_MISMATCH;
        }
    }
    if (status != ZSTATUS_SUCCESS) {
        memset(answer, 0, sizeof(answer));
    }
    return status;
}

ZSTATUS MovraDeviceInterface::IoctlGetChannelIdString(uint32_t isInput, uint32_t channelIndex,
                                                      char* buffer, DWORD bufferChars) {
    // Whatever fails, the caller is not left with text of its own that could pass
    // for an ID.
    if (bufferChars > 0) {
        buffer[0] = 0;
    }
    // The instance ID is read and appended while no Close can free it.
    WnPreferringLockHold lock(mSyncContext.mLock);
    if (DeviceInstanceIdStr.GetString() == NULL || DeviceInstanceIdStr.GetString()[0] == 0) {
        WN_TRACE_ERROR("MovraDeviceInterface::IoctlGetChannelIdString: no valid "
                       "DeviceInstanceIdStr\n");
        return ZSTATUS_NOT_AVAILABLE;
    }
    char answer[kMovraChannelIdStringBytes];
    memset(answer, 0, sizeof(answer));
    // Picks the array overload, which leaves a terminated string in answer on success; strlen
    // below relies on that.
    const ZSTATUS status = IoctlGetChannelIdString(isInput, channelIndex, answer);
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("MovraDeviceInterface::IoctlGetChannelIdString: IoctlGetChannelIdString "
                       "failed, err=0x%X\n",
                       status);
        return status;
    }
    const size_t answerLength = strlen(answer);
    // Equality is refused to leave room for the terminator: 10 characters from the driver and 20
    // of the instance ID need a buffer of 31, and 30 is too small. Checked before the copy, so
    // that a shortened ID is not handed out.
    if (answerLength + WnStringLength(DeviceInstanceIdStr.GetString()) >= bufferChars) {
        WN_TRACE_ERROR("MovraDeviceInterface::IoctlGetChannelIdString: channelIdMaxChars=%u too "
                       "small\n",
                       bufferChars);
        return ZSTATUS_BUFFER_TOO_SMALL;
    }
    WnStringCopy(buffer, answer, bufferChars);
    WnStringAppend(buffer, DeviceInstanceIdStr.GetString(), bufferChars);
    return ZSTATUS_SUCCESS;
}
