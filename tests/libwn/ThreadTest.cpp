/*
 * Runs real Win32 threads through a thread wrapper and checks that a member function, bound by a
 * forwarder, supplies the thread's exit code. A test binds a Worker, passes the forwarder to
 * CreateCrtAwareThread, reads the exit code while the handle is still held, and then lets
 * WaitForTerminationAndClose give the handle up. The Worker is declared before the WnThread so
 * that it outlives the thread using it. Where a thread must still be running at some step, the
 * Worker blocks on an event until Release.
 */
#include "libwn/Thread/WnThread.h"
#include "libwn/Thread/WnThreadCallback.h"
#include "libwn/WnTrace.h"
#include "tests/support/TraceCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

typedef std::vector<std::string> Lines;

// Turns a hang into a failed assertion after 10 seconds. It also limits how long a blocked Worker
// stays alive if Release is never called.
const DWORD kBoundedWaitMs = 10000;

// The routine lives in the second base, so that calling it needs the object
// adjusted from the start of the derived object.
class FirstBase {
public:
    virtual ~FirstBase() = default;
    DWORD mFirstValue = 1111;
};

class SecondBase {
public:
    DWORD ReturnSecondValue() { return mSecondValue; }
    DWORD mSecondValue = 2222;
};

// A worker whose routine returns a set code, optionally after a release event.
class Worker : public FirstBase, public SecondBase {
public:
    Worker() {
        // Manual reset and initially unset: a Release that comes before the thread reaches its
        // wait is not lost.
        mRelease = CreateEventW(NULL, TRUE, FALSE, NULL);
        // The binding refers to this very object, so a Worker must not be copied or moved while
        // its forwarder is in use.
        mForwarder.SetCallback(this, &Worker::Run);
    }
    ~Worker() override { CloseHandle(mRelease); }

    DWORD Run() {
        // Counted before the optional block, so a started routine shows up even while it is held.
        InterlockedIncrement(&mRuns);
        if (mBlock) {
            WaitForSingleObject(mRelease, kBoundedWaitMs);
        }
        return mExitCode;
    }
    void Release() { SetEvent(mRelease); }

    WnThreadCallbackForwarderT<Worker> mForwarder;
    // The thread reads this and mBlock without a lock, so set both before the thread is created.
    DWORD mExitCode = 7;
    bool mBlock = false;
    volatile LONG mRuns = 0;

private:
    HANDLE mRelease;
};

DWORD ExitCodeOf(HANDLE thread) {
    // Preset to a value no test expects, so a failed query cannot pass for a real exit code.
    DWORD code = 0xDEADBEEF;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    return code;
}

TEST(WnThreadCallbackForwarder, CallsTheMemberOnTheRightObject) {
    Worker worker;
    EXPECT_EQ(worker.mForwarder.ThreadRoutine(), 7u);
    EXPECT_EQ(worker.mRuns, 1);

    WnThreadCallbackForwarderT<Worker> inBase;
    // The member belongs to SecondBase but is called through a Worker pointer. Without the shift
    // to the second base the call would not read 2222.
    inBase.SetCallback(&worker, &Worker::ReturnSecondValue);
    EXPECT_EQ(inBase.ThreadRoutine(), 2222u);
    // Changed after binding: the forwarder must reach the live object, here through the virtual
    // call of the interface.
    worker.mSecondValue = 3333;
    WnThreadCallbackInterface& asInterface = inBase;
    EXPECT_EQ(asInterface.ThreadRoutine(), 3333u);
}

TEST(WnThread, RunsTheForwardedMemberOfABaseClassAsTheExitCode) {
    Worker worker;
    WnThreadCallbackForwarderT<Worker> inBase;
    inBase.SetCallback(&worker, &Worker::ReturnSecondValue);
    WnThread thread;
    ASSERT_EQ(thread.CreateCrtAwareThread(&inBase, 0, 0), 0u);
    ASSERT_EQ(WaitForSingleObject(thread.GetHandle(), kBoundedWaitMs), WAIT_OBJECT_0);
    // Read after the wait, because a running thread reports STILL_ACTIVE, and before the close,
    // because the handle is gone afterwards.
    EXPECT_EQ(ExitCodeOf(thread.GetHandle()), 2222u);
    EXPECT_EQ(thread.WaitForTerminationAndClose(kBoundedWaitMs), 0u);
}

