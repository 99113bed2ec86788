/*
 * Formats, copies, converts and edits zero-terminated 8-bit and UTF-16 text in buffers the caller
 * owns. Most exported functions are thin overloads over templates: formatting ends in VPrintfImpl,
 * which turns the run-time's result into a Windows error code, while copy and append end in
 * CopyAt, which cuts and terminates. The in-place edits take no size, because they only overwrite
 * or shorten. Comparison, left trim and replacement need non-null pointers.
 */
#include "libwn/WnString.h"

#include "libwn/WnTrace.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <vector>

namespace {

// The run-time's bounded formatting reports a cut text as -1 with errno untouched.
DWORD MapFormatResult(int result, int error) {
    if (result >= 0) {
        return ERROR_SUCCESS;
    }
    // Tested before the real error codes: a negative result with errno still 0 means the text was
    // cut and the buffer holds its beginning.
    if (error == 0) {
        return ERROR_BUFFER_OVERFLOW;
    }
    if (error == EINVAL) {
        return ERROR_INVALID_PARAMETER;
    }
    return static_cast<DWORD>(error);
}

inline int Vsnprintf(char* buffer, size_t maxChars, const char* format, va_list args) {
    return _vsnprintf_s(buffer, maxChars, _TRUNCATE, format, args);
}

inline int Vsnprintf(wchar_t* buffer, size_t maxChars, const wchar_t* format, va_list args) {
    return _vsnwprintf_s(buffer, maxChars, _TRUNCATE, format, args);
}

template <class C> DWORD VPrintfImpl(C* buffer, size_t maxChars, const C* format, va_list args) {
    // Checked here rather than left to the run-time, whose invalid-parameter
    // handler may end the process.
    if (buffer == NULL || maxChars == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    if (format == NULL) {
        buffer[0] = 0;
        return ERROR_INVALID_PARAMETER;
    }
    // A successful call does not reset errno, so a value left by earlier code would make a cut
    // text look like another failure.
    errno = 0;
    const int result = Vsnprintf(buffer, maxChars, format, args);
    return MapFormatResult(result, errno);
}

// A UTF-16 character stored in 8 bits keeps its low byte.
inline char ConvertChar(char*, char c) {
    return c;
}
inline char ConvertChar(char*, wchar_t c) {
    return static_cast<char>(c & 0xFF);
}
inline wchar_t ConvertChar(wchar_t*, wchar_t c) {
    return c;
}

// count indexes dest, count - start indexes source. start must be below maxChars, because the
// terminator is written even when nothing is copied. With maxChars 4, start 1 and source "xyz", x
// and y land at 1 and 2, dest[3] becomes 0 and 3 is returned.
template <class D, class S> size_t CopyAt(D* dest, size_t start, const S* source, size_t maxChars) {
    size_t count = start;
    if (source != NULL) {
        for (; source[count - start] != 0 && count + 1 < maxChars; ++count) {
            dest[count] = ConvertChar(dest, source[count - start]);
        }
    }
    dest[count] = 0;
    return count;
}

template <class D, class S> size_t Copy(D* dest, const S* source, size_t maxChars) {
    WN_ERROR_ASSERT_TEXT(maxChars > 0 && dest != NULL, "maxChars>0");
    if (maxChars == 0 || dest == NULL) {
        return 0;
    }
    return CopyAt(dest, 0, source, maxChars);
}

template <class D, class S> size_t Append(D* dest, const S* source, size_t maxChars) {
    WN_ERROR_ASSERT_TEXT(maxChars > 0 && dest != NULL, "maxChars>0");
    if (maxChars == 0 || dest == NULL) {
        return 0;
    }
    size_t length = 0;
    // Stops at maxChars - 1 at the latest, so a dest with no terminator inside its size is not
    // read past its end; CopyAt then terminates it in the last place.
    while (length + 1 < maxChars && dest[length] != 0) {
        ++length;
    }
    return CopyAt(dest, length, source, maxChars);
}

template <class C> size_t Length(const C* text) {
    size_t n = 0;
    if (text != NULL) {
        while (text[n] != 0) {
            ++n;
        }
    }
    return n;
}

inline bool IsSpace(wchar_t c) {
    return c == L' ' || (c >= 9 && c <= 13);
}

// Maps a to z onto A to Z and leaves every other character as it is, whatever the locale.
inline wchar_t FoldAsciiLower(wchar_t c) {
    return (c >= L'a' && c <= L'z') ? c - L'a' + L'A' : c;
}

} // namespace

DWORD WnStringVPrintf_impl(char* buffer, size_t maxChars, const char* format, va_list args) {
    return VPrintfImpl(buffer, maxChars, format, args);
}

DWORD WnStringVPrintf_impl(wchar_t* buffer, size_t maxChars, const wchar_t* format, va_list args) {
    return VPrintfImpl(buffer, maxChars, format, args);
}

DWORD WnStringPrintfQuiet(char* buffer, size_t maxChars, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const DWORD result = WnStringVPrintf_impl(buffer, maxChars, format, args);
    va_end(args);
    return result;
}

DWORD WnStringPrintfQuiet(wchar_t* buffer, size_t maxChars, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const DWORD result = WnStringVPrintf_impl(buffer, maxChars, format, args);
    va_end(args);
    return result;
}

DWORD WnStringPrintf(wchar_t* buffer, size_t maxChars, const wchar_t* format, ...) {
    WN_ASSERT_TEXT(buffer != NULL, "buffer!=NULL");
    WN_ASSERT_TEXT(format != NULL, "format!=NULL");
    va_list args;
    va_start(args, format);
    const DWORD result = WnStringVPrintf_impl(buffer, maxChars, format, args);
    va_end(args);
    // The asserts only trace, so null arguments still arrive here as ERROR_INVALID_PARAMETER. An
    // overflow implies a non-null, terminated buffer, which can therefore be printed.
    if (result == ERROR_BUFFER_OVERFLOW) {
        WN_TRACE_WARNING("WnStringPrintf: string truncated to '%S'\n", buffer);
    } else if (result == ERROR_INVALID_PARAMETER) {
        WN_TRACE_ERROR("WnStringPrintf: invalid parameter\n");
    } else if (result != ERROR_SUCCESS) {
        WN_TRACE_ERROR("WnStringPrintf: failed, err=0x%08X\n", result);
    }
    return result;
}

size_t WnStringCopy(char* dest, const char* source, size_t maxChars) {
    return Copy(dest, source, maxChars);
}
size_t WnStringCopy(char* dest, const wchar_t* source, size_t maxChars) {
    return Copy(dest, source, maxChars);
}
size_t WnStringCopy(wchar_t* dest, const wchar_t* source, size_t maxChars) {
    return Copy(dest, source, maxChars);
}
size_t WnStringAppend(char* dest, const char* source, size_t maxChars) {
    return Append(dest, source, maxChars);
}
size_t WnStringAppend(char* dest, const wchar_t* source, size_t maxChars) {
    return Append(dest, source, maxChars);
}
size_t WnStringAppend(wchar_t* dest, const wchar_t* source, size_t maxChars) {
    return Append(dest, source, maxChars);
}

size_t WnStringToAnsi(char* dest, const wchar_t* source, size_t maxChars) {
    if (dest == NULL || maxChars == 0) {
        return 0;
    }
    dest[0] = 0;
    if (source == NULL || source[0] == 0) {
        return 0;
    }
    // Converts the whole text into a temporary buffer, since the call fails rather than cuts when
    // the destination is too small. The size includes the terminator: 1 means empty, 0 a failure.
    const int bytes = WideCharToMultiByte(CP_ACP, 0, source, -1, NULL, 0, NULL, NULL);
    if (bytes <= 1) {
        return 0;
    }
    std::vector<char> ansi(static_cast<size_t>(bytes));
    WideCharToMultiByte(CP_ACP, 0, source, -1, ansi.data(), bytes, NULL, NULL);
    // The bytes of whole characters that fit, lead and trail bytes together.
    size_t length = 0;
    while (ansi[length] != 0) {
        // A lead byte just before the terminator counts as 1, so the loop cannot step over the
        // end. With maxChars 4, one single-byte and two double-byte characters, length goes 0, 1,
        // 3; the last needs 3 + 2 + 1 = 6 bytes and is left out whole.
        const size_t width = IsDBCSLeadByte(static_cast<BYTE>(ansi[length])) &&
                                     ansi[length + 1] != 0
                                 ? 2
                                 : 1;
        if (length + width + 1 > maxChars) {
            break;
        }
        length += width;
    }
    memcpy(dest, ansi.data(), length);
    dest[length] = 0;
    return length;
}

size_t WnStringLength(const char* text) {
    return Length(text);
}
size_t WnStringLength(const wchar_t* text) {
    return Length(text);
}

bool WnStringEqualNoCase(const wchar_t* a, const wchar_t* b) {
    for (;; ++a, ++b) {
        // A shorter text ends the loop here, its terminator differing from the other's character,
        // so neither pointer passes its end.
        if (FoldAsciiLower(*a) != FoldAsciiLower(*b)) {
            return false;
        }
        if (*a == 0) {
            return true;
        }
    }
}

bool WnStringRemoveQuotes(wchar_t* text, wchar_t quote) {
    const size_t length = Length(text);
    if (length < 2 || text[0] != quote || text[length - 1] != quote) {
        return false;
    }
    // The ranges overlap, hence a move. A quoted ab has length 4: two characters move to the front
    // and text[2] becomes 0.
    wmemmove(text, text + 1, length - 2);
    text[length - 2] = 0;
    return true;
}

bool WnStringTrimLeft(wchar_t* text) {
    size_t skip = 0;
    while (IsSpace(text[skip])) {
        ++skip;
    }
    if (skip == 0) {
        return false;
    }
    // The + 1 takes the terminator along, so a text of white space alone becomes empty.
    wmemmove(text, text + skip, Length(text + skip) + 1);
    return true;
}

bool WnStringTrimRight(wchar_t* text) {
    size_t length = Length(text);
    const size_t original = length;
    while (length > 0 && IsSpace(text[length - 1])) {
        --length;
    }
    text[length] = 0;
    return length != original;
}

size_t WnStringReplaceChars(wchar_t* text, const wchar_t* charSet, wchar_t replacement) {
    size_t count = 0;
    for (; *text != 0; ++text) {
        // wcschr would also match a zero, but the loop ends before searching for one. A character
        // equal to its replacement still counts.
        if (wcschr(charSet, *text) != NULL) {
            *text = replacement;
            ++count;
        }
    }
    return count;
}
