#pragma once

#include <stdint.h>
#include <string>
#include <vector>

// MovraControlPanel.exe [/instance N] [/report FILE]: the instance is the
// AsioInstanceNumber of a custom.ini section (as the driver's controlPanel passes
// it); with /report the report is written without a window.
struct PanelCommandLine {
    uint32_t instance = 0; // 0: the first instance of custom.ini
    bool report = false;
    std::wstring reportFile;
};

// The arguments after the program's name. false with one sentence in *error.
bool ParsePanelCommandLine(const std::vector<std::wstring>& arguments, PanelCommandLine* line,
                           std::wstring* error);
