// Measures the driver against the bare limit of this machine, side by side in one
// run: wake latency of the buffer switch and missed switches, on an idle machine and
// with every other core busy; a 64-in/64-out device beside the 2-in/2-out one; the
// time from init to a running stream; a control request round trip; a disabled trace
// call site; getSamplePosition while streaming; how far the switches' timestamps
// stray from the period, and what taking one costs. It only reports; nothing here
// passes or fails.
//
//   stream_bench                  the table and one BENCH line
//   stream_bench --loaded-runs N  only the loaded missed-switch comparison at 32 and 64
//                                 samples, N times, each run and the sums
//   ... --external-load           the load comes from outside (other processes, at
//                                 the priority they were given): none of its own
//   stream_bench --open           only the time to open, phase by phase
//   stream_bench --bare-stream S --rate HZ --buffer N --channels C
//                                 only the bare thread, one stream of S seconds on a
//                                 device of C inputs and C outputs: the figure a long
//                                 stream of the driver (the soak's) is read against,
//                                 missed switches by the device's count and as a
//                                 host counts them
//   stream_bench --long-stream S ...  the same device, the driver and the bare thread
//                                 in turns of a minute until each streamed S seconds
//   stream_bench --plot-data DIR  the table, and for each idle 2-in/2-out buffer size
//                                 the wake-latency distributions of driver and bare in
//                                 DIR\wake-ARCH-SIZE.dat, for plotting
#include "asio/AsioDriver.h"
#include "asio/AsioDropOuts.h"
#include "bench/LatencyDistribution.h"
#include "libwn/DeviceInterface/WnDeviceApi.h"
#include "libwn/WnSystemTime.h"
#include "libwn/WnTrace.h"
#include "movra_api_lib/MovraAsioInterface.h"
#include "movra_api_lib/MovraConfigSettings.h"
#include "tools/common/CrashExit.h"
#include "tools/common/StandardOutput.h"
#include "vdev/VirtualDevice.h"

#include <windows.h>
#include <mmsystem.h>
#include <math.h>
#include <process.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const GUID kClsid = {0x5e1f0b01, 0x7c2b, 0x4d3e, {0x8f, 0x90, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf7}};
const GUID kClsid64 = {
    0x5e1f0b02, 0x7c2b, 0x4d3e, {0x8f, 0x90, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf7}};
const GUID kClsid192 = {
    0x5e1f0b03, 0x7c2b, 0x4d3e, {0x8f, 0x90, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf7}};
const GUID kClsidLong = {
    0x5e1f0b04, 0x7c2b, 0x4d3e, {0x8f, 0x90, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf7}};
const long kMaxSwitches = 3000;
// Driver and bare take turns this many times per measurement, so that what the
// machine does meanwhile falls on both alike.
const long kRounds = 4;
// Below this many switches per side the p99 is a handful of samples: such sizes get
// more rounds.
const long kMinSwitches = 768;
// Under load the machine changes from one moment to the next: shorter turns keep
// that off the comparison.
const long kLoadedRounds = 12;
// A load that outlives the benchmark's own stop (a hang, a debugger) ends by itself.
const DWORD kLoadLimitMs = 120000;

double gTicksPerUs = 0;
bool gExternalLoad = false;

LONGLONG Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

// About eight seconds per side at the largest buffers, kMaxSwitches at the small ones,
// and at least kMinSwitches.
long SwitchesFor(long bufferSize, uint32_t rate) {
    return std::max(kMinSwitches,
                    std::min<long>(kMaxSwitches, static_cast<long>(rate) * 8 / bufferSize));
}

long RoundsFor(long bufferSize, uint32_t rate) {
    return SwitchesFor(bufferSize, rate) > static_cast<long>(rate) * 8 / bufferSize ? 2 * kRounds
                                                                                    : kRounds;
}

// What both hosts call at each switch: the time of entry, the switch's timestamp
// (the driver's systemTime, or the bare thread's counter at its wake) and the half
// it was given, nothing else. A half given twice in a row is a switch missed as a
// host that counts halves counts it, which can differ from the device's count: two
// ticks lost between two wakes count not at all. (A wake for the tick whose half the
// last one read is given to neither host's callback.)
struct Recorder {
    std::vector<LONGLONG> entries = std::vector<LONGLONG>(kMaxSwitches + 16);
    std::vector<uint64_t> stamps = std::vector<uint64_t>(kMaxSwitches + 16);
    volatile LONG count = 0;
    long lastIndex = -1;
    uint64_t repeats = 0;
    // The driver's sample position at the first and the newest switch.
    uint64_t firstPosition = 0, lastPosition = 0;
    void Position(uint64_t position) {
        if (count == 0) {
            firstPosition = position;
        }
        lastPosition = position;
    }
    void Record(uint64_t stampNs, long index) {
        const LONG n = count;
        if (n < static_cast<LONG>(entries.size())) {
            entries[n] = Now();
            stamps[n] = stampNs;
        }
        repeats += n > 0 && index == lastIndex ? 1 : 0;
        lastIndex = index;
        InterlockedIncrement(&count);
    }
};
Recorder* gRecorder = NULL;

void __cdecl OnSwitch(long index, ASIOBool) {
    gRecorder->Record(0, index);
}
ASIOTime* __cdecl OnSwitchTimeInfo(ASIOTime* time, long index, ASIOBool) {
    gRecorder->Position(static_cast<uint64_t>(time->timeInfo.samplePosition.hi) << 32 |
                        time->timeInfo.samplePosition.lo);
    gRecorder->Record(static_cast<uint64_t>(time->timeInfo.systemTime.hi) << 32 |
                          time->timeInfo.systemTime.lo,
                      index);
    return time;
}

// Consecutive timestamps of one buffer's step against the period: the squared
// deviations in us^2 and their number, from `skip` on. A step of more than one and
// a half periods stands for merged signals and is left out.
void StampStray(const Recorder& recorder, long skip, long bufferSize, uint32_t rate,
                double* squares, long* steps) {
    const long counted = recorder.count;
    const long switches = std::min<long>(counted, static_cast<long>(recorder.stamps.size()));
    const double periodUs = bufferSize * 1e6 / rate;
    for (long n = skip + 1; n < switches; ++n) {
        const uint64_t a = recorder.stamps[n - 1], b = recorder.stamps[n];
        if (a == 0 || b < a) {
            continue;
        }
        const double stepUs = static_cast<double>(b - a) / 1000.0;
        if (stepUs < 1.5 * periodUs) {
            *squares += (stepUs - periodUs) * (stepUs - periodUs);
            ++*steps;
        }
    }
}
void __cdecl OnRate(ASIOSampleRate) {}
long __cdecl OnMessage(long selector, long, void*, double*) {
    return selector == kAsioSupportsTimeInfo || selector == kAsioSelectorSupported ? 1 : 0;
}

// Latency from each device signal to the host's callback: every callback entry is
// paired with the latest signal before it, so a missed switch shifts nothing.
std::vector<double> Latencies(const std::vector<vdev::VirtualBus::TickTime>& ticks,
                              const Recorder& recorder, long skip) {
    std::vector<LONGLONG> times;
    for (const vdev::VirtualBus::TickTime& t : ticks) {
        times.push_back(t.at.QuadPart);
    }
    std::vector<double> out;
    const long counted = recorder.count;
    const long switches = std::min<long>(counted, static_cast<long>(recorder.entries.size()));
    for (long n = skip; n < switches; ++n) {
        const LONGLONG entry = recorder.entries[n];
        auto after = std::upper_bound(times.begin(), times.end(), entry);
        if (after != times.begin()) {
            out.push_back((entry - *(after - 1)) / gTicksPerUs);
        }
    }
    return out;
}

