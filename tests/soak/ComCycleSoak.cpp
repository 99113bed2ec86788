// Opens and closes a registered ASIO driver through COM over and over, as a host does
// each time its user picks the device, changes a setting or loads another project:
// CoCreateInstance, init, createBuffers, start, a few buffer switches, stop,
// disposeBuffers, Release. Every call must succeed, every switch must come with a
// good index and sample position and none after stop, and what the process holds
// (handles, committed private memory, bytes in use in its heaps, threads) must stay
// flat once the first round of cycles has let the process settle. The counts are
// printed as the run goes.
//   com_cycle_soak NAME [--cycles N] [--every K] [--switches S]
// Exit 0 when everything held, 1 on a failure, 2 on a usage error.

#include "asio/AsioHostInterface.h"
#include "tests/support/LowAddressSpace.h"
#include "tests/support/ProcessResources.h"
#include "tests/support/RegistryRead.h"
#include "tests/support/Text.h"

#include <objbase.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <string>
#include <vector>

namespace {

const char kUsage[] = "usage: com_cycle_soak NAME [--cycles N] [--every K] [--switches S]\n"
                      "NAME is a key of HKLM\\SOFTWARE\\ASIO. Defaults: 10000 cycles, counts "
                      "every 1000,\n8 buffer switches a cycle.\n";

// Far longer than any switch takes even on a loaded machine: it only tells a
// stream that stopped coming from one that is slow.
const DWORD kSwitchWaitLimitMs = 10000;
// The driver's own limit is 256 channels a direction.
const long kMaxChannels = 512;

struct Options {
    std::wstring driver;
    long cycles = 10000;
    long every = 1000;
    long switches = 8;
};

// What the callbacks see. They carry no context, so the state is global; the cycle
// resets it before start, and the callback thread alone writes it while streaming.
struct CycleHost {
    IASIO* asio;
    bool timeInfo; // whether this cycle's host takes time info
    long bufferSize;
    long channels;
    ASIOBufferInfo infos[kMaxChannels];
    // Read by the main thread while the driver streams.
    volatile LONG switches;
    volatile LONG badIndexes;
    volatile LONG positionErrors;
    volatile LONG wrongCallbacks; // the switch callback this host did not ask for
    // Requests to reset or resync and news of changed latencies or rate, which this
    // device never sends.
    volatile LONG messages;
    // The callback thread's own.
    uint64_t lastPosition;
    uint64_t missed; // ticks the host slept through: only counted
    volatile LONG inputSum;
};

CycleHost gHost;

void OnSwitch(long index, const ASIOTime* time) {
    CycleHost& host = gHost;
    if (index != 0 && index != 1) {
        InterlockedIncrement(&host.badIndexes);
        return;
    }
    ASIOSamples samples = {0, 0};
    bool havePosition;
    if (time != NULL) {
        havePosition = (time->timeInfo.flags & kSamplePositionValid) != 0;
        samples = time->timeInfo.samplePosition;
    } else {
        ASIOTimeStamp stamp;
        havePosition = host.asio->getSamplePosition(&samples, &stamp) == ASE_OK;
    }
    const uint64_t position = static_cast<uint64_t>(samples.hi) << 32 | samples.lo;
    const uint64_t size = static_cast<uint64_t>(host.bufferSize);
    if (host.switches == 0) {
        if (!havePosition || position != 0) {
            InterlockedIncrement(&host.positionErrors);
        }
    } else if (!havePosition || position <= host.lastPosition ||
               (position - host.lastPosition) % size != 0) {
        InterlockedIncrement(&host.positionErrors);
    } else {
        host.missed += (position - host.lastPosition) / size - 1;
    }
    host.lastPosition = position;

    // Touch every half the driver handed out, as a host does: a buffer freed or
    // moved while streaming faults here.
    LONG sum = 0;
    for (long c = 0; c < host.channels; ++c) {
        int32_t* half = static_cast<int32_t*>(host.infos[c].buffers[index]);
        for (long f = 0; f < host.bufferSize; ++f) {
            if (host.infos[c].isInput) {
                sum += half[f];
            } else {
                half[f] = static_cast<int32_t>((host.switches << 8) ^ f);
            }
        }
    }
    host.inputSum = sum;
    InterlockedIncrement(&host.switches);
}

void __cdecl BufferSwitch(long index, ASIOBool) {
    if (gHost.timeInfo) {
        InterlockedIncrement(&gHost.wrongCallbacks);
    }
    OnSwitch(index, NULL);
}

ASIOTime* __cdecl BufferSwitchTimeInfo(ASIOTime* params, long index, ASIOBool) {
    if (!gHost.timeInfo) {
        InterlockedIncrement(&gHost.wrongCallbacks);
    }
    OnSwitch(index, params);
    return params;
}

void __cdecl SampleRateDidChange(ASIOSampleRate) {
    InterlockedIncrement(&gHost.messages);
}

long __cdecl AsioMessage(long selector, long value, void*, double*) {
    switch (selector) {
    case kAsioSelectorSupported:
        return value == kAsioResetRequest || value == kAsioEngineVersion ||
                       value == kAsioResyncRequest || value == kAsioLatenciesChanged ||
                       (value == kAsioSupportsTimeInfo && gHost.timeInfo)
                   ? 1
                   : 0;
    case kAsioEngineVersion:
        return 2;
    case kAsioSupportsTimeInfo:
        return gHost.timeInfo ? 1 : 0;
    case kAsioResetRequest:
    case kAsioResyncRequest:
    case kAsioLatenciesChanged:
        InterlockedIncrement(&gHost.messages);
        return 1;
    default:
        return 0;
    }
}

std::string ErrorText(IASIO* asio) {
    char message[128];
    memset(message, 0, sizeof(message));
    asio->getErrorMessage(message);
    message[sizeof(message) - 1] = 0;
    return message;
}

// Undoes what a cycle did, in a host's order, whatever step it failed at.
struct HeldDriver {
    IASIO* asio = NULL;
    bool buffers = false;
    bool started = false;
    ~HeldDriver() {
        if (started) {
            asio->stop();
        }
        if (buffers) {
            asio->disposeBuffers();
        }
        if (asio != NULL) {
            asio->Release();
        }
    }
};

typedef HRESULT(STDAPICALLTYPE* DllCanUnloadNowFunction)();

// The DLL's DllCanUnloadNow, once COM has loaded the DLL: NULL before.
DllCanUnloadNowFunction gCanUnloadNow = NULL;

DllCanUnloadNowFunction FindCanUnloadNow(const std::wstring& dllPath) {
    const HMODULE module = GetModuleHandleW(dllPath.c_str());
    if (module == NULL) {
        return NULL;
    }
    return reinterpret_cast<DllCanUnloadNowFunction>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
}

// One create-to-release cycle; false with the reason in *error.
bool RunCycle(const CLSID& clsid, const std::wstring& dllPath, long cycle, long wantedSwitches,
              std::string* error) {
    HeldDriver held;
    void* object = NULL;
    // The driver's IID is its CLSID.
    const HRESULT created = CoCreateInstance(clsid, NULL, CLSCTX_INPROC_SERVER, clsid, &object);
    if (created != S_OK || object == NULL) {
        char text[64];
        snprintf(text, sizeof(text), "CoCreateInstance failed (0x%08lX)",
                 static_cast<unsigned long>(created));
        *error = text;
        return false;
    }
    IASIO* asio = static_cast<IASIO*>(object);
    held.asio = asio;
    if (gCanUnloadNow == NULL) {
        gCanUnloadNow = FindCanUnloadNow(dllPath);
        if (gCanUnloadNow == NULL) {
            *error = "the driver object came from another file than " + Narrow(dllPath);
            return false;
        }
    }
    if (asio->init(NULL) != ASIOTrue) {
        *error = "init failed: " + ErrorText(asio);
        return false;
    }
    long inputs = 0, outputs = 0;
    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    if (asio->getChannels(&inputs, &outputs) != ASE_OK || inputs < 0 || outputs < 0 ||
        inputs + outputs == 0 || inputs + outputs > kMaxChannels) {
        *error = "getChannels failed or gave no usable channel count";
        return false;
    }
    if (asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity) != ASE_OK ||
        preferred <= 0) {
        *error = "getBufferSize failed or gave no preferred size";
        return false;
    }

