#pragma once

#include <string>
#include <vector>

// A read-only ini file, read like custom.ini (Win32 code page, sections and keys
// compared without case), for the other files of that form. A key may be repeated:
// Values gives each of its values.
class MovraIniFile {
public:
    MovraIniFile();
    ~MovraIniFile();
    MovraIniFile(const MovraIniFile&) = delete;
    MovraIniFile& operator=(const MovraIniFile&) = delete;

    // false when the file cannot be read or the text is not an ini file.
    bool LoadFile(const wchar_t* path);
    bool LoadText(const std::string& text);

    // Both in the order of the file.
    std::vector<std::wstring> Sections() const;
    std::vector<std::wstring> Keys(const wchar_t* section) const;
    // NULL when the key is absent; the first value of a repeated key.
    const wchar_t* Value(const wchar_t* section, const wchar_t* key) const;
    // Every value of the key, in the order of the file (none when it is absent).
    std::vector<std::wstring> Values(const wchar_t* section, const wchar_t* key) const;

private:
    class Impl;
    Impl* mImpl;
};
