// The host side of a driver fuzz case: every entry point a host calls, with each
// buffer the driver writes into ending at a no-access page, against a device whose
// answers an AnswerMutator changes.
#include "tests/fuzz/FuzzCase.h"

#include "asio/AsioDriver.h"
#include "movra_api_lib/MovraConfigSettings.h"
#include "tests/fuzz/AnswerMutator.h"
#include "tests/fuzz/FuzzRandom.h"
#include "tests/fuzz/FuzzRun.h"
#include "tests/support/DriverObject.h"
#include "tests/support/GuardedBuffer.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

// Adds one problem and returns, so a check that must not go on after a failure has to return by
// itself. Text beyond 511 characters is cut by vsnprintf, which still terminates it.
void FuzzFindings::Fail(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    problems.push_back(text);
}

// The low 20 bits are the index itself and the upper 44 come from the mixed seed. Index 0x100003
// ends in 0x00003, as index 3 does, but the two still differ above because MixSeed gets the whole
// index.
uint64_t CaseSeed(uint64_t runSeed, uint64_t index) {
    // The index stays visible in the low bits, so that consecutive cases take the
    // request codes as targets in turn (AnswerMutator).
    return (MixSeed(runSeed, index) & ~0xFFFFFull) | (index & 0xFFFFF);
}

namespace {

// Written to the settings as AsioDriverGUID by ConfigureDriverFuzz and passed to
// CreateDriverObject by each case, so both sides name the same class.
const GUID kFuzzClsid = {
    0x5e1f0a0f, 0x7c2b, 0x4d3e, {0x8f, 0x90, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6}};
// Limits the channels Streaming picks from the driver's lists. The made-up channel it sometimes
// appends comes on top, so a case can pass 17.
const long kMaxHostChannels = 16;

// Entry i belongs to Catalogue()[i], and the sums run over all cases of the process. The vector is
// built on first use, when the catalogue's size is known.
std::vector<unsigned>& ChangedTotals() {
    static std::vector<unsigned> totals(AnswerMutator::Catalogue().size(), 0);
    return totals;
}

// The braced form of a GUID takes 38 characters and a terminator, so 64 leave room to spare.
std::wstring GuidText(const GUID& guid) {
    wchar_t text[64];
    StringFromGUID2(guid, text, 64);
    return text;
}

// Gives 0 to maxChars characters. About a quarter lie from 0x80 to 0xD77F, which stays below the
// UTF-16 surrogates at 0xD800. The rest are printable ASCII, so no zero cuts the name short.
std::wstring RandomName(FuzzRandom& random, size_t maxChars) {
    std::wstring name;
    for (size_t n = random.Below(static_cast<uint32_t>(maxChars) + 1); n > 0; --n) {
        name += random.OneIn(4) ? static_cast<wchar_t>(0x80 + random.Below(0xD700))
                                : static_cast<wchar_t>(' ' + random.Below(95));
    }
    return name;
}

// Describes the device of the case, a quarter of the time just the default one, which then leaves
// no note. All choices come from one random sequence, so adding or moving a draw changes the
// devices that existing seeds produce.
vdev::DeviceProfile RandomProfile(FuzzRandom& random, FuzzFindings& findings) {
    vdev::DeviceProfile p = vdev::DefaultDeviceProfile();
    if (random.OneIn(4)) {
        return p;
    }
    // MOVRA_FORMAT_INT32 stands twice so that it comes up twice as often as each other entry.
    static const uint32_t kFormats[] = {MOVRA_FORMAT_INT32,     MOVRA_FORMAT_INT32,
                                        MOVRA_FORMAT_INT32_ALT, MOVRA_FORMAT_FLOAT32,
                                        MOVRA_FORMAT_DSD_MSB,   7};
    const uint32_t format = random.Pick(kFormats);
    const uint32_t inputs = random.Below(7);
    const uint32_t outputs = random.Below(7);
    p.channels.clear();
    // Inputs come first, then outputs: with 2 inputs and 3 outputs, entries 0 and 1 are inputs and
    // 2 to 4 outputs.
    for (uint32_t i = 0; i < inputs + outputs; ++i) {
        vdev::ChannelProfile c = {};
        c.isInput = i < inputs;
        // One channel in ten draws a format of its own, so that a device may mix formats. The draw
        // can also hit the common format again.
        c.sampleFormat = random.OneIn(10) ? random.Pick(kFormats) : format;
        c.name = RandomName(random, 45);
        // Mostly 0 to 11 bytes, but one in eight is 250 to 269 long. Byte values run from 1 to
        // 255, so no zero falls inside the string.
        for (size_t n = random.OneIn(8) ? 250 + random.Below(20) : random.Below(12); n > 0; --n) {
            c.idString += static_cast<char>(1 + random.Below(255));
        }
        p.channels.push_back(c);
    }
    // A third of these devices have no DSD rates. Only the others may start in DSD, because
    // dsdRates[0] is read there; this relies on the default profile listing at least one DSD rate.
    if (random.OneIn(3)) {
        p.dsdRates.clear();
    } else if (random.OneIn(4)) {
        p.dsdActive = true;
        p.currentSampleRate = p.dsdRates[0];
    }
    static const uint32_t kSizes[] = {0, 1, 32, 64, 256, 1024, 4096};
    p.bufferSize = random.Pick(kSizes);
    // Either 16384 or a multiple of 32 from 0 to 2016.
    p.dsdBufferSize = random.OneIn(2) ? 16384 : 32 * random.Below(64);
    p.minBufferSizeAt48k = random.Pick(kSizes);
    // A quarter of the latencies take any 32-bit value, so that sums and conversions of them meet
    // their limits.
    p.inputLatency = random.OneIn(4) ? random.U32() : random.Below(2048);
    p.outputLatency = random.OneIn(4) ? random.U32() : random.Below(2048);
    if (random.OneIn(8)) {
        p.instanceId = random.OneIn(2) ? std::wstring() : std::wstring(600, L'I');
    }
    // Drawn without regard to the channels built above, so the reported count and the real list
    // can disagree.
    if (random.OneIn(10)) {
        p.reportedInputCount = 1 + random.Below(300);
    }
    if (random.OneIn(10)) {
        p.reportedPcmRateCount = 1 + random.Below(40);
    }
    char note[96];
    snprintf(note, sizeof(note), "device: %u in, %u out, format %u, buffer %u, %s", inputs, outputs,
             format, p.bufferSize, p.dsdActive ? "DSD" : "PCM");
    findings.notes.push_back(note);
    return p;
}

// The host of the case. Callbacks carry no context, so there is one current host; the
// streaming thread is the only other thread that reaches it.
struct Host {
    // Runs parallel to halfBytes. The buffer pointers are NULL until Streaming copies them back
    // from a successful createBuffers.
    std::vector<ASIOBufferInfo> infos;
    std::vector<size_t> halfBytes; // 0: the host does not know the channel's type
    // Counted with interlocked operations because the streaming thread adds to it while the case's
    // own thread runs. It is not reset between the streaming rounds of a case.
    volatile LONG badIndexes = 0;
    volatile LONG switches = 0;
    // The answers AsioMessage gives to the driver. Streaming draws both before createBuffers, so
    // that they are settled when the driver first gets the callbacks.
    long supportsTimeInfo = 1;
    long selectorSupported = 1;
    ASIOCallbacks callbacks;