// Ticks with no callback entry between them and the tick before, and of those the
// ones that followed the tick before by less than half a period.
void ClassifyUnanswered(const std::vector<vdev::VirtualBus::TickTime>& ticks, const Recorder& recorder,
                        long bufferSize, uint32_t rate, uint64_t* unanswered,
                        uint64_t* afterLateTick) {
    const double halfPeriod = bufferSize * 1e6 / rate / 2 * gTicksPerUs;
    const long counted = std::min<long>(static_cast<long>(recorder.count),
                                        static_cast<long>(recorder.entries.size()));
    std::vector<LONGLONG> entries(recorder.entries.begin(), recorder.entries.begin() + counted);
    std::sort(entries.begin(), entries.end());
    for (size_t k = 1; k < ticks.size(); ++k) {
        const LONGLONG from = ticks[k - 1].at.QuadPart, to = ticks[k].at.QuadPart;
        auto first = std::lower_bound(entries.begin(), entries.end(), from);
        if (first != entries.end() && *first < to) {
            continue;
        }
        if (first == entries.end()) {
            break; // the host stopped
        }
        ++*unanswered;
        if (to - from < halfPeriod) {
            ++*afterLateTick;
        }
    }
}

// CPU-bound threads at normal priority, one per core but the streaming thread's.
// Stop (or the destructor) ends them; each also ends by itself after kLoadLimitMs.
class CpuLoad {
public:
    ~CpuLoad() { Stop(); }

    void Start(unsigned threads) {
        Stop();
        mStop = 0;
        mDeadline = GetTickCount64() + kLoadLimitMs;
        for (unsigned i = 0; i < threads; ++i) {
            const uintptr_t thread = _beginthreadex(NULL, 0, &CpuLoad::Spin, this, 0, NULL);
            if (thread != 0) {
                mThreads.push_back(reinterpret_cast<HANDLE>(thread));
            }
        }
    }

    void Stop() {
        InterlockedExchange(&mStop, 1);
        for (HANDLE thread : mThreads) {
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
        mThreads.clear();
    }

private:
    static unsigned __stdcall Spin(void* p) {
        CpuLoad* self = static_cast<CpuLoad*>(p);
        volatile uint32_t x = 1;
        while (self->mStop == 0 && GetTickCount64() < self->mDeadline) {
            for (int i = 0; i < 100000; ++i) {
                x = x * 1664525u + 1013904223u;
            }
        }
        return 0;
    }

    volatile LONG mStop = 0;
    ULONGLONG mDeadline = 0;
    std::vector<HANDLE> mThreads;
};

void WriteConfig(const std::wstring& path) {
    GUID audioClass = vdev::kVirtualInterfaceClass;
    audioClass.Data1 -= 1;
    wchar_t audio[64], clsid[64], clsid64[64];
    StringFromGUID2(audioClass, audio, 64);
    StringFromGUID2(kClsid, clsid, 64);
    StringFromGUID2(kClsid64, clsid64, 64);
    wchar_t clsid192[64], clsidLong[64];
    StringFromGUID2(kClsid192, clsid192, 64);
    StringFromGUID2(kClsidLong, clsidLong, 64);
    const std::wstring text = std::wstring(L"[DriverInterface]\r\nInterfaceGUID=") + audio +
                              L"\r\n[ASIO]\r\nAsioDriverGUID=" + clsid +
                              L"\r\nAsioDisplayName=Bench\r\nAsioInstanceNumber=1\r\n" +
                              L"[ASIO1]\r\nAsioDriverGUID=" + clsid64 +
                              L"\r\nAsioDisplayName=Bench 64\r\nAsioInstanceNumber=2\r\n" +
                              L"[ASIO2]\r\nAsioDriverGUID=" + clsid192 +
                              L"\r\nAsioDisplayName=Bench 192k\r\nAsioInstanceNumber=3\r\n" +
                              L"[ASIO3]\r\nAsioDriverGUID=" + clsidLong +
                              L"\r\nAsioDisplayName=Bench long\r\nAsioInstanceNumber=4\r\n";
    const std::string bytes(text.begin(), text.end());
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, NULL);
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, NULL);
    CloseHandle(file);
}

// COUNT inputs "In 1"... and as many outputs "Out 1"..., 32-bit PCM.
void SetChannels(vdev::DeviceProfile& p, int count) {
    p.channels.clear();
    const AsioChannelDescriptor assigned = {0, 0};
    for (int input = 1; input >= 0; --input) {
        for (int n = 1; n <= count; ++n) {
            const std::wstring name = (input ? L"In " : L"Out ") + std::to_wstring(n);
            const std::string id = (input ? "in" : "out") + std::to_string(n);
            p.channels.push_back({input == 1, MOVRA_FORMAT_INT32, name, id, assigned, 0});
        }
    }
}

// The second device: 64 inputs and 64 outputs, ASIO instance 2.
vdev::DeviceProfile Profile64() {
    vdev::DeviceProfile p = vdev::DefaultDeviceProfile();
    p.asioInstanceNumber = 2;
    p.instanceId = L"USB\\VID_1D50&PID_6180\\MV0064";
    p.containerId.Data1 += 1;
    SetChannels(p, 64);
    return p;
}

// The third: the shortest period the family offers, 32 samples at 192 kHz (167 us),
// ASIO instance 3.
vdev::DeviceProfile Profile192k() {
    vdev::DeviceProfile p = vdev::DefaultDeviceProfile();
    p.asioInstanceNumber = 3;
    p.instanceId = L"USB\\VID_1D50&PID_6180\\MV0192";
    p.containerId.Data1 += 2;
    p.currentSampleRate = 192000;
    p.minBufferSizeAt48k = 8;
    p.bufferSize = 32;
    return p;
}

// The fourth, for the long streams: the rate, buffer size and channels asked for,
// ASIO instance 4.
vdev::DeviceProfile ProfileLong(uint32_t rate, long bufferSize, int channels) {
    vdev::DeviceProfile p = vdev::DefaultDeviceProfile();
    p.asioInstanceNumber = 4;
    p.instanceId = L"USB\\VID_1D50&PID_6180\\MVLONG";
    p.containerId.Data1 += 3;
    p.currentSampleRate = rate;
    p.minBufferSizeAt48k = 8;
    p.bufferSize = static_cast<uint32_t>(bufferSize);
    SetChannels(p, channels);
    return p;
}

// The driver's settings as the benchmark's classes need them, traces off but errors.
void ConfigureDriver() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring ini = std::wstring(temp) + L"movra-bench-custom.ini";
    WriteConfig(ini);
    gConfigSettings.LoadSettingsFromFile(ini.c_str());
    DeleteFileW(ini.c_str());
    SetProcessExeName(L"bench.exe");
    gTraceContext->SetTraceMask(WN_TRACE_MASK_ERROR);
}

struct Target {
    int device;
    const GUID* clsid;
    uint32_t instance;
    uint32_t rate;
};

struct RunResult {
    std::vector<double> latencies;
    // Ticks the host missed while it streamed, up to its stop() (the bare host's
    // disable); and the ticks that went unanswered from there until the device
    // stopped: the driver's streaming thread sends the disable itself and answers
    // no tick meanwhile, the bare host's thread answers them until the disable.
    uint64_t missed = 0;
    uint64_t stopMissed = 0;
    // Unanswered ticks that came less than half a period after the tick before: the
    // device's own clock was late and caught up, so no host could have answered.
    uint64_t unanswered = 0, afterLateTick = 0;
    double positionNs = 0; // getSamplePosition while streaming (driver, idle only)
    double strayUs2 = 0;   // the timestamps' squared deviations from the period
    long strays = 0;
    // The time the virtual device's clock polled the counter, and the stream's.
    double spunUs = 0, streamedUs = 0;
    long rounds = 0;

