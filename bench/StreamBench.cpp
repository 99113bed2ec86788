// Measures the driver against the bare limit of this machine, side by side in one
// run: wake latency of the buffer switch, missed switches, a control request round
// trip, a disabled trace call site and getSamplePosition while streaming. It only
// reports; nothing here passes or fails.
#include "asio/AsioDriver.h"
#include "libwn/DeviceInterface/WnDeviceApi.h"
#include "libwn/WnTrace.h"
#include "movra_api_lib/MovraAsioInterface.h"
#include "movra_api_lib/MovraConfigSettings.h"
#include "vdev/VirtualDevice.h"

#include <windows.h>
#include <mmsystem.h>
#include <process.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const GUID kClsid = {0x5e1f0b01, 0x7c2b, 0x4d3e, {0x8f, 0x90, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf7}};
const long kSwitches = 3000;
// Driver and bare take turns this many times per buffer size, so that what the
// machine does meanwhile falls on both alike.
const long kRounds = 4;

// About eight seconds per size at the largest buffers, kSwitches at the small ones,
// split over the rounds.
long SwitchesFor(long bufferSize) {
    return std::min<long>(kSwitches, 48000L * 8 / bufferSize) / kRounds;
}

double gTicksPerUs = 0;

LONGLONG Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

// What both hosts call at each switch: the time of entry, and nothing else.
struct Recorder {
    std::vector<LONGLONG> entries = std::vector<LONGLONG>(kSwitches + 16);
    volatile LONG count = 0;
    void Record() {
        const LONG n = count;
        if (n < static_cast<LONG>(entries.size())) {
            entries[n] = Now();
        }
        InterlockedIncrement(&count);
    }
};
Recorder* gRecorder = NULL;

void __cdecl OnSwitch(long, ASIOBool) {
    gRecorder->Record();
}
ASIOTime* __cdecl OnSwitchTimeInfo(ASIOTime* time, long, ASIOBool) {
    gRecorder->Record();
    return time;
}
void __cdecl OnRate(ASIOSampleRate) {}
long __cdecl OnMessage(long selector, long, void*, double*) {
    return selector == kAsioSupportsTimeInfo || selector == kAsioSelectorSupported ? 1 : 0;
}

struct Stats {
    double median = 0, p99 = 0, max = 0;
    size_t samples = 0;
};

Stats Summarise(std::vector<double> v) {
    Stats s;
    if (v.empty()) {
        return s;
    }
    std::sort(v.begin(), v.end());
    s.samples = v.size();
    s.median = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    s.max = v.back();
    return s;
}

// Latency from each device signal to the host's callback: every callback entry is
// paired with the latest signal before it, so a missed switch shifts nothing.
std::vector<double> Latencies(const std::vector<LARGE_INTEGER>& ticks, const Recorder& recorder,
                              long skip) {
    std::vector<LONGLONG> times;
    for (const LARGE_INTEGER& t : ticks) {
        times.push_back(t.QuadPart);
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

void WriteConfig(const std::wstring& path) {
    GUID audioClass = vdev::kVirtualInterfaceClass;
    audioClass.Data1 -= 1;
    wchar_t audio[64], clsid[64];
    StringFromGUID2(audioClass, audio, 64);
    StringFromGUID2(kClsid, clsid, 64);
    const std::wstring text = std::wstring(L"[DriverInterface]\r\nInterfaceGUID=") + audio +
                              L"\r\n[ASIO]\r\nAsioDriverGUID=" + clsid +
                              L"\r\nAsioDisplayName=Bench\r\nAsioInstanceNumber=1\r\n";
    const std::string bytes(text.begin(), text.end());
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, NULL);
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, NULL);
    CloseHandle(file);
}

struct RunResult {
    std::vector<double> latencies;
    uint64_t missed = 0;
    double positionNs = 0; // getSamplePosition while streaming (driver only)

    void Add(const RunResult& round) {
        latencies.insert(latencies.end(), round.latencies.begin(), round.latencies.end());
        missed += round.missed;
        positionNs += round.positionNs / kRounds;
    }
};

// A driver object as a host gets it: the instance's IASIO, one reference.
IASIO* CreateDriver() {
    HRESULT hr = S_OK;
    CUnknown* object = AsioDriver::CreateInstance(&kClsid, NULL, &hr);
    object->NonDelegatingAddRef();
    void* p = NULL;
    object->NonDelegatingQueryInterface(kClsid, &p);
    object->NonDelegatingRelease();
    return static_cast<IASIO*>(p);
}

