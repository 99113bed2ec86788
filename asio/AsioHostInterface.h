/*
 * Fixes the binary contract between an ASIO driver and its host, so nearly every number, field
 * order and slot order here is shared with programs built elsewhere. The host calls the driver
 * through the IASIO vtable, and the driver calls back through the function pointers handed to
 * createBuffers. Both directions have an open-ended entry, future() and asioMessage(), driven by
 * selector numbers. The static_asserts turn a layout slip into a build error rather than corrupted
 * memory in the host's process.
 */
#pragma once

// The ASIO host interface as hosts built by other compilers see it, on both
// architectures. Structures use 4-byte packing, so on x64 their pointers are 8 bytes
// wide but aligned only to 4. On i686 the IUnknown slots are __stdcall, every other
// IASIO slot the compiler's default member convention (__thiscall) and the host's
// callbacks __cdecl; on x64 there is one calling convention and those annotations
// mean nothing. No interface here may declare a virtual destructor: g++ would give
// it two vtable slots where MSVC gives one.

#include <windows.h>
#include <unknwn.h>

#include <stddef.h>

typedef long ASIOBool;
typedef long ASIOError;
typedef double ASIOSampleRate;
typedef long ASIOSampleType;

enum { ASIOFalse = 0, ASIOTrue = 1 };

// There are two success values: future() reports success with ASE_SUCCESS, the other calls with
// ASE_OK, so a test against zero alone misreads future(). The errors count upward from -1000,
// which makes ASE_NoMemory -994; a name inserted in the middle would renumber those after it.
enum {
    ASE_OK = 0,
    ASE_SUCCESS = 0x3F4847A0,
    ASE_NotPresent = -1000,
    ASE_HWMalfunction,
    ASE_InvalidParameter,
    ASE_InvalidMode,
    ASE_SPNotAdvancing,
    ASE_NoClock,
    ASE_NoMemory,
};

// Each LSB type is its MSB counterpart plus 16, for example ASIOSTInt32MSB 2 and ASIOSTInt32LSB
// 18. In the Int32 types with a trailing number, that number is the count of significant bits
// inside a 32-bit container.
enum {
    ASIOSTInt16MSB = 0,
    ASIOSTInt24MSB = 1,
    ASIOSTInt32MSB = 2,
    ASIOSTFloat32MSB = 3,
    ASIOSTFloat64MSB = 4,
    ASIOSTInt32MSB16 = 8,
    ASIOSTInt32MSB18 = 9,
    ASIOSTInt32MSB20 = 10,
    ASIOSTInt32MSB24 = 11,
    ASIOSTInt16LSB = 16,
    ASIOSTInt24LSB = 17,
    ASIOSTInt32LSB = 18,
    ASIOSTFloat32LSB = 19,
    ASIOSTFloat64LSB = 20,
    ASIOSTInt32LSB16 = 24,
    ASIOSTInt32LSB18 = 25,
    ASIOSTInt32LSB20 = 26,
    ASIOSTInt32LSB24 = 27,
    ASIOSTDSDInt8LSB1 = 32,
    ASIOSTDSDInt8MSB1 = 33,
    ASIOSTDSDInt8NER8 = 40,
};

enum ASIOIoFormatType {
    kASIOFormatInvalid = -1,
    kASIOPCMFormat = 0,
    kASIODSDFormat = 1,
};

// future() selectors.
enum {
    kAsioEnableTimeCodeRead = 1,
    kAsioDisableTimeCodeRead,
    kAsioSetInputMonitor,
    kAsioTransport,
    kAsioSetInputGain,
    kAsioGetInputMeter,
    kAsioSetOutputGain,
    kAsioGetOutputMeter,
    kAsioCanInputMonitor,
    kAsioCanTimeInfo,
    kAsioCanTimeCode,
    kAsioCanTransport,
    kAsioCanInputGain,
    kAsioCanInputMeter,
    kAsioCanOutputGain,
    kAsioCanOutputMeter,
    kAsioOptionalOne,
    // From here the values are explicit; those above follow by counting from 1, up to 17 for
    // kAsioOptionalOne.
    kAsioSetIoFormat = 0x23111961,
    kAsioGetIoFormat = 0x23111983,
    kAsioCanDoIoFormat = 0x23112004,
    kAsioCanReportOverload = 0x24042012,
    kAsioGetInternalBufferSamples = 0x25042012,
};

// asioMessage() selectors.
enum {
    // These numbers overlap the future() selectors but belong to a separate space: 7 is
    // kAsioSupportsTimeInfo here and kAsioSetOutputGain there.
    kAsioSelectorSupported = 1,
    kAsioEngineVersion,
    kAsioResetRequest,
    kAsioBufferSizeChange,
    kAsioResyncRequest,
    kAsioLatenciesChanged,
    kAsioSupportsTimeInfo,
    kAsioSupportsTimeCode,
    kAsioMMCCommand,
    kAsioSupportsInputMonitor,
    kAsioSupportsInputGain,
    kAsioSupportsInputMeter,
    kAsioSupportsOutputGain,
    kAsioSupportsOutputMeter,
    kAsioOverload,
};

