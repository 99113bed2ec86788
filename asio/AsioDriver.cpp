// Lifecycle of the driver object: creation, interface query, init and its undo.
#include "asio/AsioDriver.h"

#include "asio/AsioModule.h"

#include "libwn/WnString.h"
#include "libwn/WnTrace.h"

#include <new>
#include <string.h>

namespace {

// Set when the device cannot be opened or the instance cannot be registered; the other failures in
// init leave the error text alone.
const wchar_t kNoDevice[] = L"No device is connected to the PC.";

} // namespace

void AsioDriver::SetNoDeviceText() {
    if (gDeviceAccessProblem[0] == 0) {
        SetErrorText(kNoDevice);
        return;
    }
    SetErrorText(L"No device: ");
    WnStringAppend(mErrorText, gDeviceAccessProblem, ARRAYSIZE(mErrorText));
}

// Gives NULL when memory runs out; the HRESULT argument is not written, so the pointer is the only
// sign of failure.
CUnknown* AsioDriver::CreateInstance(const CLSID* clsid, IUnknown* outer, HRESULT*) {
    WN_TRACE_INFO("AsioDriver::CreateInstance\n");
    return new (std::nothrow) AsioDriver(*clsid, outer);
}

AsioDriver::AsioDriver(const CLSID& clsid, IUnknown* outer)
    : CUnknown(L"ASIODRV", outer, NULL), mClsid(clsid) {
    WN_TRACE_ASIO_STATE("AsioDriver::AsioDriver[\n");
    memset(mErrorText, 0, sizeof(mErrorText));
    memset(&mAsioConfig, 0, sizeof(mAsioConfig));
    WN_TRACE_ASIO_STATE("AsioDriver::AsioDriver]\n");
}

AsioDriver::~AsioDriver() {
    WN_TRACE_ASIO_STATE("AsioDriver::~AsioDriver[\n");
    if (mState > AsioStateLoaded) {
        // The host is letting the object go: a reset request would only reach it here.
        DisposeBuffers(false);
    }
    // A thread left behind that has not ended by now has this object left to it
    // (OnLastRelease); here it has ended, or it is the one destroying the object.
    ReapRetiredStream(0);
    mRetiredStream.reset();
    ReleaseDeviceResources();
    WN_TRACE_ASIO_STATE("AsioDriver::~AsioDriver]\n");
}

// Holds the DLL for a thread that destroys the object: object code runs on that
// thread after the object (and with it the DLL's object count) is gone.
static HMODULE HoldModule() {
    HMODULE held = NULL;
    if (gModuleHandle != NULL &&
        !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&gModuleHandle), &held)) {
        WN_TRACE_ERROR("AsioDriver::Release: GetModuleHandleExW failed, err=0x%X\n",
                       GetLastError());
        held = NULL;
    }
    return held;
}

void AsioDriver::OnLastRelease() {
    // How long the host's last Release waits for a streaming thread stuck in one of
    // its callbacks before it leaves the object to that thread.
    const DWORD kRetiredThreadWaitMs = 1000;
    if (OnStreamingThread()) {
        WN_TRACE_WARNING("AsioDriver::Release: last reference released on the streaming thread, "
                         "the object goes once the callback has returned\n");
        mModuleHeldForThreadEnd = HoldModule();
        // As a stop in the callback: the run ends once the callback has returned.
        mState = AsioStatePrepared;
        if (mLiveStream.load()->Orphan()) {
            return;
        }
    }
    if (mState > AsioStateLoaded) {
        DisposeBuffers(false);
    }
    if (mRetiredStream != nullptr && !ReapRetiredStream(kRetiredThreadWaitMs)) {
        // Never waits for the host: its callback returns when it returns, and the
        // thread then destroys the object.
        mModuleHeldForThreadEnd = HoldModule();
        if (mRetiredStream->Orphan()) {
            WN_TRACE_WARNING("AsioDriver::Release: the streaming thread is still inside the host; "
                             "the object goes once it has left\n");
            return;
        }
        if (mModuleHeldForThreadEnd != NULL) {
            FreeLibrary(mModuleHeldForThreadEnd);
            mModuleHeldForThreadEnd = NULL;
        }
    }
    delete this;
}

HMODULE AsioDriver::DestroyFromStream() {
    const HMODULE module = mModuleHeldForThreadEnd;
    delete this;
    return module;
}

void AsioDriver::OnDeviceChanged() {
    mKnown.DeviceChanged();
}

// The object has several base classes, each at its own address, so the casts pick the part whose
// function table matches the requested interface. A plain cast of this to void* would be right for
// the first base only.
HRESULT STDMETHODCALLTYPE AsioDriver::NonDelegatingQueryInterface(REFIID iid, void** object) {
    WN_TRACE_INFO("AsioDriver::NonDelegatingQueryInterface\n");
    // Hosts ask for IASIO under the instance's CLSID; no other IID gives it.
    if (IsEqualIID(iid, mClsid)) {
        return GetInterface(static_cast<IASIO*>(this), object);
    }
    if (IsEqualIID(iid, IID_IAsioChannelIdentification)) {
        return GetInterface(static_cast<IAsioChannelIdentification*>(this), object);
    }
    return CUnknown::NonDelegatingQueryInterface(iid, object);
}

void AsioDriver::SetErrorText(const wchar_t* text) {
    // The limit is counted in characters, 128, not in the array's bytes.
    WnStringCopy(mErrorText, text, ARRAYSIZE(mErrorText));
}

