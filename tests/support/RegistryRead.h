#pragma once

#include <windows.h>

#include <string>
#include <vector>

// Reading the real registry in tests, with what is missing named in the result.
extern const wchar_t kNoKey[];   // "<no key>"
extern const wchar_t kNoValue[]; // "<no value>"

bool KeyExists(HKEY root, const std::wstring& path);
// The REG_SZ value, or kNoKey / kNoValue; another type reads as "<type N>".
std::wstring ReadValue(HKEY root, const std::wstring& path, const wchar_t* name);
std::vector<std::wstring> SubKeys(HKEY root, const std::wstring& path);
// Value names; the default value reads as "".
std::vector<std::wstring> ValueNames(HKEY root, const std::wstring& path);
