/*
 * Reads keys, values and name lists from the registry for test expectations. Each call opens the
 * key itself with read access and closes it again, so no handle or state is kept between calls.
 * Failures come back as results: false, a marker text or an empty list.
 */
#include "tests/support/RegistryRead.h"

const wchar_t kNoKey[] = L"<no key>";
const wchar_t kNoValue[] = L"<no value>";

bool KeyExists(HKEY root, const std::wstring& path) {
    HKEY key = NULL;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

// The REG_SZ value, or kNoKey / kNoValue; another type reads as "<type N>".
std::wstring ReadValue(HKEY root, const std::wstring& path, const wchar_t* name) {
    HKEY key = NULL;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return kNoKey;
    }
    wchar_t buffer[512] = {0};
    // One character is held back from the size offered, so the zeroed buffer stays terminated even
    // when the stored string has no terminator. A value that does not fit makes the query fail and
    // reads as kNoValue.
    DWORD bytes = sizeof(buffer) - sizeof(wchar_t);
    DWORD type = REG_NONE;
    const LONG result =
        RegQueryValueExW(key, name, NULL, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS) {
        return kNoValue;
    }
    if (type != REG_SZ) {
        return L"<type " + std::to_wstring(type) + L">";
    }
    return buffer;
}

namespace {

// The names an enumeration function gives for the key, in its order.
template <class Enumerate>
std::vector<std::wstring> Names(HKEY root, const std::wstring& path, Enumerate enumerate) {
    // A key that cannot be opened gives the same empty list as a key without entries; KeyExists
    // tells the two apart.
    std::vector<std::wstring> names;
    HKEY key = NULL;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return names;
    }
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // Set anew in each round, because the enumeration call replaces the capacity with the
        // length of the name it returned.
        DWORD chars = ARRAYSIZE(name);
        if (enumerate(key, i, name, &chars) != ERROR_SUCCESS) {
            break;
        }
        names.push_back(name);
    }
    RegCloseKey(key);
    return names;
}

} // namespace

std::vector<std::wstring> SubKeys(HKEY root, const std::wstring& path) {
    return Names(root, path, [](HKEY key, DWORD i, wchar_t* name, DWORD* chars) {
        return RegEnumKeyExW(key, i, name, chars, NULL, NULL, NULL, NULL);
    });
}

std::vector<std::wstring> ValueNames(HKEY root, const std::wstring& path) {
    return Names(root, path, [](HKEY key, DWORD i, wchar_t* name, DWORD* chars) {
        return RegEnumValueW(key, i, name, chars, NULL, NULL, NULL, NULL);
    });
}