// AsioTimeInfo.flags
enum {
    // Single bits, to be combined with OR: valid system time, sample position and sample rate
    // together give 1 + 2 + 4 = 7.
    kSystemTimeValid = 1,
    kSamplePositionValid = 2,
    kSampleRateValid = 4,
    kSpeedValid = 8,
    kSampleRateChanged = 16,
    kClockSourceChanged = 32,
};

#pragma pack(push, 4)

// A 64-bit count split in halves, value = hi * 2^32 + lo; 5,000,000,000 is hi 1, lo 705,032,704.
// The high half comes first, so on little-endian x86 a 64-bit integer cannot simply be copied over
// the struct.
struct ASIOSamples {
    unsigned long hi;
    unsigned long lo;
};

struct ASIOTimeStamp {
    unsigned long hi;
    unsigned long lo;
};

struct AsioTimeInfo {
    double speed;
    ASIOTimeStamp systemTime;
    ASIOSamples samplePosition;
    ASIOSampleRate sampleRate;
    unsigned long flags;
    char reserved[12];
};

struct ASIOTimeCode {
    double speed;
    ASIOSamples timeCodeSamples;
    unsigned long flags;
    char future[64];
};

struct ASIOTime {
    long reserved[4];
    AsioTimeInfo timeInfo;
    ASIOTimeCode timeCode;
};

struct ASIOClockSource {
    long index;
    long associatedChannel;
    long associatedGroup;
    ASIOBool isCurrentSource;
    char name[32];
};

struct ASIOChannelInfo {
    long channel;
    ASIOBool isInput;
    ASIOBool isActive;
    long channelGroup;
    ASIOSampleType type;
    char name[32];
};

// The host fills isInput and channelNum, and createBuffers fills the two buffer pointers. The
// doubleBufferIndex passed to the callbacks, 0 or 1, selects between them.
struct ASIOBufferInfo {
    ASIOBool isInput;
    long channelNum;
    void* buffers[2];
};

struct ASIOCallbacks {
    void(__cdecl* bufferSwitch)(long doubleBufferIndex, ASIOBool directProcess);
    void(__cdecl* sampleRateDidChange)(ASIOSampleRate sRate);
    long(__cdecl* asioMessage)(long selector, long value, void* message, double* opt);
    // Used in place of bufferSwitch when the host answers kAsioSupportsTimeInfo with 1.
    ASIOTime*(__cdecl* bufferSwitchTimeInfo)(ASIOTime* params, long doubleBufferIndex,
                                             ASIOBool directProcess);
};

struct ASIOInputMonitor {
    long input;
    long output;
    long gain;
    ASIOBool state;
    long pan;
};

struct ASIOIoFormat {
    ASIOIoFormatType FormatType;
    // Pads the struct to 512 bytes: the enum takes 4, leaving 508.
    char future[512 - sizeof(ASIOIoFormatType)];
};

#pragma pack(pop)

static_assert(sizeof(long) == 4, "long is 32 bits on Windows");
static_assert(sizeof(ASIOSamples) == 8 && sizeof(ASIOTimeStamp) == 8, "ASIOSamples");
static_assert(sizeof(AsioTimeInfo) == 48, "AsioTimeInfo");
static_assert(offsetof(AsioTimeInfo, systemTime) == 8, "AsioTimeInfo");
static_assert(offsetof(AsioTimeInfo, samplePosition) == 16, "AsioTimeInfo");
static_assert(offsetof(AsioTimeInfo, sampleRate) == 24, "AsioTimeInfo");
static_assert(offsetof(AsioTimeInfo, flags) == 32, "AsioTimeInfo");
// 8 + 8 + 4 + 64 = 84. With natural alignment the double would round this up to 88, so this check
// also catches lost packing.
static_assert(sizeof(ASIOTimeCode) == 84, "ASIOTimeCode");
static_assert(offsetof(ASIOTimeCode, flags) == 16, "ASIOTimeCode");
static_assert(sizeof(ASIOTime) == 148, "ASIOTime");
static_assert(offsetof(ASIOTime, timeInfo) == 16, "ASIOTime");
static_assert(offsetof(ASIOTime, timeCode) == 64, "ASIOTime");
static_assert(sizeof(ASIOClockSource) == 48, "ASIOClockSource");
static_assert(offsetof(ASIOClockSource, name) == 16, "ASIOClockSource");
static_assert(sizeof(ASIOChannelInfo) == 52, "ASIOChannelInfo");
static_assert(offsetof(ASIOChannelInfo, type) == 16, "ASIOChannelInfo");
static_assert(offsetof(ASIOChannelInfo, name) == 20, "ASIOChannelInfo");
// The layouts that hold pointers differ between the architectures.
constexpr bool kAsioWidePointers = sizeof(void*) == 8;
// Guards the two-way choices below, which treat any pointer that is not 8 bytes wide as 4.
static_assert(sizeof(void*) == 4 || sizeof(void*) == 8, "i686 or x86_64");
static_assert(sizeof(ASIOBufferInfo) == (kAsioWidePointers ? 24 : 16), "ASIOBufferInfo");
static_assert(offsetof(ASIOBufferInfo, channelNum) == 4, "ASIOBufferInfo");
static_assert(offsetof(ASIOBufferInfo, buffers) == 8, "ASIOBufferInfo");
// Size and offsets alone would not reveal lost packing here: on x64 they are 24 and 8 either way,
// and only the alignment would change from 4 to 8.
static_assert(alignof(ASIOBufferInfo) == 4, "ASIOBufferInfo: 4-byte packing");
static_assert(sizeof(ASIOCallbacks) == (kAsioWidePointers ? 32 : 16), "ASIOCallbacks");
static_assert(offsetof(ASIOCallbacks, sampleRateDidChange) == (kAsioWidePointers ? 8 : 4),
              "ASIOCallbacks");
