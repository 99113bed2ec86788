// Handles: the bus's life, open and close, cancel, and the completion of pending
// requests, by the worker or at once.

#include "vdev/BusCore.h"

#include "libwn/WnStatusCodes.h"

#include <string.h>

namespace vdev {
namespace internal {

namespace {

// "\\?\name" or "\\.\name" with no further separator: the namespace where device
// interfaces live. File, volume, pipe and UNC paths are not in it.
bool IsDeviceNamespacePath(LPCWSTR path) {
    // The tests run left to right and stop at the first mismatch, so a short string is not read
    // past its terminator. The bare prefix fails on path[4].
    if (path == NULL || path[0] != L'\\' || path[1] != L'\\' ||
        (path[2] != L'?' && path[2] != L'.') || path[3] != L'\\' || path[4] == 0) {
        return false;
    }
    // A second separator or a colon marks another namespace: \\.\pipe\x and \\?\C:\x are refused,
    // \\.\COM1 passes.
    for (LPCWSTR p = path + 4; *p != 0; ++p) {
        if (*p == L'\\' || *p == L'/' || *p == L':') {
            return false;
        }
    }
    return true;
}

// Ordinal comparison that ignores case; the lengths of -1 mean both strings are null-terminated.
bool SamePath(const std::wstring& a, LPCWSTR b) {
    return CompareStringOrdinal(a.c_str(), -1, b, -1, TRUE) == CSTR_EQUAL;
}

} // namespace

// Prepares the wake event and the callback, but starts no thread; that is left to StartWorker.
BusCore::BusCore() : generation(0), nextDevInst(0x1000), stopWorker(false) {
    wake.Create();
    workerCallback.SetCallback(this, &BusCore::WorkerRoutine);
}

// Stops the clocks first, then the worker. The waits happen outside the lock, because the threads
// being waited for take it themselves.
BusCore::~BusCore() {
    RetiredClocks retired;
    {
        WnCriticalSectionLock hold(lock);
        stopWorker = true;
        for (auto& entry : handles) {
            StopClock(entry.second, &retired);
        }
    }
    JoinClocks(retired);
    // stopWorker is already set, so the woken worker sees it at the top of its next pass and
    // returns.
    wake.Set();
    worker.WaitForTerminationAndClose(INFINITE);
    // Takes the clocks that were detached after the worker's last join; nobody else is left to do
    // it.
    JoinDetachedClocks();
    // The bus owns the snapshots, so sets the callers never destroyed are freed here.
    for (Snapshot* snapshot : snapshots) {
        delete snapshot;
    }
}

// Can be called repeatedly: a worker that already exists is kept.
void BusCore::StartWorker() {
    if (!worker.IsValid()) {
        worker.CreateCrtAwareThread(&workerCallback, 0, 0);
    }
}

// Completes the requests whose delay has run out, plugs back in the devices whose
// return is due and joins the clocks a removal in a tick retired; sleeps until the
// next thing is due.
DWORD BusCore::WorkerRoutine() {
    for (;;) {
        DWORD waitMs = INFINITE;
        {
            WnCriticalSectionLock hold(lock);
            if (stopWorker) {
                return 0;
            }
            const ULONGLONG now = GetTickCount64();
            for (std::list<PendingRequest>::iterator it = pending.begin(); it != pending.end();) {
                // Only these two modes run on time. The others stay in the list until a cancel, a
                // close or a removal finishes them, and do not shorten the sleep.
                const bool timed = it->mode == Completion::Pending ||
                                   it->mode == Completion::PendingIgnoringCancel;
                if (timed && it->dueTick <= now) {
                    Finish(*it, ToOverlappedStatus(it->status), true);
                    it = pending.erase(it);
                    continue;
                }
                // What is already due was handled above, so the unsigned difference cannot wrap,
                // and being below waitMs it fits a DWORD. With now at 4900, a request due at 5000
                // and a device due at 4950, waitMs goes to 100 and then to 50.
                if (timed && it->dueTick - now < waitMs) {
                    waitMs = static_cast<DWORD>(it->dueTick - now);
                }
                ++it;
            }
            for (Device& device : devices) {
                if (device.returnDue == 0) {
                    continue;
                }
                if (device.returnDue <= now) {
                    // Only the device comes back, with its ticks no longer stopped. Handles that
                    // were open at the removal keep their own removed flag, so the caller has to
                    // open the path again.
                    device.removed = false;
                    device.returnDue = 0;
                    device.stream.stopped = false;
                } else if (device.returnDue - now < waitMs) {
                    waitMs = static_cast<DWORD>(device.returnDue - now);
                }
            }
        }
        JoinDetachedClocks();
        // The event resets itself only when a wait takes it, so a Set made between the scan and
        // this wait is not lost: the wait returns at once and the scan runs again.
        WaitForSingleObject(wake.GetHandle(), waitMs);
    }
}

void BusCore::JoinDetachedClocks() {
    RetiredClocks retired;
    {
        WnCriticalSectionLock hold(lock);
        // The swap empties the shared list under the lock, and the joining is done on the private
        // copy without it.
        retired.swap(detachedClocks);
    }
    JoinClocks(retired);
}

// The caller holds the lock and must join the retired clocks after releasing it.
void BusCore::RemoveLocked(int device, RetiredClocks* retired) {
    devices[device].removed = true;
    // Drops a return scheduled earlier; a return after this removal has to be set after this call.
    devices[device].returnDue = 0;
    CompleteAll([](const PendingRequest& r,
                   const void* d) { return r.device == *static_cast<const int*>(d); },
                &device, ZSTATUS_DEVICE_REMOVED);
    for (auto& entry : handles) {
        OpenHandle& h = entry.second;
        // Handles orphaned by a Reset are passed over, since their device index no longer refers
        // to the device at that position. The matching entries stay in the map, so that Close
        // still recognises them.
        if (!h.orphaned && h.device == device) {
            KeepHostSwitches(h);
            StopClock(h, retired);
            h.enabled = false;
            h.removed = true;
        }
    }
}

// Returns false only for a path outside the device namespace. Inside it the bus answers for every
// name, so an unknown or removed device gives ERROR_FILE_NOT_FOUND and does not reach the real
// system.
bool BusCore::Open(LPCWSTR path, HANDLE* handle, DWORD* error) {
    if (!IsDeviceNamespacePath(path)) {
        return false;
    }
    WnCriticalSectionLock hold(lock);
    *handle = INVALID_HANDLE_VALUE;
    for (size_t i = 0; i < devices.size(); ++i) {
        Device& device = devices[i];
        if (device.removed || !SamePath(device.path, path)) {
            continue;
        }
        // An injected open error is a completed answer: true is returned, with no handle created.
        if (device.openError != 0) {
            *error = device.openError;
            return true;
        }
        // A real kernel object, so that the value is unique and valid while open.
        const HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
        if (event == NULL) {
            *error = GetLastError();
            return true;
        }
        OpenHandle state = {};
        state.device = static_cast<int>(i);
        // One entry per channel of the profile, so that a channel's index in the profile is also
        // its index here.
        state.channels.resize(device.profile.channels.size());
        handles[event] = state;
        *handle = event;
        *error = ERROR_SUCCESS;
        return true;
    }
    *error = ERROR_FILE_NOT_FOUND;
    return true;
}

bool BusCore::Close(HANDLE handle) {
    RetiredClocks retired;
    {
        WnCriticalSectionLock hold(lock);
        std::map<HANDLE, OpenHandle>::iterator found = handles.find(handle);
        if (found == handles.end()) {
            return false;
        }
        // Pending requests are finished while the handle is still known; their records would
        // otherwise outlive it and write to the caller's OVERLAPPED later.
        CompleteAll([](const PendingRequest& r, const void* h) { return r.handle == h; }, handle,
                    kStatusCancelled);
        // The clock points to this map entry, so it must be retired before the entry is erased.
        // The entry goes before the handle value is released, and both happen under the lock, so
        // an Open that gets the same value again finds no old entry.
        StopClock(found->second, &retired);
        handles.erase(found);
        ::CloseHandle(handle);
    }
    JoinClocks(retired);
    return true;
}

// False means the handle is not the bus's. What happens to each request of the handle depends on
// its completion mode.
bool BusCore::Cancel(HANDLE handle) {
    WnCriticalSectionLock hold(lock);
    if (handles.find(handle) == handles.end()) {
        return false;
    }
    for (std::list<PendingRequest>::iterator it = pending.begin(); it != pending.end();) {
        if (it->handle != handle) {
            ++it;
            continue;
        }
        switch (it->mode) {
        case Completion::Pending:
        case Completion::PendingUntilCancelled:
            Finish(*it, kStatusCancelled, false);
            break;
        // The cancel comes too late for this one: it ends with its real status and its answer.
        case Completion::CompleteOnCancel:
            Finish(*it, ToOverlappedStatus(it->status), true);
            break;
        // Other modes, such as PendingIgnoringCancel, stay in the list; that one is completed by
        // the worker when its time comes.
        default:
            ++it;
            continue;
        }
        it = pending.erase(it);
    }
    return true;
}

// Reports the result to the waiting caller; removing the record from the list is left to the
// calling method. Without an answer, or with a failed or empty one, the byte count is 0 and the
// output is not touched.
void BusCore::Finish(const PendingRequest& request, DWORD overlappedStatus, bool withAnswer) {
    DWORD bytes = 0;
    if (withAnswer && request.status == 0 && !request.data.empty()) {
        // No length is checked here: the data must already fit the caller's output buffer.
        memcpy(request.output, request.data.data(), request.data.size());
        bytes = static_cast<DWORD>(request.data.size());
    }
    // GetOverlappedResult reads Internal before it waits: it must be final first.
    request.overlapped->InternalHigh = bytes;
    MemoryBarrier();
    request.overlapped->Internal = overlappedStatus;
    SetEvent(request.event);
}

// match is a plain function pointer, so the lambdas passed in capture nothing and get their handle
// or device through context. The requests end without their answers.
void BusCore::CompleteAll(bool (*match)(const PendingRequest&, const void*), const void* context,
                          DWORD overlappedStatus) {
    for (std::list<PendingRequest>::iterator it = pending.begin(); it != pending.end();) {
        if (match(*it, context)) {
            Finish(*it, overlappedStatus, false);
            it = pending.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace internal
} // namespace vdev
