/*
 * Reads the panel's arguments from left to right into a PanelCommandLine and stops at the first
 * one it cannot take, with a sentence in *error. An option with a value uses up the following
 * argument; a repeated option replaces the earlier value.
 */
#include "panel/PanelCommandLine.h"

#include "panel/PanelText.h"

#include <wchar.h>

namespace {

// An option as a user or a configuration may write it: /name or -name, in any case.
bool IsOption(const std::wstring& argument, const wchar_t* name) {
    // The size test turns away a lone slash or hyphen, which has no name after it.
    return argument.size() > 1 && (argument[0] == L'/' || argument[0] == L'-') &&
           _wcsicmp(argument.c_str() + 1, name) == 0;
}

// What the option takes, and why its value was not taken.
std::wstring Refusal(UINT takes, bool given, const std::wstring& value) {
    return given ? PanelFormat(TXT_VALUE_REFUSED, {PanelText(takes), value})
                 : PanelFormat(TXT_VALUE_MISSING, {PanelText(takes)});
}

} // namespace

bool ParsePanelCommandLine(const std::vector<std::wstring>& arguments, PanelCommandLine* line,
                           std::wstring* error) {
    *line = PanelCommandLine();
    for (size_t i = 0; i < arguments.size(); ++i) {
        // Tells a value that is absent from one given as empty text, which Refusal words
        // differently.
        const bool hasValue = i + 1 < arguments.size();
        const std::wstring value = hasValue ? arguments[i + 1] : std::wstring();
        if (IsOption(arguments[i], L"help") || IsOption(arguments[i], L"?")) {
            if (arguments.size() != 1) {
                *error = PanelFormat(TXT_HELP_ALONE, {arguments[i]});
                return false;
            }
            line->help = true;
        } else if (IsOption(arguments[i], L"instance")) {
            wchar_t* end = NULL;
            const unsigned long long number = wcstoull(value.c_str(), &end, 10);
            // wcstoull alone would accept blanks and signs, so the first character must be a
            // digit: "-1" and "2x" are refused. A number too long for it comes back as the largest
            // value and fails the range test.
            if (value.empty() || value[0] < L'0' || value[0] > L'9' || *end != 0 || number == 0 ||
                number > 0xFFFFFFFFull) {
                *error = Refusal(TXT_BAD_INSTANCE, hasValue, value);
                return false;
            }
            line->instance = static_cast<uint32_t>(number);
            // Steps over the value so that the loop does not read it as an option.
            ++i;
        } else if (IsOption(arguments[i], L"report")) {
            if (value.empty()) {
                *error = Refusal(TXT_REPORT_NEEDS_FILE, hasValue, value);
                return false;
            }
            line->report = true;
            line->reportFile = value;
            ++i;
        } else {
            *error = PanelFormat(TXT_BAD_ARGUMENT, {arguments[i]});
            return false;
        }
    }
    return true;
}
