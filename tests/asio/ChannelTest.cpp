/*
 * Checks how the channel container sorts and numbers channels, and how each channel's buffer is
 * allocated, cleared, released and freed. The first two tests need no device: they look at list
 * positions and at the page state Windows reports. The last one opens a device on the virtual bus,
 * activates channels by allocating their buffers, then reads the recorded requests to see what was
 * released and in which order.
 */
#include "asio/AsioChannelContainer.h"
#include "movra_api_lib/MovraAsioInterface.h"
#include "tests/support/VirtualBusFixture.h"

#include <string.h>

namespace {

AsioChannelProps Props(uint32_t direction, uint32_t format, uint64_t second) {
    AsioChannelProps props;
    memset(&props, 0, sizeof(props));
    props.Descriptor.First = 0xF0;
    props.Descriptor.Second = second;
    props.Direction = direction;
    props.SampleFormat = format;
    return props;
}

bool AllBytes(const void* p, size_t n, uint8_t value) {
    for (size_t i = 0; i < n; ++i) {
        if (static_cast<const uint8_t*>(p)[i] != value) {
            return false;
        }
    }
    return true;
}

TEST(AsioChannelContainer, FilesByDirectionAndNumbersByPosition) {
    AsioChannelContainer channels;
    // Only direction 1 files as an input here; 2, 7 and even 0 become outputs, which gives 1 input
    // and 3 outputs.
    ASSERT_TRUE(channels.AddChannel(Props(1, 1, 1), false));
    ASSERT_TRUE(channels.AddChannel(Props(2, 1, 2), false));
    ASSERT_TRUE(channels.AddChannel(Props(7, 1, 3), false));
    ASSERT_TRUE(channels.AddChannel(Props(0, 1, 4), false));
    EXPECT_EQ(channels.GetInputCount(), 1u);
    EXPECT_EQ(channels.GetOutputCount(), 3u);
    // Positions count within one direction from 0: output 0 has Second 2, output 1 has Second 3.
    // Index 3 is one past the last output.
    EXPECT_EQ(channels.GetOutputChannel(1)->GetDescriptorSecond(), 3u);
    EXPECT_EQ(channels.GetOutputChannel(-1), nullptr);
    EXPECT_EQ(channels.GetOutputChannel(3), nullptr);
    EXPECT_EQ(channels.GetInputChannel(1), nullptr);
}

TEST(AsioChannel, BufferPairsAreCommittedPagesClearedToTheirSilence) {
    struct Case {
        uint32_t format;
        DWORD halfSize; // what the host's buffer size gives
        uint8_t silence;
    };
    // Sizes are bytes per half: a DSD sample is one bit, so 2048 samples need 256 bytes, and 256
    // four-byte samples need 1024. DSD cannot rest at zero bits; 0x96 has four ones in eight bits
    // and so averages to silence.
    const Case cases[] = {{MOVRA_FORMAT_DSD_MSB, 2048 / 8, 0x96}, {MOVRA_FORMAT_INT32, 256 * 4, 0}};
    for (const Case& c : cases) {
        AsioChannel channel(Props(1, c.format, 1), false);
        ASSERT_TRUE(channel.AllocateBuffer(c.halfSize));
        EXPECT_EQ(channel.GetBufferSize(), 2 * c.halfSize);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(channel.GetBuffer0()) % 4096, 0u);
        EXPECT_EQ(static_cast<BYTE*>(channel.GetBuffer1()) -
                      static_cast<BYTE*>(channel.GetBuffer0()),
                  static_cast<ptrdiff_t>(c.halfSize));
        MEMORY_BASIC_INFORMATION region;
        ASSERT_EQ(VirtualQuery(channel.GetBuffer0(), &region, sizeof(region)), sizeof(region));
        EXPECT_EQ(region.State, static_cast<DWORD>(MEM_COMMIT));
        EXPECT_EQ(region.Protect, static_cast<DWORD>(PAGE_READWRITE));
        EXPECT_TRUE(AllBytes(channel.GetBuffer0(), channel.GetBufferSize(), c.silence));
        // 0x11 is neither silence value, so the check after ClearBuffer passes only if both halves
        // were really rewritten.
        memset(channel.GetBuffer0(), 0x11, channel.GetBufferSize());
        channel.ClearBuffer();
        EXPECT_TRUE(AllBytes(channel.GetBuffer0(), channel.GetBufferSize(), c.silence));
        void* old = channel.GetBuffer0();
        channel.FreeBuffer();
        EXPECT_FALSE(channel.HasBuffer());
        EXPECT_EQ(channel.GetBufferSize(), 0u);
        // VirtualQuery may be asked about a freed address, whereas reading through the old pointer
        // would fault.
        EXPECT_EQ(VirtualQuery(old, &region, sizeof(region)), sizeof(region));
        EXPECT_EQ(region.State, static_cast<DWORD>(MEM_FREE));
    }
}

