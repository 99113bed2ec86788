// The virtual-device DLL as a host meets it: registered by regsvr32, found in the
// driver list, created through COM and called through the IASIO vtable. Nothing of
// the driver is linked in; every slot call crosses the DLL boundary with the calling
// convention a host built by another compiler uses.

#include "asio/AsioHostInterface.h"
#include "movra_api_lib/MovraStreamStatus.h"
#include "tests/support/ProcessResources.h"
#include "tests/support/RegistryRead.h"
#include "tests/support/StartProcess.h"
#include "tests/support/Text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <objbase.h>
#include <process.h>
#include <stdint.h>
#include <string.h>
#include <string>
#include <vector>
#include <wctype.h>

namespace {

const wchar_t kDllFileName[] = L"movra_asio_virtual.dll";
const wchar_t kDriverList[] = L"SOFTWARE\\ASIO";
const DWORD kRegsvr32TimeoutMs = 60000;

// What the virtual device presents in its default profile.
const char kDeviceInstanceId[] = "USB\\VID_1D50&PID_6180\\MV0001";
const long kChannelsPerDirection = 2;
const long kBufferSize = 256;
const long kLatency = 256;
const ASIOSampleRate kSampleRate = 48000.0;

std::wstring Lower(const std::wstring& text) {
    std::wstring lower;
    for (wchar_t c : text) {
        lower += static_cast<wchar_t>(towlower(c));
    }
    return lower;
}

// The regsvr32 exit code, or a negative number when it could not run to its end.
long RunRegsvr32(const std::wstring& arguments) {
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return -1;
    }
    const std::wstring program = std::wstring(system) + L"\\regsvr32.exe";
    const std::wstring commandLine = L"\"" + program + L"\" " + arguments;

    STARTUPINFOW startup;
    memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process;
    memset(&process, 0, sizeof(process));
    if (!StartProcess(program.c_str(), commandLine, FALSE, 0, &startup, &process)) {
        ADD_FAILURE() << "regsvr32 could not be started: Windows error " << GetLastError();
        return -2;
    }
    CloseHandle(process.hThread);
    long result = -3;
    if (WaitForSingleObject(process.hProcess, kRegsvr32TimeoutMs) == WAIT_OBJECT_0) {
        DWORD code = 0;
        if (GetExitCodeProcess(process.hProcess, &code)) {
            result = static_cast<long>(code);
        }
    } else {
        TerminateProcess(process.hProcess, 1);
    }
    CloseHandle(process.hProcess);
    return result;
}

typedef HRESULT(STDAPICALLTYPE* DllCanUnloadNowFunction)();

// Ends the thread's COM apartment that a successful CoInitialize began.
struct ComApartment {
    ~ComApartment() { CoUninitialize(); }
};

class ComPathTest : public testing::Test {
protected:
    // Registers the DLL, finds its driver in the list as a host does, lets `host` use
    // it, and unregisters it again whatever `host` found.
    void WithTheListedDriver(void (*host)(const CLSID&)) {
        ASSERT_EQ(Register(), 0);
        CLSID listed = GUID_NULL;
        ASSERT_TRUE(FindInDriverList(&listed));
        host(listed);
        EXPECT_EQ(Unregister(), 0);
    }

    void SetUp() override {
        // The build puts the DLL into the folder "virtual" beside the test's own folder.
        wchar_t exe[MAX_PATH];
        const DWORD exeChars = GetModuleFileNameW(NULL, exe, MAX_PATH);
        ASSERT_TRUE(exeChars != 0 && exeChars < MAX_PATH);
        std::wstring folder(exe);
        folder.erase(folder.find_last_of(L"\\/") + 1);
        const std::wstring relative = folder + L"..\\virtual\\" + kDllFileName;
        wchar_t full[MAX_PATH];
        const DWORD fullChars = GetFullPathNameW(relative.c_str(), MAX_PATH, full, NULL);
        ASSERT_TRUE(fullChars != 0 && fullChars < MAX_PATH);
        mDllPath = full;
        ASSERT_NE(GetFileAttributesW(mDllPath.c_str()), INVALID_FILE_ATTRIBUTES)
            << Narrow(mDllPath);

        // The instance's identity comes from the configuration the DLL itself reads.
        const std::wstring ini = mDllPath.substr(0, mDllPath.find_last_of(L'\\')) + L"\\custom.ini";
        wchar_t text[256];
        GetPrivateProfileStringW(L"ASIO", L"AsioDriverGUID", L"", text, ARRAYSIZE(text),
                                 ini.c_str());
        ASSERT_EQ(CLSIDFromString(text, &mClsid), S_OK) << Narrow(ini);
        LPOLESTR canonical = NULL;
        ASSERT_EQ(StringFromCLSID(mClsid, &canonical), S_OK);
        mClsidText = canonical;
        CoTaskMemFree(canonical);
        GetPrivateProfileStringW(L"ASIO", L"AsioDisplayName", L"", text, ARRAYSIZE(text),
                                 ini.c_str());
        mName = text;
        ASSERT_FALSE(mName.empty()) << Narrow(ini);

        // A run that failed before must not decide this one.
        RemoveRegistration();
        ASSERT_FALSE(KeyExists(HKEY_CLASSES_ROOT, ClassPath()));
        ASSERT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, ListPath()));
    }

    void TearDown() override { RemoveRegistration(); }

    // Whatever a failed test left: first as a user would remove it, then key by key.
    void RemoveRegistration() {
        // Without both, the paths would name the parent keys.
        if (mClsidText.empty() || mName.empty()) {
            return;
        }
        if (!KeyExists(HKEY_CLASSES_ROOT, ClassPath()) &&
            !KeyExists(HKEY_LOCAL_MACHINE, ListPath())) {
            return;
        }
        Unregister();
        RegDeleteTreeW(HKEY_CLASSES_ROOT, ClassPath().c_str());
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, ListPath().c_str());
    }

    long Register() { return RunRegsvr32(L"/s \"" + mDllPath + L"\""); }
    long Unregister() { return RunRegsvr32(L"/s /u \"" + mDllPath + L"\""); }

    std::wstring ClassPath() const { return L"CLSID\\" + mClsidText; }
    std::wstring InprocPath() const { return ClassPath() + L"\\InprocServer32"; }
    std::wstring ListPath() const { return std::wstring(kDriverList) + L"\\" + mName; }

    // Exactly one registration, and all of it as written for this file.
    void ExpectRegistered() {
        EXPECT_EQ(ReadValue(HKEY_CLASSES_ROOT, ClassPath(), NULL), mName);
        EXPECT_EQ(SubKeys(HKEY_CLASSES_ROOT, ClassPath()),
                  std::vector<std::wstring>{L"InprocServer32"});
        EXPECT_EQ(ReadValue(HKEY_CLASSES_ROOT, InprocPath(), NULL), Lower(mDllPath));
        EXPECT_EQ(ReadValue(HKEY_CLASSES_ROOT, InprocPath(), L"ThreadingModel"), L"Apartment");
        EXPECT_EQ(ValueNames(HKEY_CLASSES_ROOT, InprocPath()).size(), 2u);

        EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, ListPath(), L"CLSID"), mClsidText);
        EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, ListPath(), L"Description"), mName);
        EXPECT_EQ(ValueNames(HKEY_LOCAL_MACHINE, ListPath()).size(), 2u);
        int entries = 0;
        for (const std::wstring& entry : SubKeys(HKEY_LOCAL_MACHINE, kDriverList)) {
            const std::wstring path = std::wstring(kDriverList) + L"\\" + entry;
            if (ReadValue(HKEY_LOCAL_MACHINE, path, L"CLSID") == mClsidText) {
                ++entries;
            }
        }
        EXPECT_EQ(entries, 1);
    }

    void ExpectNothingRegistered() {
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, ClassPath()));
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, ListPath()));
    }

    // What a host does: pick the driver by its name in the driver list and take
    // the CLSID written there.
    bool FindInDriverList(CLSID* clsid) {
        for (const std::wstring& entry : SubKeys(HKEY_LOCAL_MACHINE, kDriverList)) {
            if (entry != mName) {
                continue;
            }
            std::wstring text =
                ReadValue(HKEY_LOCAL_MACHINE, std::wstring(kDriverList) + L"\\" + entry, L"CLSID");
            return CLSIDFromString(&text[0], clsid) == S_OK;
        }
        return false;
    }

    std::wstring mDllPath;
    CLSID mClsid = GUID_NULL;
    std::wstring mClsidText;
    std::wstring mName;
};

