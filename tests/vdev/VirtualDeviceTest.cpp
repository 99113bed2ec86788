/*
 * Drives a simulated bus of audio devices through the function table that WnGetDeviceApi returns:
 * SetupDi listing, opening handles and overlapped control requests. The bus object works from the
 * other side: it adds and removes devices, picks how requests complete, injects faults and hooks,
 * and shows the request log. That bus is shared by the whole process, so the fixtures reset it
 * before and after a test and begin with one default device. A request goes from Call or
 * Overlapped::Start to DeviceIoControl, and its outcome is read back with the system's
 * GetOverlappedResult. Streaming requests succeed in order: register instance, register shared
 * objects, acquire, attach, enable.
 */
#include "vdev/VirtualDevice.h"

#include "libwn/DeviceInterface/WnDeviceApi.h"
#include "libwn/WnStatusCodes.h"
#include "tests/support/ProcessResources.h"
#include "tests/support/Text.h"

#include <gtest/gtest.h>

#include <memory>
#include <process.h>
#include <string.h>
#include <string>
#include <vector>
#include <wctype.h>

namespace {

using vdev::Completion;
using vdev::SetupDiCall;
using vdev::VirtualBus;

// Sits between two kinds of delay used below. Requests meant to finish by themselves take 5 to 300
// ms and fit well inside it; those given 60000 ms must be ended by a cancel, a close or a reset,
// and if that does not work the wait runs out first and the test fails.
const DWORD kBoundedWaitMs = 10000;
const DWORD kOperationAborted = ERROR_OPERATION_ABORTED; // 995
const DWORD kIoIncomplete = ERROR_IO_INCOMPLETE;         // 996

// A property is named by the GUID and the trailing pid together. The size test changes just the
// pid from 2 to 3 and expects ERROR_NOT_FOUND, so a lookup that compares the GUID alone would be
// caught.
const DEVPROPKEY kContainerIdKey = {
    {0x8c7ed206, 0x3f8a, 0x4827, {0xb3, 0xab, 0xae, 0x9e, 0x1f, 0xae, 0xfc, 0x6c}}, 2};

// Fetched anew at each use, so no test holds a reference taken before SetUp called
// VirtualBus::Install.
const WnDeviceApi& Api() {
    return WnGetDeviceApi();
}
VirtualBus& Bus() {
    return VirtualBus::Instance();
}

// Copies the object's memory as it stands, so T has to be plain data, and its type decides the
// request length. Bytes(uint32_t(7)) gives the four bytes 07 00 00 00; a 64-bit 7 would give
// eight, and a request that wants four would be refused for its length. Because it is a copy, a
// temporary may be passed.
template <class T> std::vector<uint8_t> Bytes(const T& value) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&value);
    return std::vector<uint8_t>(p, p + sizeof(T));
}

// A SetupDi structure with its cbSize set and the rest zero.
template <class T> T Sized() {
    T value = {};
    // SetupDi functions check cbSize before they use the structure, so it has to be set before the
    // first call.
    value.cbSize = sizeof(T);
    return value;
}

// Asks the kernel and not the bus, which shows that a device handle is a real kernel object.
// Windows may reuse a handle value, so ask straight after the close, before something else is
// opened.
bool RawHandleIsOpen(HANDLE handle) {
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) != FALSE;
}

// A device handle opened through the seam the way the driver opens it.
class DeviceHandle {
public:
    // FILE_FLAG_OVERLAPPED is what lets a request on this handle stay pending while
    // DeviceIoControl returns. A failed open does not throw: the handle stays INVALID_HANDLE_VALUE
    // and the reason is kept for OpenError.
    explicit DeviceHandle(const std::wstring& path)
        : mHandle(Api().CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, NULL)),
          mError(GetLastError()) {}
    ~DeviceHandle() { Close(); }
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;

    // Returns FALSE without calling the API when the open failed or the handle was closed before,
    // so the destructor may follow an explicit Close. The value is forgotten even if CloseHandle
    // fails; a test that wants to look at the raw handle afterwards has to copy Get() first.
    BOOL Close() {
        if (mHandle == INVALID_HANDLE_VALUE) {
            return FALSE;
        }
        const BOOL closed = Api().CloseHandle(mHandle);
        mHandle = INVALID_HANDLE_VALUE;
        return closed;
    }
    HANDLE Get() const { return mHandle; }
    bool IsValid() const { return mHandle != INVALID_HANDLE_VALUE; }
    // Meaningful when IsValid is false. After a successful open it may hold whatever the thread's
    // last error was.
    DWORD OpenError() const { return mError; }

private:
    // Has to stay declared before mError. Members are initialised in the order of declaration, so
    // CreateFileW runs first and GetLastError reads its error; swapped, mError would hold an older
    // one.
    HANDLE mHandle;
    DWORD mError;
};

// One overlapped request as the driver makes it: a manual-reset event in the
// OVERLAPPED, the result taken with the system's GetOverlappedResult.
class Overlapped {
public:
    Overlapped() {
        memset(&mOverlapped, 0, sizeof(mOverlapped));
        // Manual reset matters because the event is looked at more than once. The
        // immediate-completion test calls Signalled and then Result; with an auto-reset event
        // Signalled would use up the signal and Result would wait until its time limit.
        mOverlapped.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    }
    // The request has to be complete by now. The bus would otherwise still hold the address of
    // this OVERLAPPED and of its event, so a test that starts a pending request must collect it,
    // or end it by cancel, close or reset, before the object leaves its scope.
    ~Overlapped() { CloseHandle(mOverlapped.hEvent); }
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;

    // DeviceIoControl's own answer: TRUE, or FALSE with callError.
    BOOL Start(HANDLE handle, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize) {
        // Kept for Collect, since GetOverlappedResult wants the handle the request was made on.
        mHandle = handle;
        // A marker no request here returns as its length. A test that expects callBytes to be 0
        // therefore also proves that the call wrote the count and did not just leave it alone.
        callBytes = 0xDEADu;
        const BOOL returned = Api().DeviceIoControl(handle, code, const_cast<void*>(in), inSize,
                                                    out, outSize, &callBytes, &mOverlapped);
        // Read before another API call can change the last error. A pending request lands here
        // too, with ERROR_IO_PENDING, so FALSE from Start does not by itself mean that the request
        // failed.
        callError = returned ? 0 : GetLastError();
        return returned;
    }
    BOOL Start(HANDLE handle, DWORD code, const std::vector<uint8_t>& in, void* out = NULL,
               DWORD outSize = 0) {
        // An empty vector becomes NULL with length 0, as a request without input is sent; data()
        // of an empty vector need not be NULL.
        return Start(handle, code, in.empty() ? NULL : in.data(), static_cast<DWORD>(in.size()),
                     out, outSize);
    }

    // Once complete (bounded wait): 0, or GetOverlappedResult's error.
    DWORD Result(DWORD* bytes = NULL) {
        // Bounded, so a request that nobody completes fails the test and does not hang the run.
        if (WaitForSingleObject(mOverlapped.hEvent, kBoundedWaitMs) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "the request did not complete";
            VirtualBus::Instance().Reset(); // completes it: nothing may write here later
            // The reset has dropped the test's devices as well, so later checks in the same test
            // are likely to fail after this one. The caller's byte count is left unset.
            return WAIT_TIMEOUT;
        }
        return Collect(TRUE, bytes);
    }
    // Without waiting: 996 while pending.
    DWORD Poll() { return Collect(FALSE, NULL); }

    // A wait of zero milliseconds just reads the state, and the manual-reset event stays signalled
    // for a later Result.
    bool Signalled() const { return WaitForSingleObject(mOverlapped.hEvent, 0) == WAIT_OBJECT_0; }
    // Shows the fields the system's GetOverlappedResult works from: Internal holds the status and
    // InternalHigh the byte count.
    const OVERLAPPED& Raw() const { return mOverlapped; }

    // The call's own outcome, kept apart from the request's. For a request that pends and then
    // succeeds, callError stays ERROR_IO_PENDING while Result returns 0.
    DWORD callError = 0;
    DWORD callBytes = 0;

private:
    DWORD Collect(BOOL wait, DWORD* bytes) {
        // Handed on even when the request failed, because several tests check that a failed
        // request reports 0 bytes. The marker shows up if GetOverlappedResult did not write the
        // count.
        DWORD n = 0xDEADu;
        const BOOL ok = GetOverlappedResult(mHandle, &mOverlapped, &n, wait);
        const DWORD error = ok ? 0 : GetLastError();
        if (bytes != NULL) {
            *bytes = n;
        }
        return error;
    }

    OVERLAPPED mOverlapped;
    HANDLE mHandle = NULL;
};

// Sends one request and waits for it, whatever the completion mode: 0 or the error.
DWORD Call(HANDLE handle, DWORD code, const std::vector<uint8_t>& in, void* out = NULL,
           DWORD outSize = 0, DWORD* bytes = NULL) {
    Overlapped request;
    // The return value can be dropped because even a request refused at once signals the event and
    // leaves its status in the OVERLAPPED, where Result finds it.
    // LengthsAreExactAndUnknownCodesRefused checks that both ways agree. The caller's input, often
    // a temporary, lives until Call returns and so outlasts the wait.
    request.Start(handle, code, in, out, outSize);
    return request.Result(bytes);
}

// Base of the bus fixtures. It provides one default device, and a test adds further ones itself
// when it needs them.
class VirtualDeviceTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VirtualBus::Install());
        // Has to come before AddDevice, since a reset drops the devices along with the rules and
        // faults that earlier code in this process may have left.
        Bus().Reset();
        mDevice = Bus().AddDevice(vdev::DefaultDeviceProfile());
    }
    // Takes completion rules, faults, hooks and extra devices off the bus, so the next test does
    // not inherit them.
    void TearDown() override { Bus().Reset(); }

    std::wstring Path() const { return Bus().DevicePath(mDevice); }
    // Reads the bus's copy of the profile and not DefaultDeviceProfile, because AddDevice fills in
    // descriptors that were zero. Inputs come before outputs: with two inputs, channel 0 is the
    // first input and channel 2 the first output.
    AsioChannelDescriptor Descriptor(size_t channel) const {
        return Bus().Profile(mDevice).channels[channel].descriptor;
    }

    // An index on the bus. Before SetUp has run it is -1, which SetCompletion and FailRequest take
    // to mean every device.
    int mDevice = -1;
};

