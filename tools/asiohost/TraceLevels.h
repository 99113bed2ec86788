#pragma once

// A list of a driver's trace levels as a user gives it.

#include "tools/common/DriverTraceSettings.h"

#include <windows.h>

#include <string>
#include <vector>

// A comma-separated list of levels: each a level's name or its short name, in any
// case, or a bit number from 0 to 31, or all for every named level. false with a
// one-line *error that names --level and what is allowed.
bool ParseLevelList(const std::string& text, const std::vector<TraceLevel>& levels, DWORD* mask,
                    std::string* error);