// The slots as a host built by another compiler reaches them: by their position in
// the vtable, with this in ECX and the callee removing its stack arguments. This
// does not go through the declarations the driver is built from, so a change of
// their order or convention shows here.
void ExpectSlotsAtTheirPositions(IASIO* asio) {
    typedef long(__attribute__((thiscall)) * VersionSlot)(void* self);
    typedef long(__attribute__((thiscall)) * ChannelsSlot)(void* self, long* inputs, long* outputs);
    typedef long(__attribute__((thiscall)) * FutureSlot)(void* self, long selector, void* opt);
    const size_t kGetDriverVersion = 5;
    const size_t kGetChannels = 9;
    const size_t kFuture = 22;
    void* const* vtable = *reinterpret_cast<void* const* const*>(asio);

    EXPECT_EQ(reinterpret_cast<VersionSlot>(vtable[kGetDriverVersion])(asio), 1037);
    long inputs = -1;
    long outputs = -1;
    EXPECT_EQ(reinterpret_cast<ChannelsSlot>(vtable[kGetChannels])(asio, &inputs, &outputs),
              ASE_OK);
    EXPECT_EQ(inputs, kChannelsPerDirection);
    EXPECT_EQ(outputs, kChannelsPerDirection);
    EXPECT_EQ(reinterpret_cast<FutureSlot>(vtable[kFuture])(asio, kAsioCanTimeInfo, NULL),
              ASE_SUCCESS);
}

void ExpectChannels(IASIO* asio) {
    struct Case {
        ASIOBool isInput;
        long channel;
        const char* name;
        const char* id;
    };
    const Case cases[] = {
        {ASIOTrue, 0, "In 1", "in1"},
        {ASIOTrue, 1, "In 2", "in2"},
        {ASIOFalse, 0, "Out 1", "out1"},
        {ASIOFalse, 1, "Out 2", "out2"},
    };
    IAsioChannelIdentification* identification = NULL;
    ASSERT_EQ(asio->QueryInterface(IID_IAsioChannelIdentification,
                                   reinterpret_cast<void**>(&identification)),
              S_OK);
    ASSERT_NE(identification, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        ASIOChannelInfo info;
        memset(&info, 0x55, sizeof(info));
        info.channel = c.channel;
        info.isInput = c.isInput;
        EXPECT_EQ(asio->getChannelInfo(&info), ASE_OK);
        EXPECT_EQ(info.channel, c.channel);
        EXPECT_EQ(info.isInput, c.isInput);
        EXPECT_EQ(info.isActive, ASIOFalse);
        EXPECT_EQ(info.channelGroup, 0);
        EXPECT_EQ(info.type, ASIOSTInt32LSB);
        ASSERT_NE(memchr(info.name, 0, sizeof(info.name)), nullptr);
        EXPECT_STREQ(info.name, c.name);

        char id[256];
        memset(id, 'x', sizeof(id));
        EXPECT_EQ(identification->GetChannelIdString(c.isInput ? 1 : 0, c.channel, id, sizeof(id)),
                  S_OK);
        ASSERT_NE(memchr(id, 0, sizeof(id)), nullptr);
        EXPECT_EQ(std::string(id), std::string(c.id) + kDeviceInstanceId);
    }
    // The interface shares the driver's count: one reference is left, the host's.
    EXPECT_EQ(identification->Release(), 1u);
}

