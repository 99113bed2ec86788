#pragma once

#include "panel/PanelModel.h"

#include <windows.h>

#include <string>

// Shows the panel's window for the model until the user closes it. false with the
// system's error when the window cannot be made (no desktop to show it on).
bool RunPanelDialog(HINSTANCE instance, PanelModel& model, const std::wstring& programPath,
                    DWORD* error);
