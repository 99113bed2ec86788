#pragma once

#include <windows.h>
#include <stdarg.h>
#include <stddef.h>

// Bounded formatting with the Microsoft run-time meaning of the conversions (%s is
// the format's own width, %S the other one). The output is always terminated inside
// the buffer. Results: 0; 111 (ERROR_BUFFER_OVERFLOW) when the text was cut, which
// leaves the cut text; 87 (ERROR_INVALID_PARAMETER) for a null buffer or format or
// a zero size. These forms never trace: the trace module formats with them.
DWORD WnStringVPrintf_impl(char* buffer, size_t maxChars, const char* format, va_list args);
DWORD WnStringVPrintf_impl(wchar_t* buffer, size_t maxChars, const wchar_t* format, va_list args);
DWORD WnStringPrintfQuiet(char* buffer, size_t maxChars, const char* format, ...);
DWORD WnStringPrintfQuiet(wchar_t* buffer, size_t maxChars, const wchar_t* format, ...);

// As WnStringPrintfQuiet, and traces a cut text (Warning) or any other failure (Error).
DWORD WnStringPrintf(wchar_t* buffer, size_t maxChars, const wchar_t* format, ...);

// Copy and append write at most maxChars - 1 characters and the terminator; longer
// text is cut silently. A UTF-16 source in an 8-bit destination keeps the low
// 8 bits of each character. Copy returns the characters copied, append the
// resulting length. A null source counts as empty.
size_t WnStringCopy(char* dest, const char* source, size_t maxChars);
size_t WnStringCopy(char* dest, const wchar_t* source, size_t maxChars);
size_t WnStringCopy(wchar_t* dest, const wchar_t* source, size_t maxChars);
size_t WnStringAppend(char* dest, const char* source, size_t maxChars);
size_t WnStringAppend(char* dest, const wchar_t* source, size_t maxChars);
size_t WnStringAppend(wchar_t* dest, const wchar_t* source, size_t maxChars);

// Text for a program that reads 8-bit text in the system's ANSI code page (an ASIO
// host's names and messages): converted, not cut to 8 bits, with '?' for a character
// the code page lacks, ending within maxChars without a character cut in two.
// Returns the bytes written before the terminator.
size_t WnStringToAnsi(char* dest, const wchar_t* source, size_t maxChars);

size_t WnStringLength(const char* text);
size_t WnStringLength(const wchar_t* text);

// Folds only 'a' to 'z'.
bool WnStringEqualNoCase(const wchar_t* a, const wchar_t* b);

// Removes a leading and a trailing quote when both are there (at least 2 characters).
bool WnStringRemoveQuotes(wchar_t* text, wchar_t quote);

// White space is the space and the characters 9 to 13.
bool WnStringTrimLeft(wchar_t* text);
bool WnStringTrimRight(wchar_t* text);

// Replaces in place every character that occurs in charSet; returns the count.
size_t WnStringReplaceChars(wchar_t* text, const wchar_t* charSet, wchar_t replacement);
