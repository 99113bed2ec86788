// What the built files say of their version, read as Explorer and installers read it
// (the version resource, through version.dll), against what the driver answers a host
// (getDriverVersion, through its class factory) and what the tools print. Nothing of
// the driver is linked in: the number has to come out of the files.

#include "asio/AsioHostInterface.h"
#include "tests/support/StartProcess.h"
#include "tests/support/Text.h"

#include <gtest/gtest.h>

#include <objbase.h>
#include <stdio.h>
#include <string>
#include <vector>

namespace {

const bool k64Bit = sizeof(void*) == 8;

// The build tree's folder of this architecture: the test runs from its tests folder.
std::wstring BuildFolder() {
    wchar_t exe[MAX_PATH];
    const DWORD chars = GetModuleFileNameW(NULL, exe, MAX_PATH);
    if (chars == 0 || chars >= MAX_PATH) {
        return std::wstring();
    }
    std::wstring folder(exe);
    folder.erase(folder.find_last_of(L"\\/") + 1);
    wchar_t full[MAX_PATH];
    const std::wstring parent = folder + L"..\\";
    const DWORD fullChars = GetFullPathNameW(parent.c_str(), MAX_PATH, full, NULL);
    return fullChars != 0 && fullChars < MAX_PATH ? std::wstring(full) : std::wstring();
}

struct VersionResource {
    bool present = false;
    VS_FIXEDFILEINFO fixed = {};
    std::wstring company, description, fileVersion, internalName, originalName, product,
        productVersion;
};

VersionResource ReadVersionResource(const std::wstring& path) {
    VersionResource resource;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) {
        return resource;
    }
    std::vector<BYTE> data(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) {
        return resource;
    }
    void* value = NULL;
    UINT length = 0;
    if (!VerQueryValueW(data.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) {
        return resource;
    }
    resource.fixed = *static_cast<VS_FIXEDFILEINFO*>(value);
    // The strings of the first language the file lists, as Explorer shows them.
    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &value, &length) ||
        length < 4) {
        return resource;
    }
    const WORD* translation = static_cast<WORD*>(value);
    wchar_t block[64];
    swprintf(block, ARRAYSIZE(block), L"\\StringFileInfo\\%04x%04x\\", translation[0],
             translation[1]);
    const auto text = [&](const wchar_t* name) {
        void* string = NULL;
        UINT chars = 0;
        const std::wstring query = std::wstring(block) + name;
        if (!VerQueryValueW(data.data(), query.c_str(), &string, &chars) || chars == 0) {
            return std::wstring();
        }
        return std::wstring(static_cast<wchar_t*>(string));
    };
    resource.present = true;
    resource.company = text(L"CompanyName");
    resource.description = text(L"FileDescription");
    resource.fileVersion = text(L"FileVersion");
    resource.internalName = text(L"InternalName");
    resource.originalName = text(L"OriginalFilename");
    resource.product = text(L"ProductName");
    resource.productVersion = text(L"ProductVersion");
    return resource;
}

// What the DLL in folder answers a host for getDriverVersion, created through its own
// class factory under the CLSID of the custom.ini beside it; -1 when it cannot be.
long DriverVersion(const std::wstring& folder, const wchar_t* dll) {
    wchar_t text[64];
    const std::wstring ini = folder + L"custom.ini";
    GetPrivateProfileStringW(L"ASIO", L"AsioDriverGUID", L"", text, ARRAYSIZE(text), ini.c_str());
    CLSID clsid;
    if (CLSIDFromString(text, &clsid) != S_OK) {
        ADD_FAILURE() << "no CLSID in " << Narrow(ini);
        return -1;
    }
    const HMODULE module = LoadLibraryW((folder + dll).c_str());
    if (module == NULL) {
        ADD_FAILURE() << "cannot load " << Narrow(folder + dll) << ": error " << GetLastError();
        return -1;
    }
    typedef HRESULT(STDAPICALLTYPE * GetClassObject)(REFCLSID, REFIID, void**);
    const GetClassObject getClassObject = reinterpret_cast<GetClassObject>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    long version = -1;
    IClassFactory* factory = NULL;
    if (getClassObject != NULL &&
        getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)) == S_OK) {
        IASIO* asio = NULL;
        // A host asks for the driver's own CLSID as the interface.
        if (factory->CreateInstance(NULL, clsid, reinterpret_cast<void**>(&asio)) == S_OK) {
            version = asio->getDriverVersion();
            asio->Release();
        }
        factory->Release();
    }
    EXPECT_NE(version, -1) << "no driver object from " << Narrow(folder + dll);
    FreeLibrary(module);
    return version;
}