    void Add(const RunResult& round) {
        latencies.insert(latencies.end(), round.latencies.begin(), round.latencies.end());
        missed += round.missed;
        stopMissed += round.stopMissed;
        unanswered += round.unanswered;
        afterLateTick += round.afterLateTick;
        positionNs += round.positionNs;
        strayUs2 += round.strayUs2;
        strays += round.strays;
        spunUs += round.spunUs;
        streamedUs += round.streamedUs;
        ++rounds;
    }
    double ClockPollPercent() const { return streamedUs > 0 ? 100.0 * spunUs / streamedUs : 0; }
    double PositionNs() const { return rounds > 0 ? positionNs / rounds : 0; }
    double StrayRmsUs() const { return strays > 0 ? sqrt(strayUs2 / strays) : 0; }
};

// A driver object as a host gets it: the instance's IASIO, one reference.
IASIO* CreateDriver(const GUID& clsid) {
    HRESULT hr = S_OK;
    CUnknown* object = AsioDriver::CreateInstance(&clsid, NULL, &hr);
    if (object == NULL) {
        return NULL;
    }
    object->NonDelegatingAddRef();
    void* p = NULL;
    object->NonDelegatingQueryInterface(clsid, &p);
    object->NonDelegatingRelease();
    return static_cast<IASIO*>(p);
}

// The longest a round may take: a stream that stops switching does not hang the run.
DWORD RoundLimitMs(long bufferSize, uint32_t rate, long switches) {
    return static_cast<DWORD>(switches * bufferSize * 1000LL / rate * 4 + 10000);
}

// Waits for the round's switches, as a host's control thread does: asleep.
bool WaitForSwitches(const Recorder& recorder, long switches, DWORD limitMs) {
    const ULONGLONG deadline = GetTickCount64() + limitMs;
    while (recorder.count < switches) {
        if (GetTickCount64() > deadline) {
            fprintf(stderr, "bench: the stream stopped switching (%ld of %ld)\n",
                    static_cast<long>(recorder.count), switches);
            return false;
        }
        Sleep(5);
    }
    return true;
}

// A host thread that asks for the position without pause while the stream runs, as
// a display or sync thread does at its own pace: the harshest such host. Started
// once the stream runs and stopped before it stops; bounded like the load.
class HostPoller {
public:
    HostPoller(void (*poll)(void*), void* context) : mPoll(poll), mContext(context) {
        if (mPoll != NULL) {
            mDeadline = GetTickCount64() + kLoadLimitMs;
            mThread =
                reinterpret_cast<HANDLE>(_beginthreadex(NULL, 0, &HostPoller::Run, this, 0, NULL));
        }
    }
    ~HostPoller() { Stop(); }
    void Stop() {
        if (mThread != NULL) {
            InterlockedExchange(&mStop, 1);
            WaitForSingleObject(mThread, INFINITE);
            CloseHandle(mThread);
            mThread = NULL;
        }
    }

private:
    static unsigned __stdcall Run(void* p) {
        HostPoller* self = static_cast<HostPoller*>(p);
        while (self->mStop == 0 && GetTickCount64() < self->mDeadline) {
            for (int i = 0; i < 1000; ++i) {
                self->mPoll(self->mContext);
            }
        }
        return 0;
    }

    void (*mPoll)(void*);
    void* mContext;
    volatile LONG mStop = 0;
    ULONGLONG mDeadline = 0;
    HANDLE mThread = NULL;
};

void PollPosition(void* driver) {
    ASIOSamples position;
    ASIOTimeStamp time;
    static_cast<IASIO*>(driver)->getSamplePosition(&position, &time);
}

// The callbacks both hosts' switches go through; the driver keeps the pointer.
ASIOCallbacks gCallbacks = {&OnSwitch, &OnRate, &OnMessage, &OnSwitchTimeInfo};

// A driver object streaming every channel of its device at bufferSize, started as a
// host starts it; NULL (released) when a step failed.
IASIO* StartDriver(const Target& target, long bufferSize) {
    IASIO* driver = CreateDriver(*target.clsid);
    if (driver == NULL) {
        fprintf(stderr, "bench: no driver object\n");
        return NULL;
    }
    if (driver->init(NULL) != ASIOTrue) {
        fprintf(stderr, "bench: init failed\n");
        driver->Release();
        return NULL;
    }
    long inputs = 0, outputs = 0;
    driver->getChannels(&inputs, &outputs);
    std::vector<ASIOBufferInfo> infos;
    for (long n = 0; n < inputs + outputs; ++n) {
        infos.push_back(
            {n < inputs ? ASIOTrue : ASIOFalse, n < inputs ? n : n - inputs, {NULL, NULL}});
    }
    if (driver->createBuffers(infos.data(), static_cast<long>(infos.size()), bufferSize,
                              &gCallbacks) != ASE_OK ||
        driver->start() != ASE_OK) {
        fprintf(stderr, "bench: createBuffers or start failed\n");
        driver->disposeBuffers();
        driver->Release();
        return NULL;
    }
    return driver;
}

RunResult RunDriver(const Target& target, long bufferSize, long switches, bool loaded) {
    RunResult result;
    Recorder recorder;
    gRecorder = &recorder;
    IASIO* driver = StartDriver(target, bufferSize);
    if (driver == NULL) {
        gRecorder = NULL;
        return result;
    }
    if (!loaded) {
        // getSamplePosition from the host's thread while the stream runs.
        const int kCalls = 20000;
        ASIOSamples position;
        ASIOTimeStamp time;
        const LONGLONG p0 = Now();
        for (int i = 0; i < kCalls; ++i) {
            driver->getSamplePosition(&position, &time);
        }
        result.positionNs = (Now() - p0) / gTicksPerUs * 1000.0 / kCalls;
    }
    vdev::VirtualBus& bus = vdev::VirtualBus::Instance();
    HostPoller poller(loaded ? &PollPosition : NULL, driver);
    const LONGLONG streaming = Now();
    WaitForSwitches(recorder, switches, RoundLimitMs(bufferSize, target.rate, switches));
    result.missed = bus.Stats(target.device).overruns;
    poller.Stop();
    driver->stop();
    result.streamedUs = (Now() - streaming) / gTicksPerUs;
    result.spunUs = bus.Stats(target.device).spunUs;
    result.latencies = Latencies(bus.TickTimes(target.device), recorder, 2);
    // From the first switch of the device: the pre-roll's two come back to back.
    StampStray(recorder, 2, bufferSize, target.rate, &result.strayUs2, &result.strays);
    ClassifyUnanswered(bus.TickTimes(target.device), recorder, bufferSize, target.rate,
                       &result.unanswered, &result.afterLateTick);
    result.stopMissed = bus.Stats(target.device).overruns - result.missed;
    driver->disposeBuffers();
    driver->Release();
    gRecorder = NULL;
    return result;
}

// The bare limit: the same device and the same callback, driven by a thread at the
// same priority that waits on the switch event directly. A wake that finds the half
// it has just had (the signal of the tick whose index it already read) is no switch,
// as it is none for the driver: the bare thread tells the device of none, by the
// driver's own rule, else each would hide one later overrun from the device's count.
struct BareHost {
    MovraAsioInterface device;
    SharedDoubleBufferState* state = NULL;
    HANDLE events[3] = {NULL, NULL, NULL};
    AsioChannelList* list = new AsioChannelList;
    std::vector<AsioChannelDescriptor> channels;
    std::vector<void*> buffers;
    HANDLE thread = NULL;
    volatile LONG stop = 0;
    double periodNs = 0;

