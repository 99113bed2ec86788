#pragma once

#include <windows.h>

// Owns one kernel handle; NULL is the only empty value. Closed by Close and by the
// destructor, exactly once.
class WnHandle {
public:
    WnHandle() : mHandle(NULL) {}
    virtual ~WnHandle() { WnHandle::Close(); }
    WnHandle(const WnHandle&) = delete;
    WnHandle& operator=(const WnHandle&) = delete;

    virtual void Close();

    bool IsValid() const { return mHandle != NULL; }
    HANDLE GetHandle() const { return mHandle; }

    // INFINITE waits in 1000 ms slices with a Warning per slice, so that a hang
    // shows in the trace; any other time-out is one plain wait.
    DWORD Wait(DWORD timeoutMs);

protected:
    HANDLE mHandle;
};

class WnEvent : public WnHandle {
public:
    explicit WnEvent(BOOL manualReset) : mManualReset(manualReset) {}

    // For a named event, 183 (ERROR_ALREADY_EXISTS) means it existed before; the
    // handle is stored all the same.
    DWORD Create(BOOL initialState = FALSE, LPCWSTR name = NULL,
                 LPSECURITY_ATTRIBUTES attributes = NULL);
    DWORD Set();
    DWORD Reset();

private:
    BOOL mManualReset;
};

class WnAutoResetEvent : public WnEvent {
public:
    WnAutoResetEvent() : WnEvent(FALSE) {}
};

class WnManualResetEvent : public WnEvent {
public:
    WnManualResetEvent() : WnEvent(TRUE) {}
};

class WnMutex : public WnHandle {
public:
    // As for events: 183 with a valid handle when the named mutex existed before,
    // which is how an exclusive open detects a device that is already open.
    DWORD Create(LPSECURITY_ATTRIBUTES attributes = NULL, BOOL initialOwner = FALSE,
                 LPCWSTR name = NULL);
};