    // Acts as a host would in a buffer switch: reads the inputs and overwrites the outputs over
    // their whole expected length, so that a half shorter than its sample type needs can show. The
    // index is checked first because it subscripts the two-element buffers array.
    void Process(long index) {
        if (index != 0 && index != 1) {
            InterlockedIncrement(&badIndexes);
            return;
        }
        InterlockedIncrement(&switches);
        for (size_t i = 0; i < infos.size(); ++i) {
            uint8_t* half = static_cast<uint8_t*>(infos[i].buffers[index]);
            // Skipping a length of 0 also keeps halfBytes[i] - 1 below from wrapping round.
            if (half == NULL || halfBytes[i] == 0) {
                continue;
            }
            if (infos[i].isInput) {
                // Volatile, so that the compiler cannot drop reads whose result nobody uses.
                volatile uint8_t sink = 0;
                // One byte in 64 is enough to touch each page, and the read after the loop covers
                // the end. For 100 bytes, offsets 0, 64 and 99 are read.
                for (size_t b = 0; b < halfBytes[i]; b += 64) {
                    sink = sink + half[b];
                }
                sink = sink + half[halfBytes[i] - 1];
            } else {
                memset(half, 0x5A, halfBytes[i]);
            }
        }
    }
};

// Must be set before createBuffers hands out the callbacks, since they use it without a check, and
// must stay set until the driver is released.
Host* gHost = NULL;

void __cdecl BufferSwitch(long index, ASIOBool) {
    gHost->Process(index);
}

void __cdecl SampleRateDidChange(ASIOSampleRate) {}

// The answer to kAsioSelectorSupported ignores which selector is asked about: the case supports
// all or none. Selectors not listed get 0.
long __cdecl AsioMessage(long selector, long, void*, double*) {
    switch (selector) {
    case kAsioSelectorSupported:
        return gHost->selectorSupported;
    case kAsioSupportsTimeInfo:
        return gHost->supportsTimeInfo;
    case kAsioEngineVersion:
        return 2;
    case kAsioResetRequest:
    case kAsioLatenciesChanged:
        return 1;
    }
    return 0;
}

ASIOTime* __cdecl BufferSwitchTimeInfo(ASIOTime* time, long index, ASIOBool) {
    gHost->Process(index);
    return time;
}

// A text buffer of the host's: filled with non-zero bytes first, so that a missing
// terminator shows.
void CheckText(FuzzFindings& f, const GuardedBuffer& buffer, const char* what) {
    if (buffer.TerminatorAt() >= buffer.size()) {
        f.Fail("%s: no terminator inside its %u bytes", what, static_cast<unsigned>(buffer.size()));
    }
    if (!buffer.FrontIntact()) {
        f.Fail("%s: written in front of the buffer", what);
    }
}

// Bytes in one buffer half. 256 samples take 1024 bytes as 32-bit integers or floats, but 32 as
// DSD, which packs eight samples into a byte. Any other type, including the -1 of an unknown
// channel, gives 0, and Process then leaves the channel alone.
size_t HalfBytes(ASIOSampleType type, long bufferSize) {
    switch (type) {
    case ASIOSTInt32LSB:
    case ASIOSTFloat32LSB:
        return static_cast<size_t>(bufferSize) * 4;
    case ASIOSTDSDInt8MSB1:
        return static_cast<size_t>(bufferSize) / 8;
    }
    return 0;
}

// Plays the host for one case. Its random sequence is seeded apart from the one that shapes the
// device, so that the host's choices do not repeat the device's draws. The driver object exists
// only from Create to Release within Run.
class DriverCase {
public:
    DriverCase(uint64_t seed, FuzzFindings& findings)
        : mRandom(MixSeed(seed, 0x4057)), mF(findings), mDriver(NULL) {}