    // Open, the shared state and its events registered, as init does.
    bool Open(const Target& target) {
        const bool opened =
            device.OpenDriver(vdev::kVirtualInterfaceClass, target.instance) == ZSTATUS_SUCCESS;
        state = static_cast<SharedDoubleBufferState*>(
            VirtualAlloc(NULL, sizeof(SharedDoubleBufferState), MEM_COMMIT, PAGE_READWRITE));
        for (HANDLE& e : events) {
            e = CreateEventW(NULL, FALSE, FALSE, NULL);
        }
        device.IoctlAsioRegisterInstance(target.instance);
        device.IoctlAsioRegisterSharedObjects(state, events[0], events[1], events[2]);
        return opened;
    }
    // Every channel of the list acquired, a double buffer attached to each.
    void AttachChannels(long bufferSize) {
        channels.assign(list->Inputs, list->Inputs + list->InputCount);
        channels.insert(channels.end(), list->Outputs, list->Outputs + list->OutputCount);
        const DWORD half = static_cast<DWORD>(bufferSize) * 4;
        for (const AsioChannelDescriptor& d : channels) {
            void* buffer = VirtualAlloc(NULL, 2 * half, MEM_COMMIT, PAGE_READWRITE);
            buffers.push_back(buffer);
            device.IoctlAsioAcquireChannel(d);
            device.IoctlAsioAttachDoubleBuffer(d, half, 32, buffer);
        }
    }
    // Opened, every channel attached, the thread started and the device enabled: a
    // running stream, as after the driver's start(). false (closed) when the open
    // failed.
    bool Start(const Target& target, long bufferSize) {
        if (!Open(target)) {
            fprintf(stderr, "bench: bare open failed\n");
            Close();
            return false;
        }
        device.IoctlAsioQueryChannels(list);
        AttachChannels(bufferSize);
        periodNs = 1e9 * bufferSize / target.rate;
        timeBeginPeriod(1);
        StartThread();
        device.IoctlAsioEnableChannels(static_cast<uint32_t>(bufferSize));
        return true;
    }
    void StartThread() {
        thread = reinterpret_cast<HANDLE>(_beginthreadex(NULL, 0, &Run, this, 0, NULL));
    }
    void StopStream() {
        device.IoctlAsioDisableChannels();
        InterlockedExchange(&stop, 1);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    void Close() {
        for (const AsioChannelDescriptor& d : channels) {
            device.IoctlAsioReleaseChannel(d);
        }
        for (void* b : buffers) {
            VirtualFree(b, 0, MEM_RELEASE);
        }
        delete list;
        device.Close();
        for (HANDLE e : events) {
            CloseHandle(e);
        }
        VirtualFree(state, 0, MEM_RELEASE);
    }

    static unsigned __stdcall Run(void* p) {
        BareHost* self = static_cast<BareHost*>(p);
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
        AsioDropOutJudge judge;
        judge.StartRun(self->periodNs);
        while (self->stop == 0) {
            if (WaitForSingleObject(self->events[0], 500) == WAIT_OBJECT_0) {
                // The wake stamped with the counter: the best any timestamp can do.
                const uint64_t wakeNs = static_cast<uint64_t>(Now() / gTicksPerUs * 1000.0);
                const long half = self->state->BufferIndex & 1;
                if (judge.OnWake(wakeNs, half) == 0) {
                    continue;
                }
                gRecorder->Record(wakeNs, half);
                judge.OnReturn(static_cast<uint64_t>(Now() / gTicksPerUs * 1000.0));
                InterlockedIncrement(reinterpret_cast<volatile LONG*>(&self->state->SwitchCount));
            }
        }
        return 0;
    }
    // The bare counterpart of getSamplePosition: what the shared state tells.
    static void Poll(void* p) {
        const SharedDoubleBufferState* state = static_cast<BareHost*>(p)->state;
        const volatile int32_t* count = &state->SwitchCount;
        const volatile int32_t* index = &state->BufferIndex;
        (void)*count;
        (void)*index;
    }
};

RunResult RunBare(const Target& target, long bufferSize, long switches, bool loaded) {
    RunResult result;
    BareHost host;
    Recorder recorder;
    gRecorder = &recorder;
    if (!host.Start(target, bufferSize)) {
        return result;
    }
    vdev::VirtualBus& bus = vdev::VirtualBus::Instance();
    HostPoller poller(loaded ? &BareHost::Poll : NULL, &host);
    const LONGLONG streaming = Now();
    WaitForSwitches(recorder, switches, RoundLimitMs(bufferSize, target.rate, switches));
    result.missed = bus.Stats(target.device).overruns;
    poller.Stop();
    host.StopStream();
    result.streamedUs = (Now() - streaming) / gTicksPerUs;
    result.spunUs = bus.Stats(target.device).spunUs;
    timeEndPeriod(1);
    result.latencies = Latencies(bus.TickTimes(target.device), recorder, 0);
    StampStray(recorder, 0, bufferSize, target.rate, &result.strayUs2, &result.strays);
    ClassifyUnanswered(bus.TickTimes(target.device), recorder, bufferSize, target.rate,
                       &result.unanswered, &result.afterLateTick);
    result.stopMissed = bus.Stats(target.device).overruns - result.missed;
    host.Close();
    gRecorder = NULL;
    return result;
}

// The time to open, by the host's calls: init, getChannels, createBuffers, start,
// then the whole. The bare side sends the very requests the driver sends, in the
// same calls, so that what is left is what the driver adds to them.
struct OpenTimes {
    std::vector<double> phase[5];
    size_t requests = 0; // sent from init to the first switch, the last time
    void Add(const LONGLONG (&t)[5], const Recorder& recorder, const Target& target,
             long bufferSize);
};
const char* const kOpenPhases[] = {"init", "getChannels", "createBuffers", "start", "open"};
const int kOpenRounds = 24;

// One open that reached start at the counter readings t: once the first switches
// have come, the requests the device has seen (the streaming clock's excepted) and
// each phase's time.
void OpenTimes::Add(const LONGLONG (&t)[5], const Recorder& recorder, const Target& target,
                    long bufferSize) {
    WaitForSwitches(recorder, 3, RoundLimitMs(bufferSize, target.rate, 3));
    requests = vdev::VirtualBus::Instance().Requests().size();
    for (int p = 0; p < 4; ++p) {
        phase[p].push_back((t[p + 1] - t[p]) / gTicksPerUs / 1000.0);
    }
    phase[4].push_back((t[4] - t[0]) / gTicksPerUs / 1000.0);
}

bool OpenDriverOnce(const Target& target, long bufferSize, OpenTimes* times) {
    IASIO* driver = CreateDriver(*target.clsid);
    if (driver == NULL) {
        fprintf(stderr, "bench: no driver object\n");
        return false;
    }
    Recorder recorder;
    gRecorder = &recorder;
    vdev::VirtualBus::Instance().ClearRequests();
    LONGLONG t[5];
    t[0] = Now();
    bool ok = driver->init(NULL) == ASIOTrue;
    t[1] = Now();
    long inputs = 0, outputs = 0;
    ok = ok && driver->getChannels(&inputs, &outputs) == ASE_OK;
    t[2] = Now();
    std::vector<ASIOBufferInfo> infos;
    for (long n = 0; n < inputs + outputs; ++n) {
        infos.push_back(
            {n < inputs ? ASIOTrue : ASIOFalse, n < inputs ? n : n - inputs, {NULL, NULL}});
    }
    ASIOCallbacks callbacks = {&OnSwitch, &OnRate, &OnMessage, &OnSwitchTimeInfo};
    ok = ok && driver->createBuffers(infos.data(), static_cast<long>(infos.size()), bufferSize,
                                     &callbacks) == ASE_OK;
    t[3] = Now();
    ok = ok && driver->start() == ASE_OK;
    t[4] = Now();
    if (ok) {
        times->Add(t, recorder, target, bufferSize);
    } else {
        fprintf(stderr, "bench: the driver did not open\n");
    }
    driver->stop();
    driver->disposeBuffers();
    driver->Release();
    gRecorder = NULL;
    return ok;
}

// What UpdateAsioSettings and UpdateAsioChannels send.
void BareSettingsAndChannels(BareHost& host) {
    AsioChannelList* list = host.list;
    AsioSettings settings;
    host.device.IoctlAsioQuerySettings(&settings);
    uint32_t size = 0;
    host.device.IoctlGetMinAsioBufferSize(settings.CurrentSampleRate, &size);
    host.device.IoctlGetAsioBufferSize(&size);
    host.device.IoctlAsioQueryChannels(list);
    for (uint32_t n = 0; n < list->InputCount + list->OutputCount; ++n) {
        AsioChannelProps props;
        host.device.IoctlAsioGetChannelInfo(
            n < list->InputCount ? list->Inputs[n] : list->Outputs[n - list->InputCount], &props);
    }
}

bool OpenBareOnce(const Target& target, long bufferSize, OpenTimes* times) {
    BareHost host;
    Recorder recorder;
    gRecorder = &recorder;
    vdev::VirtualBus::Instance().ClearRequests();
    LONGLONG t[5];
    t[0] = Now();
    bool ok = host.Open(target);
    BareSettingsAndChannels(host);
    t[1] = Now();
    BareSettingsAndChannels(host);
    t[2] = Now();
    host.AttachChannels(bufferSize);
    host.StartThread();
    t[3] = Now();
    timeBeginPeriod(1);
    ok = ok &&
         host.device.IoctlAsioEnableChannels(static_cast<uint32_t>(bufferSize)) == ZSTATUS_SUCCESS;
    t[4] = Now();
    if (ok) {
        times->Add(t, recorder, target, bufferSize);
    } else {
        fprintf(stderr, "bench: the bare host did not open\n");
    }
    host.StopStream();
    timeEndPeriod(1);
    host.Close();
    gRecorder = NULL;
    return ok;
}

struct OpenComparison {
    OpenTimes driver, bare;
};

// Alternating as the streams do; one open of each first, untimed, loads what a
// first open loads.
OpenComparison CompareOpen(const Target& target, long bufferSize) {
    OpenComparison c;
    OpenTimes warm;
    OpenDriverOnce(target, bufferSize, &warm);
    OpenBareOnce(target, bufferSize, &warm);
    for (int round = 0; round < kOpenRounds; ++round) {
        const bool driverFirst = round % 4 == 0 || round % 4 == 3;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == driverFirst) {
                OpenDriverOnce(target, bufferSize, &c.driver);
            } else {
                OpenBareOnce(target, bufferSize, &c.bare);
            }
        }
    }
    return c;
}

