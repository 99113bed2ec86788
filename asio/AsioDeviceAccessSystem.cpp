#include "asio/AsioServer.h"

// The product talks to the kernel driver through the system's own functions.
void PrepareDeviceAccess(HMODULE) {}