    void Run();

private:
    IASIO* Create();
    void Queries();
    void Channels();
    void ChannelInfo(long channel, ASIOBool isInput, ASIOSampleType* type);
    void ClockSources();
    void Rates();
    void Sizes();
    void Futures();
    void ChannelIds();
    void Streaming();
    double RandomRate();

    FuzzRandom mRandom;
    FuzzFindings& mF;
    IASIO* mDriver;
    // The counts from the last getChannels that passed its checks, or 0 after one that did not.
    // ChannelIds and Streaming build their indexes from them.
    long mInputs = 0;
    long mOutputs = 0;
    // A member rather than a local of Streaming, because the driver is given the address of its
    // callbacks and a round may end without disposing of the buffers.
    Host mHost;
};

IASIO* DriverCase::Create() {
    return CreateDriverObject(kFuzzClsid);
}

// Calls the driver in a host's order: name, init, messages, queries, streaming, release. A failed
// init is no finding, since changed answers may well cause it; the queries still run, and only
// streaming is left out.
void DriverCase::Run() {
    mDriver = Create();
    if (mDriver == NULL) {
        mF.Fail("the driver object could not be created");
        return;
    }
    // ASIO gives the driver name 32 bytes and the error message 124, terminator included, so
    // buffers of exactly these sizes catch one byte too many.
    GuardedBuffer name(32);
    name.Fill('n');
    mDriver->getDriverName(reinterpret_cast<char*>(name.data()));
    CheckText(mF, name, "getDriverName before init");

    const ASIOBool initialised = mDriver->init(NULL);
    mF.notes.push_back(initialised == ASIOTrue ? "init succeeded" : "init failed");
    GuardedBuffer message(124);
    message.Fill('m');
    mDriver->getErrorMessage(reinterpret_cast<char*>(message.data()));
    CheckText(mF, message, "getErrorMessage");
    // Filled again, or the terminator left by the first call would hide one missing from the
    // second.
    name.Fill('n');
    mDriver->getDriverName(reinterpret_cast<char*>(name.data()));
    CheckText(mF, name, "getDriverName");
    mDriver->getDriverVersion();

    for (uint32_t round = 1 + mRandom.Below(2); round > 0; --round) {
        Queries();
    }
    if (initialised == ASIOTrue) {
        // None, one or two rounds. Several rounds on one object test whether createBuffers works
        // again after an earlier session, whatever state that left.
        for (uint32_t round = mRandom.Below(3); round > 0; --round) {
            Streaming();
        }
    }
    if (mRandom.OneIn(2)) {
        Queries();
    }
    // Release comes before gHost is cleared: Streaming may leave the driver started, and a buffer
    // switch arriving meanwhile still goes through gHost.
    mDriver->Release();
    mDriver = NULL;
    gHost = NULL;
}

void DriverCase::Queries() {
    // In an order of the case's own: hosts differ in what they ask first.
    const uint32_t order = mRandom.U32();
    // Steps of 5 modulo 6 visit the six cases one after another, downwards from order % 6. An
    // order of 2 gives 2, 1, 0, 5, 4, 3. In the first round ChannelIds may thus run before
    // Channels, with both counts still 0.
    for (int step = 0; step < 6; ++step) {
        switch ((order + static_cast<uint32_t>(step) * 5) % 6) {
        case 0:
            Channels();
            break;
        case 1:
            ClockSources();
            break;
        case 2:
            Rates();
            break;
        case 3:
            Sizes();
            break;
        case 4:
            Futures();
            break;
        default:
            ChannelIds();
            break;
        }
    }
}

void DriverCase::Channels() {
    GuardedBuffer counts(2 * sizeof(long));
    counts.Fill(0xC5);
    long* inOut = counts.As<long>();
    const ASIOError result = mDriver->getChannels(&inOut[0], &inOut[1]);
    if (result != ASE_OK) {
        // Cleared so that later steps do not work with the counts of an earlier answer.
        mInputs = mOutputs = 0;
        return;
    }
    // Each record is filed by its own direction, so one list may take both of the
    // device's arrays; beyond them (and the two made-up outputs) no channel can come.
    const long most = 2 * static_cast<long>(kMovraMaxChannels) + 2;
    if (inOut[0] < 0 || inOut[1] < 0 || inOut[0] + inOut[1] > most) {
        mF.Fail("getChannels: %ld in, %ld out: beyond the %ld channels two lists hold", inOut[0],
                inOut[1], most);
        mInputs = mOutputs = 0;
        return;
    }
    mInputs = inOut[0];
    mOutputs = inOut[1];
    // The loop value doubles as the ASIOBool direction: 0 for outputs, 1 for inputs.
    for (int isInput = 0; isInput < 2; ++isInput) {
        const long count = isInput ? mInputs : mOutputs;
        for (long channel = 0; channel < count; ++channel) {
            ChannelInfo(channel, isInput, NULL);
        }
        // Just past the list, and far beyond it: never a channel.
        for (long beyond : {count, -1L, count + 1 + static_cast<long>(mRandom.Below(100000))}) {
            GuardedBuffer info(sizeof(ASIOChannelInfo));
            ASIOChannelInfo* ci = info.As<ASIOChannelInfo>();
            ci->channel = beyond;
            ci->isInput = isInput;
            // Any error code will do here; only success is a finding. With 2 channels, the numbers
            // tried are 2, -1 and one from 3 to 100002.
            if (mDriver->getChannelInfo(ci) == ASE_OK) {
                mF.Fail("getChannelInfo: channel %ld of %ld (%s) reported", beyond, count,
                        isInput ? "input" : "output");
            }
        }
    }
}

// Asks for one channel and checks the record. A refusal is accepted, but type then stays -1, which
// HalfBytes turns into a length of 0. Callers that need only the checks pass NULL for type.
void DriverCase::ChannelInfo(long channel, ASIOBool isInput, ASIOSampleType* type) {
    GuardedBuffer info(sizeof(ASIOChannelInfo));
    info.Fill('c');
    ASIOChannelInfo* ci = info.As<ASIOChannelInfo>();
    ci->channel = channel;
    ci->isInput = isInput;
    if (type != NULL) {
        *type = -1;
    }
    if (mDriver->getChannelInfo(ci) != ASE_OK) {
        return;
    }
    if (memchr(ci->name, 0, sizeof(ci->name)) == NULL) {
        mF.Fail("getChannelInfo: the name of %s %ld has no terminator in its 32 bytes",
                isInput ? "input" : "output", channel);
    }
    if (ci->channel != channel || ci->isInput != isInput) {
        mF.Fail("getChannelInfo: the channel's number or direction changed");
    }
    // The same three types as in HalfBytes; a type added to one belongs in the other too.
    if (ci->type != ASIOSTInt32LSB && ci->type != ASIOSTFloat32LSB &&
        ci->type != ASIOSTDSDInt8MSB1) {
        mF.Fail("getChannelInfo: type %ld of %s %ld is none the driver knows", ci->type,
                isInput ? "input" : "output", channel);
    }
    if (!info.FrontIntact()) {
        mF.Fail("getChannelInfo: written in front of the structure");
    }
    if (type != NULL) {
        *type = ci->type;
    }
}

// Offers room for 0 to 3 sources. The count goes in as the array's capacity and comes back as the
// number filled in, so a larger number coming back means the driver ignored the limit.
void DriverCase::ClockSources() {
    const long room = static_cast<long>(mRandom.Below(4));
    GuardedBuffer clocks(sizeof(ASIOClockSource) * room);
    clocks.Fill('k');
    GuardedBuffer number(sizeof(long));
    *number.As<long>() = room;
    const ASIOError result =
        mDriver->getClockSources(room == 0 ? reinterpret_cast<ASIOClockSource*>(clocks.data())
                                           : clocks.As<ASIOClockSource>(),
                                 number.As<long>());
    if (result != ASE_OK) {
        return;
    }
    const long reported = *number.As<long>();
    if (reported < 0 || reported > room) {
        mF.Fail("getClockSources: %ld sources in an array of %ld", reported, room);
        return;
    }
    for (long i = 0; i < reported; ++i) {
        if (memchr(clocks.As<ASIOClockSource>()[i].name, 0, 32) == NULL) {
            mF.Fail("getClockSources: the name of source %ld has no terminator", i);
        }
    }
    if (!clocks.FrontIntact()) {
        mF.Fail("getClockSources: written in front of the array");
    }
    // Chooses -1, 0 or 1 whatever was reported, so sources that do not exist are selected too.
    mDriver->setClockSource(static_cast<long>(mRandom.Below(3)) - 1);
}

// Mixes real PCM and DSD rates with zero, negative and fractional ones. 4294967295 is the last
// whole number that fits 32 bits and 4294967296 the first that does not. One draw in eight is a
// NaN or an infinity, for which range checks and conversions to integers need special care.
double DriverCase::RandomRate() {
    static const double kRates[] = {44100.0,      48000.0, 96000.0, 192000.0, 2822400.0,
                                    5644800.0,    0.0,     -1.0,    1e300,    4294967296.0,
                                    4294967295.0, 0.5,     12345.0};
    if (mRandom.OneIn(8)) {
        return mRandom.OneIn(2) ? NAN : (mRandom.OneIn(2) ? INFINITY : -INFINITY);
    }
    return mRandom.Pick(kRates);
}

void DriverCase::Rates() {
    GuardedBuffer rate(sizeof(ASIOSampleRate));
    if (mDriver->getSampleRate(rate.As<ASIOSampleRate>()) == ASE_OK) {
        const double value = *rate.As<ASIOSampleRate>();
        // Written as a negated comparison so that NaN, which compares false with everything, is
        // caught too. Zero passes.
        if (!(value >= 0.0) || value >= 4294967296.0) {
            mF.Fail("getSampleRate: %g is no rate", value);
        }
    }
    for (uint32_t n = 1 + mRandom.Below(3); n > 0; --n) {
        mDriver->canSampleRate(RandomRate());
    }
    if (mRandom.OneIn(3)) {
        mDriver->setSampleRate(RandomRate());
    }
    // One block holds both results: the sample position in the first 8 bytes, the time stamp
    // behind it, ending at the guarded page.
    GuardedBuffer position(sizeof(ASIOSamples) + sizeof(ASIOTimeStamp));
    mDriver->getSamplePosition(position.As<ASIOSamples>(),
                               reinterpret_cast<ASIOTimeStamp*>(position.data() + 8));
}

// The values and return codes are not judged here; the calls are made for what they may write or
// break. Streaming also makes them while the driver runs.
void DriverCase::Sizes() {
    GuardedBuffer sizes(4 * sizeof(long));
    long* s = sizes.As<long>();
    mDriver->getBufferSize(&s[0], &s[1], &s[2], &s[3]);
    GuardedBuffer latencies(2 * sizeof(long));
    long* l = latencies.As<long>();
    mDriver->getLatencies(&l[0], &l[1]);
}

void DriverCase::Futures() {
    mDriver->future(kAsioCanTimeInfo, NULL);
    GuardedBuffer priority(sizeof(uint32_t));
    mDriver->future(kZarnekAsioGetThreadPrio, priority.data());
    if (mRandom.OneIn(2)) {
        *priority.As<uint32_t>() = mRandom.U32();
        // Passes a priority of any 32-bit value, not just one the driver itself reported.
        mDriver->future(kZarnekAsioSetThreadPrio, priority.data());
    }
    GuardedBuffer format(sizeof(ASIOIoFormat));
    mDriver->future(kAsioGetIoFormat, format.data());
    const ASIOIoFormatType got = format.As<ASIOIoFormat>()->FormatType;
    if (got != kASIOPCMFormat && got != kASIODSDFormat && got != 0) {
        mF.Fail("future(kAsioGetIoFormat): format %d", static_cast<int>(got));
    }
    static const ASIOIoFormatType kTypes[] = {kASIOPCMFormat, kASIODSDFormat, kASIOFormatInvalid,
                                              static_cast<ASIOIoFormatType>(7)};
    format.As<ASIOIoFormat>()->FormatType = mRandom.Pick(kTypes);
    mDriver->future(kAsioCanDoIoFormat, format.data());
    // Asked for less often than kAsioCanDoIoFormat, and with a newly drawn type, so the format set
    // need not be the one just asked about.
    if (mRandom.OneIn(3)) {
        format.As<ASIOIoFormat>()->FormatType = mRandom.Pick(kTypes);
        mDriver->future(kAsioSetIoFormat, format.data());
    }
    GuardedBuffer monitor(sizeof(ASIOInputMonitor));
    mDriver->future(kAsioSetInputMonitor, monitor.data());
    mDriver->future(static_cast<long>(mRandom.U32()), NULL);
}

// Asks for identification strings with buffers of many sizes. The interface is a reference of its
// own, which the Release at the end gives back.
void DriverCase::ChannelIds() {
    IAsioChannelIdentification* ids = NULL;
    if (FAILED(mDriver->QueryInterface(IID_IAsioChannelIdentification,
                                       reinterpret_cast<void**>(&ids))) ||
        ids == NULL) {
        mF.Fail("QueryInterface(IAsioChannelIdentification) failed");
        return;
    }
    for (uint32_t n = 1 + mRandom.Below(3); n > 0; --n) {
        // A quarter of the buffers hold only 1 to 8 characters, so that even short strings have to
        // be cut.
        const ULONG chars = mRandom.OneIn(4) ? 1 + mRandom.Below(8) : 1 + mRandom.Below(600);
        GuardedBuffer text(chars);
        text.Fill('i');
        const ULONG isInput = mRandom.OneIn(8) ? mRandom.U32() : mRandom.Below(2);
        // Any non-zero direction counts as input here, including the random 32-bit values drawn
        // above.
        const long count = isInput ? mInputs : mOutputs;
        // Mostly from 0 to count + 1, so with 3 channels 3 and 4 are just past the end. Adding 2
        // also keeps the range above zero when there are no channels. One index in six is any
        // 32-bit value, negative ones included.
        const long index = mRandom.OneIn(6) ? static_cast<long>(mRandom.U32())
                                            : static_cast<long>(mRandom.Below(count + 2));
        if (ids->GetChannelIdString(isInput, index, reinterpret_cast<char*>(text.data()), chars) ==
            S_OK) {
            // Only a successful call owes a terminated string; after a failure just the bytes in
            // front of the buffer are checked.
            CheckText(mF, text, "GetChannelIdString");
        } else if (!text.FrontIntact()) {
            mF.Fail("GetChannelIdString: written in front of the buffer");
        }
    }
    ids->Release();
}

// One session: pick channels, choose a size, create the buffers, perhaps start and stop, perhaps
// dispose. The counts are asked for again first, since the device's answers can differ from one
// call to the next.
void DriverCase::Streaming() {
    Channels();
    mHost.infos.clear();
    mHost.halfBytes.clear();
    std::vector<ASIOSampleType> types;
    for (int isInput = 0; isInput < 2; ++isInput) {
        const long count = isInput ? mInputs : mOutputs;
        for (long channel = 0; channel < count && mHost.infos.size() < kMaxHostChannels;
             ++channel) {
            // Each channel is taken with an even chance, so that the host's list has gaps as well
            // as neighbours.
            if (mRandom.OneIn(2)) {
                continue;
            }
            ASIOSampleType type = -1;
            ChannelInfo(channel, isInput, &type);
            ASIOBufferInfo info = {isInput, channel, {NULL, NULL}};
            mHost.infos.push_back(info);
            types.push_back(type);
        }
    }
    // With 2 inputs and 3 outputs the number is -1 or 5, which neither list has. Its type of -1
    // keeps Process away from it.
    if (mRandom.OneIn(12)) {
        // A channel the driver does not have.
        const ASIOBufferInfo info = {static_cast<ASIOBool>(mRandom.Below(2)),
                                     mRandom.OneIn(2) ? -1 : mInputs + mOutputs,
                                     {NULL, NULL}};
        mHost.infos.push_back(info);
        types.push_back(-1);
    }
    long bufferSize = 0;
    {
        GuardedBuffer sizes(4 * sizeof(long));
        long* s = sizes.As<long>();
        // s[2] is the preferred size. It is used only from 1 to 8192; otherwise, and in a quarter
        // of the other cases, a size from kSizes replaces it.
        if (mDriver->getBufferSize(&s[0], &s[1], &s[2], &s[3]) == ASE_OK && s[2] > 0 &&
            s[2] <= 8192) {
            bufferSize = s[2];
        }
    }
    static const long kSizes[] = {32, 64, 96, 128, 256, 512, 1024};
    if (bufferSize == 0 || mRandom.OneIn(4)) {
        bufferSize = mRandom.Pick(kSizes);
    }
    // Comes last so that nothing replaces the odd size again; createBuffers has to cope with it.
    if (mRandom.OneIn(30)) {
        static const long kOdd[] = {0, -1, 1, 7, 4294968, 0x7FFFFFFF};
        bufferSize = mRandom.Pick(kOdd);
    }
    for (size_t i = 0; i < mHost.infos.size(); ++i) {
        // Computed only now, because the lengths depend on the final buffer size.
        mHost.halfBytes.push_back(HalfBytes(types[i], bufferSize));
    }
    const long numChannels = static_cast<long>(mHost.infos.size());
    // The host's array, at the end of its pages: the driver writes the buffer pointers.
    GuardedBuffer infos(sizeof(ASIOBufferInfo) * mHost.infos.size());
    if (numChannels > 0) {
        memcpy(infos.data(), mHost.infos.data(), infos.size());
    }
    mHost.supportsTimeInfo = mRandom.Below(2);
    mHost.selectorSupported = mRandom.OneIn(5) ? 0 : 1;
    mHost.callbacks.bufferSwitch = &BufferSwitch;
    mHost.callbacks.sampleRateDidChange = &SampleRateDidChange;
    mHost.callbacks.asioMessage = &AsioMessage;
    mHost.callbacks.bufferSwitchTimeInfo = &BufferSwitchTimeInfo;
    gHost = &mHost;
    // A refusal is accepted and ends the round, but the front of the array is checked either way.
    // With no channels the array is empty and its raw address is passed.
    const ASIOError created =
        mDriver->createBuffers(numChannels > 0 ? infos.As<ASIOBufferInfo>()
                                               : reinterpret_cast<ASIOBufferInfo*>(infos.data()),
                               numChannels, bufferSize, &mHost.callbacks);
    if (!infos.FrontIntact()) {
        mF.Fail("createBuffers: written in front of the host's array");
    }
    if (created != ASE_OK) {
        return;
    }
    // Brings the buffer pointers the driver wrote into the host's own list, where Process looks
    // for them; before this, the callbacks find only NULL.
    memcpy(mHost.infos.data(), infos.data(), infos.size());
    for (const ASIOBufferInfo& info : mHost.infos) {
        // Success promises both halves of every channel in the list, so a single NULL is a
        // finding.
        if (info.buffers[0] == NULL || info.buffers[1] == NULL) {
            mF.Fail("createBuffers: succeeded without the buffers of %s %ld",
                    info.isInput ? "input" : "output", info.channelNum);
        }
    }
    if (mRandom.Below(3) != 0) {
        mDriver->start();
        // Queries a driver that may be streaming, as a host's control panel thread would.
        if (mRandom.OneIn(3)) {
            Sizes();
            Rates();
        }
        mDriver->stop();
        // Started again and not stopped, so that disposeBuffers or Release has to end the
        // streaming.
        if (mRandom.OneIn(4)) {
            mDriver->start();
        }
    }
    // One round in eight keeps its buffers, leaving them to the next createBuffers or to Release.
    if (mRandom.Below(8) != 0) {
        mDriver->disposeBuffers();
    }
    if (mHost.badIndexes != 0) {
        mF.Fail("the buffer switch got %ld half indexes other than 0 and 1", mHost.badIndexes);
    }
}

} // namespace

