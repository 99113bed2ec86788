/*
 * Runs the ASIO driver's registration and unregistration against the real registry and checks the
 * keys, the return codes and the trace they leave. A test lets Configure write a custom.ini with
 * fresh CLSIDs and load it into the global gConfigSettings, which DllRegisterServerImpl and
 * DllUnregisterServerImpl then walk instance by instance. Keys are planted or locked beforehand to
 * steer a walk into a given branch, and a TraceCapture opened just before the call keeps the
 * counts to that call. The fixture notes each instance before its keys are made, so TearDown can
 * unlock and remove them even after a failed assertion. The last two tests check the message
 * decision and the message text alone, without the registry.
 */
#include "asio/AsioRegistration.h"

#include "libwn/WnTrace.h"
#include "movra_api_lib/MovraConfigSettings.h"
#include "tests/support/RegistryRead.h"
#include "tests/support/Text.h"
#include "tests/support/TraceCapture.h"

#include <gtest/gtest.h>

#include <objbase.h>
#include <sddl.h>
#include <functional>
#include <stdio.h>
#include <string>
#include <vector>
#include <wctype.h>

namespace {

// Upper-case hex with braces, as the system writes a CLSID.
std::wstring ClsidText(const GUID& g) {
    // The text takes 38 characters, 32 hex digits, 4 dashes and 2 braces, so 64 leaves room for
    // the terminator.
    wchar_t text[64];
    swprintf(text, 64, L"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
             static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
             g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// Creates the key and its missing parents, or opens the one that is there and leaves its other
// values alone. A null name writes the key's default value. A failed ASSERT in this helper, as in
// the ones below, returns from the helper and not from the test that called it.
void WriteValue(HKEY root, const std::wstring& path, const wchar_t* name,
                const std::wstring& text) {
    HKEY key = NULL;
    ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL),
              ERROR_SUCCESS);
    // The registry counts in bytes and wants the terminator included: a text of 4 characters is
    // written as (4 + 1) * 2 = 10 bytes.
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// The options matter just when the key is new: REG_OPTION_VOLATILE makes one that lives in memory
// and takes no lasting subkeys. A key that exists is opened as it is.
void CreateKey(HKEY root, const std::wstring& path, DWORD options = 0) {
    HKEY key = NULL;
    ASSERT_EQ(
        RegCreateKeyExW(root, path.c_str(), 0, NULL, options, KEY_ALL_ACCESS, NULL, &key, NULL),
        ERROR_SUCCESS);
    RegCloseKey(key);
}

// Replaces the key's access list with the one the SDDL text describes. The key is opened for
// WRITE_DAC alone, a right Windows grants a key's owner whatever the list says, so a key a test
// locked against reading can still be opened again here by its owner.
void SetKeyDacl(HKEY root, const std::wstring& path, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR sd = NULL;
    ASSERT_TRUE(
        ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, NULL));
    HKEY key = NULL;
    const LONG opened = RegOpenKeyExW(root, path.c_str(), 0, WRITE_DAC, &key);
    if (opened == ERROR_SUCCESS) {
        EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    LocalFree(sd);
    // Asserted after LocalFree, because a failing ASSERT returns at once and would leave the
    // descriptor allocated.
    ASSERT_EQ(opened, ERROR_SUCCESS);
}

// Gives everyone every right on a key a test locked, where there is one.
void Unlock(HKEY root, const std::wstring& path) {
    HKEY key = NULL;
    // Many tests never make the keys TearDown and the case loops pass in, so a key that does not
    // open is passed over without a failure. SetKeyDacl would assert on it.
    if (RegOpenKeyExW(root, path.c_str(), 0, WRITE_DAC, &key) != ERROR_SUCCESS) {
        return;
    }
    RegCloseKey(key);
    SetKeyDacl(root, path, L"D:(A;;GA;;;WD)");
}

// The newline at the end makes a count match whole line endings: "DllRegisterServer" plus newline
// does not match the line "DllRegisterServer no valid ASIO settings".
std::string TraceLine(int bit, const char* tag, const std::wstring& text) {
    return HeaderFor(bit, tag) + Narrow(text) + "\n";
}

std::string Message(const std::wstring& title, const std::wstring& text) {
    return TraceLine(WN_TRACE_BIT_WARNING, "WARNING",
                     L"ShowRegistrationMessage: [" + title + L"] " + text);
}

const wchar_t kAccessDenied[] = L"Access denied. Make sure you have Administrator privileges.";

// The walk of the export named that ended at the instance titled so, with the
// error: the walk's Error line and the message that says it, once each.
void ExpectWalkEnded(const TraceCapture& cap, const std::string& exportName, DWORD error,
                     const std::wstring& title, const std::wstring& text) {
    // The words "RegisterAsioDriver failed" are expected for both exports; just the export's name
    // in front tells a registration from an unregistration. The error is compared as a decimal
    // number, so access denied reads err=5.
    EXPECT_EQ(cap.Count(HeaderFor(WN_TRACE_BIT_ERROR, "ERROR") + exportName +
                        " RegisterAsioDriver failed, err=" + std::to_string(error) + "\n"),
              1u)
        << cap.Text();
    EXPECT_EQ(cap.Count(Message(title, text)), 1u);
}

// One configured driver and the registry paths that follow from it. The class hangs on the CLSID,
// the driver list entry on the name, so a backslash in the name makes the entry a nested key.
// OtherErrorsAreShownWithTheirNumber depends on that.
struct Instance {
    GUID clsid;
    std::wstring clsidText;
    std::wstring name;

    std::wstring ClassPath() const { return L"CLSID\\" + clsidText; }
    std::wstring InprocPath() const { return ClassPath() + L"\\InprocServer32"; }
    std::wstring ListPath() const { return L"SOFTWARE\\ASIO\\" + name; }
    // A subkey of the class that cannot be read, and so keeps a delete of the
    // class's tree from removing it.
    std::wstring LockedPath() const { return ClassPath() + L"\\Locked"; }
    // Creates the subkey and then leaves everyone nothing but write rights on it. The P in the
    // SDDL keeps the parent's entries from being inherited, which would otherwise give the read
    // and delete rights back. TearDown has to Unlock this key before the class can go.
    void Lock() const {
        CreateKey(HKEY_CLASSES_ROOT, LockedPath());
        SetKeyDacl(HKEY_CLASSES_ROOT, LockedPath(), L"D:P(A;;KW;;;WD)");
    }
};

// Instances with CLSIDs and names of this run only, loaded into gConfigSettings
// from a custom.ini of the test's own; every key they can lead to is removed after.
class RegistrationTest : public testing::Test {
protected:
    void SetUp() override {
        // Process id and tick count keep the folder, the display names and so the driver list keys
        // apart from those of another run, also one that was cut off before its TearDown.
        mTag = std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount());
        wchar_t temp[MAX_PATH];
        ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
        mFolder = std::wstring(temp) + L"movra_registration_" + mTag;
        ASSERT_TRUE(CreateDirectoryW(mFolder.c_str(), NULL));
        mIniPath = mFolder + L"\\custom.ini";

        // The registration code is linked into this program, so the module file it writes as
        // InprocServer32 is expected to be the test's own executable, in lower case.
        wchar_t exe[MAX_PATH];
        ASSERT_NE(GetModuleFileNameW(NULL, exe, MAX_PATH), 0u);
        mExePath = exe;
        for (wchar_t c : mExePath) {
            mLowerExePath += static_cast<wchar_t>(towlower(c));
        }
        // Otherwise a missing lower-casing would go unnoticed.
        ASSERT_NE(mExePath, mLowerExePath);
    }

    void TearDown() override {
        for (const Instance& instance : mInstances) {
            // Access comes back before the delete: RegDeleteTreeW fails on a subkey it may not
            // read or remove, and the class would stay in the registry after the test.
            Unlock(HKEY_CLASSES_ROOT, instance.InprocPath());
            Unlock(HKEY_CLASSES_ROOT, instance.LockedPath());
            RegDeleteTreeW(HKEY_CLASSES_ROOT, instance.ClassPath().c_str());
            // SetKeyDacl asserts that the key opens, so an instance without a driver list entry
            // must be left out here.
            if (KeyExists(HKEY_LOCAL_MACHINE, instance.ListPath())) {
                SetKeyDacl(HKEY_LOCAL_MACHINE, instance.ListPath(), L"D:(A;;GA;;;WD)");
            }
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, instance.ListPath().c_str());
        }
        for (const std::wstring& path : mExtraListPaths) {
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
        }
        // Leaves the settings invalid for whatever runs next.
        gConfigSettings.LoadSettingsFromFile((mIniPath + L".absent").c_str());
        // The file goes before the folder, since RemoveDirectoryW takes empty folders only.
        DeleteFileW(mIniPath.c_str());
        EXPECT_TRUE(RemoveDirectoryW(mFolder.c_str()));
    }

