/*
 * Prints what ASIO drivers say about themselves: one driver's properties, the registered drivers,
 * or the outcome of opening a control panel. The two commands that take a name go through
 * OpenByName, which tells a driver that could not be created from one whose init failed, since the
 * latter can still be asked for its name or its panel. In RunInfo a failure to open or to count
 * channels ends the command, while later queries that fail print their error in brackets and the
 * listing goes on. RunList works from the registration entries alone and creates no driver
 * instance.
 */
#include "tools/asiohost/Commands.h"
#include "tools/asiohost/DriverList.h"

#include <objbase.h>
#include <stdio.h>
#include <string.h>

namespace {

// Works through one direction's channels, numbered from 0 to count - 1. identification may be
// NULL, and then no ids are printed; the caller keeps ownership of it.
void PrintChannels(DriverInstance& driver, bool input, long count,
                   IAsioChannelIdentification* identification) {
    for (long n = 0; n < count; ++n) {
        ASIOChannelInfo info;
        memset(&info, 0, sizeof(info));
        // Channel and direction are the request; the driver fills in the other fields, which start
        // zeroed.
        info.channel = n;
        info.isInput = input ? ASIOTrue : ASIOFalse;
        const ASIOError result = driver->getChannelInfo(&info);
        if (result != ASE_OK) {
            printf("  %s %ld: getChannelInfo failed (%s)\n", input ? "in " : "out", n,
                   AsioErrorName(result));
            // One refused channel does not hide those after it.
            continue;
        }
        printf("  %s %ld: \"%s\" %s group %ld%s", input ? "in " : "out", n,
               Ascii(info.name, sizeof(info.name)).c_str(), SampleTypeName(info.type),
               info.channelGroup, info.isActive ? " active" : "");
        if (identification != NULL) {
            char id[256];
            // Zeroed, and offered to the driver one byte short, so the id stays terminated even
            // when the driver fills all 255 bytes.
            memset(id, 0, sizeof(id));
            const HRESULT hr =
                identification->GetChannelIdString(input ? 1 : 0, n, id, sizeof(id) - 1);
            if (SUCCEEDED(hr)) {
                printf(" id \"%s\"", Ascii(id, sizeof(id)).c_str());
            } else {
                printf(" id (failed 0x%08lX)", static_cast<unsigned long>(hr));
            }
        }
        printf("\n");
    }
}

const char* Supported(ASIOError result) {
    // future() signals success with ASE_SUCCESS, a different value from the ASE_OK of the other
    // calls, so an answer of ASE_OK counts as "no" here.
    return result == ASE_SUCCESS ? "yes" : "no";
}

void PrintFormats(DriverInstance& driver) {
    ASIOIoFormat format;
    memset(&format, 0, sizeof(format));
    format.FormatType = kASIOPCMFormat;
    const ASIOError pcm = driver->future(kAsioCanDoIoFormat, &format);
    // The driver may have written to the struct during the last call, so each question starts from
    // a cleared one.
    memset(&format, 0, sizeof(format));
    format.FormatType = kASIODSDFormat;
    const ASIOError dsd = driver->future(kAsioCanDoIoFormat, &format);
    memset(&format, 0, sizeof(format));
    // A driver that reports success without filling in the format is then shown as "invalid", not
    // as PCM or DSD.
    format.FormatType = kASIOFormatInvalid;
    const ASIOError current = driver->future(kAsioGetIoFormat, &format);
    printf("stream formats: PCM %s, DSD %s, current %s\n", Supported(pcm), Supported(dsd),
           current != ASE_SUCCESS                ? "(not reported)"
           : format.FormatType == kASIOPCMFormat ? "PCM"
           : format.FormatType == kASIODSDFormat ? "DSD"
                                                 : "invalid");
}

void PrintEntry(const DriverEntry& entry, const std::string& marker) {
    printf("%s%s\n", Ascii(entry.key).c_str(), marker.c_str());
    printf("  CLSID       %s\n", Ascii(entry.clsidText).c_str());
    printf("  Description %s\n", Ascii(entry.description).c_str());
    printf("  DLL         %s\n", Ascii(entry.dllPath).c_str());
}

// What a host streaming with buffers of bufferSize is told: createBuffers for one
// channel, the latencies, disposeBuffers. false when the driver refuses the buffers
// (a host may be using the device), with why in *error.
struct QuietCallbacks {
    // createBuffers needs callbacks to hand to the driver, but start is not called here, so no
    // audio has to be handled and empty bodies are enough.
    static void __cdecl BufferSwitch(long, ASIOBool) {}
    static ASIOTime* __cdecl BufferSwitchTimeInfo(ASIOTime* params, long, ASIOBool) {
        return params;
    }
    static void __cdecl SampleRateDidChange(ASIOSampleRate) {}
    // 0 declines every message, including questions about which selectors the host supports.
    static long __cdecl AsioMessage(long, long, void*, double*) { return 0; }
};

bool LatenciesWithBuffers(DriverInstance& driver, long inputs, long bufferSize, long* input,
                          long* output, std::string* error) {
    ASIOCallbacks callbacks = {QuietCallbacks::BufferSwitch, QuietCallbacks::SampleRateDidChange,
                               QuietCallbacks::AsioMessage, QuietCallbacks::BufferSwitchTimeInfo};
    // One buffer pair on channel 0 is enough: an input when there is one, otherwise an output.
    // With 0 inputs and 2 outputs it asks for output 0, so the caller must have made sure that at
    // least one channel exists.
    ASIOBufferInfo info = {inputs > 0 ? ASIOTrue : ASIOFalse, 0, {NULL, NULL}};
    ASIOError result = driver->createBuffers(&info, 1, bufferSize, &callbacks);
    if (result != ASE_OK) {
        *error = "createBuffers: " + std::string(AsioErrorName(result));
        return false;
    }
    result = driver->getLatencies(input, output);
    // Disposed before the result is looked at, so a failed getLatencies does not leave the buffers
    // behind. result still holds the answer of getLatencies.
    driver->disposeBuffers();
    if (result != ASE_OK) {
        *error = "getLatencies: " + std::string(AsioErrorName(result));
        return false;
    }
    return true;
}

// The driver of that name, created and initialised: false with the reason in *error
// when there is none, it cannot be created or (*initFailed) its init failed.
bool OpenByName(const std::wstring& name, DriverInstance* driver, std::string* error,
                bool* initFailed) {
    *initFailed = false;
    DriverEntry entry;
    // An unknown name returns with *initFailed still false, which tells the callers that there is
    // no driver object to call.
    if (!FindDriver(name, &entry)) {
        *error = UnknownDriverError(name);
        return false;
    }
    return driver->Open(entry, error, initFailed);
}

} // namespace

