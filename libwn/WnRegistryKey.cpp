/*
 * Wraps one registry key: opening or creating stores it, and the value operations then work on the
 * stored key and assert that there is one. Results are Win32 codes passed through, except where
 * the stored type or length does not suit the caller. The query methods add the checks the
 * registry leaves to its callers: type, exact length and string termination.
 */
#include "libwn/WnRegistryKey.h"

#include "libwn/WnTrace.h"

DWORD WnRegistryKey::Open(HKEY parent, LPCWSTR subKey, REGSAM access) {
    // The call below writes over mKey, so a key still held would leak without this.
    Close();
    return RegOpenKeyExW(parent, subKey, 0, access, &mKey);
}

DWORD WnRegistryKey::Create(HKEY parent, LPCWSTR subKey, REGSAM access) {
    Close();
    // Opens the key if it exists already. The disposition is not asked for, so the caller cannot
    // tell the two cases apart. A key created here outlasts a restart, being non-volatile.
    return RegCreateKeyExW(parent, subKey, 0, NULL, REG_OPTION_NON_VOLATILE, access, NULL, &mKey,
                           NULL);
}

DWORD WnRegistryKey::Close() {
    if (mKey == NULL) {
        return ERROR_SUCCESS;
    }
    const DWORD result = RegCloseKey(mKey);
    // Forgotten whatever RegCloseKey returned, so the key is not closed twice.
    mKey = NULL;
    return result;
}

DWORD WnRegistryKey::DeleteSubKey(LPCWSTR subKey) {
    WN_ASSERT(IsValid());
    // RegDeleteKeyW refuses a key that still has subkeys; these have to be deleted first.
    return RegDeleteKeyW(mKey, subKey);
}

DWORD WnRegistryKey::DeleteValue(LPCWSTR valueName) {
    WN_ASSERT(IsValid());
    return RegDeleteValueW(mKey, valueName);
}

// Call with index 0, 1, 2 and so on until ERROR_NO_MORE_ITEMS. nameChars counts the terminator's
// place. It is passed by value, so the length the registry writes back is lost and the caller
// relies on the terminator. Deleting or adding values during the walk shifts the indexes.
DWORD WnRegistryKey::EnumValue(DWORD index, wchar_t* name, DWORD nameChars, DWORD* type) {
    WN_ASSERT(IsValid());
    return RegEnumValueW(mKey, index, name, &nameChars, NULL, type, NULL, NULL);
}

DWORD WnRegistryKey::SetDword(LPCWSTR valueName, DWORD value) {
    WN_ASSERT(IsValid());
    return RegSetValueExW(mKey, valueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof(value));
}

DWORD WnRegistryKey::SetString(LPCWSTR valueName, LPCWSTR text, DWORD type) {
    WN_ASSERT(IsValid());
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        WN_TRACE_ERROR("WnRegistryKey::SetString: type=%u invalid\n", type);
        return ERROR_BAD_FORMAT;
    }
    // The registry counts bytes, not characters, and expects the terminator to be included: "abc"
    // gives (3 + 1) * 2 = 8.
    const DWORD bytes = static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t));
    return RegSetValueExW(mKey, valueName, 0, type, reinterpret_cast<const BYTE*>(text), bytes);
}

DWORD WnRegistryKey::QueryDword(LPCWSTR valueName, DWORD* value) {
    WN_ASSERT(IsValid());
    DWORD type = REG_NONE;
    // Read into a local, so that *value changes only after all checks have passed.
    DWORD data = 0;
    DWORD bytes = sizeof(data);
    const DWORD result =
        RegQueryValueExW(mKey, valueName, NULL, &type, reinterpret_cast<BYTE*>(&data), &bytes);
    // A value longer than a DWORD does not fit and is reported as more data.
    if (result != ERROR_SUCCESS && result != ERROR_MORE_DATA) {
        return result;
    }
    // A shorter value is read with success, hence the length check: 2 bytes of REG_DWORD fail
    // here, as do 4 bytes of REG_BINARY. An 8-byte value arrives as ERROR_MORE_DATA. A missing
    // value has already returned the registry's own code above.
    if (result == ERROR_MORE_DATA || type != REG_DWORD || bytes != sizeof(data)) {
        WN_TRACE_ERROR("WnRegistryKey::QueryDword: type or length invalid\n");
        return ERROR_BAD_FORMAT;
    }
    *value = data;
    return ERROR_SUCCESS;
}

DWORD WnRegistryKey::QueryString(LPCWSTR valueName, wchar_t* buffer, DWORD maxChars) {
    WN_ASSERT(IsValid());
    // With no room for even a terminator the buffer must not be written, so this is checked before
    // anything else.
    if (maxChars < 1) {
        WN_TRACE_ERROR("WnRegistryKey::QueryString: maxChars=%u invalid\n", maxChars);
        return ERROR_INVALID_PARAMETER;
    }
    DWORD type = REG_NONE;
    DWORD bytes = maxChars * sizeof(wchar_t);
    const DWORD result =
        RegQueryValueExW(mKey, valueName, NULL, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
    if (result != ERROR_SUCCESS) {
        // Includes ERROR_MORE_DATA, after which the buffer's content is undefined: a text that is
        // too long is not returned in part.
        buffer[0] = 0;
        return result;
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        WN_TRACE_ERROR("WnRegistryKey::QueryString: unexpected type %u\n", type);
        buffer[0] = 0;
        return ERROR_BAD_FORMAT;
    }
    // The registry does not guarantee a terminator, so the end is checked by hand. With maxChars =
    // 4, "abc" stored without one gives 6 bytes, n = 3, and the terminator goes to buffer[3].
    // "abcd" without one gives n = 4: no room is left, so the last character is replaced and "abc"
    // returned with the overflow code. An odd byte count is rounded down to whole characters.
    const DWORD n = bytes / sizeof(wchar_t);
    WN_ASSERT_TEXT(n <= maxChars, "n<=maxChars");
    if (n == 0) {
        // A value of zero length is a success with an empty string.
        buffer[0] = 0;
    } else if (buffer[n - 1] == 0) {
        // complete as stored
    } else if (n < maxChars) {
        buffer[n] = 0;
    } else {
        buffer[maxChars - 1] = 0;
        return ERROR_BUFFER_OVERFLOW;
    }
    return ERROR_SUCCESS;
}
