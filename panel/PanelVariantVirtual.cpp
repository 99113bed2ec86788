/*
 * Ties the panel to movra_asio_virtual.dll; file name and flag must change together.
 */
#include "panel/PanelVariant.h"

const wchar_t* PanelDriverFile() {
    return L"movra_asio_virtual.dll";
}

bool PanelForVirtualDevice() {
    return true;
}