// Every core but the streaming thread's runs a load thread.
unsigned Busy(unsigned cores) {
    return cores > 1 ? cores - 1 : 1;
}

struct Comparison {
    RunResult driver, bare;
};

// Driver and bare in alternating rounds at one buffer size; loaded, every other core
// runs a CPU-bound thread throughout.
Comparison Compare(const Target& target, long bufferSize, bool loaded) {
    Comparison c;
    const long rounds = loaded ? kLoadedRounds : RoundsFor(bufferSize, target.rate);
    const long switches = (SwitchesFor(bufferSize, target.rate) + rounds - 1) / rounds;
    CpuLoad load;
    if (loaded && !gExternalLoad) {
        SYSTEM_INFO system;
        GetSystemInfo(&system);
        load.Start(Busy(system.dwNumberOfProcessors));
    }
    if (loaded) {
        Sleep(200); // the load settles on the cores first
    }
    // ABBA order: neither side always goes first, nor follows the other.
    for (long round = 0; round < rounds; ++round) {
        const bool driverFirst = round % 4 == 0 || round % 4 == 3;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == driverFirst) {
                c.driver.Add(RunDriver(target, bufferSize, switches, loaded));
            } else {
                c.bare.Add(RunBare(target, bufferSize, switches, loaded));
            }
        }
    }
    load.Stop();
    return c;
}

// getSampleRate through the driver (three requests) against the same three
// requests sent with the bare Win32 calls on the device.
// They take turns in rounds, like the streams.
void ControlRequests(double* driverUs, double* bareUs) {
    IASIO* driver = CreateDriver(kClsid);
    driver->init(NULL);
    const int kCalls = 300;
    const int kControlRounds = 20;
    ASIOSampleRate rate = 0;

    const WnDeviceApi& api = WnGetDeviceApi();
    const std::wstring path = vdev::VirtualBus::Instance().DevicePath(0);
    const HANDLE file = api.CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                                        FILE_FLAG_OVERLAPPED, NULL);
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    AsioSettings settings;
    MinAsioBufferSizeRequest minimum = {48000, 0};
    uint32_t size = 0;
    auto send = [&](DWORD code, void* in, DWORD inSize, void* out, DWORD outSize) {
        DWORD bytes = 0;
        if (!api.DeviceIoControl(file, code, in, inSize, out, outSize, &bytes, &overlapped) &&
            GetLastError() == ERROR_IO_PENDING) {
            WaitForSingleObject(overlapped.hEvent, INFINITE);
            GetOverlappedResult(file, &overlapped, &bytes, FALSE);
        }
    };
    LONGLONG driverTicks = 0, bareTicks = 0;
    for (int round = 0; round < kControlRounds; ++round) {
        LONGLONG t0 = Now();
        for (int i = 0; i < kCalls; ++i) {
            driver->getSampleRate(&rate);
        }
        driverTicks += Now() - t0;
        t0 = Now();
        for (int i = 0; i < kCalls; ++i) {
            send(MOVRA_IOCTL_ASIO_QUERY_SETTINGS, NULL, 0, &settings, sizeof(settings));
            send(MOVRA_IOCTL_GET_MIN_ASIO_BUFFER_SIZE, &minimum, sizeof(minimum), &minimum,
                 sizeof(minimum));
            send(MOVRA_IOCTL_GET_ASIO_BUFFER_SIZE, NULL, 0, &size, sizeof(size));
        }
        bareTicks += Now() - t0;
    }
    *driverUs = driverTicks / gTicksPerUs / (kCalls * kControlRounds);
    *bareUs = bareTicks / gTicksPerUs / (kCalls * kControlRounds);
    driver->Release();
    CloseHandle(overlapped.hEvent);
    api.CloseHandle(file);
}

// A trace call site whose bit is off, against an empty statement.
void TraceCallSite(double* traceNs, double* emptyNs) {
    const long kLoops = 20000000;
    volatile long sink = 0;
    gTraceContext->SetTraceMask(0);
    LONGLONG t0 = Now();
    for (long i = 0; i < kLoops; ++i) {
        WN_TRACE_DATAFLOW("AsioDriver::DoBufferSwitch[ this=0x%p\n", &sink);
        sink = i;
    }
    *traceNs = (Now() - t0) / gTicksPerUs * 1000.0 / kLoops;
    t0 = Now();
    for (long i = 0; i < kLoops; ++i) {
        sink = i;
    }
    *emptyNs = (Now() - t0) / gTicksPerUs * 1000.0 / kLoops;
    gTraceContext->SetTraceMask(WnTraceLogContext::kInitialTraceMask);
}

