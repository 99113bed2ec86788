#pragma once

// The wire format shared with the kernel driver: control codes and the exact
// layouts of every request's input and output. Little-endian; sizes and offsets are
// fixed and checked below. Pointer and handle slots are 64 bits wide with the
// 32-bit value in the low half, so that the kernel driver sees one layout from
// 32-bit and 64-bit callers.

#include <stddef.h>
#include <stdint.h>

// Device type 0x8088, METHOD_BUFFERED, FILE_ANY_ACCESS.
constexpr uint32_t MovraControlCode(uint32_t function) {
    return 0x80880000u | (function << 2);
}

enum MovraControlCodes : uint32_t {
    MOVRA_IOCTL_GET_DRIVER_INFO = MovraControlCode(0x801),
    MOVRA_IOCTL_GET_CHANNEL_ID_STRING = MovraControlCode(0x832),
    MOVRA_IOCTL_GET_MIN_ASIO_BUFFER_SIZE = MovraControlCode(0x867),
    MOVRA_IOCTL_GET_ASIO_BUFFER_SIZE = MovraControlCode(0x868),
    MOVRA_IOCTL_ASIO_REGISTER_INSTANCE = MovraControlCode(0xA01),
    MOVRA_IOCTL_ASIO_QUERY_SETTINGS = MovraControlCode(0xA02),
    MOVRA_IOCTL_ASIO_QUERY_CHANNELS = MovraControlCode(0xA03),
    MOVRA_IOCTL_ASIO_GET_CHANNEL_INFO = MovraControlCode(0xA04),
    MOVRA_IOCTL_ASIO_QUERY_LATENCIES = MovraControlCode(0xA05),
    MOVRA_IOCTL_ASIO_SET_SAMPLE_RATE = MovraControlCode(0xA06),
    MOVRA_IOCTL_ASIO_SET_FORMAT = MovraControlCode(0xA07),
    MOVRA_IOCTL_ASIO_GET_INSTANCE_NUM = MovraControlCode(0xA08),
    MOVRA_IOCTL_ASIO_ACQUIRE_CHANNEL = MovraControlCode(0xA10),
    MOVRA_IOCTL_ASIO_RELEASE_CHANNEL = MovraControlCode(0xA11),
    MOVRA_IOCTL_ASIO_REGISTER_SHARED_OBJECTS = MovraControlCode(0xA20),
    MOVRA_IOCTL_ASIO_ATTACH_DOUBLE_BUFFER = MovraControlCode(0xA28),
    MOVRA_IOCTL_ASIO_ENABLE_CHANNELS = MovraControlCode(0xA30),
    MOVRA_IOCTL_ASIO_DISABLE_CHANNELS = MovraControlCode(0xA31),
    MOVRA_IOCTL_ASIO_GET_THREAD_PRIO = MovraControlCode(0xA38),
    MOVRA_IOCTL_ASIO_SET_THREAD_PRIO = MovraControlCode(0xA39),
};

// The interface version the kernel driver must report, exactly.
constexpr uint32_t kMovraInterfaceMajorVersion = 4;
constexpr uint32_t kMovraInterfaceMinorVersion = 13;

constexpr uint32_t kMovraMaxChannels = 256;
constexpr uint32_t kMovraMaxRates = 32;
constexpr uint32_t kMovraChannelNameChars = 42;
constexpr uint32_t kMovraChannelIdStringBytes = 256;

// Sample format codes of AsioChannelProps.
enum MovraSampleFormat : uint32_t {
    MOVRA_FORMAT_INT32 = 1,
    MOVRA_FORMAT_INT32_ALT = 2, // reported exactly like MOVRA_FORMAT_INT32
    MOVRA_FORMAT_FLOAT32 = 3,
    MOVRA_FORMAT_DSD_MSB = 10,
};

// Channel directions of AsioChannelProps: 1 is input, anything else output.
constexpr uint32_t kMovraDirectionInput = 1;
constexpr uint32_t kMovraDirectionOutput = 2;

// Stream formats of IoctlAsioSetFormat, and the bits of AsioSettings.
constexpr uint32_t kMovraStreamFormatPcm = 1;
constexpr uint32_t kMovraStreamFormatDsd = 2;
constexpr uint32_t kMovraSupportsPcm = 0x1;
constexpr uint32_t kMovraSupportsDsd = 0x2;
constexpr uint32_t kMovraStateDsdActive = 0x2;

// A pointer or handle in a 64-bit slot.
inline uint64_t MovraSlot(const void* p) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

#pragma pack(push, 4)

struct DriverInfo {
    uint32_t InterfaceMajorVersion;
    uint32_t InterfaceMinorVersion;
    uint8_t Reserved[16];
};

struct ChannelIdStringRequest {
    uint32_t IsInput;
    uint32_t ChannelIndex;
};

struct MinAsioBufferSizeRequest {
    uint32_t SampleRate;    // in
    uint32_t MinBufferSize; // in: 0; out: the minimum in samples at that rate
};

struct AsioSettings {
    uint32_t CurrentSampleRate;
    uint32_t PcmRateCount;
    uint32_t PcmRates[kMovraMaxRates];
    uint32_t DsdRateCount;
    uint32_t DsdRates[kMovraMaxRates];
    uint32_t CurrentBufferSize;
    uint32_t SupportedFormats; // kMovraSupports*
    uint32_t StateFlags;       // kMovraStateDsdActive
};