// Writes the settings file, loads it and sets the host's process name. It has to run before the
// first case, since the class id the cases use comes into the settings here. The folder must exist
// and is given without a trailing backslash.
void ConfigureDriverFuzz(const std::wstring& folder) {
    GUID audioClass = vdev::kVirtualInterfaceClass;
    audioClass.Data1 -= 1;
    const std::wstring text = L"[DriverInterface]\r\nInterfaceGUID=" + GuidText(audioClass) +
                              L"\r\n[ASIO]\r\nAsioDriverGUID=" + GuidText(kFuzzClsid) +
                              L"\r\nAsioDisplayName=Fuzz Driver\r\nAsioInstanceNumber=1\r\n";
    const std::wstring path = folder + L"\\custom.ini";
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, NULL);
    // Narrowing character by character loses nothing, since the text is ASCII throughout: fixed
    // keys and GUID digits.
    const std::string bytes(text.begin(), text.end());
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, NULL);
    // Closed before loading: the file was opened with no sharing, so it could not be opened a
    // second time until then.
    CloseHandle(file);
    gConfigSettings.LoadSettingsFromFile(path.c_str());
    SetProcessExeName(L"host.exe");
}

// Runs one case from start to finish. The bus is a single shared instance and gHost a single
// pointer, so cases must run one after another.
FuzzFindings RunDriverCase(uint64_t caseSeed) {
    FuzzFindings findings;
    vdev::VirtualBus& bus = vdev::VirtualBus::Instance();
    bus.Reset();
    FuzzRandom random(caseSeed);
    bus.AddDevice(RandomProfile(random, findings));
    // One case in ten has a second, default device on the bus, so that the driver has to choose.
    if (random.OneIn(10)) {
        bus.AddDevice(vdev::DefaultDeviceProfile());
    }
    {
        // Every trace line is formatted, with what the device sent in it.
        FuzzTrace trace;
        AnswerMutator mutator(caseSeed);
        mutator.Install(bus);
        // Lends out the addresses of the notes and the log, so that they can be read while the
        // case is still running. They must be withdrawn before the mutator goes out of scope.
        SetCaseNotes(&findings.notes, &mutator.Log());
        DriverCase(caseSeed, findings).Run();
        // The hook comes off once the driver is released, so the counts read below are final.
        bus.SetAnswerHook(0, NULL, NULL);
        const std::vector<DWORD>& codes = AnswerMutator::Catalogue();
        for (size_t i = 0; i < codes.size(); ++i) {
            // Looked up by code because the mutator's map holds only codes it has met, while the
            // totals have a place for every code of the catalogue.
            const auto changed = mutator.Changed().find(codes[i]);
            if (changed != mutator.Changed().end()) {
                ChangedTotals()[i] += changed->second;
            }
        }
        SetCaseNotes(NULL, NULL);
        findings.notes.insert(findings.notes.end(), mutator.Log().begin(), mutator.Log().end());
    }
    // Released, the driver holds nothing of the device any more.
    if (bus.OpenHandleCount() != 0) {
        findings.Fail("%u device handles still open after Release", bus.OpenHandleCount());
    }
    if (bus.OpenDeviceInfoSetCount() != 0) {
        findings.Fail("%u device information sets still open after Release",
                      bus.OpenDeviceInfoSetCount());
    }
    bus.Reset();
    return findings;
}

// In the order of AnswerMutator::Catalogue(). The reference stays valid, and its values grow as
// further cases run.
const std::vector<unsigned>& ChangedAnswersByCode() {
    return ChangedTotals();
}
