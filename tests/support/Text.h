#pragma once

#include <string>

// ASCII text of a wide string, for messages and expectations.
inline std::string Narrow(const std::wstring& text) {
    std::string narrow;
    for (wchar_t c : text) {
        narrow += static_cast<char>(c);
    }
    return narrow;
}
