/*
 * Turns the program's arguments into a PanelCommandLine, walking them once from left to right. An
 * option takes the argument after it as its value, and the first bad argument ends the parse with
 * a sentence in *error.
 */
#include "panel/PanelCommandLine.h"

#include "panel/PanelText.h"

#include <wchar.h>

namespace {

// An option as a user or a configuration may write it: /name or -name, in any case.
bool IsOption(const std::wstring& argument, const wchar_t* name) {
    return argument.size() > 1 && (argument[0] == L'/' || argument[0] == L'-') &&
           _wcsicmp(argument.c_str() + 1, name) == 0;
}

} // namespace

bool ParsePanelCommandLine(const std::vector<std::wstring>& arguments, PanelCommandLine* line,
                           std::wstring* error) {
    *line = PanelCommandLine();
    for (size_t i = 0; i < arguments.size(); ++i) {
        const bool hasValue = i + 1 < arguments.size();
        if (IsOption(arguments[i], L"instance")) {
            // A missing value becomes an empty string and fails the test below.
            const std::wstring value = hasValue ? arguments[++i] : std::wstring();
            wchar_t* end = NULL;
            const unsigned long long number = wcstoull(value.c_str(), &end, 10);
            // wcstoull would accept leading spaces and signs, hence the first-digit test. *end
            // rejects "3x", and an overflowing number comes back as the largest 64-bit value,
            // which the upper limit rejects.
            if (value.empty() || value[0] < L'0' || value[0] > L'9' || *end != 0 || number == 0 ||
                number > 0xFFFFFFFFull) {
                *error = PanelText(TXT_BAD_INSTANCE);
                return false;
            }
            line->instance = static_cast<uint32_t>(number);
        } else if (IsOption(arguments[i], L"report")) {
            if (!hasValue || arguments[i + 1].empty()) {
                *error = PanelText(TXT_REPORT_NEEDS_FILE);
                return false;
            }
            line->report = true;
            line->reportFile = arguments[++i];
        } else {
            *error = PanelFormat(TXT_BAD_ARGUMENT, {arguments[i]});
            return false;
        }
    }
    return true;
}
