#pragma once

#include "movra_api_lib/MovraWire.h"

#include <windows.h>

// One channel as the device reports it, with the buffer pair the host and the
// kernel driver share while the channel is in the host's buffer set.
class AsioChannel {
public:
    AsioChannel(const AsioChannelProps& props, bool dummy);
    ~AsioChannel();
    AsioChannel(const AsioChannel&) = delete;
    AsioChannel& operator=(const AsioChannel&) = delete;

    // Committed, page-aligned memory for both halves, cleared to silence.
    bool AllocateBuffer(DWORD halfSizeBytes);
    void FreeBuffer();
    // Gives up the buffer without freeing it; the caller frees it with VirtualFree.
    void* DetachBuffer();
    // DSD silence is the byte 0x96, PCM silence 0.
    void ClearBuffer();

    bool IsInput() const { return mProps.Direction == kMovraDirectionInput; }
    bool IsDsd() const { return mProps.SampleFormat == MOVRA_FORMAT_DSD_MSB; }
    bool IsDummy() const { return mDummy; }
    bool HasBuffer() const { return mBuffer != NULL; }
    // Once the buffer's address has gone to the device, the device may write it
    // until it has given the channel back.
    void MarkBufferShared() { mBufferShared = mBuffer != NULL; }
    bool IsBufferShared() const { return mBufferShared; }

    void* GetBuffer0() const { return mBuffer; }
    void* GetBuffer1() const {
        return mBuffer != NULL ? static_cast<BYTE*>(mBuffer) + mBufferSize / 2 : NULL;
    }
    DWORD GetBufferSize() const { return mBufferSize; }

    const AsioChannelProps& GetProps() const { return mProps; }
    const AsioChannelDescriptor& GetDescriptor() const { return mProps.Descriptor; }
    uint64_t GetDescriptorFirst() const { return mProps.Descriptor.First; }
    uint64_t GetDescriptorSecond() const { return mProps.Descriptor.Second; }

private:
    AsioChannelProps mProps;
    void* mBuffer;
    DWORD mBufferSize; // both halves
    bool mDummy;
    bool mBufferShared;
};