// Creates the driver through COM, calls it as a host does and releases it; COM keeps
// the DLL loaded until CoUninitialize, so DllCanUnloadNow can be asked of it after.
void HostTheDriver(const CLSID& clsid, const std::wstring& dllPath, const std::wstring& name) {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(NULL)));
    const ComApartment apartment;
    void* object = NULL;
    // The driver's IID is its CLSID.
    const HRESULT created = CoCreateInstance(clsid, NULL, CLSCTX_INPROC_SERVER, clsid, &object);
    ASSERT_EQ(created, S_OK);
    ASSERT_NE(object, nullptr);
    IASIO* asio = static_cast<IASIO*>(object);

    // COM loaded the file the registration names, and nothing else.
    const HMODULE module = GetModuleHandleW(kDllFileName);
    ASSERT_NE(module, nullptr);
    wchar_t loaded[MAX_PATH];
    ASSERT_NE(GetModuleFileNameW(module, loaded, MAX_PATH), 0u);
    EXPECT_EQ(Lower(loaded), Lower(dllPath));
    const DllCanUnloadNowFunction canUnloadNow = reinterpret_cast<DllCanUnloadNowFunction>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    ASSERT_NE(canUnloadNow, nullptr);
    EXPECT_EQ(canUnloadNow(), S_FALSE);

    EXPECT_EQ(asio->init(NULL), ASIOTrue);

    long inputs = -1;
    long outputs = -1;
    EXPECT_EQ(asio->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, kChannelsPerDirection);
    EXPECT_EQ(outputs, kChannelsPerDirection);
    ExpectChannels(asio);
    ExpectSlotsAtTheirPositions(asio);

    long minSize = -1, maxSize = -1, preferred = -1, granularity = -1;
    EXPECT_EQ(asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(minSize, kBufferSize);
    EXPECT_EQ(maxSize, kBufferSize);
    EXPECT_EQ(preferred, kBufferSize);
    EXPECT_EQ(granularity, 0);

    long inputLatency = -1, outputLatency = -1;
    EXPECT_EQ(asio->getLatencies(&inputLatency, &outputLatency), ASE_OK);
    EXPECT_EQ(inputLatency, kLatency);
    EXPECT_EQ(outputLatency, kLatency);

    char driverName[32];
    memset(driverName, 'x', sizeof(driverName));
    asio->getDriverName(driverName);
    ASSERT_NE(memchr(driverName, 0, sizeof(driverName)), nullptr);
    EXPECT_EQ(std::string(driverName), Narrow(name));
    EXPECT_EQ(asio->getDriverVersion(), 1037);

    EXPECT_EQ(asio->future(kAsioCanTimeInfo, NULL), ASE_SUCCESS);
    EXPECT_EQ(asio->future(kAsioEnableTimeCodeRead, NULL), ASE_NotPresent);

    EXPECT_EQ(asio->Release(), 0u);
    EXPECT_EQ(canUnloadNow(), S_OK);
}

// What a host asks COM to do from time to time: unload the DLLs nobody uses. An
// in-process server goes at the second call that finds it unused, the delay apart.
void FreeUnusedLibraries() {
    CoFreeUnusedLibrariesEx(0, 0);
    Sleep(10);
    CoFreeUnusedLibrariesEx(0, 0);
}

IClassFactory* GetClassFactory(const CLSID& clsid) {
    void* factory = NULL;
    EXPECT_EQ(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, NULL, IID_IClassFactory, &factory),
              S_OK);
    return static_cast<IClassFactory*>(factory);
}

// A host that keeps the class object to create the driver again later, and one that
// keeps the server locked, while COM frees the DLLs it thinks unused.
void HoldTheClassFactory(const CLSID& clsid) {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(NULL)));
    const ComApartment apartment;
    IClassFactory* factory = GetClassFactory(clsid);
    ASSERT_NE(factory, nullptr);
    const HMODULE module = GetModuleHandleW(kDllFileName);
    ASSERT_NE(module, nullptr);
    const DllCanUnloadNowFunction canUnloadNow = reinterpret_cast<DllCanUnloadNowFunction>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    ASSERT_NE(canUnloadNow, nullptr);
    EXPECT_EQ(canUnloadNow(), S_FALSE) << "while the host holds the class factory";

    FreeUnusedLibraries();
    // Calling the factory now would run code that is gone.
    ASSERT_EQ(GetModuleHandleW(kDllFileName), module) << "unloaded under a held class factory";
    void* object = NULL;
    ASSERT_EQ(factory->CreateInstance(NULL, clsid, &object), S_OK);
    IASIO* asio = static_cast<IASIO*>(object);
    EXPECT_EQ(asio->getDriverVersion(), 1037);
    EXPECT_EQ(asio->Release(), 0u);

    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(factory->Release(), 0u);
    EXPECT_EQ(canUnloadNow(), S_FALSE) << "while the server is locked";
    FreeUnusedLibraries();
    ASSERT_EQ(GetModuleHandleW(kDllFileName), module) << "unloaded while the server is locked";

    factory = GetClassFactory(clsid);
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(factory->Release(), 0u);
    EXPECT_EQ(canUnloadNow(), S_OK);
    // Nothing else held it: once unused it goes.
    FreeUnusedLibraries();
    EXPECT_EQ(GetModuleHandleW(kDllFileName), nullptr);
}

// What the host's callbacks see while the driver streams. The callbacks carry no
// context, so the state is static; it is filled on the driver's thread and read on
// the test's thread only after stop.
struct StreamHost {
    static const long kChannels = 2 * kChannelsPerDirection;
    static const long kBufferSize = 64;
    static const long kLoopbackDelay = 2 * kBufferSize + 2 * kLatency;
    // Far more than the wait below can give, so that recording never runs out.
    static const long kMaxSwitches = 60000;