int RunInfo(const std::wstring& name) {
    DriverInstance driver;
    std::string error;
    bool initFailed = false;
    const bool opened = OpenByName(name, &driver, &error, &initFailed);
    // After a failed init the driver object still exists and can name itself; after any other
    // failure it must not be called.
    if (opened || initFailed) {
        char driverName[64] = {0};
        driver->getDriverName(driverName);
        printf("driver: \"%s\" version %ld\n", Ascii(driverName, 32).c_str(),
               driver->getDriverVersion());
    }
    if (!opened) {
        if (initFailed) {
            printf("init failed: %s\n", driver.ErrorMessage().c_str());
            // Flushed so that this line is out before the driver is closed and the error is
            // printed.
            fflush(stdout);
        }
        driver.Close();
        PrintError(error);
        return kExitFailure;
    }

    long inputs = 0, outputs = 0;
    ASIOError result = driver->getChannels(&inputs, &outputs);
    if (result != ASE_OK) {
        PrintError("getChannels failed (" + std::string(AsioErrorName(result)) +
                   "): " + driver.ErrorMessage());
        return kExitFailure;
    }
    IAsioChannelIdentification* identification = NULL;
    // The interface is optional: a driver without it is listed without ids, and that is no error.
    if (FAILED(driver->QueryInterface(IID_IAsioChannelIdentification,
                                      reinterpret_cast<void**>(&identification)))) {
        identification = NULL;
    }
    printf("channels: %ld in, %ld out%s\n", inputs, outputs,
           identification != NULL ? " (with channel ids)" : "");
    PrintChannels(driver, true, inputs, identification);
    PrintChannels(driver, false, outputs, identification);
    // Gives back the reference QueryInterface added, once both directions are printed and while
    // the driver is still open.
    if (identification != NULL) {
        identification->Release();
    }

    ASIOSampleRate rate = 0;
    result = driver->getSampleRate(&rate);
    if (result == ASE_OK) {
        printf("sample rate: %.0f Hz\n", rate);
    } else {
        printf("sample rate: (getSampleRate failed: %s)\n", AsioErrorName(result));
    }
    printf("PCM rates accepted: %s\n", RateListText(AcceptedRates(driver, false)).c_str());
    printf("DSD rates accepted: %s\n", RateListText(AcceptedRates(driver, true)).c_str());

    // preferred starts at 0, so a getBufferSize that fails without writing it also skips the
    // measurement with buffers below.
    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    result = driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
    if (result == ASE_OK) {
        printf("buffer sizes: min %ld max %ld preferred %ld granularity %ld\n", minSize, maxSize,
               preferred, granularity);
    } else {
        printf("buffer sizes: (getBufferSize failed: %s)\n", AsioErrorName(result));
    }
    // Before buffers exist a driver may report less than a host is told once it
    // streams (the device's part alone): the number a host goes by comes with buffers.
    long inputLatency = 0, outputLatency = 0;
    result = driver->getLatencies(&inputLatency, &outputLatency);
    if (result == ASE_OK) {
        printf("latencies before buffers exist: input %ld, output %ld samples\n", inputLatency,
               outputLatency);
    } else {
        printf("latencies before buffers exist: (getLatencies failed: %s)\n",
               AsioErrorName(result));
    }
    std::string why;
    // Buffers are tried only with a usable size and at least one channel. When they are not tried,
    // why stays empty and the line reads "(not measured)"; a refusal adds its reason, as in "(not
    // measured: createBuffers: ...)".
    if (preferred > 0 && (inputs > 0 || outputs > 0) &&
        LatenciesWithBuffers(driver, inputs, preferred, &inputLatency, &outputLatency, &why)) {
        printf("latencies a host is told (buffers of %ld): input %ld, output %ld samples\n",
               preferred, inputLatency, outputLatency);
    } else {
        printf("latencies a host is told (buffers of %ld): (not measured%s%s)\n", preferred,
               why.empty() ? "" : ": ", why.c_str());
    }

    ASIOClockSource clocks[32];
    memset(clocks, 0, sizeof(clocks));
    // Goes in as the capacity, 32, and comes back as the number of sources the driver has filled
    // in.
    long clockCount = ARRAYSIZE(clocks);
    result = driver->getClockSources(clocks, &clockCount);
    if (result == ASE_OK) {
        // Keeps the loop inside the array whatever the driver answers: a count of 40 is cut to 32.
        if (clockCount < 0 || clockCount > static_cast<long>(ARRAYSIZE(clocks))) {
            clockCount = ARRAYSIZE(clocks);
        }
        printf("clock sources: %ld\n", clockCount);
        for (long i = 0; i < clockCount; ++i) {
            printf("  %ld: \"%s\" channel %ld group %ld%s\n", clocks[i].index,
                   Ascii(clocks[i].name, sizeof(clocks[i].name)).c_str(),
                   clocks[i].associatedChannel, clocks[i].associatedGroup,
                   clocks[i].isCurrentSource ? " current" : "");
        }
    } else {
        printf("clock sources: (getClockSources failed: %s)\n", AsioErrorName(result));
    }
    PrintFormats(driver);
    return kExitOk;
}