RunResult RunDriver(int device, long bufferSize) {
    RunResult result;
    IASIO* driver = CreateDriver();
    if (driver->init(NULL) != ASIOTrue) {
        fprintf(stderr, "bench: init failed\n");
        driver->Release();
        return result;
    }
    ASIOBufferInfo infos[4] = {{ASIOTrue, 0, {NULL, NULL}},
                               {ASIOTrue, 1, {NULL, NULL}},
                               {ASIOFalse, 0, {NULL, NULL}},
                               {ASIOFalse, 1, {NULL, NULL}}};
    ASIOCallbacks callbacks = {&OnSwitch, &OnRate, &OnMessage, &OnSwitchTimeInfo};
    Recorder recorder;
    gRecorder = &recorder;
    driver->createBuffers(infos, 4, bufferSize, &callbacks);
    driver->start();
    // getSamplePosition from the host's thread while the stream runs.
    const int kCalls = 20000;
    ASIOSamples position;
    ASIOTimeStamp time;
    const LONGLONG t0 = Now();
    for (int i = 0; i < kCalls; ++i) {
        driver->getSamplePosition(&position, &time);
    }
    result.positionNs = (Now() - t0) / gTicksPerUs * 1000.0 / kCalls;
    while (recorder.count < SwitchesFor(bufferSize)) {
        Sleep(5);
    }
    driver->stop();
    const std::vector<LARGE_INTEGER> ticks = vdev::VirtualBus::Instance().TickTimes(device);
    const vdev::VirtualBus::StreamStats stats = vdev::VirtualBus::Instance().Stats(device);
    result.latencies = Latencies(ticks, recorder, 2);
    result.missed = stats.overruns;
    driver->disposeBuffers();
    driver->Release();
    return result;
}

// The bare limit: the same device and the same callback, driven by a thread at the
// same priority that waits on the switch event directly.
struct BareHost {
    MovraAsioInterface device;
    SharedDoubleBufferState* state = NULL;
    HANDLE events[3] = {NULL, NULL, NULL};
    volatile LONG stop = 0;

    static unsigned __stdcall Run(void* p) {
        BareHost* self = static_cast<BareHost*>(p);
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
        while (self->stop == 0) {
            if (WaitForSingleObject(self->events[0], 500) == WAIT_OBJECT_0) {
                OnSwitch(self->state->BufferIndex & 1, ASIOTrue);
                InterlockedIncrement(reinterpret_cast<volatile LONG*>(&self->state->SwitchCount));
            }
        }
        return 0;
    }
};

RunResult RunBare(int device, long bufferSize) {
    RunResult result;
    BareHost host;
    if (host.device.OpenDriver(vdev::kVirtualInterfaceClass, 1) != ZSTATUS_SUCCESS) {
        fprintf(stderr, "bench: bare open failed\n");
        return result;
    }
    host.state = static_cast<SharedDoubleBufferState*>(
        VirtualAlloc(NULL, sizeof(SharedDoubleBufferState), MEM_COMMIT, PAGE_READWRITE));
    for (HANDLE& e : host.events) {
        e = CreateEventW(NULL, FALSE, FALSE, NULL);
    }
    host.device.IoctlAsioRegisterInstance(1);
    host.device.IoctlAsioRegisterSharedObjects(host.state, host.events[0], host.events[1],
                                               host.events[2]);
    AsioChannelList* list = new AsioChannelList;
    host.device.IoctlAsioQueryChannels(list);
    std::vector<void*> buffers;
    const DWORD half = static_cast<DWORD>(bufferSize) * 4;
    const AsioChannelDescriptor channels[4] = {list->Inputs[0], list->Inputs[1], list->Outputs[0],
                                               list->Outputs[1]};
    for (const AsioChannelDescriptor& d : channels) {
        void* buffer = VirtualAlloc(NULL, 2 * half, MEM_COMMIT, PAGE_READWRITE);
        buffers.push_back(buffer);
        host.device.IoctlAsioAcquireChannel(d);
        host.device.IoctlAsioAttachDoubleBuffer(d, half, 32, buffer);
    }
    Recorder recorder;
    gRecorder = &recorder;
    timeBeginPeriod(1);
    HANDLE thread =
        reinterpret_cast<HANDLE>(_beginthreadex(NULL, 0, &BareHost::Run, &host, 0, NULL));
    host.device.IoctlAsioEnableChannels(static_cast<uint32_t>(bufferSize));
    while (recorder.count < SwitchesFor(bufferSize)) {
        Sleep(5);
    }
    host.device.IoctlAsioDisableChannels();
    InterlockedExchange(&host.stop, 1);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    timeEndPeriod(1);
    const std::vector<LARGE_INTEGER> ticks = vdev::VirtualBus::Instance().TickTimes(device);
    const vdev::VirtualBus::StreamStats stats = vdev::VirtualBus::Instance().Stats(device);
    result.latencies = Latencies(ticks, recorder, 0);
    result.missed = stats.overruns;
    for (const AsioChannelDescriptor& d : channels) {
        host.device.IoctlAsioReleaseChannel(d);
    }
    for (void* b : buffers) {
        VirtualFree(b, 0, MEM_RELEASE);
    }
    delete list;
    host.device.Close();
    for (HANDLE e : host.events) {
        CloseHandle(e);
    }
    VirtualFree(host.state, 0, MEM_RELEASE);
    return result;
}

