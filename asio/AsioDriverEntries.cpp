// The entry points that answer without touching the stream: future(), sample
// position, names, version, error text, the control panel and channel IDs.
#include "asio/AsioDriver.h"

#include "asio/AsioModule.h"
#include "libwn/WnModuleFileName.h"
#include "libwn/WnString.h"
#include "libwn/WnTrace.h"
#include "version/MovraVersion.h"

#include <memory>
#include <new>

#include <stdlib.h>
#include <string.h>

ASIOError AsioDriver::future(long selector, void* opt) {
    switch (selector) {
    case kAsioEnableTimeCodeRead:
    case kAsioDisableTimeCodeRead:
        return ASE_NotPresent;
    case kAsioSetInputMonitor:
        WN_TRACE_EXTINFO("AsioDriver::future: Selector 'kAsioSetInputMonitor'\n");
        if (opt != NULL) {
            const ASIOInputMonitor* monitor = static_cast<const ASIOInputMonitor*>(opt);
            WN_TRACE_EXTINFO("  Input Monitor: IN CHAN %d, OUT CHAN %d\n", monitor->input,
                             monitor->output);
            WN_TRACE_EXTINFO("                 STATE %s, GAIN 0x%08X, PAN 0x%08X\n",
                             monitor->state == ASIOTrue ? "ON" : "OFF", monitor->gain,
                             monitor->pan);
        }
        return ASE_NotPresent;
    case kAsioCanInputMonitor:
        WN_TRACE_EXTINFO("AsioDriver::future: Selector 'kAsioCanInputMonitor'\n");
        return ASE_NotPresent;
    case kAsioCanTimeInfo:
        WN_TRACE_EXTINFO("AsioDriver::future: Selector 'kAsioCanTimeInfo'\n");
        return ASE_SUCCESS;
    case kAsioCanReportOverload:
        // Each drop-out is sent as kAsioOverload to a host that takes it.
        WN_TRACE_EXTINFO("AsioDriver::future: Selector 'kAsioCanReportOverload'\n");
        return ASE_SUCCESS;
    case kZarnekAsioGetThreadPrio:
        return FutureGetThreadPrio(opt);
    case kZarnekAsioSetThreadPrio:
        return FutureSetThreadPrio(opt);
    case kAsioSetIoFormat:
        return FutureSetIoFormat(opt);
    case kAsioGetIoFormat:
        return FutureGetIoFormat(opt);
    case kAsioCanDoIoFormat:
        return FutureCanDoIoFormat(opt);
    default:
        WN_TRACE_EXTINFO("AsioDriver::future: Unhandled selector 0x%08X\n", selector);
        return ASE_NotPresent;
    }
}

// opt must point to a uint32_t. The device answers into a local first, so the host's variable
// keeps its value when the request fails.
ASIOError AsioDriver::FutureGetThreadPrio(void* opt) {
    WN_TRACE_EXTINFO("AsioDriver::future: Selector 'kZarnekAsioGetThreadPrio'\n");
    if (opt == NULL) {
        WN_TRACE_ERROR("AsioDriver::future: Selector 'kZarnekAsioGetThreadPrio' NULL == opt\n");
        return ASE_InvalidParameter;
    }
    uint32_t priority = 0;
    const ZSTATUS status = mDevice.IoctlAsioGetThreadPrio(&priority);
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("AsioDriver::future: IoctlAsioGetThreadPrio failed (0x%08X)\n", status);
        return ASE_HWMalfunction;
    }
    *static_cast<uint32_t*>(opt) = priority;
    return ASE_SUCCESS;
}

ASIOError AsioDriver::FutureSetThreadPrio(void* opt) {
    WN_TRACE_EXTINFO("AsioDriver::future: Selector 'kZarnekAsioSetThreadPrio'\n");
    if (opt == NULL) {
        WN_TRACE_ERROR("AsioDriver::future: Selector 'kZarnekAsioSetThreadPrio' NULL == opt\n");
        return ASE_InvalidParameter;
    }
    const ZSTATUS status = mDevice.IoctlAsioSetThreadPrio(*static_cast<const uint32_t*>(opt));
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("AsioDriver::future: IoctlAsioSetThreadPrio failed (0x%08X)\n", status);
        return ASE_HWMalfunction;
    }
    return ASE_SUCCESS;
}

ASIOError AsioDriver::getSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* timeStamp) {
    if (samplePosition == NULL || timeStamp == NULL) {
        return ASE_InvalidParameter;
    }
    const AsioSamplePosition record = mSamplePositionRecord.Read();
    WN_TRACE_DATAFLOW("AsioDriver::getSamplePosition: SAMPLE POS 0x%08X%08X SYSTEM TIME "
                      "0x%08X%08X\n",
                      record.position.hi, record.position.lo, record.time.hi, record.time.lo);
    *samplePosition = record.position;
    *timeStamp = record.time;
    return ASE_OK;
}

