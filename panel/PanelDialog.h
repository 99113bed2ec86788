#pragma once

#include "panel/PanelModel.h"

#include <windows.h>

#include <string>

// Shows the panel's window for the model until the user closes it.
void RunPanelDialog(HINSTANCE instance, PanelModel& model, const std::wstring& programPath);