    // Hands out a copy and keeps its own in mInstances for TearDown. Adding an instance can move
    // the vector's elements, so a reference into mInstances is to be taken after the last call of
    // this or of Configure.
    Instance NewInstance(const std::wstring& name) {
        Instance instance;
        EXPECT_EQ(CoCreateGuid(&instance.clsid), S_OK);
        instance.clsidText = ClsidText(instance.clsid);
        instance.name = name;
        mInstances.push_back(instance);
        return instance;
    }

    // count instances named "Movra Registration <tag> <index>", or the names given.
    void Configure(size_t count, std::vector<std::wstring> names = {}) {
        // Names given come first and the rest are filled up to count: Configure(2, {"A"}) gives
        // "A" and then "Movra Registration <tag> 1". Configure(0) writes no ASIO section at all.
        for (size_t i = names.size(); i < count; ++i) {
            names.push_back(L"Movra Registration " + mTag + L" " + std::to_wstring(i));
        }
        std::string content = "[DriverInterface]\n"
                              "InterfaceGUID={4D4F5652-4131-4E60-9C21-3A5B7E90C1D4}\n";
        for (size_t i = 0; i < names.size(); ++i) {
            const Instance instance = NewInstance(names[i]);
            // The first section is plain [ASIO] and the numbers start with the second, so three
            // instances are [ASIO], [ASIO1] and [ASIO2]. The order is also the order of the walk,
            // on which the tests of a walk that ends early rely.
            content += "[ASIO" + (i == 0 ? std::string() : std::to_string(i)) + "]\n" +
                       "AsioDriverGUID=" + Narrow(instance.clsidText) + "\n" +
                       "AsioDisplayName=" + Narrow(instance.name) + "\n";
        }
        FILE* file = _wfopen(mIniPath.c_str(), L"wb");
        ASSERT_NE(file, nullptr);
        fwrite(content.data(), 1, content.size(), file);
        fclose(file);
        ASSERT_EQ(gConfigSettings.LoadSettingsFromFile(mIniPath.c_str()), ZSTATUS_SUCCESS);
        ASSERT_EQ(gConfigSettings.GetInstanceCount(), names.size());
    }

