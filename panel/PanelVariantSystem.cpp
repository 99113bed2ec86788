/*
 * Ties the panel to movra_asio.dll; linking both variants would define each function twice.
 */
#include "panel/PanelVariant.h"

const wchar_t* PanelDriverFile() {
    return L"movra_asio.dll";
}

bool PanelForVirtualDevice() {
    return false;
}
