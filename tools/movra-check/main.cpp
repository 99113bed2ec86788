// movra-check: the check of the kernel driver's side of the contract from a command
// line, for support scripts. It reads custom.ini beside itself, as the driver does.
//   movra-check [/instance N] [/stream-ms MS]
//   movra-check /version
// Exit 0 when every check passed, 1 when one failed, 2 when there is no device,
// 3 on a bad command line or configuration.

#include "movra_api_lib/MovraConfigSettings.h"
#include "movra_check/DeviceCheck.h"
#include "tools/common/CrashExit.h"
#include "version/MovraVersion.h"

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include <string>

namespace {

enum { kPassed = 0, kFailed = 1, kNoDevice = 2, kBadUse = 3 };

int Refuse(const wchar_t* text) {
    fwprintf(stderr, L"movra-check: %ls\n", text);
    fputws(L"usage: movra-check [/instance N] [/stream-ms MS] | /version\n", stderr);
    return kBadUse;
}

bool ParseCount(const wchar_t* text, uint32_t low, uint32_t high, uint32_t* value) {
    wchar_t* end = NULL;
    const unsigned long number = wcstoul(text, &end, 10);
    if (end == text || *end != 0 || number < low || number > high) {
        return false;
    }
    *value = static_cast<uint32_t>(number);
    return true;
}

// UTF-16 to the console as UTF-8, so that any channel name survives.
void Print(const std::wstring& text) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, NULL, 0, NULL, NULL);
    if (bytes > 1) {
        std::string utf8(bytes, '\0');
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &utf8[0], bytes, NULL, NULL);
        fputs(utf8.c_str(), stdout);
    }
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    InstallCrashExit("movra-check");
    uint32_t instance = 0;
    CheckOptions options;
    if (argc == 2 && _wcsicmp(argv[1], L"/version") == 0) {
        printf("movra-check version %ld (%s)\n", MovraVersion(), sizeof(void*) == 8 ? "x64" : "x86");
        return kPassed;
    }
    for (int i = 1; i < argc; ++i) {
        const bool last = i + 1 >= argc;
        if (_wcsicmp(argv[i], L"/instance") == 0 && !last) {
            if (!ParseCount(argv[++i], 1, 0xFFFFFFFFu, &instance)) {
                return Refuse(L"/instance takes an ASIO instance number from 1");
            }
        } else if (_wcsicmp(argv[i], L"/stream-ms") == 0 && !last) {
            uint32_t ms = 0;
            if (!ParseCount(argv[++i], 100, 600000, &ms)) {
                return Refuse(L"/stream-ms takes 100 to 600000 milliseconds");
            }
            options.streamMs = ms;
        } else {
            return Refuse((std::wstring(L"unknown argument ") + argv[i]).c_str());
        }
    }

    const std::wstring profileError = PrepareToolDeviceAccess(GetModuleHandleW(NULL));
    MovraConfigSettings config;
    if (config.LoadSettings(GetModuleHandleW(NULL)) != ZSTATUS_SUCCESS || !config.IsValid()) {
        return Refuse(L"custom.ini beside movra-check.exe is missing or has no ASIO instance");
    }
    const MovraAsioConfig* chosen = &config.GetInstance(0);
    if (instance != 0) {
        chosen = NULL;
        for (size_t i = 0; i < config.GetInstanceCount(); ++i) {
            if (config.GetInstance(i).AsioInstanceNumber == instance) {
                chosen = &config.GetInstance(i);
            }
        }
        if (chosen == NULL) {
            return Refuse(L"custom.ini has no ASIO instance of that number");
        }
    }

    Print(std::wstring(L"driver: ") + chosen->AsioDisplayName + L", ASIO instance " +
          std::to_wstring(chosen->AsioInstanceNumber) + L"\n");
    const DeviceCheckReport report =
        RunDeviceCheck(config.GetAsioInterfaceGuid(), chosen->AsioInstanceNumber, options);
    Print(CheckReportText(report));
    if (!report.present) {
        if (!profileError.empty()) {
            Print(L"virtual device: " + profileError + L"\n");
        }
        Print(L"result: NO DEVICE\n");
        return kNoDevice;
    }
    std::wstring failed;
    for (const CheckResult& result : report.results) {
        if (result.outcome == CheckOutcome::Failed) {
            failed += (failed.empty() ? L"" : L", ") + result.name;
        }
    }
    Print(failed.empty() ? std::wstring(L"result: OK\n") : L"result: FAILED (" + failed + L")\n");
    fflush(stdout);
    return failed.empty() ? kPassed : kFailed;
}