    // Checks all five values a registration writes. The threading model is fixed to Apartment,
    // what DllRegisterServerImpl is expected to write, so a test that passes another model to
    // RegisterAsioDriver reads its values itself.
    void ExpectRegistered(const Instance& instance, const std::wstring& description) {
        SCOPED_TRACE(Narrow(instance.name));
        EXPECT_EQ(ReadValue(HKEY_CLASSES_ROOT, instance.ClassPath(), NULL), description);
        EXPECT_EQ(ReadValue(HKEY_CLASSES_ROOT, instance.InprocPath(), NULL), mLowerExePath);
        EXPECT_EQ(ReadValue(HKEY_CLASSES_ROOT, instance.InprocPath(), L"ThreadingModel"),
                  L"Apartment");
        EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, instance.ListPath(), L"CLSID"), instance.clsidText);
        EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, instance.ListPath(), L"Description"), description);
    }

    void ExpectNotRegistered(const Instance& instance) {
        SCOPED_TRACE(Narrow(instance.name));
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, instance.ClassPath()));
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, instance.ListPath()));
    }

    std::wstring mTag;
    std::wstring mFolder;
    std::wstring mIniPath;
    std::wstring mExePath;
    std::wstring mLowerExePath;
    std::vector<Instance> mInstances;
    std::vector<std::wstring> mExtraListPaths;
};

TEST_F(RegistrationTest, RegisterWritesTheClassAndTheDriverListEntry) {
    Configure(1);
    TraceCapture cap;
    EXPECT_EQ(DllRegisterServerImpl(), S_OK);
    ExpectRegistered(mInstances[0], mInstances[0].name);
    EXPECT_EQ(cap.Count(TraceLine(WN_TRACE_BIT_INFO, "INFO", L"DllRegisterServer")), 1u);
    EXPECT_EQ(cap.Count(TraceLine(WN_TRACE_BIT_INFO, "INFO", L"RegisterAsioDriver")), 1u);
    EXPECT_EQ(cap.Count("ShowRegistrationMessage"), 0u) << cap.Text();
}

