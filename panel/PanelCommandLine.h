#pragma once

#include <stdint.h>
#include <string>
#include <vector>

// MovraControlPanel.exe [/instance N] [/report FILE] | /help: the instance is the
// AsioInstanceNumber of a custom.ini section (as the driver's controlPanel passes
// it); with /report the report is written without a window; /help (or /?) asks
// for the usage alone.
struct PanelCommandLine {
    uint32_t instance = 0; // 0: the first instance of custom.ini
    bool report = false;
    std::wstring reportFile;
    bool help = false;
};

// The arguments after the program's name. false with one sentence in *error that
// names what the argument would take.
bool ParsePanelCommandLine(const std::vector<std::wstring>& arguments, PanelCommandLine* line,
                           std::wstring* error);
