#include "asio/AsioServer.h"
#include "vdev/VirtualDevice.h"

// The driver for the virtual device: the bus takes the seam before anything
// reaches it, with one device of the default profile plugged in.
void PrepareDeviceAccess() {
    if (vdev::VirtualBus::Install()) {
        vdev::VirtualBus::Instance().AddDevice(vdev::DefaultDeviceProfile());
    }
}