static_assert(offsetof(ASIOCallbacks, asioMessage) == (kAsioWidePointers ? 16 : 8),
              "ASIOCallbacks");
static_assert(offsetof(ASIOCallbacks, bufferSwitchTimeInfo) == (kAsioWidePointers ? 24 : 12),
              "ASIOCallbacks");
static_assert(sizeof(ASIOInputMonitor) == 20, "ASIOInputMonitor");
static_assert(sizeof(ASIOIoFormat) == 512, "ASIOIoFormat");

// The driver interface. Its IID is the driver instance's CLSID.
struct IASIO : public IUnknown {
    // Declaration order is the vtable order. After the three IUnknown slots, init is slot 3 and
    // outputReady slot 23, so methods must not be reordered, inserted or overloaded. init returns
    // an ASIOBool, where nonzero means success, the reverse of ASE_OK.
    virtual ASIOBool init(void* sysHandle) = 0;
    virtual void getDriverName(char* name) = 0;
    virtual long getDriverVersion() = 0;
    // No length is passed, here or in getDriverName, so the text must fit a buffer size agreed by
    // convention.
    virtual void getErrorMessage(char* string) = 0;
    virtual ASIOError start() = 0;
    virtual ASIOError stop() = 0;
    virtual ASIOError getChannels(long* numInputChannels, long* numOutputChannels) = 0;
    virtual ASIOError getLatencies(long* inputLatency, long* outputLatency) = 0;
    // A granularity of -1 means power-of-two sizes: a minimum of 64 and maximum of 512 allow 64,
    // 128, 256 and 512.
    virtual ASIOError getBufferSize(long* minSize, long* maxSize, long* preferredSize,
                                    long* granularity) = 0;
    virtual ASIOError canSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getSampleRate(ASIOSampleRate* sampleRate) = 0;
    virtual ASIOError setSampleRate(ASIOSampleRate sampleRate) = 0;
    // numSources works both ways: the capacity of clocks on entry, the number of entries filled on
    // return.
    virtual ASIOError getClockSources(ASIOClockSource* clocks, long* numSources) = 0;
    virtual ASIOError setClockSource(long reference) = 0;
    virtual ASIOError getSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* timeStamp) = 0;
    virtual ASIOError getChannelInfo(ASIOChannelInfo* info) = 0;
    // Comes before start(); disposeBuffers() undoes it after stop().
    virtual ASIOError createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                    ASIOCallbacks* callbacks) = 0;
    virtual ASIOError disposeBuffers() = 0;
    virtual ASIOError controlPanel() = 0;
    virtual ASIOError future(long selector, void* opt) = 0;
    virtual ASIOError outputReady() = 0;
};

// The channel identification extension: a COM interface of its own.
struct IAsioChannelIdentification : public IUnknown {
    // Unlike the IASIO methods, this one is __stdcall on i686 and returns an HRESULT, and the
    // caller passes its buffer's capacity.
    virtual HRESULT STDMETHODCALLTYPE GetChannelIdString(ULONG isInput, long channelIndex,
                                                         char* channelIdString,
                                                         ULONG channelIdMaxChars) = 0;
};

// {D7C05AB5-7D9C-4DCD-9898-8A75914E3435}
constexpr GUID IID_IAsioChannelIdentification = {
    0xd7c05ab5, 0x7d9c, 0x4dcd, {0x98, 0x98, 0x8a, 0x75, 0x91, 0x4e, 0x34, 0x35}};
