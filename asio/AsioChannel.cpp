/*
 * Keeps one channel's two buffer halves in a single VirtualAlloc block, so one call allocates,
 * clears, frees or detaches both. With halfSizeBytes 2048 the block is 4096 bytes and GetBuffer1
 * starts at offset 2048.
 */
#include "asio/AsioChannel.h"

#include "libwn/WnTrace.h"

#include <string.h>

AsioChannel::AsioChannel(const AsioChannelProps& props, bool dummy)
    : mProps(props), mBuffer(NULL), mBufferSize(0), mDummy(dummy), mBufferShared(false) {}

AsioChannel::~AsioChannel() {
    FreeBuffer();
    WN_ASSERT_TEXT(mBuffer == NULL, "NULL==mBuffer");
}

bool AsioChannel::AllocateBuffer(DWORD halfSizeBytes) {
    // The old pair goes first, so a failed allocation leaves the channel with no buffer and size
    // 0, not with the earlier one.
    FreeBuffer();
    const DWORD pairSize = 2 * halfSizeBytes;
    void* buffer = VirtualAlloc(NULL, pairSize, MEM_COMMIT, PAGE_READWRITE);
    WN_TRACE_INFO("AsioChannel::AllocateBuffer: Size:%u bytes  Addr:0x%p\n", pairSize, buffer);
    if (buffer == NULL) {
        return false;
    }
    mBuffer = buffer;
    mBufferSize = pairSize;
    ClearBuffer();
    return true;
}

void AsioChannel::FreeBuffer() {
    if (mBuffer != NULL) {
        VirtualFree(mBuffer, 0, MEM_RELEASE);
        mBuffer = NULL;
        mBufferSize = 0;
    }
    mBufferShared = false;
}

void* AsioChannel::DetachBuffer() {
    void* buffer = mBuffer;
    mBuffer = NULL;
    mBufferSize = 0;
    mBufferShared = false;
    return buffer;
}

void AsioChannel::ClearBuffer() {
    if (mBuffer != NULL) {
        memset(mBuffer, IsDsd() ? 0x96 : 0, mBufferSize);
    }
}