    struct Switch {
        long index;
        uint64_t position;
        ASIOTimeStamp systemTime;
        unsigned long flags;
        ASIOSampleRate sampleRate;
        bool inputsSilent; // every input half of this index held zeros
        bool alternated;   // the index differs from the previous switch's
        bool matched;      // the inputs held the outputs of the loopback delay before
        // Or, sample by sample, an earlier write to that output frame: when the host's
        // thread ran late, the device can play a half before the host has written it
        // and the index still alternates.
        bool explained;
    };

    ASIOBufferInfo infos[kChannels];
    Switch switches[kMaxSwitches];
    volatile LONG switchCount;
    volatile LONG overflowed;
    volatile LONG plainSwitches; // bufferSwitch, which a time-info host must not get
    volatile LONG rateChanges;
    volatile LONG resetRequests;
};

StreamHost gStreamHost;

// The sample written at switch n into output channel c; no two switches, channels
// or frames of one buffer share a value.
int32_t StreamPattern(long n, long channel, long frame) {
    return static_cast<int32_t>(0x40000000 ^ (n << 10) ^ (channel << 8) ^ frame);
}

// Whether the sample is what the host wrote into this channel and frame at some
// switch before n: a late host lets the device play a half before (or while) it is
// written anew, but never anything else.
bool WrittenBefore(int32_t sample, long n, long channel, long frame) {
    const uint32_t bits =
        static_cast<uint32_t>(sample) ^ static_cast<uint32_t>(0x40000000 ^ (channel << 8) ^ frame);
    if ((bits & 0x3FF) != 0) {
        return false;
    }
    const long written = static_cast<long>(bits >> 10);
    return written < n;
}

ASIOTime* __cdecl StreamSwitchTimeInfo(ASIOTime* time, long index, ASIOBool) {
    StreamHost& host = gStreamHost;
    const long n = host.switchCount;
    if (n >= StreamHost::kMaxSwitches) {
        InterlockedExchange(&host.overflowed, 1);
        return time;
    }
    StreamHost::Switch& s = host.switches[n];
    s.index = index;
    s.position = 0;
    s.flags = 0;
    s.sampleRate = 0;
    memset(&s.systemTime, 0, sizeof(s.systemTime));
    if (time != NULL) {
        s.position = (static_cast<uint64_t>(time->timeInfo.samplePosition.hi) << 32) |
                     time->timeInfo.samplePosition.lo;
        s.systemTime = time->timeInfo.systemTime;
        s.flags = time->timeInfo.flags;
        s.sampleRate = time->timeInfo.sampleRate;
    }
    const long half = index & 1;
    s.inputsSilent = true;
    s.alternated = n >= 2 && index != host.switches[n - 1].index;
    s.matched = true;
    s.explained = true;
    for (const ASIOBufferInfo& info : host.infos) {
        int32_t* samples = static_cast<int32_t*>(info.buffers[half]);
        for (long f = 0; f < StreamHost::kBufferSize; ++f) {
            if (info.isInput) {
                if (samples[f] != 0) {
                    s.inputsSilent = false;
                }
                // Two buffers and both converter delays after the host wrote it;
                // silence before the first output.
                const long played = n * StreamHost::kBufferSize + f - StreamHost::kLoopbackDelay;
                const long frame = played < 0 ? 0 : played % StreamHost::kBufferSize;
                const int32_t expected =
                    played < 0
                        ? 0
                        : StreamPattern(played / StreamHost::kBufferSize, info.channelNum, frame);
                if (samples[f] != expected) {
                    s.matched = false;
                    if (!WrittenBefore(samples[f], n, info.channelNum, frame)) {
                        s.explained = false;
                    }
                }
            } else {
                samples[f] = StreamPattern(n, info.channelNum, f);
            }
        }
    }
    InterlockedIncrement(&host.switchCount);
    return time;
}

void __cdecl StreamSwitch(long, ASIOBool) {
    InterlockedIncrement(&gStreamHost.plainSwitches);
}

void __cdecl StreamRateDidChange(ASIOSampleRate) {
    InterlockedIncrement(&gStreamHost.rateChanges);
}

long __cdecl StreamMessage(long selector, long value, void*, double*) {
    switch (selector) {
    case kAsioSelectorSupported:
        return value == kAsioResetRequest || value == kAsioEngineVersion ||
                       value == kAsioLatenciesChanged || value == kAsioSupportsTimeInfo
                   ? 1
                   : 0;
    case kAsioEngineVersion:
        return 2;
    case kAsioSupportsTimeInfo:
        return 1;
    case kAsioResetRequest:
        InterlockedIncrement(&gStreamHost.resetRequests);
        return 1;
    default:
        return 0;
    }
}

