#pragma once

#include <string>

// Writes the report as UTF-8 with its byte order mark, so that any editor reads
// channel names beyond ASCII. The text goes to a file beside the target first and
// replaces it only once complete, so a failed write leaves no half report. false
// with the reason in words.
bool WritePanelReport(const std::wstring& path, const std::wstring& text, std::wstring* error);
