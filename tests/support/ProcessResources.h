#pragma once

#include <windows.h>

#include <vector>

// What the process holds, counted the ways that are exact under Wine (its own
// handle count always reads 0 there).
size_t ProcessHandleCount();
SIZE_T CommittedPrivateBytes();
// Threads of this process that have not ended.
size_t ProcessThreadCount();
// Bytes of the blocks in use in all of the process's heaps: exact where committed
// memory moves in the heaps' commit steps of 64 KiB.
SIZE_T HeapBytesInUse();

// The committed private bytes of each allocation (by its base address), in address
// order, and whether it is one of the process's heaps: for telling which one grew.
// Written into the caller's vector, which allocates nothing when it has the room: a
// list kept between counts must not be what the counts find grown.
struct CommittedAllocation {
    const void* base;
    SIZE_T bytes;
    bool heap;
};
void ListCommittedAllocations(std::vector<CommittedAllocation>* allocations);