    CycleHost& host = gHost;
    // A pointer and flag the callbacks read, then the counters: set before the
    // driver's thread can run.
    host.asio = asio;
    // Both kinds of host, one cycle each: the plain switch path asks for the
    // position from inside the callback.
    host.timeInfo = cycle % 2 == 1;
    host.bufferSize = preferred;
    host.channels = inputs + outputs;
    for (long c = 0; c < host.channels; ++c) {
        ASIOChannelInfo info;
        memset(&info, 0, sizeof(info));
        info.isInput = c < inputs ? ASIOTrue : ASIOFalse;
        info.channel = c < inputs ? c : c - inputs;
        // The switch writes and reads whole 32-bit samples.
        if (asio->getChannelInfo(&info) != ASE_OK ||
            (info.type != ASIOSTInt32LSB && info.type != ASIOSTFloat32LSB)) {
            *error = "getChannelInfo failed or gave a sample type other than 32 bits for channel " +
                     std::to_string(c);
            return false;
        }
        host.infos[c].isInput = info.isInput;
        host.infos[c].channelNum = info.channel;
        host.infos[c].buffers[0] = host.infos[c].buffers[1] = NULL;
    }
    host.switches = 0;
    host.badIndexes = 0;
    host.positionErrors = 0;
    host.wrongCallbacks = 0;
    host.messages = 0;
    host.lastPosition = 0;

