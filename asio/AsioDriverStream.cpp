// Buffers, the streaming thread, sample rate, clock sources and stream format.
#include "asio/AsioDriver.h"

#include "libwn/WnTrace.h"

ASIOError AsioDriver::createBuffers(ASIOBufferInfo*, long, long, ASIOCallbacks*) {
    return ASE_NotPresent;
}

ASIOError AsioDriver::disposeBuffers() {
    return ASE_NotPresent;
}

ASIOError AsioDriver::start() {
    return ASE_NotPresent;
}

ASIOError AsioDriver::stop() {
    return ASE_NotPresent;
}

ASIOError AsioDriver::canSampleRate(ASIOSampleRate) {
    return ASE_NotPresent;
}

ASIOError AsioDriver::getSampleRate(ASIOSampleRate*) {
    return ASE_NotPresent;
}

ASIOError AsioDriver::setSampleRate(ASIOSampleRate) {
    return ASE_NotPresent;
}

ASIOError AsioDriver::getClockSources(ASIOClockSource*, long*) {
    return ASE_NotPresent;
}

ASIOError AsioDriver::setClockSource(long) {
    return ASE_NotPresent;
}

DWORD AsioDriver::ThreadMain() {
    return 0;
}