// getSampleRate through the driver (three requests) against the same three
// requests sent with the bare Win32 calls on the device.
// They take turns in rounds, like the streams.
void ControlRequests(double* driverUs, double* bareUs) {
    IASIO* driver = CreateDriver();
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

double Ratio(double a, double b) {
    return b > 0 ? a / b : 0;
}

} // namespace

int main() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    gTicksPerUs = frequency.QuadPart / 1e6;
    SYSTEM_INFO system;
    GetSystemInfo(&system);

    vdev::VirtualBus::Install();
    const int device = vdev::VirtualBus::Instance().AddDevice(vdev::DefaultDeviceProfile());
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring ini = std::wstring(temp) + L"movra-bench-custom.ini";
    WriteConfig(ini);
    gConfigSettings.LoadSettingsFromFile(ini.c_str());
    DeleteFileW(ini.c_str());
    SetProcessExeName(L"bench.exe");
    gTraceContext->SetTraceMask(WN_TRACE_MASK_ERROR);

    printf("movra-asio benchmark: %lu cores, 48 kHz, up to %ld switches per size, driver and "
           "bare in %ld alternating rounds\n\n",
           system.dwNumberOfProcessors, kSwitches, kRounds);
    printf("%-34s %12s %12s %8s\n", "metric", "driver", "bare", "ratio");
    std::string machine = "BENCH cores=" + std::to_string(system.dwNumberOfProcessors);
    for (long size : {32L, 64L, 256L, 1024L}) {
        RunResult driverRuns, bareRuns;
        for (long round = 0; round < kRounds; ++round) {
            driverRuns.Add(RunDriver(device, size));
            bareRuns.Add(RunBare(device, size));
        }
        struct {
            Stats latency;
            uint64_t missed;
            double positionNs;
        } driver = {Summarise(driverRuns.latencies), driverRuns.missed, driverRuns.positionNs},
          bare = {Summarise(bareRuns.latencies), bareRuns.missed, 0};
        char name[64];
        snprintf(name, sizeof(name), "wake latency %ld median (us)", size);
        printf("%-34s %12.1f %12.1f %8.2f\n", name, driver.latency.median, bare.latency.median,
               Ratio(driver.latency.median, bare.latency.median));
        snprintf(name, sizeof(name), "wake latency %ld p99 (us)", size);
        printf("%-34s %12.1f %12.1f %8.2f\n", name, driver.latency.p99, bare.latency.p99,
               Ratio(driver.latency.p99, bare.latency.p99));
        snprintf(name, sizeof(name), "wake latency %ld max (us)", size);
        printf("%-34s %12.1f %12.1f %8.2f\n", name, driver.latency.max, bare.latency.max,
               Ratio(driver.latency.max, bare.latency.max));
        snprintf(name, sizeof(name), "missed switches %ld", size);
        printf("%-34s %12llu %12llu\n", name, static_cast<unsigned long long>(driver.missed),
               static_cast<unsigned long long>(bare.missed));
        snprintf(name, sizeof(name), "getSamplePosition %ld (ns)", size);
        printf("%-34s %12.1f\n", name, driver.positionNs);
        char line[256];
        snprintf(line, sizeof(line),
                 " wake%ld_median_us=%.1f/%.1f wake%ld_p99_us=%.1f/%.1f missed%ld=%llu/%llu "
                 "position%ld_ns=%.1f",
                 size, driver.latency.median, bare.latency.median, size, driver.latency.p99,
                 bare.latency.p99, size, static_cast<unsigned long long>(driver.missed),
                 static_cast<unsigned long long>(bare.missed), size, driver.positionNs);
        machine += line;
    }
    double driverUs = 0, bareUs = 0;
    ControlRequests(&driverUs, &bareUs);
    printf("%-34s %12.2f %12.2f %8.2f\n", "getSampleRate, 3 requests (us)", driverUs, bareUs,
           Ratio(driverUs, bareUs));
    double traceNs = 0, emptyNs = 0;
    TraceCallSite(&traceNs, &emptyNs);
    printf("%-34s %12.3f %12.3f %8.2f\n", "trace call site, bit off (ns)", traceNs, emptyNs,
           Ratio(traceNs, emptyNs));
    char line[160];
    snprintf(line, sizeof(line), " control_us=%.2f/%.2f trace_off_ns=%.3f/%.3f", driverUs, bareUs,
             traceNs, emptyNs);
    machine += line;
    printf("\n%s\n", machine.c_str());
    return 0;
}
