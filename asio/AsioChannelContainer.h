#pragma once

#include "asio/AsioChannel.h"

#include <memory>
#include <vector>

class MovraAsioInterface;

// All channels of the device by direction (the position is the ASIO channel
// number) and the channels of the host's buffer set, in the host's order. The
// container owns the channels; the active lists only refer to them.
class AsioChannelContainer {
public:
    AsioChannelContainer() {}
    ~AsioChannelContainer() { RemoveAllChannels(); }
    AsioChannelContainer(const AsioChannelContainer&) = delete;
    AsioChannelContainer& operator=(const AsioChannelContainer&) = delete;

    // Filed by the record's direction: 1 is an input, anything else an output.
    // False when memory ran out.
    bool AddChannel(const AsioChannelProps& props, bool dummy);

    AsioChannel* GetInputChannel(long number) const;
    AsioChannel* GetOutputChannel(long number) const;
    DWORD GetInputCount() const { return static_cast<DWORD>(mInputs.size()); }
    DWORD GetOutputCount() const { return static_cast<DWORD>(mOutputs.size()); }

    const std::vector<AsioChannel*>& GetActiveInputs() const { return mActiveInputs; }
    const std::vector<AsioChannel*>& GetActiveOutputs() const { return mActiveOutputs; }

    // Gives the channel its buffers and puts it into the buffer set.
    bool AllocateBuffer(AsioChannel* channel, DWORD halfSizeBytes);
    void ClearInputBuffers();
    void ClearOutputBuffers();
    // Hands the buffer set's channels back to the kernel driver, inputs first;
    // dummies were never acquired and are skipped. A shared buffer whose channel the
    // device did not give back is detached into stillShared, unfreed: the device may
    // write it until its handle is closed.
    // false when a device that is still there refused to give a channel back: then it
    // keeps the channel until its handle is closed. A device that went away or did
    // not answer in time keeps nothing this object could have again by asking.
    bool ReleaseChannels(MovraAsioInterface& device, std::vector<void*>& stillShared);
    // Frees the buffer set's buffers and empties it; the channels stay listed.
    void DeactivateAllChannels();
    // As DeactivateAllChannels, but the buffers are handed to the caller unfreed.
    void DetachAllBuffers(std::vector<void*>& buffers);
    void RemoveAllChannels();
    // Takes the other's channels and gives it its own: a list read aside becomes the
    // list in one step.
    void Swap(AsioChannelContainer& other) {
        mInputs.swap(other.mInputs);
        mOutputs.swap(other.mOutputs);
        mActiveInputs.swap(other.mActiveInputs);
        mActiveOutputs.swap(other.mActiveOutputs);
    }

private:
    std::vector<std::unique_ptr<AsioChannel>> mInputs;
    std::vector<std::unique_ptr<AsioChannel>> mOutputs;
    std::vector<AsioChannel*> mActiveInputs;
    std::vector<AsioChannel*> mActiveOutputs;
};