    static ASIOCallbacks callbacks = {BufferSwitch, SampleRateDidChange, AsioMessage,
                                      BufferSwitchTimeInfo};
    const ASIOError buffers = asio->createBuffers(host.infos, host.channels, preferred, &callbacks);
    if (buffers != ASE_OK) {
        *error = "createBuffers failed (" + std::to_string(buffers) + "): " + ErrorText(asio);
        return false;
    }
    held.buffers = true;
    for (long c = 0; c < host.channels; ++c) {
        if (host.infos[c].buffers[0] == NULL || host.infos[c].buffers[1] == NULL) {
            *error = "createBuffers returned no buffer for channel " + std::to_string(c);
            return false;
        }
    }
    const ASIOError started = asio->start();
    if (started != ASE_OK) {
        *error = "start failed (" + std::to_string(started) + "): " + ErrorText(asio);
        return false;
    }
    held.started = true;
    const ULONGLONG limit = GetTickCount64() + kSwitchWaitLimitMs;
    while (host.switches < wantedSwitches && GetTickCount64() < limit) {
        Sleep(1);
    }
    const ASIOError stopped = asio->stop();
    held.started = false;
    const LONG atStop = host.switches;
    if (stopped != ASE_OK) {
        *error = "stop failed (" + std::to_string(stopped) + ")";
        return false;
    }
    if (atStop < wantedSwitches) {
        *error = std::to_string(atStop) + " of " + std::to_string(wantedSwitches) +
                 " buffer switches came in " + std::to_string(kSwitchWaitLimitMs / 1000) + " s";
        return false;
    }
    const ASIOError disposed = asio->disposeBuffers();
    held.buffers = false;
    if (disposed != ASE_OK) {
        *error = "disposeBuffers failed (" + std::to_string(disposed) + ")";
        return false;
    }
    held.asio = NULL;
    const ULONG references = asio->Release();
    if (references != 0) {
        *error = "Release left " + std::to_string(references) + " references";
        return false;
    }
    // An object or lock count the driver forgot to drop keeps its DLL from ever
    // unloading.
    if (gCanUnloadNow() != S_OK) {
        *error = "DllCanUnloadNow refuses after the last Release";
        return false;
    }
    if (host.switches != atStop) {
        *error = std::to_string(host.switches - atStop) + " buffer switches came after stop";
        return false;
    }
    if (host.badIndexes != 0 || host.positionErrors != 0 || host.wrongCallbacks != 0 ||
        host.messages != 0) {
        *error = "of " + std::to_string(atStop) + " switches, bad indexes " +
                 std::to_string(host.badIndexes) + ", position errors " +
                 std::to_string(host.positionErrors) + ", wrong callback " +
                 std::to_string(host.wrongCallbacks) + "; unexpected host messages " +
                 std::to_string(host.messages);
        return false;
    }
    return true;
}

struct Counts {
    long cycle;
    size_t handles;
    SIZE_T committed;
    SIZE_T heapBytes;
    size_t threads;
};

Counts Measure(long cycle) {
    Counts counts;
    counts.cycle = cycle;
    // The snapshot takes a handle of its own and closes it before the handles count.
    counts.threads = ProcessThreadCount();
    counts.handles = ProcessHandleCount();
    counts.committed = CommittedPrivateBytes();
    counts.heapBytes = HeapBytesInUse();
    return counts;
}

// One resource, followed from the first checkpoint: the figures of the first time
// it stood above it, and the highest.
struct Trend {
    const char* name;
    unsigned long long first;
    unsigned long long highest;
    long highestCycle = 0;
    long firstGrowthCycle = 0;