// The switch path's timestamp (one counter read and a multiply) against the bare
// counter read it rests on.
void TimestampCost(double* stampNs, double* counterNs) {
    const int kLoops = 1000000;
    WnSystemTime clock;
    clock.Calibrate(0);
    volatile uint64_t sink = 0;
    LONGLONG t0 = Now();
    for (int i = 0; i < kLoops; ++i) {
        sink = clock.Now();
    }
    *stampNs = (Now() - t0) / gTicksPerUs * 1000.0 / kLoops;
    t0 = Now();
    for (int i = 0; i < kLoops; ++i) {
        LARGE_INTEGER counter;
        QueryPerformanceCounter(&counter);
        sink = static_cast<uint64_t>(counter.QuadPart);
    }
    *counterNs = (Now() - t0) / gTicksPerUs * 1000.0 / kLoops;
    (void)sink;
}

double Ratio(double a, double b) {
    return b > 0 ? a / b : 0;
}

double Median(std::vector<double> v) {
    return SummariseLatencies(std::move(v)).median;
}

unsigned long long Count(uint64_t n) {
    return static_cast<unsigned long long>(n);
}

// The table's rows and the BENCH line's fields, written side by side.
class Report {
public:
    explicit Report(const std::string& head) : mMachine(head) {
        printf("%-40s %12s %12s %8s\n", "metric", "driver", "bare", "ratio");
    }
    void Row(const std::string& metric, double driver, double bare, int decimals = 1) {
        printf("%-40s %12.*f %12.*f %8.2f\n", metric.c_str(), decimals, driver, decimals, bare,
               Ratio(driver, bare));
    }
    void CountRow(const std::string& metric, uint64_t driver, uint64_t bare) {
        printf("%-40s %12llu %12llu\n", metric.c_str(), Count(driver), Count(bare));
    }
    void DriverRow(const std::string& metric, double driver) {
        printf("%-40s %12.1f\n", metric.c_str(), driver);
    }
    void Field(const std::string& key, double driver, double bare, int decimals = 1) {
        char text[128];
        snprintf(text, sizeof(text), " %s=%.*f/%.*f", key.c_str(), decimals, driver, decimals,
                 bare);
        mMachine += text;
    }
    void Field(const std::string& key, uint64_t driver, uint64_t bare) {
        mMachine +=
            " " + key + "=" + std::to_string(Count(driver)) + "/" + std::to_string(Count(bare));
    }
    void Field(const std::string& key, double driver) {
        char text[128];
        snprintf(text, sizeof(text), " %s=%.1f", key.c_str(), driver);
        mMachine += text;
    }
    void Section(const char* title) { printf("%s\n", title); }
    const std::string& Machine() const { return mMachine; }

private:
    std::string mMachine;
};

// Latency and missed-switch rows of one comparison; prefix names the condition.
void LatencyRows(Report& report, const Comparison& c, const std::string& label,
                 const std::string& key, bool withMax) {
    const LatencyStats d = SummariseLatencies(c.driver.latencies),
                       b = SummariseLatencies(c.bare.latencies);
    report.Row("  wake latency " + label + " median (us)", d.median, b.median);
    report.Row("  wake latency " + label + " p99 (us)", d.p99, b.p99);
    if (withMax) {
        report.Row("  wake latency " + label + " max (us)", d.max, b.max);
    }
    report.CountRow("  missed switches " + label, c.driver.missed, c.bare.missed);
    report.Field(key + "_median_us", d.median, b.median);
    report.Field(key + "_p99_us", d.p99, b.p99);
    report.Field(key + "_missed", c.driver.missed, c.bare.missed);
}

const char* Architecture() {
    return sizeof(void*) == 8 ? "x64" : "x86";
}

// Where the latency distributions go, or empty for none.
std::wstring gPlotDir;
// Data files that could not be written: the run still reports, then fails.
int gPlotFailures = 0;
// Forty bins to the decade: neighbouring bins 6 % apart, finer than the 5 % the
// median of driver and bare may differ by.
const int kPlotBinsPerDecade = 40;

void WritePlotData(const Comparison& c, long bufferSize, const char* setup) {
    if (gPlotDir.empty()) {
        return;
    }
    const LatencyPlotInfo info = {Architecture(), setup, bufferSize, 48000};
    const std::string text =
        FormatLatencyData(info, c.driver.latencies, c.bare.latencies, kPlotBinsPerDecade);
    const std::wstring path = gPlotDir + L"\\wake-" +
                              std::wstring(info.arch.begin(), info.arch.end()) + L"-" +
                              std::to_wstring(bufferSize) + L".dat";
    FILE* file = _wfopen(path.c_str(), L"wb");
    const bool written = file != NULL && fwrite(text.data(), 1, text.size(), file) == text.size();
    if (file == NULL || fclose(file) != 0 || !written) {
        fprintf(stderr, "bench: could not write %ls\n", path.c_str());
        ++gPlotFailures;
    }
}

void OpenRows(Report& report, const Target& small, const Target& large) {
    char openTitle[128];
    snprintf(openTitle, sizeof(openTitle),
             "open to a running stream at 64 samples, median of %d (the bare side sends the "
             "driver's requests)",
             kOpenRounds);
    report.Section(openTitle);
    for (const Target* target : {&small, &large}) {
        const OpenComparison c = CompareOpen(*target, 64);
        const bool wide = target == &large;
        const std::string label = wide ? "64/64 " : "2/2 ";
        for (int p = 0; p < 5; ++p) {
            report.Row("  " + label + kOpenPhases[p] + " (ms)", Median(c.driver.phase[p]),
                       Median(c.bare.phase[p]), 3);
        }
        report.CountRow("  " + label + "requests sent", c.driver.requests, c.bare.requests);
        report.Field(wide ? "dev64_setup_ms" : "setup_ms", Median(c.driver.phase[4]),
                     Median(c.bare.phase[4]), 3);
        report.Field(wide ? "dev64_requests" : "requests", static_cast<uint64_t>(c.driver.requests),
                     static_cast<uint64_t>(c.bare.requests));
    }
}

// The share of the stream's time the virtual device's clock polled the counter for
// its next tick: what the device itself costs the machine, which hardware does not.
void ClockPollRow(Report& report, const Comparison& c, const std::string& label) {
    report.Row("  virtual clock polling " + label + " (% of the time)", c.driver.ClockPollPercent(),
               c.bare.ClockPollPercent());
    report.Field("clockpoll" + label + "_pct", c.driver.ClockPollPercent(),
                 c.bare.ClockPollPercent());
}

