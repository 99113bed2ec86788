#pragma once

#include <windows.h>

// The library's one in-process lock. Recursive: the owner may enter again and
// must leave as often.
class WnCriticalSection {
public:
    WnCriticalSection() { InitializeCriticalSection(&mSection); }
    ~WnCriticalSection() { DeleteCriticalSection(&mSection); }
    WnCriticalSection(const WnCriticalSection&) = delete;
    WnCriticalSection& operator=(const WnCriticalSection&) = delete;

    void Enter() { EnterCriticalSection(&mSection); }
    // false, without waiting, while another thread holds it.
    bool TryEnter() { return TryEnterCriticalSection(&mSection) != FALSE; }
    void Leave() { LeaveCriticalSection(&mSection); }

private:
    CRITICAL_SECTION mSection;
};

// Holds a WnCriticalSection for the lifetime of the scope; there is no early unlock.
class WnCriticalSectionLock {
public:
    explicit WnCriticalSectionLock(WnCriticalSection& section) : mSection(&section) {
        mSection->Enter();
    }
    ~WnCriticalSectionLock() { mSection->Leave(); }
    WnCriticalSectionLock(const WnCriticalSectionLock&) = delete;
    WnCriticalSectionLock& operator=(const WnCriticalSectionLock&) = delete;

private:
    WnCriticalSection* mSection;
};