// Runs the program with arguments and gives what it wrote to standard output, its exit
// code in *code.
std::string RunProgram(const std::wstring& program, const std::wstring& arguments, DWORD* code) {
    *code = static_cast<DWORD>(-1);
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), NULL, TRUE};
    HANDLE readEnd = NULL, writeEnd = NULL;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        return std::string();
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    const std::wstring commandLine = L"\"" + program + L"\" " + arguments;
    PROCESS_INFORMATION process = {};
    const BOOL started = StartProcess(program.c_str(), commandLine, TRUE, 0, &startup, &process);
    if (!started) {
        ADD_FAILURE() << "cannot start " << Narrow(program) << ": Windows error " << GetLastError();
    }
    CloseHandle(writeEnd);
    std::string output;
    if (started) {
        char chunk[256];
        DWORD got = 0;
        while (ReadFile(readEnd, chunk, sizeof(chunk), &got, NULL) && got > 0) {
            output.append(chunk, got);
        }
        WaitForSingleObject(process.hProcess, 60000);
        GetExitCodeProcess(process.hProcess, code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(readEnd);
    return output;
}

struct ShippedFile {
    const wchar_t* name;
    const wchar_t* description;
    bool dll;
};

const ShippedFile kShipped[] = {
    {L"movra_asio.dll", L"Movra ASIO driver", true},
    {L"MovraControlPanel.exe", L"Movra Control Panel", false},
    {L"movra-check.exe", L"Movra device check", false},
};

struct Folder {
    const wchar_t* folder;
    const wchar_t* dll;
    const wchar_t* product;
};

const Folder kProduct = {L"driver\\", L"movra_asio.dll", L"Movra ASIO Driver"};
const Folder kVirtual = {L"virtual\\", L"movra_asio_virtual.dll",
                         L"Movra ASIO Driver (Virtual Device)"};
const Folder kOlderRelease = {L"tests\\older_release\\", L"movra_asio_virtual.dll",
                              L"Movra ASIO Driver (Virtual Device)"};

// Every file of the folder carries the version resource, with the number its DLL
// answers a host; gives that number.
long ExpectFolderStamped(const Folder& folder) {
    const std::wstring path = BuildFolder() + folder.folder;
    const long version = DriverVersion(path, folder.dll);
    for (const ShippedFile& file : kShipped) {
        const std::wstring name = file.dll ? folder.dll : file.name;
        SCOPED_TRACE(Narrow(path + name));
        const VersionResource resource = ReadVersionResource(path + name);
        EXPECT_TRUE(resource.present);
        if (!resource.present) {
            continue;
        }
        EXPECT_EQ(resource.fixed.dwSignature, 0xFEEF04BDu);
        EXPECT_EQ(resource.fixed.dwFileVersionMS, static_cast<DWORD>(version) << 16);
        EXPECT_EQ(resource.fixed.dwFileVersionLS, 0u);
        EXPECT_EQ(resource.fixed.dwProductVersionMS, static_cast<DWORD>(version) << 16);
        EXPECT_EQ(resource.fixed.dwProductVersionLS, 0u);
        EXPECT_EQ(resource.fixed.dwFileType, static_cast<DWORD>(file.dll ? VFT_DLL : VFT_APP));
        EXPECT_EQ(resource.fileVersion, std::to_wstring(version));
        EXPECT_EQ(resource.productVersion, std::to_wstring(version));
        EXPECT_EQ(resource.company, L"Zarnek");
        EXPECT_EQ(resource.product, folder.product);
        EXPECT_EQ(resource.originalName, name);
        EXPECT_EQ(resource.internalName, name.substr(0, name.rfind(L'.')));
        // The virtual DLL says what it is beyond the product's name.
        EXPECT_EQ(resource.description.compare(0, wcslen(file.description), file.description), 0)
            << Narrow(resource.description);
    }
    return version;
}

class VersionTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(NULL))); }
    void TearDown() override { CoUninitialize(); }
};

TEST_F(VersionTest, EveryShippedFileCarriesTheVersionTheDriverReports) {
    const long product = ExpectFolderStamped(kProduct);
    const long simulated = ExpectFolderStamped(kVirtual);
    EXPECT_GT(product, 0);
    EXPECT_EQ(simulated, product);
}

TEST_F(VersionTest, TheToolsPrintTheSameVersion) {
    const long version = DriverVersion(BuildFolder() + kProduct.folder, kProduct.dll);
    const std::string number = std::to_string(version);
    const std::string arch = k64Bit ? "x64" : "x86";
    DWORD code = 0;

    const VersionResource host = ReadVersionResource(BuildFolder() + L"tools\\asiohost.exe");
    EXPECT_EQ(host.fileVersion, std::to_wstring(version));
    EXPECT_EQ(RunProgram(BuildFolder() + L"tools\\asiohost.exe", L"--version", &code),
              "asiohost version " + number + " (" + arch + ")\n");
    EXPECT_EQ(code, 0u);

    for (const Folder* folder : {&kProduct, &kVirtual}) {
        const std::wstring path = BuildFolder() + folder->folder;
        EXPECT_EQ(RunProgram(path + L"movra-check.exe", L"/version", &code),
                  "movra-check version " + number + " (" + arch + ")\n");
        EXPECT_EQ(code, 0u);
    }

    // The control panel's report (the product's, which finds no device here and says
    // so quickly) names the version as its About line does.
    wchar_t temp[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
    const std::wstring report = std::wstring(temp) + L"movra-version-report.txt";
    DeleteFileW(report.c_str());
    RunProgram(BuildFolder() + kProduct.folder + L"MovraControlPanel.exe",
               L"/report \"" + report + L"\"", &code);
    FILE* file = _wfopen(report.c_str(), L"rb");
    ASSERT_NE(file, nullptr) << "no report written";
    std::string text;
    char chunk[512];
    size_t got = 0;
    while ((got = fread(chunk, 1, sizeof(chunk), file)) > 0) {
        text.append(chunk, got);
    }
    fclose(file);
    DeleteFileW(report.c_str());
    const std::string line = "Version: Movra ASIO driver version " + number + ", " +
                             (k64Bit ? "64-bit" : "32-bit") + "\r\n";
    EXPECT_NE(text.find(line), std::string::npos) << text;
}

// The files the setup's upgrade test installs as the release before this one are
// built so throughout: resource and driver agree, one below this release.
TEST_F(VersionTest, TheOlderReleaseIsStampedOlderThroughout) {
    const long current = DriverVersion(BuildFolder() + kVirtual.folder, kVirtual.dll);
    const long older = ExpectFolderStamped(kOlderRelease);
    EXPECT_EQ(older, current - 1);
}

} // namespace
