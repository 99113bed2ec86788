#include "tests/support/ProcessResources.h"

#include <stdint.h>
#include <tlhelp32.h>

// The system-wide handle list (NtQuerySystemInformation with SystemHandleInformation)
// would give the count in one call, but Wine's server crashes serving it while other
// processes start or exit, as they do when tests run in parallel. So the process's
// own table is probed instead: the server hands out the lowest free handle value, so
// the values in use are dense from 4 up, and a long run of unused values past the
// last one in use ends the table.
size_t ProcessHandleCount() {
    const uintptr_t kUnusedRun = 1024;
    size_t count = 0;
    uintptr_t lastUsed = 0;
    for (uintptr_t value = 4; value <= lastUsed + kUnusedRun * 4; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++count;
            lastUsed = value;
        }
    }
    return count;
}

SIZE_T CommittedPrivateBytes() {
    SIZE_T total = 0;
    MEMORY_BASIC_INFORMATION region;
    for (const BYTE* address = NULL;
         VirtualQuery(address, &region, sizeof(region)) == sizeof(region);
         address = static_cast<const BYTE*>(region.BaseAddress) + region.RegionSize) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) {
            total += region.RegionSize;
        }
    }
    return total;
}

// 0 when no snapshot could be taken, which no running process can have.
size_t ProcessThreadCount() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 0;
    }
    size_t count = 0;
    THREADENTRY32 entry;
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        count += entry.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
    }
    CloseHandle(snapshot);
    return count;
}
