// movra-check: the check of the kernel driver's side of the contract from a command
// line, for support scripts. It reads custom.ini beside itself, as the driver does.
//   movra-check [/instance N] [/stream-ms MS]
//   movra-check /version | /help
// Exit 0 when every check passed, 1 when one failed, 2 when there is no device,
// 3 on a bad command line or configuration.

#include "movra_api_lib/MovraConfigSettings.h"
#include "movra_check/DeviceCheck.h"
#include "tools/common/CrashExit.h"
#include "tools/common/StandardOutput.h"
#include "version/MovraVersion.h"

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include <string>

namespace {

// These values are the process's exit codes, so scripts depend on the numbers. A crash also ends
// with 3 (kCrashExitCode); the text on stderr tells it from a refused command line.
enum { kPassed = 0, kFailed = 1, kNoDevice = 2, kBadUse = 3 };

const wchar_t kUsage[] = L"usage: movra-check [/instance N] [/stream-ms MS] | /version | /help\n";

const wchar_t kHelp[] =
    L"Checks that the kernel driver answers what the ASIO driver relies on, for the ASIO\n"
    L"instance of custom.ini beside this program.\n"
    L"  /instance N     the instance whose AsioInstanceNumber is N (default: the first)\n"
    L"  /stream-ms MS   how long the short stream runs, 100 to 600000 ms (default 2000)\n"
    L"  /version        the version and architecture of this program\n"
    L"The last line is \"result: OK\" (exit 0), \"result: FAILED (CHECKS)\" (exit 1) or\n"
    L"\"result: NO DEVICE\" (exit 2); a bad command line or custom.ini exits 3.\n";

// UTF-16 out as UTF-8, so that any channel name survives; each text reaches its
// stream whole, when it is written.
void Print(FILE* stream, const std::wstring& text) {
    // With a length of -1 the count includes the terminating null: "µs" gives 4, an empty text 1
    // and a failed conversion 0. The last two write nothing and only flush.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, NULL, 0, NULL, NULL);
    if (bytes > 1) {
        std::string utf8(bytes, '\0');
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &utf8[0], bytes, NULL, NULL);
        fputs(utf8.c_str(), stream);
    }
    fflush(stream);
}

void Print(const std::wstring& text) {
    Print(stdout, text);
}

// Returns the exit code instead of exiting, so that wmain can refuse in one return statement. The
// message goes to stderr, which keeps stdout for results.
int Refuse(const std::wstring& text) {
    fflush(stdout);
    Print(stderr, L"movra-check: " + text + L"\n" + kUsage);
    return kBadUse;
}

// The whole argument must match, in any letter case: "/Version" is taken, "/instance=2" is not.
bool Is(const wchar_t* argument, const wchar_t* option) {
    return _wcsicmp(argument, option) == 0;
}

// Decimal digits only: no sign, no blanks, nothing after them.
bool ParseCount(const wchar_t* text, uint32_t low, uint32_t high, uint32_t* value) {
    // wcstoull would skip leading blanks and accept a sign, so the first character is tested here.
    // This also refuses the empty text that wmain passes when no value follows an option.
    if (text[0] < L'0' || text[0] > L'9') {
        return false;
    }
    wchar_t* end = NULL;
    const unsigned long long number = wcstoull(text, &end, 10);
    // "12x" stops at the x and is refused. A number too long for 64 bits comes back as the largest
    // value, which is above any 32-bit high, so the range test refuses it too.
    if (*end != 0 || number < low || number > high) {
        return false;
    }
    *value = static_cast<uint32_t>(number);
    return true;
}

// What the option takes, then why its value was refused.
std::wstring Refusal(const wchar_t* takes, bool given, const wchar_t* value) {
    return std::wstring(takes) +
           (given ? L", not \"" + std::wstring(value) + L"\"" : L"; none was given");
}

