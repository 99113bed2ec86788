// The streaming clock: one thread per enabled handle that fills the input halves,
// publishes the index and signals the switch on an absolute schedule.

#include "vdev/BusCore.h"

#include "libwn/WnStatusCodes.h"

#include <mmsystem.h>

#include <string.h>

#include <algorithm>
#include <stdint.h>

namespace vdev {
namespace internal {

namespace {

// A wait on the bus's event ends on the system's timer grid, a millisecond or more
// late: it takes the clock to this far before a tick, the fine wait the rest.
const int64_t kCoarseMarginMs = 2;

typedef LONG(NTAPI* DelayExecutionFn)(BOOLEAN alertable, PLARGE_INTEGER interval);
typedef HANDLE(WINAPI* CreateTimerExFn)(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD);
const DWORD kHighResolutionTimer = 0x00000002; // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
const DWORD kTimerAccess = 0x1F0003;           // TIMER_ALL_ACCESS

// The waits below a millisecond this system may have, and which of them ends
// nearer its due time here: a high-resolution waitable timer (newer systems), or a
// relative delay in the system's own units. Chosen once per process, by trying each.
struct FineWaits {
    CreateTimerExFn createTimer = NULL;
    DelayExecutionFn delay = NULL;
    bool timerFirst = false;
    int64_t lateness = 0; // the chosen wait's, in counter units: where a clock starts
};
FineWaits gFineWaits;
INIT_ONCE gFineWaitsOnce = INIT_ONCE_STATIC_INIT;

HANDLE NewHighResolutionTimer(CreateTimerExFn create) {
    return create != NULL ? create(NULL, NULL, kHighResolutionTimer, kTimerAccess) : NULL;
}

// Sleeps 100-ns units on the timer, or on the delay; false when neither can.
bool FineSleep(HANDLE timer, DelayExecutionFn delay, HANDLE wake, int64_t units) {
    LARGE_INTEGER due;
    due.QuadPart = -units; // relative
    if (timer != NULL && SetWaitableTimer(timer, &due, 0, NULL, NULL, FALSE)) {
        const HANDLE waits[2] = {timer, wake};
        WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        return true;
    }
    if (delay != NULL) {
        return delay(FALSE, &due) >= 0;
    }
    return false;
}

// The median lateness of a few short sleeps of one kind, in counter units.
int64_t MedianLateness(HANDLE timer, DelayExecutionFn delay, HANDLE wake,
                       const LARGE_INTEGER& frequency) {
    const int64_t kUnits = 2000; // 200 us
    int64_t late[5];
    for (int64_t& l : late) {
        LARGE_INTEGER before, after;
        QueryPerformanceCounter(&before);
        if (!FineSleep(timer, delay, wake, kUnits)) {
            return INT64_MAX;
        }
        QueryPerformanceCounter(&after);
        l = after.QuadPart - before.QuadPart - kUnits * frequency.QuadPart / 10000000;
    }
    std::sort(late, late + 5);
    return late[2];
}

BOOL CALLBACK ChooseFineWait(PINIT_ONCE, PVOID, PVOID*) {
    FineWaits& waits = gFineWaits;
    waits.createTimer = reinterpret_cast<CreateTimerExFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CreateWaitableTimerExW")));
    waits.delay = reinterpret_cast<DelayExecutionFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtDelayExecution")));
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    WnManualResetEvent never;
    never.Create();
    const int64_t byDelay = MedianLateness(NULL, waits.delay, never.GetHandle(), frequency);
    int64_t byTimer = INT64_MAX;
    HANDLE timer = NewHighResolutionTimer(waits.createTimer);
    if (timer != NULL) {
        byTimer = MedianLateness(timer, NULL, never.GetHandle(), frequency);
        CloseHandle(timer);
    }
    waits.timerFirst = byTimer < byDelay;
    const int64_t lateness = waits.timerFirst ? byTimer : byDelay;
    waits.lateness = lateness != INT64_MAX && lateness > 0 ? lateness : 0;
    return TRUE;
}

} // namespace

DWORD BusCore::StartClock(OpenHandle& handle, uint32_t bufferSize) {
    Device& device = devices[handle.device];
    StreamRecord& stream = device.stream;
    stream.ticks = 0;
    stream.skipped = 0;
    stream.late = 0;
    stream.overruns = 0;
    stream.caughtUp = 0;
    stream.spunCounts = 0;
    stream.tickTimes.clear();
    stream.tickTimes.reserve(VirtualBus::kTickTimeCapacity);

    StreamClock* clock = new StreamClock;
    clock->bus = this;
    clock->owner = &handle;
    clock->bufferSize = bufferSize;
    clock->rate = device.profile.currentSampleRate;
    clock->periodScale = 1.0 / (1.0 + device.profile.clockPpm * 1e-6);
    for (size_t i = 0; i < device.profile.channels.size(); ++i) {
        (device.profile.channels[i].isInput ? clock->inputs : clock->outputs).push_back(i);
    }
    // Every pair gets its line now, attached or not: a tick never allocates.
    const DeviceProfile& profile = device.profile;
    const uint64_t delay = static_cast<uint64_t>(profile.inputLatency) + profile.outputLatency +
                           profile.unreportedDelay;
    const size_t pairs =
        clock->inputs.size() < clock->outputs.size() ? clock->inputs.size() : clock->outputs.size();
    clock->lines.resize(pairs);
    for (size_t i = 0; i < pairs; ++i) {
        const bool dsd =
            CurrentFormat(profile, profile.channels[clock->inputs[i]]) == MOVRA_FORMAT_DSD_MSB;
        if (!clock->lines[i].Prepare(dsd, bufferSize, delay, i == 0 ? profile.corruptedSample : 0)) {
            delete clock;
            handle.enabled = false;
            return ZSTATUS_NO_MEMORY;
        }
    }
    QueryPerformanceFrequency(&clock->frequency);
    const DWORD error = clock->thread.CreateCrtAwareThread(&clock->callback, 0, 0);
    if (error != ERROR_SUCCESS) {
        delete clock;
        handle.enabled = false;
        return ZSTATUS_NO_MEMORY;
    }
    handle.clock = clock;
    return 0;
}

// At the host's own disable or release its shared state is still there: the
// switch count it leaves is kept for Stats.
void BusCore::KeepHostSwitches(const OpenHandle& handle) {
    if (handle.clock != NULL) {
        devices[handle.device].stream.hostSwitches =
            SlotPointer<SharedDoubleBufferState>(handle.sharedObjects.DoubleBufferState)
                ->SwitchCount;
    }
}

void BusCore::StopClock(OpenHandle& handle, RetiredClocks* retired) {
    if (handle.clock == NULL) {
        return;
    }
    handle.clock->stopping = true;
    handle.clock->wake.Set();
    retired->push_back(handle.clock);
    handle.clock = NULL;
}

void BusCore::JoinClocks(RetiredClocks& retired) {
    for (StreamClock* clock : retired) {
        clock->thread.WaitForTerminationAndClose(INFINITE);
        delete clock;
    }
    retired.clear();
}

// The ticks under the lock, so that no channel is released or handle closed while
// its buffers are written, and no signal follows a stop. The work is two copies of
// one half per channel and tick and at most one event: short.
TickResult BusCore::Tick(StreamClock& clock, uint64_t scheduled, uint64_t count, bool late) {
    WnCriticalSectionLock hold(lock);
    if (clock.stopping) {
        return TickResult::Stop;
    }
    const OpenHandle& handle = *clock.owner;
    StreamRecord& stream = devices[handle.device].stream;
    if (stream.stopped) {
        return TickResult::Paused;
    }
    SharedDoubleBufferState* state =
        SlotPointer<SharedDoubleBufferState>(handle.sharedObjects.DoubleBufferState);
    stream.spunCounts += clock.spun;
    clock.spun = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t k = clock.done;
        const uint64_t number = k + 1;
        // A stall or a removal at this tick ends the run of ticks here: it is the
        // last one done, so it is the one signalled.
        const bool last =
            i + 1 == count || stream.stopAfterTicks == number || stream.removeAfterTicks == number;
        DoTickData(clock, handle, *state, k);
        // The data must be in place before the host can see the index.
        MemoryBarrier();
        state->BufferIndex = stream.indexFrozen ? 0 : static_cast<int32_t>(k & 1);
        MemoryBarrier();
        ++clock.done;
        if (last && !stream.skipSwitches.Holds(number)) {
            VirtualBus::TickTime time;
            time.number = number;
            QueryPerformanceCounter(&time.at);
            if (stream.tickTimes.size() < VirtualBus::kTickTimeCapacity) {
                stream.tickTimes.push_back(time);
            } else {
                stream.tickTimes[stream.ticks % VirtualBus::kTickTimeCapacity] = time;
            }
            ++stream.ticks;
            stream.late += late ? 1 : 0;
            stream.hostSwitches = state->SwitchCount;
            SetEvent(SlotHandle(handle.sharedObjects.SwitchEvent));
        } else {
            // The host never hears of this tick: it owes no switch for it.
            if (stream.skipSwitches.Holds(number) || i + 1 < scheduled) {
                ++stream.skipped;
            } else {
                ++stream.caughtUp;
            }
            ++clock.lost;
        }
        AfterTick(clock, stream);
        if (last) {
            break;
        }
    }
    return TickResult::Delivered;
}

// Tick k's overrun count and its data: each attached input gets its half k & 1.
void BusCore::DoTickData(StreamClock& clock, const OpenHandle& handle,
                         const SharedDoubleBufferState& state, uint64_t k) {
    StreamRecord& stream = devices[handle.device].stream;
    const uint32_t half = static_cast<uint32_t>(k & 1);
    // Tick k needs the switches of ticks 0 .. k - 1 completed, less those already
    // found missing and those never signalled: a host that lost one switch and keeps
    // pace after it overran once, not on every tick from then on.
    if (static_cast<int64_t>(state.SwitchCount) < static_cast<int64_t>(k - clock.lost)) {
        ++stream.overruns;
        ++clock.lost;
    }

    for (size_t i = 0; i < clock.inputs.size(); ++i) {
        const ChannelUse& in = handle.channels[clock.inputs[i]];
        if (!in.attached) {
            continue;
        }
        uint8_t* target = HalfAddress(in.buffer, half);
        const ChannelUse* out =
            i < clock.outputs.size() ? &handle.channels[clock.outputs[i]] : NULL;
        if (out != NULL && out->attached) {
            // The half the host filled at the previous switch plays from now on; what
            // was recorded in the period before now is handed over. At the first tick
            // both halves of the pre-roll are there, the older one first.
            LoopbackLine& line = clock.lines[i];
            if (k == 0) {
                line.Play(HalfAddress(out->buffer, 0), out->buffer.HalfSizeBytes);
            }
            line.Play(HalfAddress(out->buffer, 1 - half), out->buffer.HalfSizeBytes);
            line.Record(target, in.buffer.HalfSizeBytes);
        } else if (in.buffer.BitsPerSample == 1) {
            memset(target, 0x96, in.buffer.HalfSizeBytes);
        } else {
            const uint32_t fits = in.buffer.HalfSizeBytes / sizeof(int32_t);
            const uint32_t samples = clock.bufferSize < fits ? clock.bufferSize : fits;
            const uint64_t frame = k * clock.bufferSize;
            for (uint32_t s = 0; s < samples; ++s) {
                const int32_t sample =
                    VirtualBus::TestSignalSample(static_cast<uint32_t>(i), frame + s);
                memcpy(target + s * sizeof(int32_t), &sample, sizeof(int32_t));
            }
        }
    }
}

// The faults due right after a tick (clock.done is its number).
void BusCore::AfterTick(StreamClock& clock, StreamRecord& stream) {
    const OpenHandle& handle = *clock.owner;
    if (stream.resetAfterTicks != 0 && stream.resetAfterTicks == clock.done) {
        stream.resetAfterTicks = 0;
        if (handle.sharedObjectsRegistered) {
            SetEvent(SlotHandle(handle.sharedObjects.ResetEvent));
        }
    }
    if (stream.stopAfterTicks != 0 && stream.stopAfterTicks == clock.done) {
        stream.stopAfterTicks = 0;
        stream.stopped = true;
    }
    if (stream.removeAfterTicks != 0 && stream.removeAfterTicks == clock.done) {
        stream.removeAfterTicks = 0;
        const DWORD returnAfterMs = stream.returnAfterMs;
        const int device = handle.device;
        // This clock is among those retired; its thread ends at its next wait.
        RemoveLocked(device, &detachedClocks);
        if (returnAfterMs != VirtualBus::kNoReturn) {
            const ULONGLONG due = GetTickCount64() + returnAfterMs;
            devices[device].returnDue = due != 0 ? due : 1;
        }
        StartWorker();
        wake.Set();
    }
}

uint32_t BusCore::LatePercent(const StreamClock& clock) {
    WnCriticalSectionLock hold(lock);
    if (clock.stopping) {
        return 0;
    }
    const StreamRecord& stream = devices[clock.owner->device].stream;
    return stream.lateSwitches.Holds(clock.done + 1) ? stream.latePercent : 0;
}

void BusCore::RaiseEvent(int device, uint64_t SharedObjectsRequest::*event) {
    WnCriticalSectionLock hold(lock);
    for (const auto& entry : handles) {
        const OpenHandle& h = entry.second;
        if (!h.orphaned && h.device == device && h.sharedObjectsRegistered) {
            SetEvent(SlotHandle(h.sharedObjects.*event));
        }
    }
}

// Counter units from tick 0 to the tick, to the unit: the schedule does not drift
// from the device's own clock. The double holds the unit for days of ticks.
int64_t StreamClock::Offset(uint64_t tick) const {
    const uint64_t samples = tick * bufferSize;
    const uint64_t f = static_cast<uint64_t>(frequency.QuadPart);
    const int64_t nominal = static_cast<int64_t>((samples / rate) * f + (samples % rate) * f / rate);
    if (periodScale == 1.0) {
        return nominal;
    }
    return static_cast<int64_t>(static_cast<double>(nominal) * periodScale + 0.5);
}

uint64_t StreamClock::FirstDueAfter(uint64_t tick, int64_t moment) const {
    while (start.QuadPart + Offset(tick) <= moment) {
        ++tick;
    }
    return tick;
}

bool StreamClock::SleepFor(int64_t counts) {
    const int64_t units = counts * 10000000 / frequency.QuadPart;
    if (units > 0 && !FineSleep(fineTimer, gFineWaits.delay, wake.GetHandle(), units)) {
        // No wait below the system's grid: the rest is polled.
        Sleep(0);
    }
    return !stopping;
}

// false: the clock is stopping. The sleep ends the expected lateness of the wait
// plus a margin for its spread before the tick; the counter is polled only for
// that margin, and never for more than spinCap.
bool StreamClock::WaitUntil(int64_t due) {
    const int64_t coarse = kCoarseMarginMs * frequency.QuadPart / 1000;
    for (;;) {
        if (stopping) {
            return false;
        }
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        const int64_t remaining = due - now.QuadPart;
        if (remaining <= 0) {
            return true;
        }
        const int64_t margin = std::min(wakeJitter, spinCap);
        const int64_t early = wakeLag + margin;
        if (remaining > coarse + early) {
            // At least a millisecond: a wait of none would return at once, and the
            // loop would poll the event through the server until the fine wait.
            const int64_t ms = (remaining - early) * 1000 / frequency.QuadPart - kCoarseMarginMs;
            WaitForSingleObject(wake.GetHandle(), static_cast<DWORD>(ms > 1 ? ms : 1));
            continue;
        }
        if (remaining > early) {
            const int64_t asked = remaining - early;
            if (!SleepFor(asked)) {
                return false;
            }
            LARGE_INTEGER woke;
            QueryPerformanceCounter(&woke);
            // How late the sleep ended: its mean follows slowly, its spread above the
            // mean at once and falls back slowly, so that one stall of the machine
            // moves neither for long.
            const int64_t late = std::min(woke.QuadPart - now.QuadPart - asked,
                                          wakeLag + 4 * spinCap);
            wakeLag += (late - wakeLag) / 16;
            const int64_t spread = late - wakeLag;
            wakeJitter = spread > wakeJitter ? spread : wakeJitter - wakeJitter / 256;
            continue;
        }
        // The last stretch: poll the counter.
        LARGE_INTEGER at = now;
        while (at.QuadPart < due && !stopping) {
            YieldProcessor();
            QueryPerformanceCounter(&at);
        }
        spun += at.QuadPart - now.QuadPart;
    }
}

DWORD StreamClock::Run() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    timeBeginPeriod(1);
    InitOnceExecuteOnce(&gFineWaitsOnce, ChooseFineWait, NULL, NULL);
    if (gFineWaits.timerFirst) {
        fineTimer = NewHighResolutionTimer(gFineWaits.createTimer);
    }
    spinCap = (Offset(1) - Offset(0)) * VirtualBus::kSpinSharePercent / 100;
    wakeLag = gFineWaits.lateness;
    // From the thread's start, so that its start-up does not make tick 0 late.
    QueryPerformanceCounter(&start);
    uint64_t next = 0; // the position in the schedule
    for (;;) {
        // A late tick comes that share of its period after it was due; the ticks due
        // by then come with it.
        const uint32_t percent = bus->LatePercent(*this);
        int64_t at = start.QuadPart + Offset(next);
        uint64_t scheduled = 1;
        if (percent != 0) {
            at += (Offset(next + 1) - Offset(next)) * percent / 100;
            scheduled = FirstDueAfter(next + 1, at) - next;
        }
        if (!WaitUntil(at)) {
            break;
        }
        // Hardware does not wait for the computer: the ticks that fell due while
        // this thread had no processor were played and recorded, and one signal
        // tells of them all.
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        const uint64_t count = FirstDueAfter(next + scheduled, now.QuadPart) - next;
        const TickResult result = bus->Tick(*this, scheduled, count, percent != 0);
        if (result == TickResult::Stop) {
            break;
        }
        next += count;
        if (result == TickResult::Delivered) {
            continue;
        }
        // A device that does not deliver owes nothing: when it resumes, it goes on
        // from the schedule's present point.
        QueryPerformanceCounter(&now);
        next = FirstDueAfter(next, now.QuadPart);
    }
    if (fineTimer != NULL) {
        CloseHandle(fineTimer);
    }
    timeEndPeriod(1);
    return 0;
}

} // namespace internal
} // namespace vdev