TEST_F(RegistrationTest, DescriptionNameAndThreadingModelGoWhereTheyBelong) {
    const Instance instance = NewInstance(L"Movra List " + mTag);
    // Called directly, without settings, with a name and a description that differ. The name must
    // end up in the path of the list key, the description in the class's default value and in the
    // list's Description, so a mix-up of the two shows.
    EXPECT_EQ(
        RegisterAsioDriver(instance.clsid, instance.name.c_str(), L"The Description", L"Both"), 0u);
    EXPECT_EQ(ReadValue(HKEY_CLASSES_ROOT, instance.ClassPath(), NULL), L"The Description");
    EXPECT_EQ(ReadValue(HKEY_CLASSES_ROOT, instance.InprocPath(), L"ThreadingModel"), L"Both");
    EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, instance.ListPath(), L"CLSID"), instance.clsidText);
    EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, instance.ListPath(), L"Description"),
              L"The Description");

    EXPECT_EQ(UnregisterAsioDriver(instance.clsid, instance.name.c_str()), 0u);
    ExpectNotRegistered(instance);
}

TEST_F(RegistrationTest, RegisteringAgainFromTheSameFileWritesTheClassOverAndTheListAfresh) {
    Configure(1);
    const Instance& instance = mInstances[0];
    ASSERT_EQ(DllRegisterServerImpl(), S_OK);

    // A threading model the driver cannot be created under from a host's apartment,
    // since IASIO has no proxy, and a description of someone else's.
    WriteValue(HKEY_CLASSES_ROOT, instance.ClassPath(), NULL, L"class marker");
    WriteValue(HKEY_CLASSES_ROOT, instance.InprocPath(), L"ThreadingModel", L"Free");
    WriteValue(HKEY_LOCAL_MACHINE, instance.ListPath(), L"Extra", L"left over");
    WriteValue(HKEY_LOCAL_MACHINE, instance.ListPath(), L"Description", L"old");
    ASSERT_EQ(DllRegisterServerImpl(), S_OK);
    ExpectRegistered(instance, instance.name);
    EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, instance.ListPath(), L"Extra"), kNoValue);

    // The same file written in other case is still the same file.
    WriteValue(HKEY_CLASSES_ROOT, instance.InprocPath(), NULL, mExePath);
    // A value the registration does not know serves as a probe: had the path in other case been
    // taken for another file, the whole class would have been deleted and Kept with it.
    WriteValue(HKEY_CLASSES_ROOT, instance.InprocPath(), L"Kept", L"x");
    ASSERT_EQ(DllRegisterServerImpl(), S_OK);
    ExpectRegistered(instance, instance.name);
    EXPECT_EQ(ReadValue(HKEY_CLASSES_ROOT, instance.InprocPath(), L"Kept"), L"x");
}

TEST_F(RegistrationTest, RegisteringOverAnotherFileReplacesTheWholeClass) {
    Configure(1);
    const Instance& instance = mInstances[0];
    WriteValue(HKEY_CLASSES_ROOT, instance.ClassPath(), NULL, L"Old Driver");
    WriteValue(HKEY_CLASSES_ROOT, instance.ClassPath(), L"OldValue", L"x");
    WriteValue(HKEY_CLASSES_ROOT, instance.InprocPath(), NULL, L"C:\\Other\\Old.dll");
    WriteValue(HKEY_CLASSES_ROOT, instance.InprocPath(), L"ThreadingModel", L"Free");
    // Two levels deep, which a delete of single keys cannot remove.
    CreateKey(HKEY_CLASSES_ROOT, instance.ClassPath() + L"\\Planted\\Deeper");

    ASSERT_EQ(DllRegisterServerImpl(), S_OK);
    ExpectRegistered(instance, instance.name);
    EXPECT_EQ(ReadValue(HKEY_CLASSES_ROOT, instance.ClassPath(), L"OldValue"), kNoValue);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, instance.ClassPath() + L"\\Planted"));
}

