/*
 * Exercises the handle wrappers, events, mutexes and locks on real Windows objects and threads.
 * Many tests capture the trace and compare its lines, so silence on success is checked as strictly
 * as the text of an error. Threaded tests hand a pointer to shared state to a static routine and
 * join the threads with a time limit, so that a thread which never ends fails the test instead of
 * hanging it. Small helpers start threads, probe raw handle values and build object names and
 * assertion texts.
 */
#include "libwn/WnCriticalSection.h"
#include "libwn/WnPreferringLock.h"
#include "libwn/WnHandle.h"
#include "libwn/WnTrace.h"
#include "tests/support/TraceCapture.h"

#include <gtest/gtest.h>

#include <process.h>
#include <string>
#include <vector>

namespace {

typedef std::vector<std::string> Lines;

// Limit for waits that are expected to succeed; running into it means failure.
const DWORD kBoundedWaitMs = 10000;

// A plain run-time thread for the helpers below; the tests must not lean on WnThread.
HANDLE StartThread(unsigned(__stdcall* routine)(void*), void* context) {
    // _beginthreadex returns 0 on failure, which reaches the caller as NULL. The caller owns the
    // handle and has to close it.
    return reinterpret_cast<HANDLE>(_beginthreadex(NULL, 0, routine, context, 0, NULL));
}

// Tells only whether the value is an open handle in this process, not which object it refers to. A
// value that has been reused for something else also counts as open.
bool RawHandleIsOpen(HANDLE handle) {
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) != FALSE;
}

// The process id keeps parallel runs apart and the counter keeps calls within a run apart. The
// result looks like movra-test-1234-named-1.
std::wstring UniqueName(const wchar_t* what) {
    static int counter = 0;
    return L"movra-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + what + L"-" +
           std::to_wstring(++counter);
}

// Assertion("IsValid()") gives "ASSERTION FAILED: (IsValid())", the part of the trace line that
// the tests count.
std::string Assertion(const char* expression) {
    return std::string("ASSERTION FAILED: (") + expression + ")";
}

// Closing an object that never held a handle is normal use: no assertion and no trace line.
TEST(WnHandleClose, OnAnEmptyObjectDoesNothing) {
    TraceCapture cap;
    WnManualResetEvent event;
    event.Close();
    EXPECT_FALSE(event.IsValid());
    EXPECT_EQ(event.GetHandle(), nullptr);
    EXPECT_TRUE(cap.Lines().empty()) << cap.Text();
}

TEST(WnHandleClose, ClosesTheHandleOnceAndForgetsIt) {
    TraceCapture cap;
    WnManualResetEvent event;
    ASSERT_EQ(event.Create(), 0u);
    const HANDLE original = event.GetHandle();
    // A second handle to the same event keeps the kernel object alive after the first is closed,
    // so the test can tell closing a handle from affecting the object.
    HANDLE copy = NULL;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));

    event.Close();
    EXPECT_FALSE(event.IsValid());
    // Checked before anything else is created, so that the value cannot be reused yet.
    EXPECT_FALSE(RawHandleIsOpen(original));

    // A second Close must not close whatever now holds the old value.
    WnAutoResetEvent other;
    ASSERT_EQ(other.Create(), 0u);
    event.Close();
    EXPECT_TRUE(RawHandleIsOpen(other.GetHandle()));

    // The object itself was only released by the one Close: the copy still reaches it.
    EXPECT_TRUE(SetEvent(copy));
    EXPECT_EQ(WaitForSingleObject(copy, 0), WAIT_OBJECT_0);
    CloseHandle(copy);
    EXPECT_TRUE(cap.Lines().empty()) << cap.Text();
}

TEST(WnHandleWait, InfiniteWaitWarnsOncePerSecondUntilSignalled) {
    WnManualResetEvent event;
    ASSERT_EQ(event.Create(), 0u);
    struct Setter {
        static unsigned __stdcall Run(void* handle) {
            // The signal at 2500 ms falls between two full seconds. The wait passes the marks at
            // 1000 and 2000 ms, which gives exactly two warnings, with half a second to spare on
            // either side.
            Sleep(2500);
            SetEvent(static_cast<HANDLE>(handle));
            return 0;
        }
    };
    TraceCapture cap;
    const HANDLE setter = StartThread(&Setter::Run, event.GetHandle());
    ASSERT_NE(setter, nullptr);
    const DWORD result = event.Wait(INFINITE);
    // The setter uses the event's raw handle, so it has to end before the event is destroyed.
    ASSERT_EQ(WaitForSingleObject(setter, kBoundedWaitMs), WAIT_OBJECT_0);
    CloseHandle(setter);

    EXPECT_EQ(result, WAIT_OBJECT_0);
    const std::string line =
        HeaderFor(WN_TRACE_BIT_WARNING, "WARNING") + "WnHandle::Wait: waiting INFINITE...\n";
    // Comparing the complete list also rules out any further line.
    EXPECT_EQ(cap.Lines(), (Lines{line, line}));
}