// Names one channel to the kernel driver; passed back unchanged. The second
// value is what traces print as the channel's value.
struct AsioChannelDescriptor {
    uint64_t First;
    uint64_t Second;
};

struct AsioChannelList {
    uint32_t InputCount;
    AsioChannelDescriptor Inputs[kMovraMaxChannels];
    uint32_t OutputCount;
    AsioChannelDescriptor Outputs[kMovraMaxChannels];
};

struct AsioChannelProps {
    AsioChannelDescriptor Descriptor;
    uint32_t Direction;
    uint32_t SampleFormat;
    uint16_t Name[kMovraChannelNameChars]; // UTF-16, terminated
};

struct AsioLatencies {
    uint32_t InputLatency;
    uint32_t OutputLatency;
};

struct ReleaseChannelRequest {
    uint64_t Zero;
    uint64_t Second; // of the channel's descriptor
};

struct SharedObjectsRequest {
    uint64_t DoubleBufferState;
    uint64_t SwitchEvent;
    uint64_t ResetEvent;
    uint64_t LatencyChangedEvent;
};

struct AttachDoubleBufferRequest {
    uint64_t Second; // of the channel's descriptor
    uint32_t HalfSizeBytes;
    uint32_t BitsPerSample; // 32 for PCM, 1 for DSD
    uint64_t Half0;         // half 1 follows directly
};

// Committed memory shared with the kernel driver.
struct SharedDoubleBufferState {
    volatile int32_t BufferIndex; // bit 0: the half to process at the next switch
    volatile int32_t SwitchCount; // switches completed, counted by the driver
};

#pragma pack(pop)

static_assert(sizeof(DriverInfo) == 24, "DriverInfo");
static_assert(offsetof(DriverInfo, InterfaceMinorVersion) == 4, "DriverInfo");
static_assert(sizeof(ChannelIdStringRequest) == 8, "ChannelIdStringRequest");
static_assert(sizeof(MinAsioBufferSizeRequest) == 8, "MinAsioBufferSizeRequest");
static_assert(offsetof(MinAsioBufferSizeRequest, MinBufferSize) == 4, "MinAsioBufferSizeRequest");
static_assert(sizeof(AsioSettings) == 280, "AsioSettings");
static_assert(offsetof(AsioSettings, PcmRates) == 8, "AsioSettings");
static_assert(offsetof(AsioSettings, DsdRateCount) == 136, "AsioSettings");
static_assert(offsetof(AsioSettings, DsdRates) == 140, "AsioSettings");
static_assert(offsetof(AsioSettings, CurrentBufferSize) == 268, "AsioSettings");
static_assert(offsetof(AsioSettings, SupportedFormats) == 272, "AsioSettings");
static_assert(offsetof(AsioSettings, StateFlags) == 276, "AsioSettings");
static_assert(sizeof(AsioChannelDescriptor) == 16, "AsioChannelDescriptor");
static_assert(offsetof(AsioChannelDescriptor, Second) == 8, "AsioChannelDescriptor");
static_assert(sizeof(AsioChannelList) == 8200, "AsioChannelList");
static_assert(offsetof(AsioChannelList, Inputs) == 4, "AsioChannelList");
static_assert(offsetof(AsioChannelList, OutputCount) == 4100, "AsioChannelList");
static_assert(offsetof(AsioChannelList, Outputs) == 4104, "AsioChannelList");
static_assert(sizeof(AsioChannelProps) == 108, "AsioChannelProps");
static_assert(offsetof(AsioChannelProps, Direction) == 16, "AsioChannelProps");
static_assert(offsetof(AsioChannelProps, SampleFormat) == 20, "AsioChannelProps");
static_assert(offsetof(AsioChannelProps, Name) == 24, "AsioChannelProps");
static_assert(sizeof(AsioLatencies) == 8, "AsioLatencies");
static_assert(sizeof(ReleaseChannelRequest) == 16, "ReleaseChannelRequest");
static_assert(offsetof(ReleaseChannelRequest, Second) == 8, "ReleaseChannelRequest");
static_assert(sizeof(SharedObjectsRequest) == 32, "SharedObjectsRequest");
static_assert(offsetof(SharedObjectsRequest, SwitchEvent) == 8, "SharedObjectsRequest");
static_assert(offsetof(SharedObjectsRequest, ResetEvent) == 16, "SharedObjectsRequest");
static_assert(offsetof(SharedObjectsRequest, LatencyChangedEvent) == 24, "SharedObjectsRequest");
static_assert(sizeof(AttachDoubleBufferRequest) == 24, "AttachDoubleBufferRequest");
static_assert(offsetof(AttachDoubleBufferRequest, HalfSizeBytes) == 8, "AttachDoubleBuffer");
static_assert(offsetof(AttachDoubleBufferRequest, BitsPerSample) == 12, "AttachDoubleBuffer");
static_assert(offsetof(AttachDoubleBufferRequest, Half0) == 16, "AttachDoubleBuffer");
static_assert(sizeof(SharedDoubleBufferState) == 8, "SharedDoubleBufferState");
static_assert(offsetof(SharedDoubleBufferState, SwitchCount) == 4, "SharedDoubleBufferState");
