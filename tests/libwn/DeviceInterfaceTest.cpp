/*
 * Checks how devices are listed and opened, using a simulated bus in place of real hardware. A
 * test puts devices on the bus, lets an enumerator build its list, then queries or opens entries
 * by index and compares the answers with what the bus holds. An index query needs a successful
 * enumeration first, which the fixture's helper runs. Status 0 means success, and several tests
 * also count trace lines, so message texts and levels are part of the checked behaviour.
 */
#include "libwn/DeviceInterface/WnDeviceInterface.h"
#include "libwn/WnStatusCodes.h"
#include "tests/support/VirtualBusFixture.h"

#include <string>

namespace {

const DWORD kAccess = GENERIC_READ | GENERIC_WRITE;
const DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

class DeviceInterfaceTest : public VirtualBusTest {
protected:
    // Hands back the enumerator's own status for the test to assert. A result of 0 means that a
    // list exists, and that list may be empty.
    DWORD Enumerate(WnDeviceInterfaceEnumerator& enumerator) {
        return enumerator.EnumerateDevices(&vdev::kVirtualInterfaceClass, true);
    }
};

// On an empty bus index 0 is already past the end, so the open reports the end of the list. That
// is an ordinary outcome, hence no error or warning line.
TEST_F(DeviceInterfaceTest, NoInterfacePresentIsAnEmptyListAndNoError) {
    WnDeviceInterfaceEnumerator enumerator;
    EXPECT_EQ(Enumerate(enumerator), 0u);
    EXPECT_EQ(enumerator.GetDeviceCount(), 0u);
    WnDeviceInterface device;
    EXPECT_EQ(device.OpenDevice(enumerator, 0, false, NULL, kAccess, kShare, NULL),
              static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_FALSE(device.IsValid());
    EXPECT_EQ(Trace().Count("ERROR "), 0u);
    EXPECT_EQ(Trace().Count("WARNING "), 0u);
    // 0x103 is 259, the value of ERROR_NO_MORE_ITEMS. At least one such line is asked for, not an
    // exact number.
    EXPECT_GT(Trace().Count("INFO WnDeviceInterface::OpenDevice: GetDeviceInterfaceDetailData "
                            "returned 0x103 ERROR_NO_MORE_ITEMS\n"),
              0u);
}

// Lets every interface in but the first.
class SkipFirst : public WnDeviceInterfaceEnumerator {
public:
    // rawIndex is the position before filtering. Refusing 0 moves the later entries down by one:
    // raw 1 becomes device index 0 and raw 2 becomes device index 1.
    bool AcceptDevice(unsigned rawIndex, WnDeviceInterfaceDetailData&) override {
        return rawIndex != 0;
    }
};

TEST_F(DeviceInterfaceTest, TheFilterDecidesWhatADeviceIndexMeans) {
    const int devices[3] = {AddDevice(1), AddDevice(2), AddDevice(3)};
    SkipFirst enumerator;
    ASSERT_EQ(Enumerate(enumerator), 0u);
    ASSERT_EQ(enumerator.GetDeviceCount(), 2u);
    for (unsigned index = 0; index < 2; ++index) {
        WnDeviceInterfaceDetailData detail;
        ASSERT_EQ(enumerator.GetDeviceInterfaceDetailData(detail, index), 0u);
        // Index 0 must lead to devices[1] and index 1 to devices[2]. Path and instance id come
        // from separate queries, so both are compared to show that they use the same filtered
        // numbering.
        EXPECT_EQ(std::wstring(detail.GetDevicePath()), Bus().DevicePath(devices[index + 1]));
        wchar_t id[128];
        ASSERT_EQ(enumerator.GetDeviceInstanceId(index, id, 128, NULL), 0u);
        EXPECT_EQ(std::wstring(id), Bus().Profile(devices[index + 1]).instanceId);
    }
    WnDeviceInterfaceDetailData detail;
    // Index 2 exists among the three raw interfaces, but the two accepted ones set the limit.
    EXPECT_EQ(enumerator.GetDeviceInterfaceDetailData(detail, 2),
              static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_EQ(Trace().Count("ERROR "), 0u);
}

TEST_F(DeviceInterfaceTest, IdentityOfAnEntry) {
    const int device = AddDevice();
    WnDeviceInterfaceEnumerator enumerator;
    ASSERT_EQ(Enumerate(enumerator), 0u);
    const std::wstring instanceId = Bus().Profile(device).instanceId;

    // One character cannot hold the id, yet required must still receive the full length with the
    // terminating null. Asking for the size this way is normal use and leaves no ERROR line.
    wchar_t small[1] = {L'#'};
    DWORD required = 0;
    EXPECT_EQ(enumerator.GetDeviceInstanceId(0, small, 1, &required),
              static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(required, instanceId.size() + 1);
    EXPECT_EQ(Trace().Count("ERROR "), 0u);

    // Only the first element is passed on. The second is a guard filled with 0xCC, so a write
    // beyond the first GUID shows up as a changed byte.
    GUID containerId[2];
    memset(containerId, 0xCC, sizeof(containerId));
    ASSERT_EQ(enumerator.GetDeviceContainerId(0, &containerId[0]), 0u);
    EXPECT_TRUE(IsEqualGUID(containerId[0], Bus().Profile(device).containerId));
    const BYTE* after = reinterpret_cast<const BYTE*>(&containerId[1]);
    for (size_t i = 0; i < sizeof(GUID); ++i) {
        EXPECT_EQ(after[i], 0xCC) << "written past the 16 bytes";
    }

    SP_DEVINFO_DATA info;
    EXPECT_EQ(enumerator.GetDeviceInfoData(&info, 1), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
}

// ERROR_NOT_READY tells "no list was built" apart from ERROR_NO_MORE_ITEMS, which means that a
// list exists but the index lies beyond it.
TEST_F(DeviceInterfaceTest, WithoutAListEveryQueryIsNotReady) {
    WnDeviceInterfaceEnumerator enumerator;
    WnDeviceInterfaceDetailData detail;
    SP_DEVINFO_DATA info;
    EXPECT_EQ(enumerator.GetDeviceInterfaceDetailData(detail, 0),
              static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_EQ(enumerator.GetDeviceInfoData(&info, 0), static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_EQ(Trace().Count("no device info set exists\n"), 2u);
}

TEST_F(DeviceInterfaceTest, SetupDiFailuresLeaveNoList) {
    // With two devices a failure can strike after the first entry has been read. The detail query
    // runs twice per entry, so its 4th call belongs to the second one.
    AddDevice();
    AddDevice();
    struct Case {
        vdev::SetupDiCall call;
        unsigned nth;
        DWORD error;
    };
    const Case cases[] = {
        {vdev::SetupDiCall::GetClassDevs, 1, ERROR_ACCESS_DENIED},
        {vdev::SetupDiCall::EnumDeviceInterfaces, 2, ERROR_INVALID_DATA},
        {vdev::SetupDiCall::GetDeviceInterfaceDetail, 4, ERROR_GEN_FAILURE}, // 2nd call, 2nd entry
    };
    for (const Case& c : cases) {
        Bus().FailSetupDi(c.call, c.nth, c.error);
        WnDeviceInterfaceEnumerator enumerator;
        EXPECT_EQ(Enumerate(enumerator), c.error);
        EXPECT_FALSE(enumerator.IsValid());
        EXPECT_EQ(enumerator.GetDeviceCount(), 0u);
        // The enumerator is still alive here, so the failed call itself must have released the
        // set; its destructor has not run yet.
        EXPECT_EQ(Bus().OpenDeviceInfoSetCount(), 0u);
    }
}

TEST_F(DeviceInterfaceTest, ExclusiveOpenIsRefusedWhileTheDeviceIsOpenExclusively) {
    AddDevice();
    WnDeviceInterfaceEnumerator enumerator;
    ASSERT_EQ(Enumerate(enumerator), 0u);
    WnDeviceInterface first;
    WnDeviceInterface second;
    // Both opens pass full read and write sharing, so the refusal below comes from the exclusive
    // flag, the third argument, and not from the share mode.
    ASSERT_EQ(first.OpenDevice(enumerator, 0, true, NULL, kAccess, kShare, NULL), 0u);
    EXPECT_EQ(second.OpenDevice(enumerator, 0, true, NULL, kAccess, kShare, NULL), ZSTATUS_IN_USE);
    EXPECT_FALSE(second.IsValid());
    // After a refused open the path is an empty string, not NULL.
    EXPECT_STREQ(second.GetDevicePath(), L"");
    // Shared opens do not care.
    WnDeviceInterface shared;
    EXPECT_EQ(shared.OpenDevice(enumerator, 0, false, NULL, kAccess, kShare, NULL), 0u);
    first.Close();
    // The object that was refused can be used again without a reset, and the shared open that is
    // still alive does not stand in its way.
    EXPECT_EQ(second.OpenDevice(enumerator, 0, true, NULL, kAccess, kShare, NULL), 0u);
    EXPECT_TRUE(second.IsValid());
}

TEST_F(DeviceInterfaceTest, TheMutexNameIsThePathWithUnderscoresForBackslashes) {
    const int device = AddDevice();
    const std::wstring path = Bus().DevicePath(device);
    // Prefix, path and the caller's suffix make up the name. A backslash has a special meaning in
    // kernel object names, where it ends a namespace prefix, so each one is replaced: \\?\x
    // becomes __?_x.
    std::wstring expected = L"WnDevMtx-" + path + L"-suffix";
    for (wchar_t& c : expected) {
        if (c == L'\\') {
            c = L'_';
        }
    }
    WnDeviceInterface device1;
    ASSERT_EQ(device1.OpenDevice(path.c_str(), true, L"-suffix", kAccess, kShare, NULL), 0u);
    EXPECT_EQ(std::wstring(device1.GetDevicePath()), path);
    // OpenMutexW opens existing objects only, so a handle proves that the device open created the
    // mutex. It is closed at once, as it would otherwise keep the mutex alive and spoil the check
    // after Close.
    const HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, expected.c_str());
    EXPECT_NE(mutex, nullptr) << "no mutex named after the path";
    if (mutex != NULL) {
        CloseHandle(mutex);
    }
    device1.Close();
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, expected.c_str()), nullptr);
}

TEST_F(DeviceInterfaceTest, APathTooLongForTheMutexNameIsRefusedBeforeOpening) {
    // The path has 4 + 251 = 255 characters. The 9 characters of the mutex name's prefix bring
    // that to 264, before the terminating null.
    const std::wstring path = L"\\\\?\\" + std::wstring(251, L'x');
    WnDeviceInterface device;
    EXPECT_EQ(device.OpenDevice(path.c_str(), true, NULL, kAccess, kShare, NULL),
              static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
    EXPECT_FALSE(device.IsValid());
    EXPECT_EQ(Bus().OpenHandleCount(), 0u);
    EXPECT_EQ(Trace().Count("WnDeviceInterface::OpenDevice: WnStringPrintf failed, err=0x0000006F"),
              1u);
}

TEST_F(DeviceInterfaceTest, AVanishedPathGives2AndStaysClosed) {
    const int device = AddDevice();
    WnDeviceInterfaceEnumerator enumerator;
    ASSERT_EQ(Enumerate(enumerator), 0u);
    // Removal comes after enumeration, so the list still holds the path and the failure arises in
    // the open itself.
    Bus().RemoveDevice(device);
    WnDeviceInterface opened;
    EXPECT_EQ(opened.OpenDevice(enumerator, 0, true, NULL, kAccess, kShare, NULL),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(opened.IsValid());
    EXPECT_STREQ(opened.GetDevicePath(), L"");
    // The exclusive-mode mutex went with the failed open.
    WnDeviceInterface again;
    // The first object is still alive. Had it kept its mutex, this exclusive open would end in
    // ZSTATUS_IN_USE instead.
    EXPECT_EQ(again.OpenDevice(Bus().DevicePath(device).c_str(), true, NULL, kAccess, kShare, NULL),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(Trace().Count("mExclusiveModeMutex.Create"), 0u);
}

} // namespace