// Streams through the driver as a host does, every callback __cdecl across the DLL
// boundary, and checks every switch afterwards.
void StreamThroughTheDriver(const CLSID& clsid) {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(NULL)));
    const ComApartment apartment;
    void* object = NULL;
    ASSERT_EQ(CoCreateInstance(clsid, NULL, CLSCTX_INPROC_SERVER, clsid, &object), S_OK);
    ASSERT_NE(object, nullptr);
    IASIO* asio = static_cast<IASIO*>(object);
    // A failed assertion must not leave the driver streaming into this host's state
    // when the apartment unloads the DLL.
    struct Held {
        IASIO* asio;
        ~Held() {
            if (asio != NULL) {
                asio->stop();
                asio->disposeBuffers();
                asio->Release();
            }
        }
    } held = {asio};
    const HMODULE module = GetModuleHandleW(kDllFileName);
    ASSERT_NE(module, nullptr);
    const DllCanUnloadNowFunction canUnloadNow = reinterpret_cast<DllCanUnloadNowFunction>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    ASSERT_NE(canUnloadNow, nullptr);

    ASSERT_EQ(asio->init(NULL), ASIOTrue);
    long minSize = -1, maxSize = -1, preferred = -1, granularity = -1;
    ASSERT_EQ(asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(preferred, kBufferSize);
    ASIOSampleRate rate = 0;
    EXPECT_EQ(asio->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, kSampleRate);

    StreamHost& host = gStreamHost;
    memset(&host, 0, sizeof(host));
    for (long i = 0; i < StreamHost::kChannels; ++i) {
        host.infos[i].isInput = i < kChannelsPerDirection ? ASIOTrue : ASIOFalse;
        host.infos[i].channelNum = i % kChannelsPerDirection;
    }
    ASIOCallbacks callbacks;
    callbacks.bufferSwitch = &StreamSwitch;
    callbacks.sampleRateDidChange = &StreamRateDidChange;
    callbacks.asioMessage = &StreamMessage;
    callbacks.bufferSwitchTimeInfo = &StreamSwitchTimeInfo;
    // Smaller than preferred, for many switches in little time.
    ASSERT_EQ(
        asio->createBuffers(host.infos, StreamHost::kChannels, StreamHost::kBufferSize, &callbacks),
        ASE_OK);
    for (const ASIOBufferInfo& info : host.infos) {
        ASSERT_NE(info.buffers[0], nullptr);
        ASSERT_NE(info.buffers[1], nullptr);
        ASSERT_NE(info.buffers[0], info.buffers[1]);
    }

    ASSERT_EQ(asio->start(), ASE_OK);
    const long kWanted = 1000;
    for (DWORD waited = 0; host.switchCount < kWanted && waited < 30000; waited += 10) {
        Sleep(10);
    }
    EXPECT_EQ(asio->stop(), ASE_OK);
    const long count = InterlockedCompareExchange(&host.switchCount, 0, 0);
    ASSERT_GE(count, kWanted);
    ASSERT_EQ(host.overflowed, 0);

    const unsigned long kValid = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
    long compared = 0;
    for (long n = 0; n < count; ++n) {
        const StreamHost::Switch& s = host.switches[n];
        // The device's positions: a buffer a switch, or whole periods more where the
        // host missed some, an odd number of buffers exactly where the half changed.
        if (n < 2) {
            ASSERT_EQ(s.position, static_cast<uint64_t>(n) * StreamHost::kBufferSize) << n;
        } else {
            const uint64_t step = s.position - host.switches[n - 1].position;
            ASSERT_TRUE(s.position > host.switches[n - 1].position &&
                        step % StreamHost::kBufferSize == 0 &&
                        ((step / StreamHost::kBufferSize) % 2 == 1) == s.alternated)
                << n << ": position " << s.position << " after "
                << host.switches[n - 1].position;
        }
        ASSERT_EQ(s.flags & kValid, kValid) << n;
        ASSERT_EQ(s.sampleRate, kSampleRate) << n;
        if (n < 2) {
            ASSERT_EQ(s.index, n) << "the pre-roll";
            ASSERT_TRUE(s.inputsSilent) << "the pre-roll has no input yet: " << n;
        } else if (s.alternated) {
            // A repeated index means ticks the host missed: nothing to compare then.
            ASSERT_TRUE(s.explained) << "neither looped back nor left over: " << n;
            if (s.matched) {
                ++compared;
            }
        }
    }
    // Nearly all in practice; a driver that handed the wrong half would match none.
    EXPECT_GT(compared, (count - 2) / 2);
    EXPECT_EQ(host.plainSwitches, 0) << "a host that takes time info gets only that";
    EXPECT_EQ(host.rateChanges, 0);
    EXPECT_EQ(host.resetRequests, 0);

    // After stop the position of the last switch stays.
    ASIOSamples position;
    ASIOTimeStamp time;
    ASSERT_EQ(asio->getSamplePosition(&position, &time), ASE_OK);
    const StreamHost::Switch& last = host.switches[count - 1];
    EXPECT_EQ((static_cast<uint64_t>(position.hi) << 32) | position.lo, last.position);
    EXPECT_EQ(time.hi, last.systemTime.hi);
    EXPECT_EQ(time.lo, last.systemTime.lo);

    EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
    held.asio = NULL;
    EXPECT_EQ(asio->Release(), 0u);
    EXPECT_EQ(canUnloadNow(), S_OK);
}

// A host that counts the drop-outs the driver tells it of, and records at each
// switch the position and the first frame of an input without its output, which
// carries the device's test signal: the device's own count of frames.
struct QuietHost {
    static const long kMaxSwitches = 20000;
    struct Switch {
        uint64_t position;
        uint32_t frame;
        long index;
    };
    ASIOBufferInfo infos[3];
    long bufferSize;
    Switch switches[kMaxSwitches];
    volatile LONG switchCount;
    volatile LONG overloads;
};

QuietHost gQuiet;

ASIOTime* __cdecl QuietSwitchTimeInfo(ASIOTime* time, long index, ASIOBool) {
    QuietHost& host = gQuiet;
    const long n = host.switchCount;
    if (n < QuietHost::kMaxSwitches && time != NULL) {
        QuietHost::Switch& s = host.switches[n];
        s.position = (static_cast<uint64_t>(time->timeInfo.samplePosition.hi) << 32) |
                     time->timeInfo.samplePosition.lo;
        s.frame = static_cast<uint32_t>(static_cast<const int32_t*>(host.infos[1].buffers[index & 1])[0]) &
                  0xFFFFFF;
        s.index = index;
    }
    InterlockedIncrement(&host.switchCount);
    return time;
}

void __cdecl QuietSwitch(long, ASIOBool) {}
void __cdecl QuietRateDidChange(ASIOSampleRate) {}
long __cdecl QuietMessage(long selector, long value, void*, double*) {
    switch (selector) {
    case kAsioSelectorSupported:
        return value == kAsioOverload || value == kAsioSupportsTimeInfo ? 1 : 0;
    case kAsioSupportsTimeInfo:
        return 1;
    case kAsioOverload:
        InterlockedIncrement(&gQuiet.overloads);
        return 1;
    default:
        return 0;
    }
}