void AsioDriver::ReleaseDeviceResources() {
    mDevice.Close();
    // The device can write nothing of ours once its handle is closed.
    for (void* buffer : mDeviceHeldBuffers) {
        VirtualFree(buffer, 0, MEM_RELEASE);
    }
    mDeviceHeldBuffers.clear();
    mSwitchEvent.Close();
    mResetEvent.Close();
    mLatencyChangedEvent.Close();
    if (mDBufState != NULL) {
        WN_TRACE_EXTINFO("AsioDriver::FreeDbufStateMemory: VirtualFree\n");
        if (!VirtualFree(mDBufState, 0, MEM_RELEASE)) {
            WN_TRACE_WARNING("AsioDriver::FreeDbufStateMemory: VirtualFree(mDBufState) failed.\n");
        }
        mDBufState = NULL;
    }
    mChannels.RemoveAllChannels();
}

ASIOBool AsioDriver::init(void*) {
    WN_TRACE_ASIO_STATE("AsioDriver::init[ this=0x%p\n", this);
    // The streaming thread exists only once init has succeeded: from a callback this
    // is a call on an initialised object, which must wait for nothing.
    if (OnStreamingThread()) {
        WN_TRACE_ERROR("AsioDriver::init: already initialized\n");
        return ASIOTrue;
    }
    WnEntryGateHold gate(mEntryGate, kEntryGateTimeoutMs);
    if (!gate.Entered()) {
        GateTimedOut("init");
        return ASIOFalse;
    }
    if (mState >= AsioStateInitialized) {
        WN_TRACE_ERROR("AsioDriver::init: already initialized\n");
        return ASIOTrue;
    }
    const MovraAsioConfig* config = gConfigSettings.FindInstance(mClsid);
    if (config == NULL) {
        WN_TRACE_ERROR("AsioDriver::init: configuration for this instance not found.\n");
        return ASIOFalse;
    }
    mAsioConfig = *config;
    CheckBufferSizeWorkaround();

    WN_TRACE_EXTINFO("AsioDriver::init: create events\n");
    struct {
        WnEvent* event;
        const char* failure;
    } const events[] = {
        {&mSwitchEvent, "AsioDriver::init: CreateEvent SwitchEvent failed.\n"},
        {&mResetEvent, "AsioDriver::init: CreateEvent ResetEvent failed.\n"},
        {&mLatencyChangedEvent, "AsioDriver::init: CreateEvent LatencyChangedEvent failed.\n"},
    };
    for (const auto& e : events) {
        const DWORD error = e.event->Create(FALSE, NULL, NULL);
        if (error != ERROR_SUCCESS) {
            WN_TRACE_ERROR(e.failure, error);
            ReleaseDeviceResources();
            return ASIOFalse;
        }
    }

    // Committed memory arrives zeroed.
    mDBufState = static_cast<SharedDoubleBufferState*>(
        VirtualAlloc(NULL, sizeof(SharedDoubleBufferState), MEM_COMMIT, PAGE_READWRITE));
    if (mDBufState == NULL) {
        WN_TRACE_ERROR("AsioDriver::init: VirtualAlloc ASIODRV_SharedDbufState failed.\n");
        ReleaseDeviceResources();
        return ASIOFalse;
    }

    WN_TRACE_EXTINFO("AsioDriver::init: open driver\n");
    ZSTATUS status =
        mDevice.OpenDriver(gConfigSettings.GetAsioInterfaceGuid(), mAsioConfig.AsioInstanceNumber);
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("AsioDriver::init: open driver failed (0x%08X)\n", status);
        SetNoDeviceText();
        ReleaseDeviceResources();
        return ASIOFalse;
    }

    WN_TRACE_EXTINFO("AsioDriver::init: IoctlAsioRegisterInstance\n");
    status = mDevice.IoctlAsioRegisterInstance(mAsioConfig.AsioInstanceNumber);
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("AsioDriver::init: IoctlAsioRegisterInstance failed (0x%08X)\n", status);
        SetErrorText(kNoDevice);
        ReleaseDeviceResources();
        return ASIOFalse;
    }

    status = mDevice.IoctlAsioRegisterSharedObjects(mDBufState, mSwitchEvent.GetHandle(),
                                                    mResetEvent.GetHandle(),
                                                    mLatencyChangedEvent.GetHandle());
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("AsioDriver::init: IoctlAsioRegisterSharedObjects failed, %08X\n", status);
        ReleaseDeviceResources();
        return ASIOFalse;
    }

    status = mKnown.UpdateAsioSettings();
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("AsioDriver::init: UpdateAsioSettings failed, err=0x%08X\n", status);
        ReleaseDeviceResources();
        return ASIOFalse;
    }
    status = UpdateAsioChannels();
    if (status != ZSTATUS_SUCCESS) {
        WN_TRACE_ERROR("AsioDriver::init: UpdateAsioChannels failed, err=0x%08X\n", status);
        SetErrorText(kNoDevice);
        ReleaseDeviceResources();
        return ASIOFalse;
    }

    mState = AsioStateInitialized;
    WN_TRACE_ASIO_STATE("AsioDriver::init]\n");
    return ASIOTrue;
}

// Tells the host that the driver makes no use of this notification, so it need not call it after
// each buffer switch.
ASIOError AsioDriver::outputReady() {
    return ASE_NotPresent;
}