void FullTable(const Target& small, const Target& large, const Target& fast, unsigned cores) {
    printf("movra-asio benchmark, %s: %u cores, 48 kHz; driver and bare take turns in %ld rounds "
           "per size (%ld where a size has fewer than %ld switches per side, %ld under load)\n\n",
           Architecture(), cores, kRounds, 2 * kRounds, kMinSwitches, kLoadedRounds);
    Report report(std::string("BENCH arch=") + Architecture() + " cores=" + std::to_string(cores));
    uint64_t stopDriver = 0, stopBare = 0;
    auto stopping = [&](const Comparison& c) {
        stopDriver += c.driver.stopMissed;
        stopBare += c.bare.stopMissed;
    };

    report.Section("2 in / 2 out, idle machine");
    for (long size : {32L, 64L, 256L, 1024L}) {
        const Comparison c = Compare(small, size, false);
        const std::string label = std::to_string(size);
        WritePlotData(c, size, "2 in / 2 out, idle machine");
        LatencyRows(report, c, label, "wake" + label, true);
        stopping(c);
        report.Row("  timestamps stray " + label + " rms (us)", c.driver.StrayRmsUs(),
                   c.bare.StrayRmsUs());
        report.Field("stray" + label + "_us", c.driver.StrayRmsUs(), c.bare.StrayRmsUs());
        report.DriverRow("  getSamplePosition " + label + " (ns)", c.driver.PositionNs());
        report.Field("position" + label + "_ns", c.driver.PositionNs());
        ClockPollRow(report, c, label);
    }

    char title[128];
    snprintf(title, sizeof(title),
             "2 in / 2 out, %u of %u cores busy at normal priority, a host thread polling "
             "getSamplePosition",
             Busy(cores), cores);
    report.Section(title);
    for (long size : {32L, 64L}) {
        const Comparison c = Compare(small, size, true);
        const std::string label = std::to_string(size);
        LatencyRows(report, c, label, "loaded" + label, true);
        stopping(c);
    }

    report.Section("2 in / 2 out at 192 kHz, 32 samples (a 167 us period), idle, then loaded");
    for (const bool loaded : {false, true}) {
        const Comparison c = Compare(fast, 32, loaded);
        LatencyRows(report, c, loaded ? "167us loaded" : "167us",
                    loaded ? "loaded167us" : "wake167us", true);
        stopping(c);
        if (!loaded) {
            ClockPollRow(report, c, "167us");
        }
    }

    report.Section("64 in / 64 out, idle machine");
    for (long size : {32L, 64L}) {
        const Comparison c = Compare(large, size, false);
        const std::string label = std::to_string(size);
        LatencyRows(report, c, label, "dev64_wake" + label, false);
        stopping(c);
    }

    OpenRows(report, small, large);

    report.Section("stopping, every stream above");
    report.CountRow("  ticks unanswered while stopping", stopDriver, stopBare);
    report.Field("stop_missed", stopDriver, stopBare);

    report.Section("control and trace");
    double driverUs = 0, bareUs = 0;
    ControlRequests(&driverUs, &bareUs);
    report.Row("  getSampleRate, 3 requests (us)", driverUs, bareUs, 2);
    report.Field("control_us", driverUs, bareUs, 2);
    double stampNs = 0, counterNs = 0;
    TimestampCost(&stampNs, &counterNs);
    report.Row("  switch timestamp, against the counter (ns)", stampNs, counterNs, 2);
    report.Field("stamp_ns", stampNs, counterNs, 2);
    double traceNs = 0, emptyNs = 0;
    TraceCallSite(&traceNs, &emptyNs);
    report.Row("  trace call site, bit off (ns)", traceNs, emptyNs, 3);
    report.Field("trace_off_ns", traceNs, emptyNs, 3);
    printf("\n%s\n", report.Machine().c_str());
}

// Missed switches only, loaded, run after run: the figure that needs many runs. Each
// is also split by what came before it: an unanswered tick that followed the tick
// before by less than half a period came after a late tick of the device itself (its
// clock thread and the Wine server wait for a core like every other thread), which no
// host could have answered in time; the rest were the host's own.
void LoadedRuns(const Target& small, const Target& fast, unsigned cores, int runs) {
    printf("movra-asio loaded runs, %s: %u of %u cores busy %s, a host thread "
           "polling getSamplePosition; missed switches driver/bare, and of the unanswered "
           "ticks those that came a full half period after the tick before (the host's own)\n\n",
           Architecture(), Busy(cores), cores,
           gExternalLoad ? "from outside this process" : "at normal priority");
    // 32 and 64 samples at 48 kHz, and the shortest period: 32 at 192 kHz (167 us).
    const struct {
        const Target* target;
        long size;
        const char* name;
    } configs[] = {{&small, 32, "32"}, {&small, 64, "64"}, {&fast, 32, "167us"}};
    const int kConfigs = 3;
    printf("%-6s", "run");
    for (int column = 0; column < 2 * kConfigs; ++column) {
        const std::string head = std::string(column < kConfigs ? "missed " : "host's own ") +
                                 configs[column % kConfigs].name;
        printf(" %17s", head.c_str());
    }
    printf("\n");
    uint64_t sums[kConfigs][2] = {};
    uint64_t own[kConfigs][2] = {};
    uint64_t stopping[2] = {0, 0};
    auto pair = [](uint64_t driver, uint64_t bare) {
        return std::to_string(Count(driver)) + "/" + std::to_string(Count(bare));
    };
    for (int run = 1; run <= runs; ++run) {
        std::string cells[2 * kConfigs];
        for (int s = 0; s < kConfigs; ++s) {
            const Comparison c = Compare(*configs[s].target, configs[s].size, true);
            sums[s][0] += c.driver.missed;
            sums[s][1] += c.bare.missed;
            const uint64_t driverOwn = c.driver.unanswered - c.driver.afterLateTick;
            const uint64_t bareOwn = c.bare.unanswered - c.bare.afterLateTick;
            own[s][0] += driverOwn;
            own[s][1] += bareOwn;
            stopping[0] += c.driver.stopMissed;
            stopping[1] += c.bare.stopMissed;
            cells[s] = pair(c.driver.missed, c.bare.missed);
            cells[kConfigs + s] = pair(driverOwn, bareOwn);
        }
        printf("%-6d", run);
        for (const std::string& cell : cells) {
            printf(" %17s", cell.c_str());
        }
        printf("\n");
        fflush(stdout);
    }
    std::string fields;
    printf("%-6s", "sum");
    for (int column = 0; column < 2 * kConfigs; ++column) {
        const int s = column % kConfigs;
        const std::string sum =
            column < kConfigs ? pair(sums[s][0], sums[s][1]) : pair(own[s][0], own[s][1]);
        printf(" %17s", sum.c_str());
        fields += std::string(column < kConfigs ? " missed" : " own") + configs[s].name + "=" + sum;
    }
    const std::string stop = pair(stopping[0], stopping[1]);
    printf("\n(ticks unanswered while stopping, every stream: %s)\n\n"
           "BENCH-LOADED arch=%s cores=%u runs=%d%s stop_missed=%s\n",
           stop.c_str(), Architecture(), cores, runs, fields.c_str(), stop.c_str());
}

// Long streams on a device of the given shape, as the soak streams the driver: the
// bare thread's missed switches are what the machine costs any host at that period,
// in the same load and at the same priority.
struct LongSide {
    long seconds = 0;
    long switches = 0;
    uint64_t missed = 0;  // by the device's count
    uint64_t repeats = 0; // as a host counts them
    // Periods that passed without a switch of the host's own: the device's overruns
    // and the ticks it did unsignalled after its thread was held up. This is what a
    // driver's sample position steps over, and what asiohost counts as missed.
    uint64_t lost = 0;
    // The periods the driver's sample position stepped over: what a host that keeps
    // time by the position counts as missed.
    uint64_t stepped = 0;

    void Add(long turnSeconds, long turnSwitches, const vdev::VirtualBus::StreamStats& stats,
             uint64_t turnRepeats) {
        seconds += turnSeconds;
        switches += turnSwitches;
        missed += stats.overruns;
        repeats += turnRepeats;
        lost += stats.overruns + stats.caughtUp;
    }
};
const long kLongTurnSeconds = 60;

// Asleep like a host's control thread; false when the stream stopped switching for a
// second, which ends the run rather than letting it run out its time.
bool StreamFor(const Recorder& recorder, long seconds, long* switches) {
    LONG seen = 0;
    for (long s = 0; s < seconds; ++s) {
        Sleep(1000);
        const LONG now = recorder.count;
        if (now == seen) {
            fprintf(stderr, "bench: the stream stopped switching after %ld switches\n",
                    static_cast<long>(now));
            return false;
        }
        seen = now;
    }
    *switches = seen;
    return true;
}