int RunList() {
    const std::vector<DriverEntry> entries = ListDrivers();
    int otherBits = 0;
    const std::vector<DriverEntry> otherOnly = ListOtherArchitectureOnly(&otherBits);
    if (entries.empty() && otherOnly.empty()) {
        printf("no ASIO drivers registered\n");
        return kExitOk;
    }
    // Reached when only drivers for the other architecture exist. The pointer size gives this
    // build's own bitness, and the others are still listed below.
    if (entries.empty()) {
        printf("no ASIO drivers registered for %d-bit hosts\n", sizeof(void*) == 8 ? 64 : 32);
    }
    for (const DriverEntry& entry : entries) {
        std::string problem;
        // The checks run from the registration down to the file, and only the first problem is
        // shown: without a valid CLSID there is no class to look up, and without a class no DLL
        // path to test.
        if (!entry.clsidValid) {
            problem = " [CLSID missing or malformed]";
        } else if (!entry.classRegistered) {
            problem = " [class not registered]";
        } else if (!entry.dllPresent) {
            problem = entry.dllPath.empty() ? " [no InprocServer32 path]" : " [DLL file missing]";
        }
        PrintEntry(entry, problem);
    }
    char marker[48];
    // wsprintfA is not told the buffer's size, so the text has to fit: with a two-digit bit count
    // it takes 35 characters and the terminator, within the 48. A longer wording needs a larger
    // marker.
    wsprintfA(marker, " [registered for %d-bit hosts only]", otherBits);
    for (const DriverEntry& entry : otherOnly) {
        PrintEntry(entry, marker);
    }
    return kExitOk;
}

int RunPanel(const std::wstring& name) {
    DriverInstance driver;
    std::string error;
    bool initFailed = false;
    // A host offers the button whether or not init found the device: a user opens the
    // panel to see why there is none.
    if (!OpenByName(name, &driver, &error, &initFailed) && !initFailed) {
        driver.Close();
        PrintError(error);
        return kExitFailure;
    }
    // A failed init is only reported here and does not decide the exit code; if the panel then
    // opens, the command succeeds.
    if (initFailed) {
        printf("init failed: %s\n", driver.ErrorMessage().c_str());
    }
    const ASIOError result = driver->controlPanel();
    printf("controlPanel: %s\n", AsioErrorName(result));
    fflush(stdout);
    // Closed before the result is judged, so success and failure leave the driver in the same
    // state; result was copied beforehand.
    driver.Close();
    if (result != ASE_OK) {
        PrintError("controlPanel failed (" + std::string(AsioErrorName(result)) + ")");
        return kExitFailure;
    }
    return kExitOk;
}