TEST(WnHandleWait, ZeroTimeOutOnANonSignalledEventTimesOutSilently) {
    WnAutoResetEvent event;
    ASSERT_EQ(event.Create(), 0u);
    TraceCapture cap;
    // A zero time limit is a poll. Running out of time is then an ordinary answer and not worth a
    // trace line.
    EXPECT_EQ(event.Wait(0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(cap.Lines().empty()) << cap.Text();
}

// An empty object asserts and still goes to the system, which reports the bad handle.
TEST(WnEventEmpty, SetResetAndWaitAssertAndFailWithoutCrashing) {
    struct Case {
        const char* name;
        DWORD (*call)(WnEvent&);
        DWORD expected;
        const char* errorLine;
    };
    // Set and Reset return the system error, here 6 for an invalid handle, whereas Wait passes on
    // the wait result and so gives WAIT_FAILED. The NULL means that no error line is looked for in
    // that case.
    const Case cases[] = {
        {"Set", [](WnEvent& e) { return e.Set(); }, ERROR_INVALID_HANDLE,
         "WnEvent::Set: SetEvent failed, err=0x6\n"},
        {"Reset", [](WnEvent& e) { return e.Reset(); }, ERROR_INVALID_HANDLE,
         "WnEvent::Reset: ResetEvent failed, err=0x6\n"},
        {"Wait", [](WnEvent& e) { return e.Wait(0); }, WAIT_FAILED, NULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceCapture cap;
        WnManualResetEvent event;
        EXPECT_EQ(c.call(event), c.expected);
        EXPECT_EQ(cap.Count(Assertion("IsValid()")), 1u) << cap.Text();
        if (c.errorLine != NULL) {
            EXPECT_EQ(cap.Count(HeaderFor(WN_TRACE_BIT_ERROR, "ERROR") + c.errorLine), 1u)
                << cap.Text();
        }
    }
}

TEST(WnEventCreate, UnnamedCreationIgnoresAStaleLastError) {
    TraceCapture cap;
    WnAutoResetEvent event;
    // CreateEvent and CreateMutex can succeed and still report through the last error that the
    // object existed before. A code left over from an earlier call must not be mistaken for their
    // outcome, so one is planted before each creation.
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(event.Create(FALSE, NULL, NULL), 0u);
    EXPECT_TRUE(event.IsValid());
    WnMutex mutex;
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(mutex.Create(), 0u);
    EXPECT_TRUE(mutex.IsValid());
    EXPECT_TRUE(cap.Lines().empty()) << cap.Text();
}

// The same checks for both kinds of named object.
template <class T> class NamedObject : public testing::Test {
protected:
    // Evens out the two Create signatures: the event takes its initial state and a name, the mutex
    // takes the name as its third argument. There is no general definition, so a type added to
    // NamedTypes without its own specialisation fails to link.
    static DWORD Create(T& object, const std::wstring& name);
};
template <>
DWORD NamedObject<WnManualResetEvent>::Create(WnManualResetEvent& o, const std::wstring& name) {
    return o.Create(FALSE, name.c_str());
}
template <> DWORD NamedObject<WnMutex>::Create(WnMutex& o, const std::wstring& name) {
    return o.Create(NULL, FALSE, name.c_str());
}
typedef testing::Types<WnManualResetEvent, WnMutex> NamedTypes;
TYPED_TEST_SUITE(NamedObject, NamedTypes);

TYPED_TEST(NamedObject, SecondObjectOfTheNameGets183AndAHandle) {
    TraceCapture cap;
    const std::wstring name = UniqueName(L"named");
    TypeParam first;
    TypeParam second;
    // Planted to show that a fresh name gives 0 whatever the last error held before.
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(this->Create(first, name), 0u);
    EXPECT_TRUE(first.IsValid());
    // This code is information, not failure: the second object is valid and has its own handle to
    // the same kernel object. A caller must not conclude from a non-zero result that there is no
    // handle.
    EXPECT_EQ(this->Create(second, name), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_TRUE(second.IsValid());
    EXPECT_NE(first.GetHandle(), second.GetHandle());
    EXPECT_TRUE(cap.Lines().empty()) << cap.Text();
}

// If the old handle were still open, the re-created named object would exist already.
TYPED_TEST(NamedObject, RecreatingClosesTheOldHandleFirst) {
    const std::wstring name = UniqueName(L"recreate");
    TypeParam object;
    ASSERT_EQ(this->Create(object, name), 0u);
    const HANDLE old = object.GetHandle();
    EXPECT_EQ(this->Create(object, name), 0u);
    EXPECT_TRUE(object.IsValid());
    // Windows may give the new handle the value just freed, and that value is then rightly open.
    // The check only makes sense when the two differ.
    if (object.GetHandle() != old) {
        EXPECT_FALSE(RawHandleIsOpen(old));
    }
}

TEST(WnEventCreate, FailureReturnsTheErrorAndTracesIt) {
    const std::wstring name = UniqueName(L"clash");
    // Events and mutexes share one namespace, so this mutex blocks the name for the event.
    WnMutex mutex;
    ASSERT_EQ(mutex.Create(NULL, FALSE, name.c_str()), 0u);
    // Capturing starts after the mutex exists, so the compared list covers the event alone.
    TraceCapture cap;
    WnManualResetEvent event;
    // The name belongs to an object of another type.
    EXPECT_EQ(event.Create(FALSE, name.c_str()), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(event.IsValid());
    EXPECT_EQ(cap.Lines(), (Lines{HeaderFor(WN_TRACE_BIT_ERROR, "ERROR") +
                                  "WnEvent::Create: CreateEvent failed, err=0x6\n"}));
}

TEST(WnManualResetEvent, StaysSignalledUntilReset) {
    TraceCapture cap;
    WnManualResetEvent event;
    ASSERT_EQ(event.Create(), 0u);
    EXPECT_EQ(event.Wait(0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(event.Set(), 0u);
    // A wait does not use up the signal of a manual-reset event, so repeated polls succeed until
    // Reset.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(event.Wait(0), WAIT_OBJECT_0) << i;
    }
    EXPECT_EQ(event.Reset(), 0u);
    EXPECT_EQ(event.Wait(0), static_cast<DWORD>(WAIT_TIMEOUT));

    WnManualResetEvent initiallySet;
    // The argument is the initial state. An event created signalled also stays so through several
    // waits.
    ASSERT_EQ(initiallySet.Create(TRUE), 0u);
    EXPECT_EQ(initiallySet.Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(initiallySet.Wait(0), WAIT_OBJECT_0);
    EXPECT_TRUE(cap.Lines().empty()) << cap.Text();
}

TEST(WnAutoResetEvent, EachSetReleasesExactlyOneWaiter) {
    WnAutoResetEvent event;
    ASSERT_EQ(event.Create(), 0u);
    // The wait result becomes the thread's exit code: 0 for WAIT_OBJECT_0, 258 for a timeout. The
    // loop at the end reads it to see that both threads were really released.
    struct Waiter {
        static unsigned __stdcall Run(void* event) {
            return static_cast<WnAutoResetEvent*>(event)->Wait(kBoundedWaitMs);
        }
    };
    HANDLE waiters[2];
    for (HANDLE& w : waiters) {
        w = StartThread(&Waiter::Run, &event);
        ASSERT_NE(w, nullptr);
    }
    Sleep(100); // let both reach their wait; an early Set still releases only one

    EXPECT_EQ(event.Set(), 0u);
    const DWORD first = WaitForMultipleObjects(2, waiters, FALSE, kBoundedWaitMs);
    ASSERT_TRUE(first == WAIT_OBJECT_0 || first == WAIT_OBJECT_0 + 1) << first;
    // Either thread may be the first to end. With first at 0 the remaining one is waiters[1 - 0],
    // with first at 1 it is waiters[1 - 1].
    const HANDLE released = waiters[first - WAIT_OBJECT_0];
    const HANDLE remaining = waiters[1 - (first - WAIT_OBJECT_0)];
    // Had one Set released both, the other thread would end within these 300 ms. The check has to
    // come before the second Set, which releases it properly.
    EXPECT_EQ(WaitForSingleObject(remaining, 300), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(event.Wait(0), static_cast<DWORD>(WAIT_TIMEOUT)); // it reset itself

    EXPECT_EQ(event.Set(), 0u);
    EXPECT_EQ(WaitForSingleObject(remaining, kBoundedWaitMs), WAIT_OBJECT_0);
    for (HANDLE w : {released, remaining}) {
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(w, &code));
        EXPECT_EQ(code, WAIT_OBJECT_0);
        CloseHandle(w);
    }
}

// The owner enters twice and leaves once: the section must still be held.
TEST(WnCriticalSection, IsRecursiveAndHeldUntilTheLastLeave) {
    struct Shared {
        WnCriticalSection section;
        HANDLE enteredTwice;
        HANDLE leaveOnce;
        HANDLE leftOnce;
        HANDLE leaveAgain;
        LONG contenderGotIn;
    } s;
    // The four events impose one order on owner, contender and test. They are manual-reset and
    // stay set, so it does not matter which side arrives first.
    s.enteredTwice = CreateEventW(NULL, TRUE, FALSE, NULL);
    s.leaveOnce = CreateEventW(NULL, TRUE, FALSE, NULL);
    s.leftOnce = CreateEventW(NULL, TRUE, FALSE, NULL);
    s.leaveAgain = CreateEventW(NULL, TRUE, FALSE, NULL);
    s.contenderGotIn = 0;
    struct Routines {
        static unsigned __stdcall Owner(void* p) {
            Shared* s = static_cast<Shared*>(p);
            s->section.Enter();
            s->section.Enter();
            SetEvent(s->enteredTwice);
            WaitForSingleObject(s->leaveOnce, kBoundedWaitMs);
            s->section.Leave();
            SetEvent(s->leftOnce);
            WaitForSingleObject(s->leaveAgain, kBoundedWaitMs);
            s->section.Leave();
            return 0;
        }
        static unsigned __stdcall Contender(void* p) {
            Shared* s = static_cast<Shared*>(p);
            // The flag below is written only once this lock is held, so 0 means that the contender
            // has not got in.
            WnCriticalSectionLock lock(s->section);
            InterlockedExchange(&s->contenderGotIn, 1);
            return 0;
        }
    };
    const HANDLE owner = StartThread(&Routines::Owner, &s);
    ASSERT_NE(owner, nullptr);
    ASSERT_EQ(WaitForSingleObject(s.enteredTwice, kBoundedWaitMs), WAIT_OBJECT_0);
    // Started only after the owner has entered twice, as it could otherwise take the section
    // first.
    const HANDLE contender = StartThread(&Routines::Contender, &s);
    ASSERT_NE(contender, nullptr);
    SetEvent(s.leaveOnce);
    ASSERT_EQ(WaitForSingleObject(s.leftOnce, kBoundedWaitMs), WAIT_OBJECT_0);
    // One Leave has undone one of two Enters, so the contender must still be blocked. If the first
    // Leave freed the section, the thread would finish within this time.
    EXPECT_EQ(WaitForSingleObject(contender, 300), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(s.contenderGotIn, 0);
    SetEvent(s.leaveAgain);
    EXPECT_EQ(WaitForSingleObject(contender, kBoundedWaitMs), WAIT_OBJECT_0);
    // Both threads work on s through a pointer, so they have to end before it goes out of scope.
    EXPECT_EQ(WaitForSingleObject(owner, kBoundedWaitMs), WAIT_OBJECT_0);
    EXPECT_EQ(s.contenderGotIn, 1);
    for (HANDLE h : {owner, contender, s.enteredTwice, s.leaveOnce, s.leftOnce, s.leaveAgain}) {
        CloseHandle(h);
    }
}

TEST(WnCriticalSectionLock, ExcludesOtherThreads) {
    const int kThreads = 4;
    const int kIncrements = 10000;
    struct Shared {
        WnCriticalSection section;
        // volatile makes each read and write a real memory access but does not make the pair
        // atomic; exclusion comes from the section alone.
        volatile int counter;
    } s;
    s.counter = 0;
    struct Worker {
        static unsigned __stdcall Run(void* p) {
            Shared* s = static_cast<Shared*>(p);
            for (int i = 0; i < kIncrements; ++i) {
                // Lives for one pass of the loop, so the section is released between increments
                // and the other threads get their turns.
                WnCriticalSectionLock lock(s->section);
                // A read, a yield now and then, a write: lost updates without the lock.
                const int value = s->counter;
                // Yielding between the read and the write widens the gap in which an unprotected
                // update would be lost. It happens at i = 0, 64, 128 and so on, 157 times per
                // thread.
                if (i % 64 == 0) {
                    SwitchToThread();
                }
                s->counter = value + 1;
            }
            return 0;
        }
    };
    HANDLE threads[kThreads];
    for (HANDLE& t : threads) {
        t = StartThread(&Worker::Run, &s);
        ASSERT_NE(t, nullptr);
    }
    ASSERT_EQ(WaitForMultipleObjects(kThreads, threads, TRUE, 60000), WAIT_OBJECT_0);
    for (HANDLE t : threads) {
        CloseHandle(t);
    }
    // 4 * 10000 = 40000; each lost update would lower the count.
    EXPECT_EQ(s.counter, kThreads * kIncrements);
}

} // namespace

// While the preferred thread waits, only the holder of that moment runs under the
// lock: of the threads that take it in a tight loop, none overtakes it. Each wait
// is one episode, and at most one section of another thread may see it.
TEST(WnPreferringLock, APreferredWaiterWaitsForTheHolderOfTheMomentOnly) {
    const int kHammers = 3;
    const long kEpisodes = 300;
    struct Shared {
        WnPreferringLock lock;
        volatile LONG running;
        volatile LONG stop;
        volatile LONG episode;
        // One counter per episode: the number of hammer sections that found the preferred thread
        // waiting while they held the lock.
        volatile LONG seen[kEpisodes];
    } s;
    s.running = 0;
    s.stop = 0;
    s.episode = 0;
    for (volatile LONG& n : s.seen) {
        n = 0;
    }
    struct Hammer {
        static unsigned __stdcall Run(void* p) {
            Shared* s = static_cast<Shared*>(p);
            InterlockedIncrement(&s->running);
            while (s->stop == 0) {
                WnPreferringLockHold hold(s->lock);
                // Yielding with the lock held gives the preferred thread the chance to arrive and
                // start waiting during this section.
                SwitchToThread();
                // Asked under the lock, so a hit always belongs to the current holder. The first
                // hit in an episode is the thread that held the lock on arrival; a second hit
                // would be one that overtook.
                if (s->lock.PreferredThreadWaiting()) {
                    InterlockedIncrement(&s->seen[s->episode]);
                }
            }
            return 0;
        }
    };
    // Named before the hammers start, so the preference is in force from the first contention.
    s.lock.SetPreferredThread(GetCurrentThreadId());
    HANDLE threads[kHammers];
    for (HANDLE& t : threads) {
        t = StartThread(&Hammer::Run, &s);
        ASSERT_NE(t, nullptr);
    }
    // Episodes begin only once all the hammers run, since early ones would otherwise meet less
    // contention.
    while (s.running < kHammers) {
        SwitchToThread();
    }
    for (long k = 0; k < kEpisodes; ++k) {
        // Outside the lock for a moment, so that the others take it.
        SwitchToThread();
        // Set before the lock is requested. The preferred thread cannot move on while it waits, so
        // hammers that see it waiting count towards the right episode.
        InterlockedExchange(&s.episode, k);
        WnPreferringLockHold hold(s.lock);
        // Recursion by the preferred thread does not wait for anyone.
        WnPreferringLockHold again(s.lock);
    }
    // Both holds end with each pass of the loop above, so the lock is free here and the hammers
    // can get through their last section and see the flag.
    InterlockedExchange(&s.stop, 1);
    ASSERT_EQ(WaitForMultipleObjects(kHammers, threads, TRUE, 60000), WAIT_OBJECT_0);
    for (HANDLE t : threads) {
        CloseHandle(t);
    }
    long overtaken = 0;
    long waited = 0;
    for (long k = 0; k < kEpisodes; ++k) {
        // A count of 0 means that no holder saw a wait, 1 is the holder of the moment, and 2 or
        // more is an overtaking. Counts of 0, 1 and 1 would give overtaken 0 and waited 2.
        overtaken += s.seen[k] > 1 ? 1 : 0;
        waited += s.seen[k] > 0 ? 1 : 0;
    }
    EXPECT_EQ(overtaken, 0) << "episodes in which another thread went first";
    // If the preferred thread never waited, the check for overtaking would pass without having
    // tested anything.
    EXPECT_GT(waited, 0) << "the preferred thread never had to wait";
}