bool BareTurn(const Target& target, long bufferSize, long seconds, LongSide* side) {
    Recorder recorder;
    gRecorder = &recorder;
    BareHost host;
    if (!host.Start(target, bufferSize)) {
        return false;
    }
    long switches = 0;
    const bool ok = StreamFor(recorder, seconds, &switches);
    const vdev::VirtualBus::StreamStats stats = vdev::VirtualBus::Instance().Stats(target.device);
    host.StopStream();
    timeEndPeriod(1);
    host.Close();
    gRecorder = NULL;
    side->Add(seconds, switches, stats, recorder.repeats);
    return ok;
}

bool DriverTurn(const Target& target, long bufferSize, long seconds, LongSide* side) {
    Recorder recorder;
    gRecorder = &recorder;
    IASIO* driver = StartDriver(target, bufferSize);
    if (driver == NULL) {
        gRecorder = NULL;
        return false;
    }
    long switches = 0;
    const bool ok = StreamFor(recorder, seconds, &switches);
    const vdev::VirtualBus::StreamStats stats = vdev::VirtualBus::Instance().Stats(target.device);
    driver->stop();
    driver->disposeBuffers();
    driver->Release();
    gRecorder = NULL;
    side->Add(seconds, switches, stats, recorder.repeats);
    const uint64_t periods = (recorder.lastPosition - recorder.firstPosition) / bufferSize;
    const uint64_t seen = static_cast<uint64_t>(recorder.count) - 1;
    side->stepped += periods > seen ? periods - seen : 0;
    return ok;
}

// withDriver: the driver (with the benchmark's callback) and the bare thread take
// turns of a minute until each has streamed `seconds`, so that what the machine does
// meanwhile falls on both alike; else the bare thread alone, in one stream.
int LongStream(const Target& target, long seconds, long bufferSize, int channels, bool withDriver) {
    LongSide driver, bare;
    bool ok = true;
    if (!withDriver) {
        ok = BareTurn(target, bufferSize, seconds, &bare);
    }
    while (withDriver && ok && bare.seconds < seconds) {
        const long turn = std::min(kLongTurnSeconds, seconds - bare.seconds);
        ok = DriverTurn(target, bufferSize, turn, &driver) &&
             BareTurn(target, bufferSize, turn, &bare);
    }
    if (!ok) {
        return 1;
    }
    const auto line = [&](const char* name, const LongSide& side) {
        printf("%s: %ld s at %ld samples and %u Hz, %d in / %d out: %ld switches, %llu missed; "
               "%llu as a host counts them; %llu periods without a switch of their own\n",
               name, side.seconds, bufferSize, target.rate, channels, channels, side.switches,
               Count(side.missed), Count(side.repeats), Count(side.lost));
    };
    if (withDriver) {
        line("driver", driver);
        printf("driver: its sample position stepped over %llu periods\n", Count(driver.stepped));
    }
    line("bare thread", bare);
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    InstallCrashExit("stream_bench");
    int loadedRuns = 0;
    bool openOnly = false;
    long bareSeconds = 0, longSeconds = 0, bareRate = 0, bareBuffer = 0, bareChannels = 0;
    const struct {
        const wchar_t* name;
        long* value;
    } bareOptions[] = {{L"--bare-stream", &bareSeconds},
                       {L"--long-stream", &longSeconds},
                       {L"--rate", &bareRate},
                       {L"--buffer", &bareBuffer},
                       {L"--channels", &bareChannels}};
    for (int i = 1; i < argc; ++i) {
        long* bareValue = NULL;
        for (const auto& option : bareOptions) {
            if (wcscmp(argv[i], option.name) == 0 && i + 1 < argc && _wtoi(argv[i + 1]) > 0) {
                bareValue = option.value;
            }
        }
        if (bareValue != NULL) {
            *bareValue = _wtoi(argv[++i]);
        } else if (wcscmp(argv[i], L"--loaded-runs") == 0 && i + 1 < argc &&
                   _wtoi(argv[i + 1]) > 0) {
            loadedRuns = _wtoi(argv[++i]);
        } else if (wcscmp(argv[i], L"--open") == 0) {
            openOnly = true;
        } else if (wcscmp(argv[i], L"--external-load") == 0) {
            gExternalLoad = true;
        } else if (wcscmp(argv[i], L"--plot-data") == 0 && i + 1 < argc && argv[i + 1][0] != 0) {
            gPlotDir = argv[++i];
        } else {
            fprintf(stderr, "usage: stream_bench [--loaded-runs N [--external-load]] [--open] "
                            "[--plot-data DIR]\n"
                            "       stream_bench --bare-stream|--long-stream SECONDS --rate HZ "
                            "--buffer N --channels C\n");
            return 2;
        }
    }
    const bool longStream =
        bareSeconds > 0 || longSeconds > 0 || bareRate > 0 || bareBuffer > 0 || bareChannels > 0;
    if (longStream && ((bareSeconds > 0) == (longSeconds > 0) || bareRate == 0 || bareBuffer == 0 ||
                       bareChannels == 0 || loadedRuns > 0 || openOnly || !gPlotDir.empty())) {
        fprintf(stderr, "bench: --bare-stream or --long-stream needs --rate, --buffer and "
                        "--channels, and goes alone\n");
        return 2;
    }
    // Found out now, not after minutes of streaming.
    if (!gPlotDir.empty()) {
        if (loadedRuns > 0) {
            fprintf(stderr, "bench: --plot-data goes with the table, not with --loaded-runs\n");
            return 2;
        }
        const DWORD attributes = GetFileAttributesW(gPlotDir.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            fprintf(stderr, "bench: %ls is not a folder\n", gPlotDir.c_str());
            return 2;
        }
    }
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    gTicksPerUs = frequency.QuadPart / 1e6;
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    UseUtf8StandardOutput();
    setvbuf(stdout, NULL, _IOLBF, 0);

    vdev::VirtualBus::Install();
    vdev::VirtualBus& bus = vdev::VirtualBus::Instance();
    if (longStream) {
        const Target target = {
            bus.AddDevice(ProfileLong(static_cast<uint32_t>(bareRate), bareBuffer,
                                      static_cast<int>(bareChannels))),
            &kClsidLong, 4, static_cast<uint32_t>(bareRate)};
        ConfigureDriver();
        const int code = LongStream(target, bareSeconds > 0 ? bareSeconds : longSeconds, bareBuffer,
                                    static_cast<int>(bareChannels), longSeconds > 0);
        printf("result: %s\n", code == 0 ? "OK" : "FAILED");
        return code;
    }
    const Target small = {bus.AddDevice(vdev::DefaultDeviceProfile()), &kClsid, 1, 48000};
    const Target large = {bus.AddDevice(Profile64()), &kClsid64, 2, 48000};
    const Target fast = {bus.AddDevice(Profile192k()), &kClsid192, 3, 192000};
    ConfigureDriver();

    if (loadedRuns > 0) {
        LoadedRuns(small, fast, system.dwNumberOfProcessors, loadedRuns);
    } else if (openOnly) {
        Report report(std::string("BENCH-OPEN arch=") + Architecture());
        OpenRows(report, small, large);
        printf("\n%s\n", report.Machine().c_str());
    } else {
        FullTable(small, large, fast, system.dwNumberOfProcessors);
    }
    // The last line, which scripts/bench looks for: a run without it did not finish.
    printf("result: %s\n", gPlotFailures > 0 ? "FAILED (data for a chart not written)" : "OK");
    return gPlotFailures > 0 ? 1 : 0;
}