    void Add(unsigned long long value, long cycle) {
        if (value > first && firstGrowthCycle == 0) {
            firstGrowthCycle = cycle;
        }
        if (value > highest) {
            highest = value;
            highestCycle = cycle;
        }
    }
    bool Flat() const { return firstGrowthCycle == 0; }
};

// The allocations whose committed bytes differ between two snapshots, for a failure
// to say whether a heap grew (its bytes in use tell whether anything stayed
// allocated) or memory was committed outside the heaps.
void PrintGrownAllocations(const std::vector<CommittedAllocation>& before,
                           const std::vector<CommittedAllocation>& after, long beforeCycle) {
    const auto find = [](const std::vector<CommittedAllocation>& in, const void* base) {
        for (const CommittedAllocation& a : in) {
            if (a.base == base) {
                return a.bytes;
            }
        }
        return static_cast<SIZE_T>(0);
    };
    for (const CommittedAllocation& a : after) {
        const SIZE_T was = find(before, a.base);
        if (a.bytes != was) {
            printf("  allocation at %p%s: %llu bytes committed at cycle %ld, %llu now\n", a.base,
                   a.heap ? " (a heap)" : "", static_cast<unsigned long long>(was), beforeCycle,
                   static_cast<unsigned long long>(a.bytes));
        }
    }
    for (const CommittedAllocation& a : before) {
        if (find(after, a.base) == 0) {
            printf("  allocation at %p%s: %llu bytes committed at cycle %ld, gone now\n", a.base,
                   a.heap ? " (a heap)" : "", static_cast<unsigned long long>(a.bytes),
                   beforeCycle);
        }
    }
}

bool ParseCount(const wchar_t* text, long low, long* value) {
    wchar_t* end = NULL;
    const long parsed = wcstol(text, &end, 10);
    if (end == text || *end != 0 || parsed < low) {
        return false;
    }
    *value = parsed;
    return true;
}

int ParseOptions(int argc, wchar_t** argv, Options* options) {
    if (argc < 2 || argv[1][0] == L'-') {
        fputs(kUsage, stderr);
        return 2;
    }
    options->driver = argv[1];
    for (int i = 2; i < argc; i += 2) {
        const std::wstring option = argv[i];
        long* target = option == L"--cycles"     ? &options->cycles
                       : option == L"--every"    ? &options->every
                       : option == L"--switches" ? &options->switches
                                                 : NULL;
        if (target == NULL || i + 1 >= argc || !ParseCount(argv[i + 1], 1, target)) {
            fprintf(stderr, "com_cycle_soak: bad option \"%s\"\n%s", Narrow(option).c_str(),
                    kUsage);
            return 2;
        }
    }
    // The first two switches are the pre-roll, before anything the host wrote plays.
    // The counts are compared with the first checkpoint's, so there must be a second.
    if (options->switches < 3 || options->cycles / 2 < options->every) {
        fprintf(stderr, "com_cycle_soak: want --switches of at least 3 and --cycles of at "
                        "least twice --every\n");
        return 2;
    }
    return 0;
}