class ChannelRelease : public VirtualBusTest {};

TEST_F(ChannelRelease, ReleasesTheBufferSetInputsFirstAndNeverADummy) {
    AddDevice();
    MovraAsioInterface device;
    ASSERT_EQ(device.OpenDriver(vdev::kVirtualInterfaceClass, 0), ZSTATUS_SUCCESS);
    AsioChannelContainer channels;
    // Outputs are added before inputs, so inputs released first cannot come from the order of
    // adding.
    channels.AddChannel(Props(2, 1, 0x21), false);
    channels.AddChannel(Props(2, 2, 0x22), true);
    channels.AddChannel(Props(1, 1, 0x11), false);
    channels.AddChannel(Props(1, 1, 0x12), false);
    // The host names them in its own order.
    ASSERT_TRUE(channels.AllocateBuffer(channels.GetOutputChannel(1), 64));
    ASSERT_TRUE(channels.AllocateBuffer(channels.GetOutputChannel(0), 64));
    ASSERT_TRUE(channels.AllocateBuffer(channels.GetInputChannel(1), 64));
    ASSERT_TRUE(channels.AllocateBuffer(channels.GetInputChannel(0), 64));
    // The device knows none of these channels, so every release fails; only a buffer
    // whose address went to the device is kept from being freed.
    channels.GetInputChannel(0)->MarkBufferShared();
    // Kept now because the channel gives up its pointer during the release and the test must free
    // this memory itself.
    void* const shared = channels.GetInputChannel(0)->GetBuffer0();
    Bus().ClearRequests();
    std::vector<void*> stillShared;
    channels.ReleaseChannels(device, stillShared);
    // The shared address moves to the caller's list and leaves its channel; the unshared buffer of
    // input 1 stays where it was.
    EXPECT_EQ(stillShared, std::vector<void*>{shared});
    EXPECT_FALSE(channels.GetInputChannel(0)->HasBuffer());
    EXPECT_TRUE(channels.GetInputChannel(1)->HasBuffer());
    std::vector<uint64_t> released;
    for (const vdev::RequestRecord& r : Bus().Requests(MOVRA_IOCTL_ASIO_RELEASE_CHANNEL)) {
        ReleaseChannelRequest request;
        ASSERT_EQ(r.input.size(), sizeof(request));
        memcpy(&request, r.input.data(), sizeof(request));
        EXPECT_EQ(request.Zero, 0u);
        released.push_back(request.Second);
    }
    // Within a direction the order is that of allocation, not position: input 1 (0x12) came before
    // input 0 (0x11). Output 0x22 was allocated first of all but is the dummy, so no request names
    // it.
    EXPECT_EQ(released, (std::vector<uint64_t>{0x12, 0x11, 0x21}));
    EXPECT_EQ(channels.GetActiveInputs().size(), 2u) << "releasing changes no list";

    channels.DeactivateAllChannels();
    EXPECT_TRUE(channels.GetActiveInputs().empty());
    EXPECT_TRUE(channels.GetActiveOutputs().empty());
    EXPECT_EQ(channels.GetInputCount(), 2u);
    EXPECT_EQ(channels.GetOutputCount(), 2u);
    for (long n = 0; n < 2; ++n) {
        EXPECT_FALSE(channels.GetInputChannel(n)->HasBuffer());
        EXPECT_FALSE(channels.GetOutputChannel(n)->HasBuffer());
    }
    MEMORY_BASIC_INFORMATION region;
    // Deactivating freed the buffers the channels still held, but not this one, which no channel
    // refers to any more. MEM_RELEASE requires a size of 0.
    ASSERT_EQ(VirtualQuery(shared, &region, sizeof(region)), sizeof(region));
    EXPECT_EQ(region.State, static_cast<DWORD>(MEM_COMMIT));
    VirtualFree(shared, 0, MEM_RELEASE);
}

} // namespace