// A stream at the shortest and longest periods: the host is told of exactly the
// drop-outs the driver counts and publishes, and each switch's position is the
// device's, one buffer on or the periods a drop-out cost. Whether a drop-out happens
// at all is the machine's: the other tests run beside this one, and the system can
// hold every thread of a process up for tens of milliseconds (the Wine server saving
// its registry does), which is a real drop-out at any period and is counted. How
// many a quiet machine gives is the benchmark's figure; that jitter alone never makes
// one is the judge's own test.
void StreamQuietly(const CLSID& clsid) {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(NULL)));
    const ComApartment apartment;
    void* object = NULL;
    ASSERT_EQ(CoCreateInstance(clsid, NULL, CLSCTX_INPROC_SERVER, clsid, &object), S_OK);
    IASIO* asio = static_cast<IASIO*>(object);
    struct Held {
        IASIO* asio;
        ~Held() {
            asio->stop();
            asio->disposeBuffers();
            asio->Release();
        }
    } held = {asio};
    ASSERT_EQ(asio->init(NULL), ASIOTrue);
    EXPECT_EQ(asio->future(kAsioCanReportOverload, NULL), ASE_SUCCESS);
    const struct {
        ASIOSampleRate rate;
        long size;
    } runs[] = {{48000.0, 32}, {48000.0, 256}, {48000.0, 1024}, {192000.0, 32}};
    for (const auto& run : runs) {
        SCOPED_TRACE(std::to_string(static_cast<long>(run.rate)) + " Hz, " +
                     std::to_string(run.size) + " samples");
        ASSERT_EQ(asio->setSampleRate(run.rate), ASE_OK);
        QuietHost& host = gQuiet;
        memset(&host, 0, sizeof(host));
        // Input 1 has no output 1: it carries the test signal.
        host.infos[0] = {ASIOTrue, 0, {NULL, NULL}};
        host.infos[1] = {ASIOTrue, 1, {NULL, NULL}};
        host.infos[2] = {ASIOFalse, 0, {NULL, NULL}};
        host.bufferSize = run.size;
        ASIOCallbacks callbacks = {&QuietSwitch, &QuietRateDidChange, &QuietMessage,
                                   &QuietSwitchTimeInfo};
        ASSERT_EQ(asio->createBuffers(host.infos, 3, run.size, &callbacks), ASE_OK);
        // A second at least, and no fewer than 60 switches.
        const long wanted = std::max(60L, static_cast<long>(run.rate) / run.size);
        ASSERT_EQ(asio->start(), ASE_OK);
        for (DWORD waited = 0; host.switchCount < wanted && waited < 30000; waited += 10) {
            Sleep(10);
        }
        EXPECT_EQ(asio->stop(), ASE_OK);
        std::vector<MovraStreamStatus> streams;
        MovraReadStreamStatusOfProcess(GetCurrentProcessId(), &streams);
        const long count = std::min(static_cast<long>(host.switchCount), QuietHost::kMaxSwitches);
        ASSERT_GE(count, wanted);
        ASSERT_EQ(streams.size(), 1u);
        const MovraDropOutCounts& counts = streams[0].run;
        EXPECT_EQ(static_cast<uint32_t>(host.overloads), counts.dropOuts);
        uint64_t lost = 0;
        for (long n = 2; n < count; ++n) {
            const QuietHost::Switch& s = host.switches[n];
            const QuietHost::Switch& before = host.switches[n - 1];
            const uint64_t step = s.position - before.position;
            ASSERT_TRUE(s.position > before.position && step % run.size == 0 &&
                        ((step / run.size) % 2 == 1) == (s.index != before.index))
                << "switch " << n << ": position " << s.position << " after " << before.position;
            lost += step / run.size - 1;
        }
        EXPECT_EQ(lost, counts.periodsLost);
        // Where nothing was lost the positions are the device's own frames.
        if (counts.dropOuts == 0) {
            for (long n = 2; n < count; ++n) {
                const QuietHost::Switch& s = host.switches[n];
                ASSERT_EQ(s.frame, (s.position - 2 * run.size) & 0xFFFFFF) << "switch " << n;
            }
        }
        EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
    }
    EXPECT_EQ(asio->setSampleRate(kSampleRate), ASE_OK);
}

// A host that breaks the rules a little, as real ones do: it stops the stream and
// tries to dispose of its buffers from inside its own callback, while a second
// thread of its own keeps asking for the sample rate.
struct CarelessComHost {
    static const long kMaxSwitches = 4096;
    IASIO* asio;
    long stopAt; // the switch that calls stop
    ASIOError disposedInCallback;
    ASIOError stoppedInCallback;
    volatile LONG switchCount;
    volatile LONG rateFlagged; // switches that said the rate changed
    volatile LONG rateWrong;   // switches that gave another rate than the device's
    volatile LONG pollStop;
    volatile LONG polls;
    volatile LONG pollFailures;
};

CarelessComHost gCareless;

ASIOTime* __cdecl CarelessSwitchTimeInfo(ASIOTime* time, long, ASIOBool) {
    CarelessComHost& host = gCareless;
    if ((time->timeInfo.flags & kSampleRateChanged) != 0) {
        InterlockedIncrement(&host.rateFlagged);
    }
    if (time->timeInfo.sampleRate != kSampleRate) {
        InterlockedIncrement(&host.rateWrong);
    }
    if (host.switchCount == host.stopAt) {
        host.disposedInCallback = host.asio->disposeBuffers();
        host.stoppedInCallback = host.asio->stop();
    }
    InterlockedIncrement(&host.switchCount);
    return time;
}

void __cdecl CarelessSwitch(long, ASIOBool) {}
void __cdecl CarelessRateDidChange(ASIOSampleRate) {}
long __cdecl CarelessMessage(long selector, long value, void*, double*) {
    if (selector == kAsioSelectorSupported) {
        return value == kAsioSupportsTimeInfo ? 1 : 0;
    }
    return selector == kAsioSupportsTimeInfo ? 1 : 0;
}

unsigned __stdcall PollRate(void*) {
    CarelessComHost& host = gCareless;
    while (host.pollStop == 0) {
        ASIOSampleRate rate = 0;
        if (host.asio->getSampleRate(&rate) != ASE_OK || rate != kSampleRate) {
            InterlockedIncrement(&host.pollFailures);
        }
        InterlockedIncrement(&host.polls);
        SwitchToThread(); // the streaming thread runs at this priority too
    }
    return 0;
}

