#pragma once

#include "asio/AsioDriver.h"
#include "tests/support/DriverObject.h"
#include "tests/support/VirtualBusFixture.h"

#include <string>

// A driver object of one configured instance against the virtual bus. The
// configuration is a real custom.ini in a folder of the test's own.
class DriverTest : public VirtualBusTest {
protected:
    static const GUID kClsid;
    static const GUID kOtherClsid;

    void SetUp() override;
    void TearDown() override;

    // Writes custom.ini with one instance (kClsid) plus the extra lines of its
    // section, and loads it.
    void Configure(const std::wstring& extraLines = L"");
    // Writes and loads custom.ini with exactly this text.
    void ConfigureText(const std::wstring& text);
    static std::wstring GuidText(const GUID& guid);
    // A new driver object for the CLSID, through its class's creation function.
    IASIO* Create(const GUID& clsid = kClsid);
    // Creates and initialises; the result is the driver or NULL.
    IASIO* CreateInitialised(const GUID& clsid = kClsid);
    void ReleaseDriver();

    std::wstring mFolder;
    IASIO* mDriver = nullptr;
};