TEST_F(RegistrationTest, AClassWithoutAReadableFileIsReplaced) {
    Configure(1);
    const Instance& instance = mInstances[0];
    struct Case {
        const char* what;
        // The step that makes the class unreadable in one way. It runs after the common values are
        // written, and returns void because ASSERT_EQ inside a lambda needs that.
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"no file", [&] { CreateKey(HKEY_CLASSES_ROOT, instance.InprocPath()); }},
        {"a number for a file",
         [&] {
             HKEY key = NULL;
             ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, instance.InprocPath().c_str(), 0, NULL, 0,
                                       KEY_ALL_ACCESS, NULL, &key, NULL),
                       ERROR_SUCCESS);
             const DWORD number = 7;
             RegSetValueExW(key, NULL, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                            sizeof(number));
             RegCloseKey(key);
         }},
        {"a file name longer than any path", [&] {
             // The text begins with this file's own path and goes on past MAX_PATH, 260
             // characters. A comparison of a cut-off prefix could take it for the same file and
             // keep the class.
             WriteValue(HKEY_CLASSES_ROOT, instance.InprocPath(), NULL,
                        mLowerExePath + std::wstring(400, L'x'));
         }}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegDeleteTreeW(HKEY_CLASSES_ROOT, instance.ClassPath().c_str());
        WriteValue(HKEY_CLASSES_ROOT, instance.ClassPath(), NULL, L"class marker");
        // The marker and the model Free are both wrong for ExpectRegistered, so a class left
        // untouched fails the check.
        WriteValue(HKEY_CLASSES_ROOT, instance.InprocPath(), L"ThreadingModel", L"Free");
        c.plant();
        ASSERT_EQ(DllRegisterServerImpl(), S_OK);
        ExpectRegistered(instance, instance.name);
    }
}

// A class that cannot be made this file's own is no registration: a host would load
// another file, or could not create the driver at all.
TEST_F(RegistrationTest, AClassThatCannotBeMadeThisFilesOwnFailsTheRegistration) {
    Configure(2);
    const Instance& instance = mInstances[1];
    struct Case {
        const char* what;
        std::wstring file;
        std::wstring threadingModel;
        const wchar_t* dacl; // of InprocServer32
        bool locked;         // a subkey no delete of the class can remove
    };
    // Each case blocks another step. In the first the file is recognised as this one but its
    // threading model cannot be corrected; in the second the foreign class has to be deleted and
    // the Locked subkey prevents it; in the third the file's name cannot be read, so there is no
    // telling whose class it is.
    const Case cases[] = {
        {"this file, another threading model, read only", mExePath, L"Free", L"D:P(A;;KR;;;WD)",
         false},
        {"another file, that cannot be removed", L"C:\\Other\\Old.dll", L"Apartment",
         L"D:(A;;GA;;;WD)", true},
        {"that cannot be read", mExePath, L"Apartment", L"D:P(A;;KW;;;WD)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both instances are cleared, since the walk registers the first one in each case. Without
        // the Unlock the access list of the case before would outlive the delete and decide this
        // case too.
        for (const Instance& each : mInstances) {
            Unlock(HKEY_CLASSES_ROOT, each.InprocPath());
            Unlock(HKEY_CLASSES_ROOT, each.LockedPath());
            RegDeleteTreeW(HKEY_CLASSES_ROOT, each.ClassPath().c_str());
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, each.ListPath().c_str());
        }
        // The values are written while the key is still open to all; the access list of the first
        // case would refuse them.
        WriteValue(HKEY_CLASSES_ROOT, instance.InprocPath(), NULL, c.file);
        WriteValue(HKEY_CLASSES_ROOT, instance.InprocPath(), L"ThreadingModel", c.threadingModel);
        SetKeyDacl(HKEY_CLASSES_ROOT, instance.InprocPath(), c.dacl);
        if (c.locked) {
            instance.Lock();
        }

        TraceCapture cap;
        EXPECT_EQ(DllRegisterServerImpl(), E_ACCESSDENIED);
        ExpectWalkEnded(cap, "DllRegisterServer", ERROR_ACCESS_DENIED, instance.name,
                        std::wstring(L"Registration failed! ") + kAccessDenied);
        EXPECT_EQ(cap.Count("RegisterAsioDriver: "), 1u) << "the step that failed";
        // The failing instance is the second, so the first was registered before the walk ended
        // and must not be rolled back.
        ExpectRegistered(mInstances[0], mInstances[0].name);
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, instance.ListPath()))
            << "no host may find a driver it cannot create";
    }
}