// ---------------------------------------------------------------------------------
// SetupDi

typedef VirtualDeviceTest SetupDiTest;

// A successful call opens a set that the bus counts until SetupDiDestroyDeviceInfoList is called
// for it, so the caller has to destroy it.
HDEVINFO OpenSet(const GUID& interfaceClass = vdev::kVirtualInterfaceClass) {
    return Api().SetupDiGetClassDevsW(&interfaceClass, NULL, NULL,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
}

// Two calls, as the API is meant to be used: the first has no buffer and just reports the bytes
// needed, the second fills a buffer of that size. A failure comes back as a text that matches no
// device path, so the comparison in the test fails and shows it.
std::wstring InterfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data) {
    DWORD required = 0;
    Api().SetupDiGetDeviceInterfaceDetailW(set, data, NULL, 0, &required, NULL);
    std::vector<uint8_t> buffer(required);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    // The size of the fixed structure and not of the buffer, although the path runs on past the
    // end of the structure.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!Api().SetupDiGetDeviceInterfaceDetailW(set, data, detail, required, NULL, NULL)) {
        return L"<failed>";
    }
    return detail->DevicePath;
}

TEST_F(SetupDiTest, ListsThePresentDevicesInOrder) {
    vdev::DeviceProfile second = vdev::DefaultDeviceProfile();
    second.instanceId = L"USB\\VID_1D50&PID_6180\\MV0002";
    // Flips the low 16 bits, so the two devices have different container IDs. With equal ones, an
    // answer taken from the wrong device would pass unnoticed.
    second.containerId.Data1 ^= 0xFFFF;
    const int two = Bus().AddDevice(second);
    const int gone = Bus().AddDevice(vdev::DefaultDeviceProfile());
    // Removed before the set is opened, so it must not be listed: three devices were added and two
    // are expected, in the order they were added.
    Bus().RemoveDevice(gone);
    const int expected[] = {mDevice, two};

    const HDEVINFO set = OpenSet();
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Bus().OpenDeviceInfoSetCount(), 1u);

    // Interfaces and devices are enumerated by separate calls, yet index i must mean the same
    // device in both. The path, the instance ID and the container ID are therefore all compared
    // with expected[i].
    for (DWORD i = 0; i < 2; ++i) {
        SP_DEVICE_INTERFACE_DATA data = Sized<SP_DEVICE_INTERFACE_DATA>();
        ASSERT_TRUE(
            Api().SetupDiEnumDeviceInterfaces(set, NULL, &vdev::kVirtualInterfaceClass, i, &data));
        EXPECT_TRUE(IsEqualGUID(data.InterfaceClassGuid, vdev::kVirtualInterfaceClass));
        EXPECT_EQ(data.Flags, static_cast<DWORD>(SPINT_ACTIVE));
        EXPECT_EQ(InterfacePath(set, &data), Bus().DevicePath(expected[i]));

        SP_DEVINFO_DATA info = Sized<SP_DEVINFO_DATA>();
        ASSERT_TRUE(Api().SetupDiEnumDeviceInfo(set, i, &info));
        wchar_t id[200] = {};
        ASSERT_TRUE(Api().SetupDiGetDeviceInstanceIdW(set, &info, id, 200, NULL));
        EXPECT_EQ(std::wstring(id), Bus().Profile(expected[i]).instanceId);
        GUID container = {};
        DEVPROPTYPE type = 0;
        DWORD size = 0;
        ASSERT_TRUE(Api().SetupDiGetDevicePropertyW(set, &info, &kContainerIdKey, &type,
                                                    reinterpret_cast<PBYTE>(&container),
                                                    sizeof(container), &size, 0));
        EXPECT_EQ(type, static_cast<DEVPROPTYPE>(DEVPROP_TYPE_GUID));
        EXPECT_EQ(size, 16u);
        EXPECT_TRUE(IsEqualGUID(container, Bus().Profile(expected[i]).containerId));
    }
    SP_DEVICE_INTERFACE_DATA data = Sized<SP_DEVICE_INTERFACE_DATA>();
    // Index 2 is one past the last of two devices. ERROR_NO_MORE_ITEMS is the code by which an
    // enumerating loop knows that it has reached the end and not met a failure.
    EXPECT_FALSE(
        Api().SetupDiEnumDeviceInterfaces(set, NULL, &vdev::kVirtualInterfaceClass, 2, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    SP_DEVINFO_DATA info = Sized<SP_DEVINFO_DATA>();
    EXPECT_FALSE(Api().SetupDiEnumDeviceInfo(set, 2, &info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));

    // A device added after the snapshot is not in it.
    Bus().AddDevice(vdev::DefaultDeviceProfile());
    // Index 2 is where the new device would appear if the set looked at the live bus.
    EXPECT_FALSE(
        Api().SetupDiEnumDeviceInterfaces(set, NULL, &vdev::kVirtualInterfaceClass, 2, &data));

    EXPECT_TRUE(Api().SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(Bus().OpenDeviceInfoSetCount(), 0u);
    // The set is already gone, so a second destroy has to fail and must not disturb the count.
    EXPECT_FALSE(Api().SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(SetupDiTest, AnotherClassOrNoInterfaceFlagListsNothing) {
    const GUID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    const HDEVINFO set = OpenSet(other);
    // A class without devices gives a valid, empty set. The caller learns that nothing is there
    // from the first enumeration, and still has to destroy the set.
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data = Sized<SP_DEVICE_INTERFACE_DATA>();
    EXPECT_FALSE(Api().SetupDiEnumDeviceInterfaces(set, NULL, &other, 0, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    SP_DEVINFO_DATA info = Sized<SP_DEVINFO_DATA>();
    EXPECT_FALSE(Api().SetupDiEnumDeviceInfo(set, 0, &info));
    EXPECT_TRUE(Api().SetupDiDestroyDeviceInfoList(set));

    // The class is the right one here and just DIGCF_DEVICEINTERFACE is left out. The call itself
    // fails, and the count below shows that it left no set open.
    EXPECT_EQ(Api().SetupDiGetClassDevsW(&vdev::kVirtualInterfaceClass, NULL, NULL, DIGCF_PRESENT),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(Bus().OpenDeviceInfoSetCount(), 0u);
}

TEST_F(SetupDiTest, SizesAndStructureVersionsAreCheckedLikeTheSystem) {
    // The system's sizes for this architecture; the detail's cbSize of the other one
    // is what a caller built for the wrong architecture would pass.
    constexpr bool k64 = sizeof(void*) == 8;
    // Asserted first because the numbers below depend on them. The 32 bytes are cbSize 4, GUID 16,
    // flags 4 and an 8-byte reserved pointer; with a 4-byte pointer it is 28. The detail holds a
    // 4-byte cbSize and one 2-byte character, 6 bytes when packed and 8 when aligned.
    ASSERT_EQ(sizeof(SP_DEVICE_INTERFACE_DATA), k64 ? 32u : 28u);
    ASSERT_EQ(sizeof(SP_DEVINFO_DATA), k64 ? 32u : 28u);
    ASSERT_EQ(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W), k64 ? 8u : 6u);
    const DWORD detailSize = k64 ? 8 : 6;
    const DWORD otherDetailSize = k64 ? 6 : 8;
    const HDEVINFO set = OpenSet();
    ASSERT_NE(set, INVALID_HANDLE_VALUE);

    SP_DEVICE_INTERFACE_DATA data = Sized<SP_DEVICE_INTERFACE_DATA>();
    // One byte less than the right size, then the same structure with the right one, so cbSize
    // alone explains the refusal.
    data.cbSize -= 1;
    EXPECT_FALSE(
        Api().SetupDiEnumDeviceInterfaces(set, NULL, &vdev::kVirtualInterfaceClass, 0, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
    data.cbSize = sizeof(data);
    ASSERT_TRUE(
        Api().SetupDiEnumDeviceInterfaces(set, NULL, &vdev::kVirtualInterfaceClass, 0, &data));

    // The detail: a size query, then a buffer one character short, then a wrong cbSize.
    const DWORD pathBytes = static_cast<DWORD>((Path().size() + 1) * sizeof(wchar_t));
    DWORD required = 0;
    EXPECT_FALSE(Api().SetupDiGetDeviceInterfaceDetailW(set, &data, NULL, 0, &required, NULL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // The path begins straight after the 4-byte cbSize, so the need is 4 plus the characters with
    // their terminator, not sizeof plus the path. A path of 20 characters needs 4 + 21 * 2 = 46
    // bytes.
    EXPECT_EQ(required, 4 + pathBytes);
    std::vector<uint8_t> buffer(required);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    detail->cbSize = detailSize;
    // Cleared so that the check below proves the failing call reported the size again. The buffer
    // length passed is 2 bytes short, which is one wchar_t.
    required = 0;
    EXPECT_FALSE(Api().SetupDiGetDeviceInterfaceDetailW(set, &data, detail, 4 + pathBytes - 2,
                                                        &required, NULL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(required, 4 + pathBytes);
    // The buffer is now large enough, so the wrong cbSize is the one thing left to object to.
    detail->cbSize = otherDetailSize;
    EXPECT_FALSE(
        Api().SetupDiGetDeviceInterfaceDetailW(set, &data, detail, 4 + pathBytes, NULL, NULL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));

    // The instance ID: its length with the terminator.
    SP_DEVINFO_DATA info = Sized<SP_DEVINFO_DATA>();
    info.cbSize += 4;
    EXPECT_FALSE(Api().SetupDiEnumDeviceInfo(set, 0, &info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
    info.cbSize = sizeof(info);
    ASSERT_TRUE(Api().SetupDiEnumDeviceInfo(set, 0, &info));
    // Counted in characters, while the sizes of the interface detail and of the property are
    // counted in bytes.
    const DWORD idChars = static_cast<DWORD>(Bus().Profile(mDevice).instanceId.size() + 1);
    wchar_t id[200];
    required = 0;
    EXPECT_FALSE(Api().SetupDiGetDeviceInstanceIdW(set, &info, id, idChars - 1, &required));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(required, idChars);
    EXPECT_TRUE(Api().SetupDiGetDeviceInstanceIdW(set, &info, id, idChars, NULL));

    // Properties: only the container ID is known.
    DEVPROPKEY key = kContainerIdKey;
    DEVPROPTYPE type = 0;
    uint8_t property[16];
    required = 0;
    // A container ID is a GUID of 16 bytes, so 15 is the largest length that must still fail.
    EXPECT_FALSE(
        Api().SetupDiGetDevicePropertyW(set, &info, &key, &type, property, 15, &required, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(required, 16u);
    // The length is right this time, so the refusal comes from the key alone.
    key.pid = 3;
    EXPECT_FALSE(
        Api().SetupDiGetDevicePropertyW(set, &info, &key, &type, property, 16, &required, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));

    EXPECT_TRUE(Api().SetupDiDestroyDeviceInfoList(set));
}

// What one SetupDi function needs to be called successfully again and again.
struct Listing {
    HDEVINFO set;
    // The detail helper needs this filled by an interface enumeration, and the instance ID and
    // property helpers need info filled by a device enumeration. The test makes both calls before
    // it sets a fault.
    SP_DEVICE_INTERFACE_DATA interfaceData;
    SP_DEVINFO_DATA info;
    std::vector<HDEVINFO> spares; // sets to destroy, taken before any fault is set
};

// The API call is evaluated as the argument, so GetLastError runs directly after it.
DWORD ErrorOf(BOOL ok) {
    return ok ? 0 : GetLastError();
}

// Each helper calls its own function only, so that the counts of the others stay.
DWORD CallGetClassDevs(Listing& l) {
    const HDEVINFO set = OpenSet();
    if (set == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    // Kept rather than destroyed here, because a destroy would count as a call of another function
    // and could set off a fault meant for later.
    l.spares.push_back(set);
    return 0;
}
DWORD CallEnumDeviceInterfaces(Listing& l) {
    return ErrorOf(Api().SetupDiEnumDeviceInterfaces(l.set, NULL, &vdev::kVirtualInterfaceClass, 0,
                                                     &l.interfaceData));
}
DWORD CallGetDeviceInterfaceDetail(Listing& l) {
    // A fixed buffer makes do without the size query, which would be a second call of the same
    // function and would shift the count that the test relies on.
    uint8_t buffer[512];
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer);
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    return ErrorOf(Api().SetupDiGetDeviceInterfaceDetailW(l.set, &l.interfaceData, detail,
                                                          sizeof(buffer), NULL, NULL));
}
DWORD CallEnumDeviceInfo(Listing& l) {
    return ErrorOf(Api().SetupDiEnumDeviceInfo(l.set, 0, &l.info));
}
DWORD CallGetDeviceInstanceId(Listing& l) {
    wchar_t id[200];
    return ErrorOf(Api().SetupDiGetDeviceInstanceIdW(l.set, &l.info, id, 200, NULL));
}
DWORD CallGetDeviceProperty(Listing& l) {
    DEVPROPTYPE type = 0;
    GUID value;
    return ErrorOf(Api().SetupDiGetDevicePropertyW(l.set, &l.info, &kContainerIdKey, &type,
                                                   reinterpret_cast<PBYTE>(&value), sizeof(value),
                                                   NULL, 0));
}
DWORD CallDestroyDeviceInfoList(Listing& l) {
    // Destroys a spare and leaves l.set alone, since the other helpers still need it.
    const DWORD error = ErrorOf(Api().SetupDiDestroyDeviceInfoList(l.spares.back()));
    if (error == 0) {
        l.spares.pop_back(); // a failed destroy leaves the set open
    }
    return error;
}

// For each function in turn, the second call is set to fail. One round over the seven helpers
// makes that function's first call along with one call of the others, and all succeed; the next
// call fails with the chosen error, and the one after succeeds, which shows that the fault is
// spent.
TEST_F(SetupDiTest, AnInjectedFaultHitsOnlyTheNthCallOfItsFunction) {
    const struct {
        SetupDiCall call;
        DWORD (*invoke)(Listing&);
        DWORD error;
    } cases[] = {
        {SetupDiCall::GetClassDevs, CallGetClassDevs, ERROR_ACCESS_DENIED},
        {SetupDiCall::EnumDeviceInterfaces, CallEnumDeviceInterfaces, ERROR_INVALID_DATA},
        {SetupDiCall::GetDeviceInterfaceDetail, CallGetDeviceInterfaceDetail, ERROR_GEN_FAILURE},
        {SetupDiCall::EnumDeviceInfo, CallEnumDeviceInfo, ERROR_NOT_READY},
        {SetupDiCall::GetDeviceInstanceId, CallGetDeviceInstanceId, ERROR_BAD_LENGTH},
        {SetupDiCall::GetDeviceProperty, CallGetDeviceProperty, ERROR_OUTOFMEMORY},
        {SetupDiCall::DestroyDeviceInfoList, CallDestroyDeviceInfoList, ERROR_BUSY},
    };
    Listing listing = {OpenSet(), Sized<SP_DEVICE_INTERFACE_DATA>(), Sized<SP_DEVINFO_DATA>(), {}};
    ASSERT_NE(listing.set, INVALID_HANDLE_VALUE);
    // Three times seven, so 21 spares. Over the whole test eight are destroyed by the helpers and
    // eight new ones added, so back() does not meet an empty vector.
    for (size_t i = 0; i < 3 * sizeof(cases) / sizeof(cases[0]); ++i) {
        listing.spares.push_back(OpenSet());
    }
    ASSERT_EQ(CallEnumDeviceInterfaces(listing), 0u);
    ASSERT_EQ(CallEnumDeviceInfo(listing), 0u);

    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.call));
        // Counting starts when the fault is set and not when the bus was reset: GetClassDevs has
        // already run 22 times here, and it is still the second call from now that fails.
        Bus().FailSetupDi(c.call, 2, c.error);
        for (const auto& each : cases) {
            EXPECT_EQ(each.invoke(listing), 0u) << static_cast<int>(each.call);
        }
        // The second call since the fault was set, made directly after the round above.
        EXPECT_EQ(c.invoke(listing), c.error);
        EXPECT_EQ(c.invoke(listing), 0u);
    }
    Bus().FailSetupDi(SetupDiCall::GetClassDevs, 1, ERROR_ACCESS_DENIED);
    // Clears what earlier calls left behind, so the error read below must come from the failing
    // call.
    SetLastError(0);
    EXPECT_EQ(OpenSet(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // A destroy that failed by injection left its set in spares, so the count reaches 0 just when
    // such a failure really kept the set open and usable.
    for (HDEVINFO spare : listing.spares) {
        EXPECT_TRUE(Api().SetupDiDestroyDeviceInfoList(spare));
    }
    EXPECT_TRUE(Api().SetupDiDestroyDeviceInfoList(listing.set));
    EXPECT_EQ(Bus().OpenDeviceInfoSetCount(), 0u);
}

// ---------------------------------------------------------------------------------
// Handles

typedef VirtualDeviceTest HandleTest;

TEST_F(HandleTest, HandlesAreDistinctKernelObjectsCountedUntilClosed) {
    DeviceHandle a(Path());
    DeviceHandle b(Path());
    ASSERT_TRUE(a.IsValid());
    ASSERT_TRUE(b.IsValid());
    EXPECT_NE(a.Get(), b.Get());
    EXPECT_TRUE(RawHandleIsOpen(a.Get()));
    EXPECT_EQ(Bus().OpenHandleCount(), 2u);

    // Copied because Close forgets the value, and the kernel is asked about it right after.
    const HANDLE closed = a.Get();
    EXPECT_TRUE(a.Close());
    EXPECT_FALSE(RawHandleIsOpen(closed));
    EXPECT_EQ(Bus().OpenHandleCount(), 1u);
    EXPECT_TRUE(b.Close());
    EXPECT_EQ(Bus().OpenHandleCount(), 0u);
}

TEST_F(HandleTest, OpenFailsForUnknownRemovedAndRefusedDevices) {
    std::wstring upper = Path();
    for (wchar_t& ch : upper) {
        // Windows paths ignore case, so the upper-case form of the path must open the same device.
        ch = static_cast<wchar_t>(towupper(ch));
    }
    const int refused = Bus().AddDevice(vdev::DefaultDeviceProfile());
    Bus().FailOpen(refused, ERROR_ACCESS_DENIED);
    const int removed = Bus().AddDevice(vdev::DefaultDeviceProfile());
    Bus().RemoveDevice(removed);
    const struct {
        const char* what;
        std::wstring path;
        DWORD error;
    } cases[] = {
        {"the path in other case", upper, 0},
        {"an unknown device", Path() + L"x", ERROR_FILE_NOT_FOUND},
        {"an unknown device with the other prefix", L"\\\\.\\vdev#movra#9999",
         ERROR_FILE_NOT_FOUND},
        {"a refused device", Bus().DevicePath(refused), ERROR_ACCESS_DENIED},
        {"a removed device", Bus().DevicePath(removed), ERROR_FILE_NOT_FOUND},
    };
    // The handle lives for one turn of the loop. It is closed before the next case, so the
    // expected count of 0 after a failed open is not upset by an earlier success.
    for (const auto& c : cases) {
        DeviceHandle handle(c.path);
        EXPECT_EQ(handle.IsValid(), c.error == 0) << c.what;
        if (c.error != 0) {
            EXPECT_EQ(handle.OpenError(), c.error) << c.what;
            EXPECT_EQ(Bus().OpenHandleCount(), 0u) << c.what;
        }
    }
    // An error of 0 lifts the refusal: the same path now opens.
    Bus().FailOpen(refused, 0);
    EXPECT_TRUE(DeviceHandle(Bus().DevicePath(refused)).IsValid());
}

TEST_F(HandleTest, FilePathsReachTheFileSystem) {
    wchar_t folder[MAX_PATH];
    wchar_t file[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, folder), 0u);
    // With 0 as its number GetTempFileNameW also creates the file, which is why OPEN_EXISTING
    // below succeeds.
    ASSERT_NE(GetTempFileNameW(folder, L"vdv", 0, file), 0u);
    const HANDLE handle = Api().CreateFileW(file, GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // The table's CreateFileW passed this path on to the system, so the bus does not count the
    // handle. CloseHandle from the same table still has to close it.
    EXPECT_EQ(Bus().OpenHandleCount(), 0u);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(handle, "x", 1, &written, NULL));
    EXPECT_TRUE(Api().CloseHandle(handle));
    EXPECT_FALSE(RawHandleIsOpen(handle));
    EXPECT_TRUE(DeleteFileW(file));
}

TEST_F(HandleTest, ARemovedDeviceFailsItsPendingAndLaterRequests) {
    DeviceHandle handle(Path());
    ASSERT_TRUE(handle.IsValid());
    Bus().SetCompletion(mDevice, 0, Completion::PendingUntilCancelled);
    uint32_t size = 0;
    Overlapped pending;
    EXPECT_FALSE(pending.Start(handle.Get(), MOVRA_IOCTL_GET_ASIO_BUFFER_SIZE, NULL, 0, &size, 4));

    Bus().RemoveDevice(mDevice);
    // Removal ends the request even though its mode waits for a cancel, and the status says the
    // device is gone; a cancelled request would give 995.
    EXPECT_EQ(pending.Result(), ZSTATUS_DEVICE_REMOVED);
    // Makes later requests answer in the call itself, so callError can be compared with the status
    // directly.
    Bus().SetCompletion(mDevice, 0, Completion::Immediate);
    Overlapped later;
    EXPECT_FALSE(later.Start(handle.Get(), MOVRA_IOCTL_GET_ASIO_BUFFER_SIZE, NULL, 0, &size, 4));
    EXPECT_EQ(later.callError, ZSTATUS_DEVICE_REMOVED);
    EXPECT_EQ(later.callBytes, 0u);

    const HDEVINFO set = OpenSet();
    SP_DEVINFO_DATA info = Sized<SP_DEVINFO_DATA>();
    EXPECT_FALSE(Api().SetupDiEnumDeviceInfo(set, 0, &info));
    Api().SetupDiDestroyDeviceInfoList(set);
    // Removal does not close the client's handle. It stays open and counted until the client
    // closes it, as a driver has to do after an unplug.
    EXPECT_EQ(Bus().OpenHandleCount(), 1u);
    EXPECT_TRUE(handle.Close());
    EXPECT_EQ(Bus().OpenHandleCount(), 0u);
}

TEST_F(HandleTest, ResetCancelsAndOrphansButLeavesHandlesClosable) {
    DeviceHandle handle(Path());
    ASSERT_TRUE(handle.IsValid());
    const HDEVINFO set = OpenSet();
    // Device -1 and code 0 make this the rule for every request on every device. With its 60 s
    // delay and no regard for cancels, the request cannot end within the test unless Reset ends
    // it.
    Bus().SetCompletion(-1, 0, Completion::PendingIgnoringCancel, 60000);
    uint32_t size = 0;
    Overlapped pending;
    EXPECT_FALSE(pending.Start(handle.Get(), MOVRA_IOCTL_GET_ASIO_BUFFER_SIZE, NULL, 0, &size, 4));

    Bus().Reset();
    EXPECT_EQ(pending.Result(), kOperationAborted);
    // Reset forgets the handle and the set without closing them. The handle then answers requests
    // as a removed device would, and both must still close without an error, which the last lines
    // check.
    EXPECT_EQ(Bus().OpenHandleCount(), 0u);
    EXPECT_EQ(Bus().OpenDeviceInfoSetCount(), 0u);
    EXPECT_EQ(Call(handle.Get(), MOVRA_IOCTL_GET_ASIO_BUFFER_SIZE, {}, &size, 4),
              ZSTATUS_DEVICE_REMOVED);
    const HANDLE raw = handle.Get();
    EXPECT_TRUE(handle.Close());
    EXPECT_FALSE(RawHandleIsOpen(raw));
    EXPECT_TRUE(Api().SetupDiDestroyDeviceInfoList(set));
}

// ---------------------------------------------------------------------------------
// Completion

class CompletionTest : public VirtualDeviceTest {
protected:
    void SetUp() override {
        // First, because Path needs the device that the base adds.
        VirtualDeviceTest::SetUp();
        mHandle.reset(new DeviceHandle(Path()));
        ASSERT_TRUE(mHandle->IsValid());
        // Fills the answer buffer with a pattern so that one the device did not write can be told
        // from one it did.
        memset(&mInfo, 0xCC, sizeof(mInfo));
    }
    void TearDown() override {
        // The handle goes while its device still exists, and the bus is reset after that. The
        // other way round, the handle would be closed as an orphan.
        mHandle.reset();
        VirtualDeviceTest::TearDown();
    }
    HANDLE Handle() const { return mHandle->Get(); }
    // The size can be given wrong on purpose, to make the device refuse the request. The answer
    // goes to mInfo, so two such requests at a time would share one buffer.
    BOOL StartDriverInfo(Overlapped* request, DWORD outSize = sizeof(DriverInfo)) {
        return request->Start(Handle(), MOVRA_IOCTL_GET_DRIVER_INFO, NULL, 0, &mInfo, outSize);
    }
    // Looks at the major version alone. This and InfoUntouched are not opposites: with some third
    // value both are false, and a test that checks both fails.
    bool InfoWritten() const { return mInfo.InterfaceMajorVersion == kMovraInterfaceMajorVersion; }
    bool InfoUntouched() const { return mInfo.InterfaceMajorVersion == 0xCCCCCCCCu; }

    // Held by pointer because a DeviceHandle opens in its constructor, and the path is not known
    // until SetUp has run.
    std::unique_ptr<DeviceHandle> mHandle;
    DriverInfo mInfo;
};

TEST_F(CompletionTest, ImmediateCompletionIsFinalWhenTheCallReturns) {
    Overlapped request;
    EXPECT_TRUE(StartDriverInfo(&request));
    EXPECT_EQ(request.callBytes, 24u);
    EXPECT_TRUE(request.Signalled());
    // Checks the OVERLAPPED directly, before GetOverlappedResult is used: status 0 in Internal and
    // the 24 bytes of DriverInfo in InternalHigh have to be there when the call returns.
    EXPECT_EQ(request.Raw().Internal, 0u);
    EXPECT_EQ(request.Raw().InternalHigh, 24u);
    EXPECT_TRUE(InfoWritten());
    DWORD bytes = 0;
    EXPECT_EQ(request.Poll(), 0u);
    EXPECT_EQ(request.Result(&bytes), 0u);
    EXPECT_EQ(bytes, 24u);
}

TEST_F(CompletionTest, PendingCompletesLaterFromTheBusThread) {
    // No check that the request is still pending follows, since on a slow machine the 20 ms may
    // already be over.
    Bus().SetCompletion(mDevice, 0, Completion::Pending, 20);
    Overlapped request;
    EXPECT_FALSE(StartDriverInfo(&request));
    EXPECT_EQ(request.callError, static_cast<DWORD>(ERROR_IO_PENDING));
    DWORD bytes = 0;
    EXPECT_EQ(request.Result(&bytes), 0u);
    EXPECT_EQ(bytes, 24u);
    EXPECT_TRUE(InfoWritten());
    EXPECT_EQ(mInfo.InterfaceMinorVersion, kMovraInterfaceMinorVersion);
}

// What CancelIo does to a request of each pending mode.
TEST_F(CompletionTest, CancelIoActsAsEachModeSays) {
    // A row holds a mode, its delay, the output size to send and the outcome after CancelIo. The
    // 60000 ms row is certain to be cancelled before it is due. The row with 8 bytes in place of
    // 24 shows that a request can pend first and report its bad length on completion. The last row
    // ignores the cancel and finishes after its 300 ms.
    const struct {
        const char* what;
        Completion mode;
        DWORD delayMs;
        DWORD outSize;
        DWORD error;
        DWORD bytes;
    } cases[] = {
        {"pending, cancelled first", Completion::Pending, 60000, 24, kOperationAborted, 0},
        {"until cancelled", Completion::PendingUntilCancelled, 0, 24, kOperationAborted, 0},
        {"complete on cancel", Completion::CompleteOnCancel, 0, 24, 0, 24},
        {"complete on cancel, failing", Completion::CompleteOnCancel, 0, 8,
         ZSTATUS_INVALID_OUTBUF_SIZE, 0},
        {"ignoring cancel", Completion::PendingIgnoringCancel, 300, 24, 0, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An earlier row may have written its answer here, and InfoUntouched would then fail for
        // the next one.
        memset(&mInfo, 0xCC, sizeof(mInfo));
        Bus().SetCompletion(mDevice, 0, c.mode, c.delayMs);
        Overlapped request;
        EXPECT_FALSE(StartDriverInfo(&request, c.outSize));
        EXPECT_EQ(request.callError, static_cast<DWORD>(ERROR_IO_PENDING));
        // Left out for the mode that ignores cancels, because its 300 ms could pass before the
        // check. The other rows stay pending until the cancel below.
        if (c.mode != Completion::PendingIgnoringCancel) {
            EXPECT_EQ(request.Poll(), kIoIncomplete);
            // The pending status in Internal, which GetOverlappedResult looks at to decide between
            // 996 and a result.
            EXPECT_EQ(request.Raw().Internal, static_cast<ULONG_PTR>(0x103));
        }
        EXPECT_TRUE(Api().CancelIo(Handle()));
        DWORD bytes = 0xDEAD;
        EXPECT_EQ(request.Result(&bytes), c.error);
        EXPECT_EQ(bytes, c.bytes);
        // The expected byte count doubles as the answer to whether the buffer was written: 24
        // bytes mean a full answer, 0 means no byte of it.
        EXPECT_EQ(InfoWritten(), c.bytes != 0);
        EXPECT_EQ(InfoUntouched(), c.bytes == 0);
    }
}

// Two handles to one device have a pending request each, in a mode that ignores CancelIo. Closing
// a handle must end its own request all the same, and leave the other one pending.
TEST_F(CompletionTest, CloseCancelsOnlyThatHandlesRequests) {
    DeviceHandle other(Path());
    Bus().SetCompletion(mDevice, 0, Completion::PendingIgnoringCancel, 60000);
    Overlapped mine;
    Overlapped theirs;
    uint32_t size = 0;
    EXPECT_FALSE(StartDriverInfo(&mine));
    EXPECT_FALSE(theirs.Start(other.Get(), MOVRA_IOCTL_GET_ASIO_BUFFER_SIZE, NULL, 0, &size, 4));

    mHandle->Close();
    EXPECT_EQ(mine.Result(), kOperationAborted);
    EXPECT_TRUE(InfoUntouched());
    // Poll and not Result, since this request has to be still pending and a wait would run into
    // the time limit.
    EXPECT_EQ(theirs.Poll(), kIoIncomplete);
    // Closed here and not left to the destructor: theirs is declared after other and so destroyed
    // before it, with its request still pending.
    EXPECT_TRUE(other.Close());
    EXPECT_EQ(theirs.Result(), kOperationAborted);
}

// A rule is chosen by code first: one for a single code beats one for all codes, even if the
// second names the device and the first does not. Between rules for the same code the device's own
// wins, until a later rule for every device replaces it.
TEST_F(CompletionTest, ARuleForOneCodeWinsOverTheRuleForAll) {
    const DWORD kSize = MOVRA_IOCTL_GET_ASIO_BUFFER_SIZE;
    uint32_t size = 0;
    // This device's rule for all codes against every device's rule for one code.
    Bus().SetCompletion(mDevice, 0, Completion::PendingUntilCancelled);
    Bus().SetCompletion(-1, kSize, Completion::Immediate);
    Overlapped first;
    EXPECT_TRUE(first.Start(Handle(), kSize, NULL, 0, &size, 4));
    // The default device's buffer size, which shows that the immediate answer carried its data.
    EXPECT_EQ(size, 256u);
    Overlapped info;
    // No rule names this code, so the device's rule for all codes applies and the request pends.
    EXPECT_FALSE(StartDriverInfo(&info));

    // For the same code, this device's rule wins; a later rule for every device
    // replaces it.
    Bus().SetCompletion(mDevice, kSize, Completion::CompleteOnCancel);
    Overlapped second;
    EXPECT_FALSE(second.Start(Handle(), kSize, NULL, 0, &size, 4));
    Bus().SetCompletion(-1, kSize, Completion::Immediate);
    Overlapped third;
    EXPECT_TRUE(third.Start(Handle(), kSize, NULL, 0, &size, 4));

    // Ends both requests still pending, and their outcomes show which rule they got: info was
    // waiting to be cancelled and is aborted, second completes with its answer.
    EXPECT_TRUE(Api().CancelIo(Handle()));
    EXPECT_EQ(info.Result(), kOperationAborted);
    EXPECT_EQ(second.Result(), 0u);
}

// The kernel driver's failure codes carry the customer bit, which the system's
// status mapping leaves alone; a Win32 error code must arrive as itself too.
TEST_F(CompletionTest, FailureStatusesReachGetOverlappedResultUnchanged) {
    const DWORD statuses[] = {ZSTATUS_INVALID_IOCTL, ZSTATUS_DEVICE_REMOVED,
                              ZSTATUS_NOT_OPENED,    ZSTATUS_USBD_STATUS_INVALID_PARAMETER,
                              0xEE0000FFu,           ERROR_GEN_FAILURE};
    for (Completion mode : {Completion::Immediate, Completion::Pending}) {
        Bus().SetCompletion(mDevice, 0, mode, 5);
        for (DWORD status : statuses) {
            SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode) << " status 0x"
                                            << std::hex << status);
            // Set again for each status, because a fault hits one request and is then used up.
            // Code 0 with a count of 1 means the very next request of this device.
            Bus().FailRequest(mDevice, 0, 1, status);
            Overlapped request;
            EXPECT_FALSE(StartDriverInfo(&request));
            // Where the status shows first depends on the mode: immediately it is the call's own
            // error, while a pending request gives ERROR_IO_PENDING here and the status through
            // Result.
            EXPECT_EQ(request.callError, mode == Completion::Immediate ? status : ERROR_IO_PENDING);
            EXPECT_EQ(request.callBytes, 0u);
            DWORD bytes = 0xDEAD;
            EXPECT_EQ(request.Result(&bytes), status);
            EXPECT_EQ(bytes, 0u);
            EXPECT_TRUE(InfoUntouched());
        }
    }
}

// ---------------------------------------------------------------------------------
// Requests

typedef CompletionTest RequestTest;

// Lengths have to match to the byte. For a shape of 8 in and 8 out, inputs of 9 and 7 bytes are
// refused for the input, and outputs of 9 and 7 for the output. The exact lengths are not sent, so
// no request here succeeds.
TEST_F(RequestTest, LengthsAreExactAndUnknownCodesRefused) {
    const struct {
        DWORD code;
        DWORD in;
        DWORD out;
    } shapes[] = {
        {MOVRA_IOCTL_GET_DRIVER_INFO, 0, 24},
        {MOVRA_IOCTL_GET_CHANNEL_ID_STRING, 8, 256},
        {MOVRA_IOCTL_GET_MIN_ASIO_BUFFER_SIZE, 8, 8},
        {MOVRA_IOCTL_GET_ASIO_BUFFER_SIZE, 0, 4},
        {MOVRA_IOCTL_ASIO_REGISTER_INSTANCE, 4, 0},
        {MOVRA_IOCTL_ASIO_QUERY_SETTINGS, 0, 280},
        {MOVRA_IOCTL_ASIO_QUERY_CHANNELS, 0, 8200},
        {MOVRA_IOCTL_ASIO_GET_CHANNEL_INFO, 16, 108},
        {MOVRA_IOCTL_ASIO_QUERY_LATENCIES, 0, 8},
        {MOVRA_IOCTL_ASIO_SET_SAMPLE_RATE, 4, 0},
        {MOVRA_IOCTL_ASIO_SET_FORMAT, 4, 0},
        {MOVRA_IOCTL_ASIO_GET_INSTANCE_NUM, 0, 4},
        {MOVRA_IOCTL_ASIO_GET_THREAD_PRIO, 0, 4},
        {MOVRA_IOCTL_ASIO_SET_THREAD_PRIO, 4, 0},
        {MOVRA_IOCTL_ASIO_REGISTER_SHARED_OBJECTS, 32, 0},
        {MOVRA_IOCTL_ASIO_ACQUIRE_CHANNEL, 16, 0},
        {MOVRA_IOCTL_ASIO_RELEASE_CHANNEL, 16, 0},
        {MOVRA_IOCTL_ASIO_ATTACH_DOUBLE_BUFFER, 24, 0},
        {MOVRA_IOCTL_ASIO_ENABLE_CHANNELS, 4, 0},
        {MOVRA_IOCTL_ASIO_DISABLE_CHANNELS, 0, 0},
    };
    // Larger than the longest shape plus one, 8201 bytes, so each length sent stays inside the
    // vectors.
    std::vector<uint8_t> in(9000, 0);
    std::vector<uint8_t> out(9000, 0xCC);
    const auto send = [&](DWORD code, DWORD inSize, DWORD outSize) {
        Overlapped request;
        request.Start(Handle(), code, in.data(), inSize, out.data(), outSize);
        EXPECT_EQ(request.callBytes, 0u);
        // A refusal has to be final at once and read the same from the call and from
        // GetOverlappedResult. Call relies on this.
        EXPECT_EQ(request.Result(), request.callError);
        return request.callError;
    };
    for (const auto& s : shapes) {
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << s.code);
        EXPECT_EQ(send(s.code, s.in + 1, s.out), ZSTATUS_INVALID_INBUF_SIZE);
        // With no input expected there is no shorter length: 0 - 1 would wrap round to the largest
        // DWORD.
        if (s.in != 0) {
            EXPECT_EQ(send(s.code, s.in - 1, s.out), ZSTATUS_INVALID_INBUF_SIZE);
        }
        // Both lengths are wrong and the input error is expected, which fixes the order of the
        // checks.
        EXPECT_EQ(send(s.code, s.in + 1, s.out + 1), ZSTATUS_INVALID_INBUF_SIZE);
        EXPECT_EQ(send(s.code, s.in, s.out + 1), ZSTATUS_INVALID_OUTBUF_SIZE);
        if (s.out != 0) {
            EXPECT_EQ(send(s.code, s.in, s.out - 1), ZSTATUS_INVALID_OUTBUF_SIZE);
        }
    }
    for (DWORD code :
         {DWORD(MovraControlCode(0x800)), DWORD(MovraControlCode(0xA40)), DWORD(0x00220000)}) {
        EXPECT_EQ(send(code, 0, 0), ZSTATUS_INVALID_IOCTL) << std::hex << code;
    }
    // The same buffer was used for all the refused requests, so one comparison shows that none of
    // them wrote to it.
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), std::vector<uint8_t>(9000, 0xCC));
}

// The objects a client shares with the kernel driver for streaming.
struct StreamObjects {
    // 512 samples of 32 bits make two halves of 256, which fits the 256 * 4 = 1024 bytes per half
    // that Attach states.
    StreamObjects() : buffer(512, 0) {
        for (HANDLE& e : events) {
            e = CreateEventW(NULL, FALSE, FALSE, NULL);
        }
    }
    ~StreamObjects() {
        for (HANDLE e : events) {
            CloseHandle(e);
        }
    }
    // The slots carry the address of state and the event handles, not copies, so the request is
    // good as long as this object lives and stays where it is.
    SharedObjectsRequest Request() const {
        SharedObjectsRequest r = {MovraSlot(&state), MovraSlot(events[0]), MovraSlot(events[1]),
                                  MovraSlot(events[2])};
        return r;
    }
    // second picks the channel by the second half of its descriptor. 32 bits is the PCM form; the
    // tests pass 1 to offer DSD data to a PCM channel, which is refused.
    AttachDoubleBufferRequest Attach(uint64_t second, uint32_t bits = 32) const {
        AttachDoubleBufferRequest r = {second, 256 * 4, bits, MovraSlot(buffer.data())};
        return r;
    }
    SharedDoubleBufferState state = {};
    HANDLE events[3];
    std::vector<int32_t> buffer;
};

// The device insists that the first field is 0. The parameter exists so that a test can send
// another value and see it refused.
ReleaseChannelRequest Release(uint64_t second, uint64_t zero = 0) {
    ReleaseChannelRequest r = {zero, second};
    return r;
}

// The streaming set-up in order, with each step's refusals before it is allowed.
TEST_F(RequestTest, StreamingStateIsRefusedOutOfOrder) {
    StreamObjects objects;
    SharedObjectsRequest zeroSlot = objects.Request();
    zeroSlot.ResetEvent = 0;
    // A slot whose low half alone is the caller's memory: accepted only by a device
    // that cuts slots to 32 bits.
    SharedObjectsRequest highSlot = objects.Request();
    highSlot.DoubleBufferState |= 1ull << 32;
    // Address space of the caller's that holds no memory.
    void* const reserved = VirtualAlloc(NULL, 0x10000, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(reserved, nullptr);
    SharedObjectsRequest uncommitted = objects.Request();
    // Not zero and inside the process's own address space, so a device has to look at the memory
    // behind the address to refuse it.
    uncommitted.DoubleBufferState = MovraSlot(reserved);
    const AsioChannelDescriptor in1 = Descriptor(0);
    AsioChannelDescriptor unknown = in1;
    // Moves the descriptor to a value no channel of this device has, while First stays valid.
    unknown.Second += 0x1000;
    AttachDoubleBufferRequest noSize = objects.Attach(in1.Second);
    noSize.HalfSizeBytes = 0;
    AttachDoubleBufferRequest highHalf = objects.Attach(in1.Second);
    highHalf.Half0 |= 1ull << 32;
    const uint32_t kBufferSize = 256;

    // The rows run in order on one handle and depend on the state the earlier ones left, so a row
    // cannot be moved or removed on its own. A refused step must change nothing: "acquire" still
    // succeeds after the refusals before it. Enable needs an attached channel, disable is accepted
    // even when nothing is enabled, the rate is locked while channels are enabled, and the format
    // as long as a channel is acquired.
    const struct {
        const char* what;
        DWORD code;
        std::vector<uint8_t> input;
        DWORD status;
    } steps[] = {
        {"shared objects first", MOVRA_IOCTL_ASIO_REGISTER_SHARED_OBJECTS, Bytes(objects.Request()),
         ZSTATUS_WRONG_DEVICE_STATE},
        {"enable first", MOVRA_IOCTL_ASIO_ENABLE_CHANNELS, Bytes(kBufferSize),
         ZSTATUS_WRONG_DEVICE_STATE},
        {"another instance", MOVRA_IOCTL_ASIO_REGISTER_INSTANCE, Bytes(uint32_t(2)),
         ZSTATUS_INVALID_PARAMETER},
        {"register", MOVRA_IOCTL_ASIO_REGISTER_INSTANCE, Bytes(uint32_t(1)), 0},
        {"acquire before shared objects", MOVRA_IOCTL_ASIO_ACQUIRE_CHANNEL, Bytes(in1),
         ZSTATUS_WRONG_DEVICE_STATE},
        {"a zero slot", MOVRA_IOCTL_ASIO_REGISTER_SHARED_OBJECTS, Bytes(zeroSlot),
         ZSTATUS_INVALID_PARAMETER},
        {"an upper half on the shared state", MOVRA_IOCTL_ASIO_REGISTER_SHARED_OBJECTS,
         Bytes(highSlot), ZSTATUS_INVALID_PARAMETER},
        {"shared state in uncommitted memory", MOVRA_IOCTL_ASIO_REGISTER_SHARED_OBJECTS,
         Bytes(uncommitted), ZSTATUS_INVALID_PARAMETER},
        {"shared objects", MOVRA_IOCTL_ASIO_REGISTER_SHARED_OBJECTS, Bytes(objects.Request()), 0},
        {"attach before acquire", MOVRA_IOCTL_ASIO_ATTACH_DOUBLE_BUFFER,
         Bytes(objects.Attach(in1.Second)), ZSTATUS_WRONG_DEVICE_STATE},
        {"release before acquire", MOVRA_IOCTL_ASIO_RELEASE_CHANNEL, Bytes(Release(in1.Second)),
         ZSTATUS_WRONG_DEVICE_STATE},
        {"enable with nothing attached", MOVRA_IOCTL_ASIO_ENABLE_CHANNELS, Bytes(kBufferSize),
         ZSTATUS_WRONG_DEVICE_STATE},
        {"acquire an unknown channel", MOVRA_IOCTL_ASIO_ACQUIRE_CHANNEL, Bytes(unknown),
         ZSTATUS_INVALID_DESCRIPTOR},
        {"acquire", MOVRA_IOCTL_ASIO_ACQUIRE_CHANNEL, Bytes(in1), 0},
        {"acquire twice", MOVRA_IOCTL_ASIO_ACQUIRE_CHANNEL, Bytes(in1), ZSTATUS_IN_USE},
        {"format while acquired", MOVRA_IOCTL_ASIO_SET_FORMAT, Bytes(kMovraStreamFormatDsd),
         ZSTATUS_SWITCH_STREAM_FORMAT_NOT_ALLOWED},
        {"enable with nothing attached yet", MOVRA_IOCTL_ASIO_ENABLE_CHANNELS, Bytes(kBufferSize),
         ZSTATUS_WRONG_DEVICE_STATE},
        {"DSD bits on a PCM channel", MOVRA_IOCTL_ASIO_ATTACH_DOUBLE_BUFFER,
         Bytes(objects.Attach(in1.Second, 1)), ZSTATUS_INVALID_PARAMETER},
        {"no half size", MOVRA_IOCTL_ASIO_ATTACH_DOUBLE_BUFFER, Bytes(noSize),
         ZSTATUS_INVALID_PARAMETER},
        {"an upper half on the buffer", MOVRA_IOCTL_ASIO_ATTACH_DOUBLE_BUFFER, Bytes(highHalf),
         ZSTATUS_INVALID_PARAMETER},
        {"attach", MOVRA_IOCTL_ASIO_ATTACH_DOUBLE_BUFFER, Bytes(objects.Attach(in1.Second)), 0},
        {"enable", MOVRA_IOCTL_ASIO_ENABLE_CHANNELS, Bytes(kBufferSize), 0},
        {"rate while enabled", MOVRA_IOCTL_ASIO_SET_SAMPLE_RATE, Bytes(uint32_t(96000)),
         ZSTATUS_SOUND_DEVICE_IN_USE},
        {"disable", MOVRA_IOCTL_ASIO_DISABLE_CHANNELS, {}, 0},
        {"disable twice", MOVRA_IOCTL_ASIO_DISABLE_CHANNELS, {}, 0},
        {"an unlisted rate", MOVRA_IOCTL_ASIO_SET_SAMPLE_RATE, Bytes(uint32_t(12345)),
         ZSTATUS_SAMPLE_RATE_NOT_SUPPORTED},
        {"rate", MOVRA_IOCTL_ASIO_SET_SAMPLE_RATE, Bytes(uint32_t(96000)), 0},
        {"release without its zero", MOVRA_IOCTL_ASIO_RELEASE_CHANNEL,
         Bytes(Release(in1.Second, 1)), ZSTATUS_INVALID_PARAMETER},
        {"release", MOVRA_IOCTL_ASIO_RELEASE_CHANNEL, Bytes(Release(in1.Second)), 0},
        {"enable after release", MOVRA_IOCTL_ASIO_ENABLE_CHANNELS, Bytes(kBufferSize),
         ZSTATUS_WRONG_DEVICE_STATE},
        {"an unknown format", MOVRA_IOCTL_ASIO_SET_FORMAT, Bytes(uint32_t(3)),
         ZSTATUS_INVALID_PARAMETER},
        {"format", MOVRA_IOCTL_ASIO_SET_FORMAT, Bytes(kMovraStreamFormatDsd), 0},
    };
    // Goes on after a mismatch. One wrong step can therefore bring further failures with it, and
    // the first one reported is the one to look at.
    for (const auto& step : steps) {
        EXPECT_EQ(Call(Handle(), step.code, step.input), step.status) << step.what;
    }
    VirtualFree(reserved, 0, MEM_RELEASE);
    // The rate was not a DSD rate: it became the first one.
    const vdev::DeviceProfile profile = Bus().Profile(mDevice);
    EXPECT_TRUE(profile.dsdActive);
    EXPECT_EQ(profile.currentSampleRate, 2822400u);
}

TEST_F(RequestTest, StreamingStateBelongsToTheHandleSettingsToTheDevice) {
    StreamObjects objects;
    const AsioChannelDescriptor out1 = Descriptor(2);
    // The two steps a handle needs before it may acquire a channel. Both handles use the same
    // objects.
    const auto setUp = [&](HANDLE handle) {
        EXPECT_EQ(Call(handle, MOVRA_IOCTL_ASIO_REGISTER_INSTANCE, Bytes(uint32_t(1))), 0u);
        EXPECT_EQ(Call(handle, MOVRA_IOCTL_ASIO_REGISTER_SHARED_OBJECTS, Bytes(objects.Request())),
                  0u);
    };
    setUp(Handle());
    ASSERT_EQ(Call(Handle(), MOVRA_IOCTL_ASIO_ACQUIRE_CHANNEL, Bytes(out1)), 0u);
    ASSERT_EQ(Call(Handle(), MOVRA_IOCTL_ASIO_SET_THREAD_PRIO, Bytes(uint32_t(2))), 0u);

    DeviceHandle other(Path());
    // The first handle has registered the instance, but this one has not, so it starts from the
    // beginning.
    EXPECT_EQ(Call(other.Get(), MOVRA_IOCTL_ASIO_REGISTER_SHARED_OBJECTS, Bytes(objects.Request())),
              ZSTATUS_WRONG_DEVICE_STATE);
    setUp(other.Get());
    // Acquiring is exclusive across handles, and the next line shows that a handle cannot release
    // a channel that another one holds.
    EXPECT_EQ(Call(other.Get(), MOVRA_IOCTL_ASIO_ACQUIRE_CHANNEL, Bytes(out1)), ZSTATUS_IN_USE);
    EXPECT_EQ(Call(other.Get(), MOVRA_IOCTL_ASIO_RELEASE_CHANNEL, Bytes(Release(out1.Second))),
              ZSTATUS_WRONG_DEVICE_STATE);

    // No release was sent. The close alone gives the channel back, so the other handle can now
    // acquire it.
    mHandle->Close();
    EXPECT_EQ(Call(other.Get(), MOVRA_IOCTL_ASIO_ACQUIRE_CHANNEL, Bytes(out1)), 0u);
    uint32_t priority = 0;
    EXPECT_EQ(Call(other.Get(), MOVRA_IOCTL_ASIO_GET_THREAD_PRIO, {}, &priority, 4), 0u);
    // Set through the first handle, which is closed by now, and read through the second: the
    // priority belongs to the device.
    EXPECT_EQ(priority, 2u);
    EXPECT_EQ(Bus().Profile(mDevice).threadPriority, 2u);
}

TEST_F(RequestTest, ZeroDescriptorsAreAssignedUniquePerDevice) {
    vdev::DeviceProfile fixed = vdev::DefaultDeviceProfile();
    // One channel comes with a descriptor of its own, which has to be kept; those left at zero are
    // filled in by AddDevice.
    fixed.channels[1].descriptor = {0x77, 0x88};
    const int second = Bus().AddDevice(fixed);
    const vdev::DeviceProfile a = Bus().Profile(mDevice);
    const vdev::DeviceProfile b = Bus().Profile(second);
    EXPECT_EQ(b.channels[1].descriptor.First, 0x77u);
    EXPECT_EQ(b.channels[1].descriptor.Second, 0x88u);
    std::vector<std::pair<uint64_t, uint64_t>> all;
    for (const vdev::DeviceProfile* p : {&a, &b}) {
        std::vector<uint64_t> seconds;
        for (const vdev::ChannelProfile& channel : p->channels) {
            EXPECT_NE(channel.descriptor.Second, 0u);
            // Within one device Second must be unique by itself, because release and attach name a
            // channel by it alone. Across devices it is enough that the pair of First and Second
            // differs.
            for (uint64_t s : seconds) {
                EXPECT_NE(s, channel.descriptor.Second);
            }
            seconds.push_back(channel.descriptor.Second);
            for (const auto& d : all) {
                EXPECT_FALSE(d.first == channel.descriptor.First &&
                             d.second == channel.descriptor.Second);
            }
            all.push_back(std::make_pair(channel.descriptor.First, channel.descriptor.Second));
        }
    }
    // The list answers them; another device's descriptor is unknown here.
    AsioChannelList list;
    ASSERT_EQ(Call(Handle(), MOVRA_IOCTL_ASIO_QUERY_CHANNELS, {}, &list, sizeof(list)), 0u);
    EXPECT_EQ(list.InputCount, 2u);
    // The list keeps inputs and outputs apart. With two inputs, output 1 is channel 2 + 1 = 3 of
    // the profile.
    EXPECT_EQ(list.Outputs[1].Second, a.channels[3].descriptor.Second);
    AsioChannelProps props;
    EXPECT_EQ(Call(Handle(), MOVRA_IOCTL_ASIO_GET_CHANNEL_INFO, Bytes(b.channels[0].descriptor),
                   &props, sizeof(props)),
              ZSTATUS_INVALID_DESCRIPTOR);
}

// ---------------------------------------------------------------------------------
// The request log and injected request faults

typedef CompletionTest RequestLogTest;

// Carries a handle into a worker thread and the worker's ID back out. It lives on the test's
// stack, so the test has to wait for the thread before it reads threadId or returns.
struct ThreadRequest {
    HANDLE handle;
    DWORD threadId;
    static unsigned __stdcall Run(void* p) {
        ThreadRequest* self = static_cast<ThreadRequest*>(p);
        self->threadId = GetCurrentThreadId();
        uint32_t priority = 0;
        Call(self->handle, MOVRA_IOCTL_ASIO_GET_THREAD_PRIO, {}, &priority, 4);
        return 0;
    }
};

TEST_F(RequestLogTest, RecordsEveryRequestWithItsCaller) {
    DeviceHandle second(Bus().DevicePath(Bus().AddDevice(vdev::DefaultDeviceProfile())));
    ThreadRequest other = {Handle(), 0};
    const HANDLE thread =
        reinterpret_cast<HANDLE>(_beginthreadex(NULL, 0, &ThreadRequest::Run, &other, 0, NULL));
    ASSERT_NE(thread, nullptr);
    // Waiting here also settles the order of the log: the worker's request is finished, so it is
    // record 0.
    ASSERT_EQ(WaitForSingleObject(thread, kBoundedWaitMs), WAIT_OBJECT_0);
    CloseHandle(thread);

    // In and out in one buffer: the log holds the input as it was sent.
    MinAsioBufferSizeRequest both = {96000, 0};
    EXPECT_EQ(Call(Handle(), MOVRA_IOCTL_GET_MIN_ASIO_BUFFER_SIZE, std::vector<uint8_t>(), NULL, 0),
              ZSTATUS_INVALID_INBUF_SIZE);
    Overlapped shared;
    EXPECT_TRUE(shared.Start(Handle(), MOVRA_IOCTL_GET_MIN_ASIO_BUFFER_SIZE, &both, sizeof(both),
                             &both, sizeof(both)));
    // The answer has overwritten the zero that was sent in this field. The log must still show 0
    // there, so the input has to be copied before the answer is written.
    EXPECT_EQ(both.MinBufferSize, 64u);
    EXPECT_EQ(both.SampleRate, 96000u);
    EXPECT_EQ(Call(second.Get(), 0x1234, Bytes(uint32_t(7))), ZSTATUS_INVALID_IOCTL);

    const std::vector<vdev::RequestRecord> log = Bus().Requests();
    // Four requests went out: one from the worker, one refused for its missing input, one answered
    // and one with an unknown code. Refused requests are recorded as well.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].device, mDevice);
    EXPECT_EQ(log[0].code, static_cast<DWORD>(MOVRA_IOCTL_ASIO_GET_THREAD_PRIO));
    EXPECT_EQ(log[0].outputLength, 4u);
    EXPECT_EQ(log[0].threadId, other.threadId);
    EXPECT_NE(log[0].threadId, GetCurrentThreadId());
    EXPECT_TRUE(log[1].input.empty());
    EXPECT_EQ(log[2].input, Bytes(MinAsioBufferSizeRequest{96000, 0}));
    EXPECT_EQ(log[2].outputLength, 8u);
    EXPECT_EQ(log[2].threadId, GetCurrentThreadId());
    // Devices get consecutive indices as they are added, so the second one follows mDevice.
    EXPECT_EQ(log[3].device, mDevice + 1);
    EXPECT_EQ(log[3].code, 0x1234u);
    EXPECT_EQ(log[3].input, Bytes(uint32_t(7)));
    for (size_t i = 1; i < log.size(); ++i) {
        // Equal times are allowed, since two requests may fall within one step of the clock.
        EXPECT_LE(log[i - 1].time.QuadPart, log[i].time.QuadPart);
    }
    const std::vector<vdev::RequestRecord> minimum =
        Bus().Requests(MOVRA_IOCTL_GET_MIN_ASIO_BUFFER_SIZE);
    ASSERT_EQ(minimum.size(), 2u);
    EXPECT_EQ(minimum[1].input, log[2].input);
    Bus().ClearRequests();
    EXPECT_TRUE(Bus().Requests().empty());
}

TEST_F(RequestLogTest, KeepsOnlyTheNewestRequests) {
    // Ten more than the log holds. The requests carry 0, 1, 2 and so on, so 0 to 9 are pushed out,
    // the oldest one kept holds 10 and the newest total - 1.
    const uint32_t total = static_cast<uint32_t>(VirtualBus::kRequestLogCapacity) + 10;
    for (uint32_t i = 0; i < total; ++i) {
        Overlapped request;
        ASSERT_TRUE(request.Start(Handle(), MOVRA_IOCTL_ASIO_SET_THREAD_PRIO, Bytes(i)));
    }
    const std::vector<vdev::RequestRecord> log = Bus().Requests();
    ASSERT_EQ(log.size(), VirtualBus::kRequestLogCapacity);
    EXPECT_EQ(log.front().input, Bytes(uint32_t(10)));
    EXPECT_EQ(log.back().input, Bytes(total - 1));
}

TEST_F(RequestLogTest, AFullLogTurnsOverWithoutGrowingTheHeap) {
    // A leak check counts the process's committed memory, the log's included: a
    // log that frees and allocates a record per request scatters its records over
    // the heap as it turns over, and the heap grows in steps although nothing leaks.
    const size_t capacity = VirtualBus::kRequestLogCapacity;
    // The lengths cycle through 4, 16, 28, 40 and 52 bytes, and phase shifts where the cycle
    // starts. The code takes exactly 4, so most of these requests are refused, but they are logged
    // all the same, and the log is what matters here.
    const auto send = [&](size_t count, size_t phase) {
        for (size_t i = 0; i < count; ++i) {
            // Inputs of several lengths, as a driver's requests have.
            const std::vector<uint8_t> input(4 + (i + phase) % 5 * 12, uint8_t(i));
            Call(Handle(), MOVRA_IOCTL_ASIO_SET_THREAD_PRIO, input);
        }
    };
    // Fills the log once before memory is measured, so its first growth is not counted.
    send(capacity, 0);
    const SIZE_T committed = CommittedPrivateBytes();
    for (size_t round = 1; round <= 8; ++round) {
        // The extra round * 7 requests and the new phase make records of one length replace
        // records of another, which is when a log that allocates per record would begin to
        // scatter.
        send(capacity + round * 7, round);
        EXPECT_EQ(CommittedPrivateBytes(), committed) << "round " << round;
    }
    const std::vector<vdev::RequestRecord> log = Bus().Requests();
    ASSERT_EQ(log.size(), capacity);
    // The last request of round 8 has i = capacity + 55 and phase 8. If capacity is a multiple of
    // 5, (55 + 8) % 5 is 3 and the length 4 + 3 * 12 = 40.
    EXPECT_EQ(log.back().input.size(), 4 + (capacity + 8 * 7 - 1 + 8) % 5 * 12);

    // Cleared after it turned over, it holds what came since, oldest first.
    Bus().ClearRequests();
    for (uint32_t i = 0; i < 3; ++i) {
        Call(Handle(), MOVRA_IOCTL_ASIO_SET_THREAD_PRIO, Bytes(100 + i));
    }
    const std::vector<vdev::RequestRecord> since = Bus().Requests();
    ASSERT_EQ(since.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(since[i].input, Bytes(100 + i));
    }
}

TEST_F(RequestLogTest, AFaultHitsOnlyTheNthMatchingRequestAndChangesNothing) {
    const int other = Bus().AddDevice(vdev::DefaultDeviceProfile());
    DeviceHandle otherHandle(Bus().DevicePath(other));
    uint32_t size = 0;
    const auto setPriority = [&](HANDLE handle, uint32_t value) {
        return Call(handle, MOVRA_IOCTL_ASIO_SET_THREAD_PRIO, Bytes(value));
    };

    // Counts requests that match both device and code. Of the calls below, the one with another
    // code and the one to the other device do not count, so the fault falls on the value 21.
    Bus().FailRequest(mDevice, MOVRA_IOCTL_ASIO_SET_THREAD_PRIO, 2, ZSTATUS_BUSY);
    EXPECT_EQ(setPriority(Handle(), 20), 0u);
    EXPECT_EQ(Call(Handle(), MOVRA_IOCTL_GET_ASIO_BUFFER_SIZE, {}, &size, 4), 0u);
    EXPECT_EQ(setPriority(otherHandle.Get(), 30), 0u);
    EXPECT_EQ(setPriority(Handle(), 21), ZSTATUS_BUSY);
    // Still 20: a request failed by injection is not carried out, so 21 must not have been stored.
    EXPECT_EQ(Bus().Profile(mDevice).threadPriority, 20u);
    EXPECT_EQ(setPriority(Handle(), 22), 0u);
    EXPECT_EQ(Bus().Profile(mDevice).threadPriority, 22u);

    // Code 0 counts every request; device -1 every device.
    Bus().FailRequest(-1, 0, 3, ZSTATUS_TIMEOUT);
    EXPECT_EQ(Call(Handle(), MOVRA_IOCTL_GET_ASIO_BUFFER_SIZE, {}, &size, 4), 0u);
    // Refused for its unknown code, yet it counts as the second request, which makes the next one
    // the third.
    EXPECT_EQ(Call(Handle(), 0x1234, {}), ZSTATUS_INVALID_IOCTL);
    EXPECT_EQ(setPriority(otherHandle.Get(), 31), ZSTATUS_TIMEOUT);
    EXPECT_EQ(Bus().Profile(other).threadPriority, 30u);
    EXPECT_EQ(setPriority(otherHandle.Get(), 31), 0u);
}

// What each hook saw and what it makes of the answer: the latency answer cut to
// its first four bytes, or every request failed with a status.
struct HookLog {
    // Filled by the hooks below, which get this object as their context pointer.
    std::vector<DWORD> codes;
    std::vector<DWORD> statuses;
    std::vector<uint8_t> lastInput;
};

void CutToFourBytes(void* context, vdev::RequestAnswer* answer) {
    HookLog* log = static_cast<HookLog*>(context);
    log->codes.push_back(answer->code);
    // Recorded before the hook changes anything, so it is the status the device itself had decided
    // on.
    log->statuses.push_back(answer->status);
    // Keeps the first four bytes and leaves the status alone, so the caller sees a success with
    // fewer bytes than it asked for.
    answer->bytes.resize(4);
}

void FailWithBusy(void* context, vdev::RequestAnswer* answer) {
    HookLog* log = static_cast<HookLog*>(context);
    log->codes.push_back(answer->code);
    // Copied, because the answer carries just a pointer to the input.
    log->lastInput = *answer->input;
    answer->status = ZSTATUS_BUSY;
}

void GrowAnswer(void*, vdev::RequestAnswer* answer) {
    // 64 bytes more than the caller's buffer takes, in a pattern that would show up behind its
    // end.
    answer->bytes.assign(answer->outputLength + 64, 0xAB);
}

TEST_F(RequestLogTest, AnAnswerHookChangesTheAnswerBeforeTheCallerSeesIt) {
    // The bus holds pointers to these two, so the hooks have to be off it before they leave scope.
    // The second is replaced further down, and the Reset near the end removes the first.
    HookLog cut;
    HookLog fail;
    Bus().SetAnswerHook(MOVRA_IOCTL_ASIO_QUERY_LATENCIES, &CutToFourBytes, &cut);
    Bus().SetAnswerHook(0, &FailWithBusy, &fail);

    // Fewer bytes: only those are written, the rest of the buffer stays the caller's.
    uint8_t latencies[12];
    memset(latencies, 0xCC, sizeof(latencies));
    DWORD bytes = 0;
    // Passes 8 of the 12 bytes. The length check sees the right size, and the last four bytes
    // guard against writing past the end.
    EXPECT_EQ(Call(Handle(), MOVRA_IOCTL_ASIO_QUERY_LATENCIES, {}, latencies, 8, &bytes), 0u);
    EXPECT_EQ(bytes, 4u);
    uint32_t input = 0;
    memcpy(&input, latencies, 4);
    EXPECT_EQ(input, Bus().Profile(mDevice).inputLatency);
    // Bytes 4 to 7 lie inside the caller's buffer but were cut from the answer, and 8 to 11 lie
    // behind it; neither part may change.
    EXPECT_EQ(std::vector<uint8_t>(latencies + 4, latencies + 12), std::vector<uint8_t>(8, 0xCC));
    EXPECT_EQ(cut.codes, std::vector<DWORD>({MOVRA_IOCTL_ASIO_QUERY_LATENCIES}));
    EXPECT_EQ(cut.statuses, std::vector<DWORD>({0u}));

    // The hook for every code takes the others, and sees their input.
    EXPECT_EQ(Call(Handle(), MOVRA_IOCTL_ASIO_SET_THREAD_PRIO, Bytes(uint32_t(7))), ZSTATUS_BUSY);
    // The latency request is missing from this list, so a request goes to one hook, and the one
    // for its own code comes before the one for every code.
    EXPECT_EQ(fail.codes, std::vector<DWORD>({MOVRA_IOCTL_ASIO_SET_THREAD_PRIO}));
    EXPECT_EQ(fail.lastInput, Bytes(uint32_t(7)));

    // More bytes than the buffer holds: never past it.
    Bus().SetAnswerHook(0, &GrowAnswer, NULL);
    uint8_t size[8];
    memset(size, 0xCC, sizeof(size));
    EXPECT_EQ(Call(Handle(), MOVRA_IOCTL_GET_ASIO_BUFFER_SIZE, {}, size, 4, &bytes), 0u);
    // The hook made the answer 4 + 64 = 68 bytes long. Both the copy and the reported count have
    // to be cut to the 4 that the caller gave.
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(std::vector<uint8_t>(size, size + 8),
              std::vector<uint8_t>({0xAB, 0xAB, 0xAB, 0xAB, 0xCC, 0xCC, 0xCC, 0xCC}));

    // Removed, and gone with Reset: the device's own answers again.
    Bus().SetAnswerHook(0, NULL, NULL);
    uint32_t value = 0;
    EXPECT_EQ(Call(Handle(), MOVRA_IOCTL_GET_ASIO_BUFFER_SIZE, {}, &value, 4), 0u);
    EXPECT_EQ(value, Bus().Profile(mDevice).bufferSize);
    Bus().Reset();
    // Reset dropped the old device, so a new device and handle are needed. The hook for latencies
    // was not removed by itself, which makes this request the test that Reset took it away.
    const int device = Bus().AddDevice(vdev::DefaultDeviceProfile());
    DeviceHandle fresh(Bus().DevicePath(device));
    AsioLatencies full = {0, 0};
    EXPECT_EQ(Call(fresh.Get(), MOVRA_IOCTL_ASIO_QUERY_LATENCIES, {}, &full, 8, &bytes), 0u);
    EXPECT_EQ(bytes, 8u);
    EXPECT_EQ(cut.codes.size(), 1u);
}

} // namespace

namespace {

// The catalogue's names reach the control codes in each of the forms the request
// path and its wrappers use; anything else is no request.
TEST(RequestNames, TheConstantShortAndWrapperNamesGiveTheCode) {
    // A name may be the full constant, the constant without its prefix in either case, or the
    // wrapper's name in mixed case. A match has to be complete: ASIO_ENABLE is just the beginning
    // of a known name and is refused, as is the bare prefix.
    const struct {
        const wchar_t* name;
        DWORD code; // 0: not a request
    } cases[] = {
        {L"MOVRA_IOCTL_ASIO_ENABLE_CHANNELS", MOVRA_IOCTL_ASIO_ENABLE_CHANNELS},
        {L"asio_enable_channels", MOVRA_IOCTL_ASIO_ENABLE_CHANNELS},
        {L"IoctlAsioEnableChannels", MOVRA_IOCTL_ASIO_ENABLE_CHANNELS},
        {L"IoctlGetMinAsioBufferSize", MOVRA_IOCTL_GET_MIN_ASIO_BUFFER_SIZE},
        {L"GET_DRIVER_INFO", MOVRA_IOCTL_GET_DRIVER_INFO},
        {L"IoctlAsioGetThreadPrio", MOVRA_IOCTL_ASIO_GET_THREAD_PRIO},
        {L"ASIO_ENABLE", 0},
        {L"MOVRA_IOCTL_", 0},
        {L"", 0},
    };
    for (const auto& c : cases) {
        // Starts at 0, and the check below expects 0 again for a name that is not found, so a
        // failed lookup must not leave some other code behind.
        DWORD code = 0;
        EXPECT_EQ(vdev::FindRequestCode(c.name, &code), c.code != 0) << Narrow(c.name);
        EXPECT_EQ(code, c.code) << Narrow(c.name);
    }
}

} // namespace
