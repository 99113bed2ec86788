/*
 * Sorts the device's channels into an input and an output list that own them, and keeps the host's
 * chosen ones in two active lists of plain pointers into those. A channel joins an active list
 * through AllocateBuffer and leaves when DeactivateAllChannels or DetachAllBuffers empties both.
 * ReleaseChannels talks to the device but leaves the active lists filled, so one of those two has
 * to follow it. Nothing here takes a lock.
 */
#include "asio/AsioChannelContainer.h"

#include "libwn/WnTrace.h"
#include "movra_api_lib/MovraAsioInterface.h"

#include <new>

namespace {

// The sign is tested before the cast, which would turn -1 into a huge index. With two channels, 0
// and 1 are found; -1 and 2 give NULL.
AsioChannel* At(const std::vector<std::unique_ptr<AsioChannel>>& list, long number) {
    if (number < 0 || static_cast<size_t>(number) >= list.size()) {
        return NULL;
    }
    return list[number].get();
}

} // namespace

bool AsioChannelContainer::AddChannel(const AsioChannelProps& props, bool dummy) {
    std::unique_ptr<AsioChannel> channel(new (std::nothrow) AsioChannel(props, dummy));
    if (channel == nullptr) {
        return false;
    }
    try {
        // The list is chosen before the move empties the pointer. If growing it throws, the list
        // is unchanged and the local pointer frees the channel.
        auto& list = channel->IsInput() ? mInputs : mOutputs;
        list.push_back(std::move(channel));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

AsioChannel* AsioChannelContainer::GetInputChannel(long number) const {
    return At(mInputs, number);
}

AsioChannel* AsioChannelContainer::GetOutputChannel(long number) const {
    return At(mOutputs, number);
}

// A channel may be added once per buffer set; CheckBufferRequest refuses a request that names one
// twice.
bool AsioChannelContainer::AllocateBuffer(AsioChannel* channel, DWORD halfSizeBytes) {
    WN_ASSERT_TEXT(channel != NULL, "chan!=NULL");
    if (channel == NULL || !channel->AllocateBuffer(halfSizeBytes)) {
        return false;
    }
    try {
        (channel->IsInput() ? mActiveInputs : mActiveOutputs).push_back(channel);
    } catch (const std::bad_alloc&) {
        // DeactivateAllChannels reaches only listed channels, so an unlisted one must not keep a
        // buffer.
        channel->FreeBuffer();
        return false;
    }
    return true;
}

void AsioChannelContainer::ClearInputBuffers() {
    for (AsioChannel* channel : mActiveInputs) {
        WN_ASSERT_TEXT(channel != NULL, "chan!=NULL");
        if (channel != NULL) {
            channel->ClearBuffer();
        }
    }
}

void AsioChannelContainer::ClearOutputBuffers() {
    for (AsioChannel* channel : mActiveOutputs) {
        WN_ASSERT_TEXT(channel != NULL, "chan!=NULL");
        if (channel != NULL) {
            channel->ClearBuffer();
        }
    }
}

bool AsioChannelContainer::ReleaseChannels(MovraAsioInterface& device,
                                           std::vector<void*>& stillShared) {
    bool allReleased = true;
    for (const std::vector<AsioChannel*>* list : {&mActiveInputs, &mActiveOutputs}) {
        for (AsioChannel* channel : *list) {
            WN_ASSERT_TEXT(channel != NULL, "chan!=NULL");
            if (channel == NULL || channel->IsDummy()) {
                continue;
            }
            WN_TRACE_EXTINFO("AsioChannelContainer::ReleaseChannels: IoctlAsioReleaseChannel "
                             "(%I64x)\n",
                             channel->GetDescriptorSecond());
            // The failure itself is traced by the request path.
            const ZSTATUS status = device.IoctlAsioReleaseChannel(channel->GetDescriptor());
            if (status == ZSTATUS_SUCCESS) {
                continue;
            }
            // Only a false result makes DisposeBuffers ask the host for a reset, so a removed or
            // silent device does not trigger one.
            if (status != ZSTATUS_DEVICE_REMOVED && status != ZSTATUS_TIMEOUT) {
                allReleased = false;
            }
            // The device never got this buffer's address, for instance because acquiring the
            // channel failed. It stays with the channel for the normal free.
            if (!channel->IsBufferShared()) {
                continue;
            }
            WN_TRACE_WARNING("AsioChannelContainer::ReleaseChannels: channel (%I64x) not given "
                             "back: its buffer stays until the device is closed\n",
                             channel->GetDescriptorSecond());
            try {
                stillShared.push_back(channel->GetBuffer0());
            } catch (const std::bad_alloc&) {
                // Better lost than freed under the device.
                WN_TRACE_ERROR("AsioChannelContainer::ReleaseChannels: no memory to keep the "
                               "buffer; it stays allocated\n");
            }
            // Done even when the pointer could not be stored, so that the DeactivateAllChannels
            // that follows cannot free memory the device may still write.
            channel->DetachBuffer();
        }
    }
    return allReleased;
}

// For use once no streaming thread can touch the buffers; DisposeBuffersInGate takes
// DetachAllBuffers when the thread has not ended.
void AsioChannelContainer::DeactivateAllChannels() {
    for (std::vector<AsioChannel*>* list : {&mActiveInputs, &mActiveOutputs}) {
        for (AsioChannel* channel : *list) {
            WN_ASSERT_TEXT(channel != NULL, "chan!=NULL");
            if (channel != NULL) {
                channel->FreeBuffer();
            }
        }
        list->clear();
    }
}

void AsioChannelContainer::DetachAllBuffers(std::vector<void*>& buffers) {
    for (std::vector<AsioChannel*>* list : {&mActiveInputs, &mActiveOutputs}) {
        for (AsioChannel* channel : *list) {
            // Buffers that ReleaseChannels already detached are gone from their channels, so none
            // is handed over twice.
            if (channel != NULL && channel->HasBuffer()) {
                buffers.push_back(channel->DetachBuffer());
            }
        }
        list->clear();
    }
}

void AsioChannelContainer::RemoveAllChannels() {
    // Must come first: the active lists point into the owning lists, and freeing buffers after
    // those are cleared would go through dangling pointers.
    DeactivateAllChannels();
    mInputs.clear();
    mOutputs.clear();
}
