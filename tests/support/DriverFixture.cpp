/*
 * Gives each test a driver object configured from a custom.ini in a temporary folder of its own.
 * SetUp makes the folder and loads default settings; a test may load others, then creates a
 * driver, which the fixture owns. TearDown releases that driver before it removes the file and
 * folder.
 */
#include "tests/support/DriverFixture.h"

#include "movra_api_lib/MovraConfigSettings.h"

const GUID DriverTest::kClsid = {
    0x5e1f0a01, 0x7c2b, 0x4d3e, {0x8f, 0x90, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6}};
const GUID DriverTest::kOtherClsid = {
    0x5e1f0a02, 0x7c2b, 0x4d3e, {0x8f, 0x90, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6}};

std::wstring DriverTest::GuidText(const GUID& guid) {
    wchar_t text[64];
    StringFromGUID2(guid, text, 64);
    return text;
}

void DriverTest::SetUp() {
    VirtualBusTest::SetUp();
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // Process ID and counter keep folders apart between runs and between tests: the first test in
    // process 1234 gets "movra-driver-1234-1".
    static int counter = 0;
    mFolder = std::wstring(temp) + L"movra-driver-" + std::to_wstring(GetCurrentProcessId()) +
              L"-" + std::to_wstring(++counter);
    CreateDirectoryW(mFolder.c_str(), NULL);
    SetProcessExeName(L"host.exe");
    Configure();
}

void DriverTest::TearDown() {
    ReleaseDriver();
    // RemoveDirectoryW only removes an empty folder, so the file goes first.
    DeleteFileW((mFolder + L"\\custom.ini").c_str());
    RemoveDirectoryW(mFolder.c_str());
    VirtualBusTest::TearDown();
}

void DriverTest::Configure(const std::wstring& extraLines) {
    GUID audioClass = vdev::kVirtualInterfaceClass;
    audioClass.Data1 -= 1;
    // extraLines sits before the [ASIO1] header, so plain key lines land in [ASIO].
    const std::wstring text = L"[DriverInterface]\r\nInterfaceGUID=" + GuidText(audioClass) +
                              L"\r\n[ASIO]\r\nAsioDriverGUID=" + GuidText(kClsid) +
                              L"\r\nAsioDisplayName=Test Driver\r\nAsioInstanceNumber=1\r\n" +
                              extraLines + L"\r\n[ASIO1]\r\nAsioDriverGUID=" +
                              GuidText(kOtherClsid) + L"\r\nAsioDisplayName=Other\r\n";
    ConfigureText(text);
}

void DriverTest::ConfigureText(const std::wstring& text) {
    const std::wstring path = mFolder + L"\\custom.ini";
    // CREATE_ALWAYS replaces an earlier configuration. Share mode 0 shuts out other opens, so the
    // handle must be closed before the settings are loaded.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // custom.ini is 8-bit text in the system's code page; these lines are ASCII.
    const std::string bytes(text.begin(), text.end());
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, NULL);
    CloseHandle(file);
    ASSERT_EQ(gConfigSettings.LoadSettingsFromFile(path.c_str()), ZSTATUS_SUCCESS);
}

IASIO* DriverTest::Create(const GUID& clsid) {
    // Drops the previous driver, so pointers from earlier calls must not be used again.
    ReleaseDriver();
    mDriver = CreateDriverObject(clsid);
    return mDriver;
}

IASIO* DriverTest::CreateInitialised(const GUID& clsid) {
    IASIO* driver = Create(clsid);
    if (driver == NULL || driver->init(NULL) != ASIOTrue) {
        // After a failed init, mDriver still holds the object until the next Create or
        // ReleaseDriver.
        return NULL;
    }
    return driver;
}

void DriverTest::ReleaseDriver() {
    if (mDriver != nullptr) {
        mDriver->Release();
        // Clearing the pointer makes a repeated call harmless, as when TearDown follows a test's
        // own release.
        mDriver = nullptr;
    }
}
