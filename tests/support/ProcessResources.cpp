#include "tests/support/ProcessResources.h"

#include <algorithm>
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

namespace {

// Calls visit(region) for each committed private region, in address order.
template <class Visit> void ForEachCommittedPrivateRegion(Visit visit) {
    MEMORY_BASIC_INFORMATION region;
    for (const BYTE* address = NULL;
         VirtualQuery(address, &region, sizeof(region)) == sizeof(region);
         address = static_cast<const BYTE*>(region.BaseAddress) + region.RegionSize) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) {
            visit(region);
        }
    }
}

// The process's heaps; GetProcessHeaps says how many there are when the array is short.
std::vector<HANDLE> ProcessHeaps() {
    std::vector<HANDLE> heaps(16);
    for (;;) {
        const DWORD count = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
        if (count <= heaps.size()) {
            heaps.resize(count);
            return heaps;
        }
        heaps.resize(count + 4);
    }
}

} // namespace

SIZE_T CommittedPrivateBytes() {
    SIZE_T total = 0;
    ForEachCommittedPrivateRegion(
        [&](const MEMORY_BASIC_INFORMATION& region) { total += region.RegionSize; });
    return total;
}

SIZE_T HeapBytesInUse() {
    SIZE_T total = 0;
    for (HANDLE heap : ProcessHeaps()) {
        if (!HeapLock(heap)) {
            continue;
        }
        PROCESS_HEAP_ENTRY entry;
        entry.lpData = NULL;
        while (HeapWalk(heap, &entry)) {
            if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) {
                total += entry.cbData;
            }
        }
        HeapUnlock(heap);
    }
    return total;
}

void ListCommittedAllocations(std::vector<CommittedAllocation>* list) {
    const std::vector<HANDLE> heaps = ProcessHeaps();
    std::vector<CommittedAllocation>& allocations = *list;
    allocations.clear();
    ForEachCommittedPrivateRegion([&](const MEMORY_BASIC_INFORMATION& region) {
        if (allocations.empty() || allocations.back().base != region.AllocationBase) {
            const bool heap =
                std::find(heaps.begin(), heaps.end(), region.AllocationBase) != heaps.end();
            allocations.push_back({region.AllocationBase, 0, heap});
        }
        allocations.back().bytes += region.RegionSize;
    });
}

size_t ProcessThreadCount() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 0;
    }
    size_t count = 0;
    THREADENTRY32 entry;
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        count += entry.th32OwnerProcessID == GetCurrentProcessId();
    }
    CloseHandle(snapshot);
    return count;
}