TEST(WnThread, ExitCodeIsTheRoutineResultAndCloseForgetsTheThread) {
    TraceCapture cap;
    Worker worker;
    WnThread thread;
    EXPECT_FALSE(thread.IsRunning());
    ASSERT_EQ(thread.CreateCrtAwareThread(&worker.mForwarder, 0, 0), 0u);
    ASSERT_TRUE(thread.IsValid());
    // The right-hand side asks Windows for the id behind the handle, independently of the stored
    // one.
    EXPECT_EQ(thread.GetThreadId(), GetThreadId(thread.GetHandle()));
    EXPECT_NE(thread.GetThreadId(), 0u);

    ASSERT_EQ(WaitForSingleObject(thread.GetHandle(), kBoundedWaitMs), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCodeOf(thread.GetHandle()), 7u);
    EXPECT_FALSE(thread.IsRunning()); // ended, handle still held
    EXPECT_TRUE(thread.IsValid());

    EXPECT_EQ(thread.WaitForTerminationAndClose(5000), 0u);
    EXPECT_FALSE(thread.IsValid());
    EXPECT_EQ(thread.GetHandle(), nullptr);
    EXPECT_EQ(thread.GetThreadId(), 0u);
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(worker.mRuns, 1);
    EXPECT_TRUE(cap.Lines().empty()) << cap.Text();
}

TEST(WnThread, SecondCreateIsRefusedAndLeavesTheFirstThreadAlone) {
    Worker first;
    // Holds the first thread so that it is certainly running when the second create is tried.
    first.mBlock = true;
    Worker second;
    second.mExitCode = 9;
    WnThread thread;
    ASSERT_EQ(thread.CreateCrtAwareThread(&first.mForwarder, 0, 0), 0u);
    const HANDLE handle = thread.GetHandle();
    const DWORD id = thread.GetThreadId();

    // Starts after the first create, so the captured lines come from the refused call alone.
    TraceCapture cap;
    EXPECT_EQ(thread.CreateCrtAwareThread(&second.mForwarder, 0, 0),
              static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(cap.Lines(), (Lines{HeaderFor(WN_TRACE_BIT_ERROR, "ERROR") +
                                  "WnThread::CreateCrtAwareThread: FATAL: thread is already "
                                  "created\n"}));
    EXPECT_EQ(thread.GetHandle(), handle);
    EXPECT_EQ(thread.GetThreadId(), id);
    EXPECT_TRUE(thread.IsRunning());

    first.Release();
    ASSERT_EQ(WaitForSingleObject(handle, kBoundedWaitMs), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCodeOf(handle), 7u);
    EXPECT_EQ(thread.WaitForTerminationAndClose(kBoundedWaitMs), 0u);
    EXPECT_EQ(second.mRuns, 0);
}

TEST(WnThread, WaitForTerminationWithoutAThreadSucceeds) {
    TraceCapture cap;
    WnThread thread;
    EXPECT_EQ(thread.WaitForTerminationAndClose(0), 0u);
    // Must return at once: with nothing to wait for, an infinite wait would hang the test.
    EXPECT_EQ(thread.WaitForTerminationAndClose(INFINITE), 0u);
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_TRUE(cap.Lines().empty()) << cap.Text();
}

TEST(WnThread, TimedOutWaitKeepsTheThreadAndAWaitAfterTheEndCloses) {
    Worker worker;
    worker.mBlock = true;
    WnThread thread;
    ASSERT_EQ(thread.CreateCrtAwareThread(&worker.mForwarder, 0, 0), 0u);
    const HANDLE handle = thread.GetHandle();
    const DWORD id = thread.GetThreadId();

    TraceCapture cap;
    // The routine is still blocked on its event, so 50 ms must run out.
    EXPECT_EQ(thread.WaitForTerminationAndClose(50), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(cap.Lines(), (Lines{HeaderFor(WN_TRACE_BIT_INFO, "INFO") +
                                  "WnThread::WaitForTerminationAndClose: Wait timed out\n"}));
    EXPECT_EQ(thread.GetHandle(), handle);
    EXPECT_EQ(thread.GetThreadId(), id);
    EXPECT_TRUE(thread.IsRunning());

    worker.Release();
    EXPECT_EQ(thread.WaitForTerminationAndClose(kBoundedWaitMs), 0u);
    EXPECT_FALSE(thread.IsValid());
    EXPECT_FALSE(thread.IsRunning());
}

TEST(WnThread, DestroyingWhileHoldingAHandleAssertsAndClosesIt) {
    Worker worker;
    // Declared outside the inner scope so that it still records when the WnThread destructor runs.
    TraceCapture cap;
    HANDLE old = NULL;
    {
        WnThread thread;
        ASSERT_EQ(thread.CreateCrtAwareThread(&worker.mForwarder, 0, 0), 0u);
        old = thread.GetHandle();
        ASSERT_EQ(WaitForSingleObject(old, kBoundedWaitMs), WAIT_OBJECT_0);
    }
    DWORD flags = 0;
    // The query fails for a closed handle, which shows that the destructor closed it.
    EXPECT_FALSE(GetHandleInformation(old, &flags));
    EXPECT_EQ(cap.Count("ASSERTION FAILED: (!IsValid())"), 1u) << cap.Text();
    // The thread had ended: only the handle was left over.
    EXPECT_EQ(cap.Count("ASSERTION FAILED: (!IsRunning())"), 0u) << cap.Text();
}

} // namespace