TEST_F(RegistrationTest, EveryInstanceIsRegisteredAndUnregistered) {
    Configure(3);
    ASSERT_EQ(DllRegisterServerImpl(), S_OK);
    for (const Instance& instance : mInstances) {
        ExpectRegistered(instance, instance.name);
    }

    CreateKey(HKEY_CLASSES_ROOT, mInstances[1].ClassPath() + L"\\Planted\\Deeper");
    TraceCapture cap;
    EXPECT_EQ(DllUnregisterServerImpl(), S_OK);
    for (const Instance& instance : mInstances) {
        ExpectNotRegistered(instance);
    }
    // The ASIO key is shared with the drivers of others, so unregistering takes away the entries
    // below it and leaves the key itself.
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO"));
    EXPECT_EQ(cap.Count(TraceLine(WN_TRACE_BIT_INFO, "INFO", L"DllUnregisterServer")), 1u);
    EXPECT_EQ(cap.Count(TraceLine(WN_TRACE_BIT_INFO, "INFO", L"UnregisterAsioDriver")), 3u);

    // Nothing registered is no failure either.
    EXPECT_EQ(DllUnregisterServerImpl(), S_OK);
}

TEST_F(RegistrationTest, AClassThatCannotBeRemovedFailsTheUnregistration) {
    Configure(2);
    ASSERT_EQ(DllRegisterServerImpl(), S_OK);
    // Locks the first instance, so that the second, still registered at the end, shows that the
    // walk stopped.
    mInstances[0].Lock();

    TraceCapture cap;
    EXPECT_EQ(DllUnregisterServerImpl(), E_ACCESSDENIED);
    ExpectWalkEnded(cap, "DllUnregisterServer", ERROR_ACCESS_DENIED, mInstances[0].name,
                    std::wstring(L"Unregister failed! ") + kAccessDenied);
    EXPECT_EQ(cap.Count("UnregisterAsioDriver: removing CLSID\\" + Narrow(mInstances[0].clsidText)),
              1u);
    // The walk ends there, as registration's does.
    ExpectRegistered(mInstances[1], mInstances[1].name);
}

TEST_F(RegistrationTest, WithoutValidSettingsNothingIsDone) {
    struct Case {
        HRESULT (*call)();
        const char* error;
        const wchar_t* title;
    };
    const Case cases[] = {
        {DllRegisterServerImpl, "DllRegisterServer no valid ASIO settings\n",
         L"Register ASIO Driver"},
        {DllUnregisterServerImpl, "DllUnregisterServer no valid ASIO settings\n",
         L"Unregister ASIO Driver"},
    };
    // Loaded, but without any instance.
    Configure(0);
    // Tells this case from a file that failed to load: the settings were read, but with no
    // instance they are not valid, and that alone must stop both exports.
    ASSERT_TRUE(gConfigSettings.IsLoaded());
    ASSERT_FALSE(gConfigSettings.IsValid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        TraceCapture cap;
        EXPECT_EQ(c.call(), HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION));
        EXPECT_EQ(cap.Count(HeaderFor(WN_TRACE_BIT_ERROR, "ERROR") + c.error), 1u);
        EXPECT_EQ(
            cap.Count(Message(c.title, L"Invalid configuration settings. Check custom.ini !")), 1u)
            << cap.Text();
        // No user of this program waits for a box.
        EXPECT_EQ(cap.Count("ShowRegistrationMessage: not shown"), 1u);
        EXPECT_EQ(cap.Count("RegisterAsioDriver"), 0u);
    }
}

TEST_F(RegistrationTest, AccessDeniedEndsTheWalkWithItsOwnMessage) {
    Configure(3);
    // A driver list entry that nobody may change, with a subkey that keeps the
    // registration's single-key delete from removing it first.
    CreateKey(HKEY_LOCAL_MACHINE, mInstances[1].ListPath() + L"\\Pinned");
    // Everyone may read the entry and no one may write it; the P shuts out inherited rights.
    // Registration can therefore open the key but not set its values.
    SetKeyDacl(HKEY_LOCAL_MACHINE, mInstances[1].ListPath(), L"D:P(A;;KR;;;WD)");

    TraceCapture cap;
    EXPECT_EQ(DllRegisterServerImpl(), E_ACCESSDENIED);
    ExpectWalkEnded(cap, "DllRegisterServer", ERROR_ACCESS_DENIED, mInstances[1].name,
                    std::wstring(L"Registration failed! ") + kAccessDenied);
    // What was registered before stays; nothing after is touched.
    ExpectRegistered(mInstances[0], mInstances[0].name);
    ExpectNotRegistered(mInstances[2]);
}

