#pragma once

// The levels of a driver's trace as its settings key names them, and a list of them
// as a user gives it.

#include <windows.h>

#include <string>
#include <vector>

struct TraceLevel {
    int bit;
    std::string name; // empty for a bit the driver does not name
};

// A value name of the settings key that holds a level: two digits, the bit, then
// nothing or ": " and the level's name. false for any other value.
bool ParseLevelValueName(const std::wstring& valueName, TraceLevel* level);

// The part of a level's name before its first comma, which a list can hold.
std::string ShortLevelName(const std::string& name);

// A comma-separated list of levels: each a level's name or its short name, in any
// case, or a bit number from 0 to 31, or all for every named level. false with a
// one-line *error that names --level and what is allowed.
bool ParseLevelList(const std::string& text, const std::vector<TraceLevel>& levels, DWORD* mask,
                    std::string* error);