void AsioDriver::getDriverName(char* name) {
    if (name != NULL) {
        WnStringToAnsi(name, mAsioConfig.AsioDisplayName, 32);
    }
}

long AsioDriver::getDriverVersion() {
    return MovraVersion();
}

void AsioDriver::getErrorMessage(char* string) {
    if (string != NULL) {
        WnStringToAnsi(string, mErrorText, 124);
    }
}

ASIOError AsioDriver::controlPanel() {
    WN_TRACE_ASIO_STATE("AsioDriver::controlPanel[\n");
    if (mAsioConfig.AsioControlPanel[0] == 0) {
        WN_TRACE_WARNING("AsioDriver::controlPanel: control panel not supported in custom.ini\n");
        return ASE_NotPresent;
    }
    wchar_t drive[_MAX_DRIVE] = L"";
    _wsplitpath_s(mAsioConfig.AsioControlPanel, drive, ARRAYSIZE(drive), NULL, 0, NULL, 0, NULL, 0);
    wchar_t program[MAX_PATH] = L"";
    if (drive[0] == 0) {
        // A path without drive is relative to the DLL's own folder.
        WnModuleFileName module;
        const DWORD error = module.InitWithModuleHandle(gModuleHandle);
        if (error != ERROR_SUCCESS) {
            WN_TRACE_WARNING("AsioDriver::controlPanel: InitWithModuleHandle failed, err=0x%X\n",
                             error);
            return ASE_NotPresent;
        }
        WnStringCopy(program, module.GetDrive(), ARRAYSIZE(program));
        WnStringAppend(program, module.GetDirectory(), ARRAYSIZE(program));
    }
    WnStringAppend(program, mAsioConfig.AsioControlPanel, ARRAYSIZE(program));

    const size_t kCommandLineChars = 8192;
    std::unique_ptr<wchar_t[]> commandLine(new (std::nothrow) wchar_t[kCommandLineChars]);
    if (commandLine == nullptr) {
        return ASE_NoMemory;
    }
    WnStringPrintf(commandLine.get(), kCommandLineChars, L"\"%s\" %s", program,
                   mAsioConfig.AsioControlPanelArgs);
    WN_TRACE_ASIO_STATE_W(L"AsioDriver::controlPanel: Trying to launch '%s'\n", commandLine.get());
    STARTUPINFOW startup;
    memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process;
    ASIOError result = ASE_OK;
    if (CreateProcessW(NULL, commandLine.get(), NULL, NULL, FALSE, NORMAL_PRIORITY_CLASS, NULL,
                       NULL, &startup, &process)) {
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    } else {
        // The host's button would do nothing, without a word: the host is told, and its
        // error message says which program could not be started.
        const DWORD error = GetLastError();
        WN_TRACE_WARNING("AsioDriver::controlPanel: CreateProcess() failed err=0x%08X\n", error);
        wchar_t text[ARRAYSIZE(mErrorText)];
        WnStringPrintfQuiet(text, ARRAYSIZE(text),
                            L"The control panel %s could not be started "
                            L"(Windows error %u).",
                            mAsioConfig.AsioControlPanel, error);
        SetErrorText(text);
        result = ASE_NotPresent;
    }
    WN_TRACE_ASIO_STATE("AsioDriver::controlPanel] %d\n", result);
    return result;
}

// Answers with HRESULTs, unlike the ASIO entry points. The index is passed on as unsigned without
// a check against the channel list: -1 reaches the device as 0xFFFFFFFF, and its
// ZSTATUS_INVALID_INDEX comes back as E_INVALIDARG.
HRESULT STDMETHODCALLTYPE AsioDriver::GetChannelIdString(ULONG isInput, long channelIndex,
                                                         char* channelIdString,
                                                         ULONG channelIdMaxChars) {
    if (channelIdString == NULL) {
        WN_TRACE_ERROR("AsioDriver::GetChannelIdString: NULL == channelIdString\n");
        return E_POINTER;
    }
    if (channelIdMaxChars == 0) {
        WN_TRACE_ERROR("AsioDriver::GetChannelIdString: 0 == channelIdMaxChars\n");
        return E_INVALIDARG;
    }
    const ZSTATUS status = mDevice.IoctlGetChannelIdString(
        isInput, static_cast<uint32_t>(channelIndex), channelIdString, channelIdMaxChars);
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("AsioDriver::GetChannelIdString: IoctlGetChannelIdString failed "
                       "(0x%08X).\n",
                       status);
        // E_OUTOFMEMORY tells the caller that its own buffer is too short for the ID; no
        // allocation has failed here.
        if (status == ZSTATUS_BUFFER_TOO_SMALL) {
            return E_OUTOFMEMORY;
        }
        if (status == ZSTATUS_INVALID_INDEX) {
            return E_INVALIDARG;
        }
        return static_cast<HRESULT>(status);
    }
    return S_OK;
}