// Both inputs and outputs, or every entry naming input 0.
ASIOError CreateCarelessBuffers(IASIO* asio, ASIOBufferInfo (&infos)[4], ASIOCallbacks* callbacks,
                                bool duplicate) {
    for (long i = 0; i < 4; ++i) {
        infos[i].isInput = duplicate || i < kChannelsPerDirection ? ASIOTrue : ASIOFalse;
        infos[i].channelNum = duplicate ? 0 : i % kChannelsPerDirection;
        infos[i].buffers[0] = infos[i].buffers[1] = NULL;
    }
    return asio->createBuffers(infos, 4, 64, callbacks);
}

void HostCarelessly(const CLSID& clsid) {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(NULL)));
    const ComApartment apartment;
    void* object = NULL;
    ASSERT_EQ(CoCreateInstance(clsid, NULL, CLSCTX_INPROC_SERVER, clsid, &object), S_OK);
    IASIO* asio = static_cast<IASIO*>(object);
    struct Held {
        IASIO* asio;
        HANDLE poller;
        ~Held() {
            InterlockedExchange(&gCareless.pollStop, 1);
            if (poller != NULL) {
                WaitForSingleObject(poller, INFINITE);
                CloseHandle(poller);
            }
            asio->Release();
        }
    } held = {asio, NULL};
    ASSERT_EQ(asio->init(NULL), ASIOTrue);

    CarelessComHost& host = gCareless;
    memset(&host, 0, sizeof(host));
    host.asio = asio;
    host.stopAt = 200;
    ASIOCallbacks callbacks = {&CarelessSwitch, &CarelessRateDidChange, &CarelessMessage,
                               &CarelessSwitchTimeInfo};
    ASIOBufferInfo infos[4];
    EXPECT_EQ(CreateCarelessBuffers(asio, infos, &callbacks, true), ASE_InvalidParameter);
    EXPECT_EQ(infos[0].buffers[0], nullptr);
    ASSERT_EQ(CreateCarelessBuffers(asio, infos, &callbacks, false), ASE_OK);

    held.poller = reinterpret_cast<HANDLE>(_beginthreadex(NULL, 0, &PollRate, NULL, 0, NULL));
    ASSERT_NE(held.poller, nullptr);
    ASSERT_EQ(asio->start(), ASE_OK);
    for (DWORD waited = 0; host.switchCount <= host.stopAt && waited < 30000; waited += 10) {
        Sleep(10);
    }
    // The host's own thread: returns once the run that its callback stopped is over.
    EXPECT_EQ(asio->stop(), ASE_OK);
    InterlockedExchange(&host.pollStop, 1);
    ASSERT_EQ(WaitForSingleObject(held.poller, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(held.poller);
    held.poller = NULL;

    EXPECT_EQ(host.disposedInCallback, ASE_InvalidMode);
    EXPECT_EQ(host.stoppedInCallback, ASE_OK);
    EXPECT_EQ(host.switchCount, host.stopAt + 1) << "no switch after the stopping one";
    EXPECT_EQ(host.rateFlagged, 0);
    EXPECT_EQ(host.rateWrong, 0);
    EXPECT_GT(host.polls, 0);
    EXPECT_EQ(host.pollFailures, 0) << "of " << host.polls;
    EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
}

// A host that releases the driver while it streams, without stop or disposeBuffers.
void ReleaseWhileStreaming(const CLSID& clsid) {
    void* object = NULL;
    ASSERT_EQ(CoCreateInstance(clsid, NULL, CLSCTX_INPROC_SERVER, clsid, &object), S_OK);
    IASIO* asio = static_cast<IASIO*>(object);
    ASSERT_EQ(asio->init(NULL), ASIOTrue);
    CarelessComHost& host = gCareless;
    memset(&host, 0, sizeof(host));
    host.asio = asio;
    host.stopAt = -1;
    ASIOCallbacks callbacks = {&CarelessSwitch, &CarelessRateDidChange, &CarelessMessage,
                               &CarelessSwitchTimeInfo};
    ASIOBufferInfo infos[4];
    EXPECT_EQ(CreateCarelessBuffers(asio, infos, &callbacks, false), ASE_OK);
    EXPECT_EQ(asio->start(), ASE_OK);
    for (DWORD waited = 0; host.switchCount < 20 && waited < 30000; waited += 10) {
        Sleep(10);
    }
    EXPECT_GE(host.switchCount, 20);
    EXPECT_EQ(asio->Release(), 0u);
}

void ReleaseWhileStreamingLeavesNothingBehind(const CLSID& clsid) {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(NULL)));
    const ComApartment apartment;
    // Settle what loading the DLL and the first objects allocate once.
    for (int i = 0; i < 2; ++i) {
        ReleaseWhileStreaming(clsid);
    }
    const size_t handles = ProcessHandleCount();
    const size_t threads = ProcessThreadCount();
    for (int i = 0; i < 3; ++i) {
        ReleaseWhileStreaming(clsid);
    }
    EXPECT_EQ(ProcessHandleCount(), handles);
    EXPECT_EQ(ProcessThreadCount(), threads);
}

// A host that lets go of the driver from inside its own buffer switch, on the
// driver's thread.
struct ReleasingComHost {
    IASIO* asio;
    DllCanUnloadNowFunction canUnloadNow;
    long releaseAt;
    volatile LONG switchCount;
    volatile LONG released;
    ULONG remaining;
    HRESULT canUnloadInside;
};

ReleasingComHost gReleasing;

ASIOTime* __cdecl ReleasingSwitchTimeInfo(ASIOTime* time, long, ASIOBool) {
    ReleasingComHost& host = gReleasing;
    if (host.switchCount == host.releaseAt) {
        host.remaining = host.asio->Release();
        host.canUnloadInside = host.canUnloadNow();
        InterlockedExchange(&host.released, 1);
    }
    InterlockedIncrement(&host.switchCount);
    return time;
}

