// TThread over the layer's threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/vcl/vcl.h"

namespace {

// Bounds the waits on events and handles that are expected to succeed, so a thread that never
// signals fails an assertion instead of hanging the run.
constexpr DWORD kLongWait = 10000;  // ms; generous on a loaded machine

// A manual-reset event that closes itself.
struct Event {
    // Manual-reset and unset at first. Once Set has been called every later Wait succeeds at once,
    // so it does not matter which side gets there first.
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ~Event() { CloseHandle(h); }
    void Set() const { SetEvent(h); }
    bool Wait(DWORD ms = kLongWait) const { return WaitForSingleObject(h, ms) == WAIT_OBJECT_0; }
};

// A thread whose Execute is given by the test.
class TTestThread : public TThread {
public:
    // The TThread base is built before Runs and FBody. Tests that pass a body therefore create the
    // thread suspended and call Resume once the whole object exists.
    explicit TTestThread(bool suspended, std::function<void(TTestThread&)> body = {})
        : TThread(suspended), FBody(std::move(body)) {}
    // Counts entries into Execute. It is atomic because the thread writes it and the test reads
    // it.
    std::atomic<int> Runs{0};

protected:
    void Execute() override {
        ++Runs;
        // Calling an empty std::function would throw, and that exception would leave Execute. The
        // test that starts its thread through Create passes no body and depends on this check.
        if (FBody) FBody(*this);
    }

private:
    std::function<void(TTestThread&)> FBody;
};

TEST(TThread, CreatedSuspendedRunsOnlyAfterResume) {
    // Declared before the thread, so it is destroyed after it: the body holds a reference to the
    // event, and the thread's destructor waits for the body to end.
    Event started;
    TTestThread thread(true, [&](TTestThread&) { started.Set(); });
    ASSERT_NE(thread.Handle(), nullptr);
    EXPECT_NE(thread.ThreadID(), 0u);
    EXPECT_TRUE(thread.Suspended());
    // This wait is meant to run out. The 100 ms give a thread that started too early time to show
    // itself.
    EXPECT_FALSE(started.Wait(100));
    EXPECT_EQ(WaitForSingleObject(thread.Handle(), 0), WAIT_TIMEOUT);

    thread.Resume();
    thread.Resume();  // a second Resume changes nothing
    EXPECT_TRUE(started.Wait());
    // Waits for the end first, so that the checks below read final values.
    EXPECT_EQ(WaitForSingleObject(thread.Handle(), kLongWait), WAIT_OBJECT_0);
    EXPECT_TRUE(thread.Finished());
    EXPECT_EQ(thread.Runs, 1);
    EXPECT_EQ(thread.WaitFor(), 0u);
    EXPECT_EQ(thread.FatalException(), "");
}

TEST(TThread, HandleSignalsOnlyWhenTheThreadHasEnded) {
    Event release;
    TTestThread thread(true, [&](TTestThread&) { release.Wait(); });
    thread.Resume();
    EXPECT_EQ(WaitForSingleObject(thread.Handle(), 50), WAIT_TIMEOUT);
    EXPECT_FALSE(thread.Finished());
    release.Set();
    EXPECT_EQ(WaitForSingleObject(thread.Handle(), kLongWait), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(thread.Handle(), 0), WAIT_OBJECT_0);  // stays signalled
    EXPECT_TRUE(thread.Finished());
}

TEST(TThread, CreatedRunningStartsOnceComplete) {
    // Passing false asks for a running thread, so no Resume follows.
    std::unique_ptr<TTestThread> thread(TThread::Create<TTestThread>(false));
    EXPECT_EQ(WaitForSingleObject(thread->Handle(), kLongWait), WAIT_OBJECT_0);
    EXPECT_EQ(thread->Runs, 1);
    EXPECT_FALSE(thread->Suspended());
}

TEST(TThread, ThreadIdTakesPostedMessagesOnceTheQueueExists) {
    Event queueReady;
    std::atomic<WPARAM> received{0};
    TTestThread thread(true, [&](TTestThread&) {
        MSG msg;
        PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
        // Set only after the peek, so the post of 42 cannot arrive before there is a queue to take
        // it.
        queueReady.Set();
        // GetMessageA returns 0 for WM_QUIT and -1 for an error; the comparison ends the loop on
        // both.
        while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
            if (msg.message == WM_USER + 1) {
                received = msg.wParam;
                return;
            }
        }
    });
    // The thread is still suspended and has no queue. The refused post carries 1, so a received
    // value of 42 also shows that nothing of it was kept.
    EXPECT_FALSE(PostThreadMessageA(thread.ThreadID(), WM_USER + 1, 1, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));

