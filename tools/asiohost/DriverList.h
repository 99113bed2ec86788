#pragma once

// The driver list in the registry and one driver created from it through COM.

#include "asio/AsioHostInterface.h"

#include <string>
#include <vector>

struct DriverEntry {
    std::wstring key; // the subkey name under HKLM\SOFTWARE\ASIO
    std::wstring clsidText;
    std::wstring description;
    std::wstring dllPath;
    CLSID clsid = GUID_NULL;
    bool clsidValid = false;
    bool classRegistered = false;
    bool dllPresent = false;
};

std::vector<DriverEntry> ListDrivers();

// The drivers that the other architecture's registry view lists and this one does
// not: a driver registered only for 32-bit hosts is invisible to a 64-bit host, and
// the other way round. *otherBits is 32 or 64, or 0 where there is no other view
// (32-bit Windows); the entries' DLLs are not looked for.
std::vector<DriverEntry> ListOtherArchitectureOnly(int* otherBits);

// Case-insensitive match on the key name.
bool FindDriver(const std::wstring& name, DriverEntry* entry);
// The one-line error for a name FindDriver did not find, saying so when the other
// architecture lists it.
std::string UnknownDriverError(const std::wstring& name);

// Text for the console: anything outside printable ASCII becomes '?'.
std::string Ascii(const std::wstring& text);
std::string Ascii(const char* text, size_t maxChars);

const char* AsioErrorName(ASIOError error);

class DriverInstance;
// The standard rates the driver accepts (canSampleRate), PCM's or DSD's: a host can
// only try rates, and the two kinds lie far apart (DSD's are 64 times a PCM rate and
// more). Listed in rising order.
std::vector<double> AcceptedRates(DriverInstance& driver, bool dsd);
// "44100, 48000 Hz", or "none".
std::string RateListText(const std::vector<double>& rates);

// A created and initialised driver. Close (and the destructor) undo as much as was
// done, in the order a host must: stop, disposeBuffers, Release.
class DriverInstance {
public:
    DriverInstance() = default;
    DriverInstance(const DriverInstance&) = delete;
    DriverInstance& operator=(const DriverInstance&) = delete;
    ~DriverInstance() { Close(); }

    // false with a one-line reason in *error; nothing is left created then.
    bool Open(const DriverEntry& entry, std::string* error);
    // The same, but a driver whose init fails is kept until Close, so that its name,
    // version and error message can still be asked for (*initFailed set then).
    bool Open(const DriverEntry& entry, std::string* error, bool* initFailed);
    void Close();

    IASIO* operator->() const { return mAsio; }
    IASIO* Get() const { return mAsio; }
    // The driver's error message, or "(the driver gave no message)"; ErrorText leaves it
    // empty then.
    std::string ErrorMessage() const;
    std::string ErrorText() const;

    // Stops a started driver and keeps its buffers, for what a host reads of the run
    // before it disposes of them.
    void Stop();
    bool BuffersCreated() const { return mBuffersCreated; }

    void SetBuffersCreated(bool created) { mBuffersCreated = created; }
    void SetStarted(bool started) { mStarted = started; }

private:
    IASIO* mAsio = nullptr;
    bool mBuffersCreated = false;
    bool mStarted = false;
};