TEST_F(RegistrationTest, OtherErrorsAreShownWithTheirNumber) {
    // A volatile key cannot have a lasting child, so the driver list entry below
    // it cannot be created.
    const std::wstring parent = L"Movra Volatile " + mTag;
    // Noted before the key is made, because TearDown learns of instances through mInstances alone
    // and this parent is not one.
    mExtraListPaths.push_back(L"SOFTWARE\\ASIO\\" + parent);
    CreateKey(HKEY_LOCAL_MACHINE, mExtraListPaths.back(), REG_OPTION_VOLATILE);
    // The first instance's list key becomes the volatile parent's child and fails; the second gets
    // the usual name and must never be reached.
    Configure(2, {parent + L"\\Child"});

    TraceCapture cap;
    EXPECT_EQ(DllRegisterServerImpl(), HRESULT_FROM_WIN32(ERROR_CHILD_MUST_BE_VOLATILE));
    ExpectWalkEnded(cap, "DllRegisterServer", ERROR_CHILD_MUST_BE_VOLATILE, mInstances[0].name,
                    L"Registration failed! Error=1021");
    ExpectNotRegistered(mInstances[1]);
}

TEST(RegistrationMessages, OnlyAUserRunningRegsvr32WithoutSilenceAtADesktopGetsThem) {
    const wchar_t kSystemRegsvr32[] = L"\"C:\\windows\\system32\\regsvr32.exe\" ";
    struct Case {
        const wchar_t* exe;
        std::wstring commandLine;
        bool visible;
        bool wanted;
    };
    // A message is wanted when the program is regsvr32 in any case, the desktop is visible and no
    // argument is the silent switch. The switch counts as /s or -S, in quotes, after a tab or with
    // a colon behind it, but not as the start of /sx or inside a quoted path.
    const Case cases[] = {
        {L"regsvr32.exe", kSystemRegsvr32 + std::wstring(L"c:\\x\\movra_asio.dll"), true, true},
        {L"REGSVR32.EXE", L"regsvr32 /u c:\\x\\movra_asio.dll", true, true},
        {L"regsvr32.exe", kSystemRegsvr32 + std::wstring(L"/s c:\\x\\movra_asio.dll"), true, false},
        {L"regsvr32.exe", L"regsvr32 /u -S \"c:\\x y\\movra_asio.dll\"", true, false},
        {L"regsvr32.exe", L"regsvr32\t\"/s\" movra_asio.dll", true, false},
        {L"regsvr32.exe", L"regsvr32 /s: movra_asio.dll", true, false},
        // A folder or file that only looks like the switch is no switch.
        {L"regsvr32.exe", L"regsvr32 \"c:\\setup /s\\movra_asio.dll\"", true, true},
        {L"regsvr32.exe", L"regsvr32 /sx movra_asio.dll", true, true},
        {L"regsvr32.exe", L"\"c:\\tools /s\\regsvr32.exe\" movra_asio.dll", true, true},
        // No desktop to show it on: a service, or SYSTEM.
        {L"regsvr32.exe", L"regsvr32 movra_asio.dll", false, false},
        // A setup or a host that calls the exports itself shows its own errors.
        {L"setup.exe", L"setup.exe", true, false},
        {L"", L"", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.commandLine));
        EXPECT_EQ(RegistrationMessagesWanted(c.exe, c.commandLine.c_str(), c.visible), c.wanted);
    }
}

TEST(RegistrationFailureText, AccessDeniedHasItsOwnText) {
    struct Case {
        const wchar_t* action;
        DWORD error;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {L"Registration", ERROR_ACCESS_DENIED,
         L"Registration failed! Access denied. Make sure you have Administrator privileges."},
        {L"Registration", ERROR_INVALID_PARAMETER, L"Registration failed! Error=87"},
        {L"Unregister", ERROR_ACCESS_DENIED,
         L"Unregister failed! Access denied. Make sure you have Administrator privileges."},
        {L"Unregister", static_cast<DWORD>(E_FAIL), L"Unregister failed! Error=-2147467259"},
    };
    for (const Case& c : cases) {
        wchar_t text[300];
        // Errors other than access denied are printed as signed decimals: 87 stays 87, while
        // E_FAIL, 0x80004005, has its top bit set and comes out as -2147467259.
        RegistrationFailureText(text, ARRAYSIZE(text), c.action, c.error);
        EXPECT_STREQ(text, c.expected);
    }
}

} // namespace
