#pragma once

// What differs between the panel of the product and the panel for the virtual
// device, decided at link time: one of the two variant files is linked in.

// The file name of the driver DLL beside the panel, whose trace settings it shows.
const wchar_t* PanelDriverFile();

// true in the panel for the virtual device, whose profile file sets what the
// kernel driver would.
bool PanelForVirtualDevice();