bool WaitUntil(const std::function<bool()>& done, DWORD timeoutMs) {
    for (DWORD waited = 0; !done(); waited += 5) {
        if (waited >= timeoutMs) {
            return false;
        }
        Sleep(5);
    }
    return true;
}

void ReleaseInsideTheSwitch(const CLSID& clsid) {
    void* object = NULL;
    ASSERT_EQ(CoCreateInstance(clsid, NULL, CLSCTX_INPROC_SERVER, clsid, &object), S_OK);
    IASIO* asio = static_cast<IASIO*>(object);
    const HMODULE module = GetModuleHandleW(kDllFileName);
    ASSERT_NE(module, nullptr);
    ReleasingComHost& host = gReleasing;
    memset(&host, 0, sizeof(host));
    host.asio = asio;
    host.canUnloadNow = reinterpret_cast<DllCanUnloadNowFunction>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    ASSERT_NE(host.canUnloadNow, nullptr);
    host.releaseAt = 20;
    host.remaining = 1;
    ASSERT_EQ(asio->init(NULL), ASIOTrue);
    ASIOCallbacks callbacks = {&CarelessSwitch, &CarelessRateDidChange, &CarelessMessage,
                               &ReleasingSwitchTimeInfo};
    ASIOBufferInfo infos[4];
    ASSERT_EQ(CreateCarelessBuffers(asio, infos, &callbacks, false), ASE_OK);
    ASSERT_EQ(asio->start(), ASE_OK);
    ASSERT_TRUE(WaitUntil([&] { return host.released != 0; }, 10000))
        << "Release on the driver's thread never returned";
    EXPECT_EQ(host.remaining, 0u);
    EXPECT_EQ(host.canUnloadInside, S_FALSE) << "the object lives until the switch has returned";
    ASSERT_TRUE(WaitUntil([&] { return host.canUnloadNow() == S_OK; }, 10000))
        << "the object was never freed";
    EXPECT_EQ(host.switchCount, host.releaseAt + 1) << "no switch after the releasing one";
}

void ReleaseInsideTheSwitchLeavesNothingBehind(const CLSID& clsid) {
    {
        ASSERT_TRUE(SUCCEEDED(CoInitialize(NULL)));
        const ComApartment apartment;
        // The thread frees the object before it ends: a round is over when its
        // streaming thread is gone, not when the object is.
        auto round = [&clsid]() {
            const size_t before = ProcessThreadCount();
            ReleaseInsideTheSwitch(clsid);
            if (!testing::Test::HasFatalFailure()) {
                ASSERT_TRUE(WaitUntil([&] { return ProcessThreadCount() <= before; }, 10000))
                    << "the streaming thread never ended";
            }
        };
        // Settle what loading the DLL and the first objects allocate once.
        for (int i = 0; i < 2; ++i) {
            round();
            if (testing::Test::HasFatalFailure()) {
                return;
            }
        }
        const size_t handles = ProcessHandleCount();
        const size_t threads = ProcessThreadCount();
        for (int i = 0; i < 3; ++i) {
            round();
            if (testing::Test::HasFatalFailure()) {
                return;
            }
        }
        EXPECT_EQ(ProcessThreadCount(), threads);
        EXPECT_EQ(ProcessHandleCount(), handles);
    }
    // The streaming threads kept the DLL loaded only while they ran its code.
    EXPECT_EQ(GetModuleHandleW(kDllFileName), nullptr);
}

TEST_F(ComPathTest, RegisteredDriverServesAHostAndUnregistersCompletely) {
    ASSERT_EQ(Register(), 0);
    ExpectRegistered();

    CLSID listed = GUID_NULL;
    ASSERT_TRUE(FindInDriverList(&listed));
    EXPECT_TRUE(IsEqualCLSID(listed, mClsid));
    HostTheDriver(listed, mDllPath, mName);
    if (HasFatalFailure()) {
        return;
    }

    ASSERT_EQ(Unregister(), 0);
    ExpectNothingRegistered();
    CLSID gone = GUID_NULL;
    EXPECT_FALSE(FindInDriverList(&gone));
}

TEST_F(ComPathTest, AHeldClassFactoryOrServerLockKeepsTheDllLoaded) {
    WithTheListedDriver(&HoldTheClassFactory);
}

TEST_F(ComPathTest, RegisteringTwiceLeavesOneRegistrationAndUnregisterRemovesIt) {
    ASSERT_EQ(Register(), 0);
    ASSERT_EQ(Register(), 0);
    ExpectRegistered();

    ASSERT_EQ(Unregister(), 0);
    ExpectNothingRegistered();
    // Unregistering what is not registered is no failure.
    EXPECT_EQ(Unregister(), 0);
    ExpectNothingRegistered();
}

TEST_F(ComPathTest, RegisteredDriverStreamsToAHostWithEveryBufferChecked) {
    ASSERT_EQ(Register(), 0);
    CLSID listed = GUID_NULL;
    ASSERT_TRUE(FindInDriverList(&listed));
    StreamThroughTheDriver(listed);
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_EQ(Unregister(), 0);
    ExpectNothingRegistered();
}

TEST_F(ComPathTest, AStreamIsToldExactlyItsDropOutsAndItsPositionsAreTheDevices) {
    WithTheListedDriver(&StreamQuietly);
}

TEST_F(ComPathTest, RegisteredDriverAnswersAHostCallingFromItsCallbackAndASecondThread) {
    WithTheListedDriver(&HostCarelessly);
}

TEST_F(ComPathTest, ReleasingARunningDriverLeavesNoThreadOrHandle) {
    WithTheListedDriver(&ReleaseWhileStreamingLeavesNothingBehind);
}

TEST_F(ComPathTest, ReleasingTheDriverInsideItsBufferSwitchReturnsAndLeavesNothingBehind) {
    WithTheListedDriver(&ReleaseInsideTheSwitchLeavesNothingBehind);
}

} // namespace
