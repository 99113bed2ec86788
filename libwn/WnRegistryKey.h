#pragma once

#include <windows.h>

// An open registry key, closed by Close and the destructor. The operations return
// the registry's own result (0 = success); only format problems are traced.
class WnRegistryKey {
public:
    WnRegistryKey() : mKey(NULL) {}
    ~WnRegistryKey() { Close(); }
    WnRegistryKey(const WnRegistryKey&) = delete;
    WnRegistryKey& operator=(const WnRegistryKey&) = delete;

    bool IsValid() const { return mKey != NULL; }
    HKEY GetKey() const { return mKey; }

    DWORD Open(HKEY parent, LPCWSTR subKey, REGSAM access);
    DWORD Create(HKEY parent, LPCWSTR subKey, REGSAM access);
    DWORD Close();

    DWORD DeleteSubKey(LPCWSTR subKey);
    DWORD DeleteValue(LPCWSTR valueName);
    DWORD EnumValue(DWORD index, wchar_t* name, DWORD nameChars, DWORD* type);
    DWORD SetDword(LPCWSTR valueName, DWORD value);
    // type must be REG_SZ or REG_EXPAND_SZ; the text is written with its terminator.
    DWORD SetString(LPCWSTR valueName, LPCWSTR text, DWORD type);
    // 11 (ERROR_BAD_FORMAT) for a value that is not a 4-byte REG_DWORD; the output
    // is left as it was on any failure.
    DWORD QueryDword(LPCWSTR valueName, DWORD* value);
    // REG_SZ or REG_EXPAND_SZ (unexpanded). On any failure the buffer holds an empty
    // string; a stored text without terminator that fills the buffer is cut by one
    // character and gives 111 (ERROR_BUFFER_OVERFLOW).
    DWORD QueryString(LPCWSTR valueName, wchar_t* buffer, DWORD maxChars);

private:
    HKEY mKey;
};