    thread.Resume();
    ASSERT_TRUE(queueReady.Wait());
    EXPECT_TRUE(PostThreadMessageA(thread.ThreadID(), WM_USER + 1, 42, 0));
    ASSERT_EQ(WaitForSingleObject(thread.Handle(), kLongWait), WAIT_OBJECT_0);
    EXPECT_EQ(received, 42u);
    EXPECT_FALSE(PostThreadMessageA(thread.ThreadID(), WM_USER + 1, 2, 0));
}

TEST(TThread, ExceptionLeavingExecuteIsKept) {
    const struct {
        std::function<void(TTestThread&)> body;
        const char* text;
    } cases[] = {
        {[](TTestThread&) { throw Exception("Порт уже открыт"); }, "Порт уже открыт"},
        {[](TTestThread&) { throw EInOutError("I/O error 5", 5); }, "I/O error 5"},
        {[](TTestThread&) { throw 42; }, "Exception of unknown type"},
    };
    for (const auto& c : cases) {
        TTestThread thread(true, c.body);
        thread.Resume();
        ASSERT_EQ(WaitForSingleObject(thread.Handle(), kLongWait), WAIT_OBJECT_0);
        EXPECT_EQ(thread.FatalException(), c.text);
        // A normal end gives 0 from WaitFor, as the other tests check; an exception leaving
        // Execute must give something else.
        EXPECT_NE(thread.WaitFor(), 0u);
    }
}

TEST(TThread, DestructorSetsTerminatedAndWaitsForTheEnd) {
    std::atomic<bool> sawTerminated{false};
    std::atomic<bool> done{false};
    Event running;
    // Held by a plain pointer so that the test picks the moment of destruction. The flags live
    // outside the object and can still be read after it.
    auto* thread = new TTestThread(true, [&](TTestThread& self) {
        running.Set();
        while (!self.Terminated()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sawTerminated = true;
        // Still busy for a while after the request: the destructor must wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        done = true;
    });
    thread->Resume();
    // Makes sure the delete meets a body that is already running, not a thread that has yet to
    // start.
    ASSERT_TRUE(running.Wait());
    delete thread;
    EXPECT_TRUE(sawTerminated);
    EXPECT_TRUE(done);
}

TEST(TThread, TerminateOnlySetsTheFlag) {
    Event release;
    TTestThread thread(true, [&](TTestThread&) { release.Wait(); });
    thread.Resume();
    // The body never looks at Terminated, so it stays blocked until release is set.
    thread.Terminate();
    EXPECT_TRUE(thread.Terminated());
    EXPECT_EQ(WaitForSingleObject(thread.Handle(), 50), WAIT_TIMEOUT);  // still running
    release.Set();
    EXPECT_EQ(thread.WaitFor(), 0u);
}

TEST(TThread, NeverResumedEndsWithoutRunningExecute) {
    std::atomic<bool> ran{false};
    auto* thread = new TTestThread(true, [&](TTestThread&) { ran = true; });
    EXPECT_THROW(thread->WaitFor(), Exception);  // could never end
    delete thread;                               // must not hang
    EXPECT_FALSE(ran);
}

TEST(TThread, PriorityIsAWin32Value) {
    Event release;
    TTestThread thread(true, [&](TTestThread&) { release.Wait(); });
    EXPECT_EQ(thread.Priority(), THREAD_PRIORITY_NORMAL);
    thread.Resume();
    thread.SetPriority(THREAD_PRIORITY_BELOW_NORMAL);
    EXPECT_EQ(thread.Priority(), THREAD_PRIORITY_BELOW_NORMAL);
    // Raising may be refused without privileges; the value is then one the OS
    // granted, never an error.
    thread.SetPriority(THREAD_PRIORITY_HIGHEST);
    const int granted = thread.Priority();
    // If the raise is refused the value stays at BELOW_NORMAL (-1); if granted in full it is
    // HIGHEST (2). The range accepts both and whatever lies between.
    EXPECT_GE(granted, THREAD_PRIORITY_BELOW_NORMAL);
    EXPECT_LE(granted, THREAD_PRIORITY_HIGHEST);
    release.Set();
    thread.WaitFor();
}

}  // namespace