// Keeps the trailing backslash, so that a file name can be appended directly.
std::wstring ProgramFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD chars = GetModuleFileNameW(NULL, &path[0], static_cast<DWORD>(path.size()));
        // A result equal to the size means the path was cut off, so the buffer doubles, 260 to 520
        // and on. A failure returns 0: the path becomes empty, npos + 1 wraps to 0, and the folder
        // is empty.
        if (chars < path.size()) {
            path.resize(chars);
            return path.substr(0, path.find_last_of(L"\\/") + 1);
        }
        path.resize(path.size() * 2);
    }
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    InstallCrashExit("movra-check");
    // Must come before the first output, because setvbuf has to precede any other operation on a
    // stream.
    UseUtf8StandardOutput();
    // 0 stands for no instance asked for; the lower limit of 1 below keeps a user from entering
    // it.
    uint32_t instance = 0;
    CheckOptions options;
    for (int i = 1; i < argc; ++i) {
        const bool alone = argc == 2;
        if (Is(argv[i], L"/version") || Is(argv[i], L"/help") || Is(argv[i], L"/?")) {
            if (!alone) {
                return Refuse(std::wstring(argv[i]) + L" takes no other argument");
            }
            if (Is(argv[i], L"/version")) {
                Print(L"movra-check version " + std::to_wstring(MovraVersion()) +
                      (sizeof(void*) == 8 ? L" (x64)\n" : L" (x86)\n"));
            } else {
                Print(std::wstring(kUsage) + kHelp);
            }
            return kPassed;
        }
        // The next argument is the value whatever it looks like: "/instance /help" is refused as a
        // bad number. Each option then steps i past its value.
        const bool given = i + 1 < argc;
        const wchar_t* value = given ? argv[i + 1] : L"";
        if (Is(argv[i], L"/instance")) {
            if (!given || !ParseCount(value, 1, 0xFFFFFFFFu, &instance)) {
                return Refuse(
                    Refusal(L"/instance takes an ASIO instance number from 1 to 4294967295 "
                            L"(an AsioInstanceNumber of custom.ini)",
                            given, value));
            }
            ++i;
        } else if (Is(argv[i], L"/stream-ms")) {
            uint32_t ms = 0;
            if (!given || !ParseCount(value, 100, 600000, &ms)) {
                return Refuse(
                    Refusal(L"/stream-ms takes 100 to 600000 milliseconds", given, value));
            }
            options.streamMs = ms;
            ++i;
        } else {
            return Refuse(L"unknown argument \"" + std::wstring(argv[i]) + L"\"");
        }
    }

    // An error here does not end the program; it is shown only if the check then finds no device.
    const std::wstring profileError = PrepareToolDeviceAccess(GetModuleHandleW(NULL));
    MovraConfigSettings config;
    MovraAsioConfig chosen;
    std::wstring error;
    if (!ChooseConfiguredInstance(ProgramFolder() + L"custom.ini", instance, &config, &chosen,
                                  &error)) {
        return Refuse(error);
    }

    Print(std::wstring(L"driver: ") + chosen.AsioDisplayName + L", ASIO instance " +
          std::to_wstring(chosen.AsioInstanceNumber) + L"\n");
    const DeviceCheckReport report =
        RunDeviceCheck(config.GetAsioInterfaceGuid(), chosen.AsioInstanceNumber, options);
    Print(CheckReportText(report));
    // Tested before the failures are gathered, so an absent device exits 2 and not 1, whatever
    // results the report holds.
    if (!report.present) {
        if (!profileError.empty()) {
            Print(L"virtual device: " + profileError + L"\n");
        }
        Print(L"result: NO DEVICE\n");
        return kNoDevice;
    }
    std::wstring failed;
    for (const CheckResult& result : report.results) {
        // Only a Failed outcome affects the exit code. The names are joined with commas, and an
        // empty list means that the check passed.
        if (result.outcome == CheckOutcome::Failed) {
            failed += (failed.empty() ? L"" : L", ") + result.name;
        }
    }
    Print(failed.empty() ? std::wstring(L"result: OK\n") : L"result: FAILED (" + failed + L")\n");
    return failed.empty() ? kPassed : kFailed;
}