int Run(const Options& options) {
    const std::wstring key = L"SOFTWARE\\ASIO\\" + options.driver;
    std::wstring clsidText = ReadValue(HKEY_LOCAL_MACHINE, key, L"CLSID");
    CLSID clsid = GUID_NULL;
    if (CLSIDFromString(&clsidText[0], &clsid) != S_OK) {
        fprintf(stderr, "com_cycle_soak: no driver \"%s\" with a CLSID in HKLM\\%s\n",
                Narrow(options.driver).c_str(), Narrow(key).c_str());
        return 1;
    }
    const std::wstring dllPath =
        ReadValue(HKEY_CLASSES_ROOT, L"CLSID\\" + clsidText + L"\\InprocServer32", NULL);
    printf("soak: %ld cycles of \"%s\" (%s), counts every %ld, %ld switches a cycle\n",
           options.cycles, Narrow(options.driver).c_str(), Narrow(dllPath).c_str(), options.every,
           options.switches);
    fflush(stdout);

    LARGE_INTEGER frequency, begin, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&begin);
    enum { kHandles, kCommitted, kHeapBytes, kThreads, kResources };
    Trend trends[kResources] = {{"handles", 0, 0},
                                {"committed bytes", 0, 0},
                                {"heap bytes in use", 0, 0},
                                {"threads", 0, 0}};
    uint64_t switches = 0, missed = 0;
    Counts baseline = {0, 0, 0, 0, 0};
    // Where the committed bytes were at the first checkpoint, to name what grew.
    std::vector<CommittedAllocation> settled;
    settled.reserve(4096);
    // The C library keeps a little of its own the first time it formats a number
    // with a fraction: once here, so that the first checkpoint's line is not counted
    // as growth at the second.
    char scratch[64];
    snprintf(scratch, sizeof(scratch), "%.1f", 1.5);
    std::string error;
    for (long cycle = 1; cycle <= options.cycles; ++cycle) {
        if (!RunCycle(clsid, dllPath, cycle, options.switches, &error)) {
            printf("FAIL: cycle %ld: %s\n", cycle, error.c_str());
            printf("result: FAILED\n");
            return 1;
        }
        switches += static_cast<uint64_t>(gHost.switches);
        missed += gHost.missed;
        gHost.missed = 0;
        if (cycle % options.every != 0) {
            continue;
        }
        const Counts counts = Measure(cycle);
        QueryPerformanceCounter(&now);
        const double seconds = static_cast<double>(now.QuadPart - begin.QuadPart) /
                               static_cast<double>(frequency.QuadPart);
        printf("cycle %6ld: handles %llu, committed %llu bytes, heap in use %llu bytes, threads "
               "%llu  (switches %llu, missed %llu, %.1f s)\n",
               cycle, static_cast<unsigned long long>(counts.handles),
               static_cast<unsigned long long>(counts.committed),
               static_cast<unsigned long long>(counts.heapBytes),
               static_cast<unsigned long long>(counts.threads),
               static_cast<unsigned long long>(switches), static_cast<unsigned long long>(missed),
               seconds);
        fflush(stdout);
        const unsigned long long values[kResources] = {counts.handles, counts.committed,
                                                       counts.heapBytes, counts.threads};
        if (baseline.cycle == 0) {
            baseline = counts;
            ListCommittedAllocations(&settled);
            for (int r = 0; r < kResources; ++r) {
                trends[r].first = trends[r].highest = values[r];
                trends[r].highestCycle = cycle;
            }
        } else {
            for (int r = 0; r < kResources; ++r) {
                trends[r].Add(values[r], cycle);
            }
        }
    }

    bool flat = true;
    for (const Trend& t : trends) {
        if (!t.Flat()) {
            flat = false;
            printf("FAIL: %s grew after cycle %ld: %llu there, above it first at cycle %ld, "
                   "highest %llu at cycle %ld (+%llu)\n",
                   t.name, baseline.cycle, t.first, t.firstGrowthCycle, t.highest, t.highestCycle,
                   t.highest - t.first);
        }
    }
    if (!trends[kCommitted].Flat()) {
        std::vector<CommittedAllocation> atEnd;
        ListCommittedAllocations(&atEnd);
        PrintGrownAllocations(settled, atEnd, baseline.cycle);
    }
    if (flat) {
        printf("flat from cycle %ld to %ld: handles %llu, committed %llu bytes, heap in use %llu "
               "bytes, threads %llu\n",
               baseline.cycle, options.cycles, trends[kHandles].first, trends[kCommitted].first,
               trends[kHeapBytes].first, trends[kThreads].first);
    }
    printf("SOAK arch=%s cycles=%ld switches=%llu missed=%llu handles=%llu/%llu "
           "committed=%llu/%llu heap=%llu/%llu threads=%llu/%llu\n",
           sizeof(void*) == 8 ? "x64" : "x86", options.cycles,
           static_cast<unsigned long long>(switches), static_cast<unsigned long long>(missed),
           trends[kHandles].first, trends[kHandles].highest, trends[kCommitted].first,
           trends[kCommitted].highest, trends[kHeapBytes].first, trends[kHeapBytes].highest,
           trends[kThreads].first, trends[kThreads].highest);
    printf("result: %s\n", flat ? "OK" : "FAILED");
    return flat ? 0 : 1;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    // A crash must end the soak with its exit code, not wait for a debugger dialog.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    Options options;
    const int usage = ParseOptions(argc, argv, &options);
    if (usage != 0) {
        return usage;
    }
    // Before the driver allocates anything: in a 64-bit process every pointer it
    // hands the device then needs its upper half.
    if (!ReserveLowAddressSpace()) {
        fprintf(stderr, "com_cycle_soak: could not reserve the address space below 4 GiB\n");
        return 1;
    }
    if (FAILED(CoInitialize(NULL))) {
        fprintf(stderr, "com_cycle_soak: CoInitialize failed\n");
        return 1;
    }
    const int code = Run(options);
    CoUninitialize();
    return code;
}
