// Thread message queues, message-only windows, MsgWaitForMultipleObjects and
// the queue's file descriptor.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <poll.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/win32.h"
#include "platform/win32/win32ext.h"

namespace {

using namespace std::chrono_literals;

// Each test's queue work runs on a fresh thread, so queues never carry
// messages from one test into the next.
void OnFreshThread(const std::function<void()>& body) { std::thread(body).join(); }

#if defined(_WIN32)
// Windows' default quota of posted messages per queue.
constexpr std::size_t kQueueLimit = 10000;
#else
// Taken from the layer's own constant, so the quota test follows a change of the limit.
constexpr std::size_t kQueueLimit = win32ext::kMessageQueueLimit;

bool FdReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // The zero timeout makes this a look without waiting. poll also returns 1 for error
    // conditions, so POLLIN is checked as well.
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}
#endif

// Counts by removing: the matching messages are gone afterwards, and a second call gives 0. A null
// filter takes everything queued for the calling thread; a filter of -1 takes only messages that
// have no window.
int Pending(HWND filter = nullptr) {
    int n = 0;
    MSG m;
    while (PeekMessageA(&m, filter, 0, 0, PM_REMOVE)) ++n;
    return n;
}

// What the test window procedure saw.
struct Seen {
    std::vector<UINT> messages;
    std::vector<HWND> windows;
    // Only the values of the latest message are kept, unlike the two lists above.
    WPARAM lastW = 0;
    LPARAM lastL = 0;
};
// A window procedure has no parameter for test state, so it finds its record here. The pointer is
// per thread because a procedure runs on the thread that owns the window. Null means that nothing
// is recorded. A test that points it at a local Seen must clear it before that object goes away.
thread_local Seen* tSeen = nullptr;

LRESULT CALLBACK RecordingProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    if (tSeen != nullptr) {
        tSeen->messages.push_back(msg);
        tSeen->windows.push_back(hwnd);
        tSeen->lastW = w;
        tSeen->lastL = l;
    }
    // The 77 lets a test see that DispatchMessageA hands back the procedure's own result.
    // Everything else must go on to DefWindowProcA, since the WM_CLOSE check relies on the default
    // handling.
    return msg == WM_USER ? 77 : DefWindowProcA(hwnd, msg, w, l);
}

// Records nothing and answers with a value that RecordingProc does not use for WM_USER, so a test
// can tell which of the two was called.
LRESULT CALLBACK OtherProc(HWND, UINT, WPARAM, LPARAM) { return 1234; }

const char* TestClass() {
    // The static initialiser runs once per process, even with calls from several threads.
    // Registering the same name a second time would fail with ERROR_CLASS_ALREADY_EXISTS.
    static const char* name = [] {
        WNDCLASSA wc{};
        wc.lpfnWndProc = RecordingProc;
        wc.lpszClassName = "CoreTestWindow";
        EXPECT_NE(RegisterClassA(&wc), 0);
        return "CoreTestWindow";
    }();
    return name;
}

// The new window belongs to the calling thread, so call this on the thread that is to take its
// messages and destroy it.
HWND NewWindow() {
    HWND hwnd =
        CreateWindowExA(0, TestClass(), "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    EXPECT_NE(hwnd, nullptr);
    return hwnd;
}

struct Gate {
    // Manual-reset and unset at first. The destructor closes the handle, also when an ASSERT
    // leaves the test early.
    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ~Gate() { CloseHandle(h); }
};

// Borrows both handles from the test's Gates. The thread gets a pointer to this struct, so it must
// stay alive until the thread has ended.
struct ThreadArgs {
    HANDLE queueMade;
    HANDLE finish;
};

DWORD WINAPI QueueThread(LPVOID p) {
    auto* a = static_cast<ThreadArgs*>(p);
    MSG m;
    PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
    // Signalled only after the peek, so whoever waits for it can count on the queue being there.
    SetEvent(a->queueMade);
    // Keeps the thread, and with it the queue, alive until the test allows the end.
    WaitForSingleObject(a->finish, INFINITE);
    return 0;
}

TEST(ThreadQueue, PostsFailBeforeTheQueueExistsAndAfterTheThreadEnds) {
    Gate made, finish;
    ThreadArgs args{made.h, finish.h};
    DWORD id = 0;
    // Created suspended, so the first post is certain to find a thread without a queue.
    HANDLE thread = CreateThread(nullptr, 0, QueueThread, &args, CREATE_SUSPENDED, &id);
    ASSERT_NE(thread, nullptr);
    // Cleared first, so that the code read below must come from the call under test and not from
    // an earlier failure. The other error checks do the same.
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageA(id, WM_USER + 1, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));

    ResumeThread(thread);
    ASSERT_EQ(WaitForSingleObject(made.h, 10000), WAIT_OBJECT_0);
    // The thread never takes this message. It must not keep the queue alive once the thread has
    // ended.
    EXPECT_TRUE(PostThreadMessageA(id, WM_USER + 1, 0, 0));

    SetEvent(finish.h);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    // As soon as the handle is signalled the queue is gone.
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageA(id, WM_USER + 1, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
    CloseHandle(thread);

    // Also for threads the layer did not start.
    DWORD other = 0;
    // The post succeeds while the thread lives and must fail after the join. The join also makes
    // it safe to read the id that the thread stored.
    std::thread([&] {
        MSG m;
        PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
        other = GetCurrentThreadId();
        EXPECT_TRUE(PostThreadMessageA(other, WM_USER, 0, 0));
    }).join();
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageA(other, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
    EXPECT_FALSE(PostThreadMessageA(0, WM_USER, 0, 0));
}

TEST(ThreadQueue, KeepsFifoOrderUpToItsLimit) {
    // An ASSERT inside the lambda leaves only the lambda, so the fresh thread still ends and is
    // joined.
    OnFreshThread([] {
        const DWORD self = GetCurrentThreadId();
        MSG m;
        PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
        const auto limit = static_cast<WPARAM>(kQueueLimit);
        // Numbers the messages from 0. With a limit of 10000 they run from 0 to 9999, and the post
        // after them is the first to be refused.
        for (WPARAM i = 0; i < limit; ++i)
            ASSERT_TRUE(PostThreadMessageA(self, WM_USER + 1, i, 0)) << i;
        SetLastError(0);
        EXPECT_FALSE(PostThreadMessageA(self, WM_USER + 1, limit, 0));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
        // A null window posts to the caller's own queue, so the same quota applies.
        EXPECT_FALSE(PostMessageA(nullptr, WM_USER + 1, limit, 0));

        // Taking number 0 frees one place, which the post numbered limit then fills.
        ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(m.wParam, 0u);
        EXPECT_TRUE(PostThreadMessageA(self, WM_USER + 1, limit, 0));  // room again
        // Expects 1 up to limit without a gap. Had a refused post been queued after all, one
        // message too many would be left for the last peek to find.
        for (WPARAM i = 1; i <= limit; ++i) {
            ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
            ASSERT_EQ(m.wParam, i);
            EXPECT_EQ(m.hwnd, nullptr);
            EXPECT_EQ(m.message, static_cast<UINT>(WM_USER + 1));
        }
        EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    });
}

TEST(ThreadQueue, PeekFiltersByWindowAndRange) {
    OnFreshThread([] {
        // The four posts below carry 1 to 4 in wParam, so a peek's result can be traced to its
        // post: 1 and 4 go to the first window, 2 to the thread and 3 to the second window.
        HWND a = NewWindow(), b = NewWindow();
        ASSERT_NE(a, b);
        ASSERT_TRUE(PostMessageA(a, WM_USER + 1, 1, 0));
        ASSERT_TRUE(PostMessageA(nullptr, WM_USER + 3, 2, 0));  // thread message
        ASSERT_TRUE(PostMessageA(b, WM_USER + 1, 3, 0));
        ASSERT_TRUE(PostMessageA(a, WM_USER + 2, 4, 0));

        struct Case {
            HWND filter;
            UINT min, max;
            UINT remove;
            bool found;
            WPARAM w;  // which message
        };
        // The cases share one queue, so each depends on what the earlier ones removed, and their
        // order matters. The queue starts as 1, 2, 3, 4 and loses 4, then 3, then 2, then 1. The
        // third case finds nothing although 1 is still queued for the same window, because its
        // message number lies outside the range. A range of 0 to 0 means no range filter.
        const Case cases[] = {
            {a, WM_USER + 2, WM_USER + 2, PM_NOREMOVE, true, 4},
            {a, WM_USER + 2, WM_USER + 2, PM_REMOVE, true, 4},
            {a, WM_USER + 2, WM_USER + 2, PM_REMOVE, false, 0},
            {reinterpret_cast<HWND>(-1), 0, 0, PM_NOREMOVE, true, 2},
            {b, 0, 0, PM_REMOVE, true, 3},
            {b, 0, 0, PM_REMOVE, false, 0},
            {nullptr, WM_USER + 3, WM_USER + 9, PM_REMOVE, true, 2},
            {nullptr, 0, 0, PM_REMOVE, true, 1},
            {nullptr, 0, 0, PM_REMOVE, false, 0},
        };
        int i = 0;
        for (const auto& c : cases) {
            MSG m{};
            EXPECT_EQ(PeekMessageA(&m, c.filter, c.min, c.max, c.remove) != FALSE, c.found)
                << "case " << i;
            if (c.found) {
                // Only checked on a hit, since the 0 in the other cases is just a filler.
                EXPECT_EQ(m.wParam, c.w) << "case " << i;
            }
            ++i;
        }
        MSG m;
        HWND gone = NewWindow();
        DestroyWindow(gone);
        SetLastError(0);
        // A destroyed window as filter is an error, not an empty queue. Both return FALSE, and
        // only the last error tells them apart.
        EXPECT_FALSE(PeekMessageA(&m, gone, 0, 0, PM_REMOVE));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
        DestroyWindow(a);
        DestroyWindow(b);
    });
}

TEST(Window, PostFromAnotherThreadAndDispatch) {
    OnFreshThread([] {
        Seen seen;
        // Dispatching calls the procedure on this same thread, so it finds this record.
        tSeen = &seen;
        HWND hwnd = NewWindow();
        DWORD pid = 0;
        EXPECT_EQ(GetWindowThreadProcessId(hwnd, &pid), GetCurrentThreadId());
#if defined(_WIN32)
        EXPECT_EQ(pid, GetCurrentProcessId());
#else
        EXPECT_EQ(pid, static_cast<DWORD>(getpid()));
#endif
        EXPECT_TRUE(IsWindow(hwnd));

        // Joined before the peek, so the message is surely queued. It must land in the queue of
        // the thread that made the window, not in the poster's.
        std::thread([&] { EXPECT_TRUE(PostMessageA(hwnd, WM_USER, 5, 6)); }).join();
        MSG m{};
        ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(m.hwnd, hwnd);
        // WM_USER is not a key message, so there is nothing to translate.
        EXPECT_EQ(TranslateMessage(&m), FALSE);
        EXPECT_EQ(DispatchMessageA(&m), 77);
        ASSERT_EQ(seen.messages.size(), 1u);
        EXPECT_EQ(seen.messages[0], static_cast<UINT>(WM_USER));
        EXPECT_EQ(seen.windows[0], hwnd);
        EXPECT_EQ(seen.lastW, 5u);
        EXPECT_EQ(seen.lastL, 6);

        // User data and a replaced procedure.
        EXPECT_EQ(SetWindowLongPtrA(hwnd, GWLP_USERDATA, 99), 0);
        EXPECT_EQ(GetWindowLongPtrA(hwnd, GWLP_USERDATA), 99);
        // The call returns the value it replaces, which here must be the procedure the class was
        // registered with.
        EXPECT_EQ(SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(OtherProc)),
                  reinterpret_cast<LONG_PTR>(RecordingProc));
        ASSERT_TRUE(PostMessageA(hwnd, WM_USER, 0, 0));
        ASSERT_TRUE(PeekMessageA(&m, hwnd, 0, 0, PM_REMOVE));
        EXPECT_EQ(DispatchMessageA(&m), 1234);
        // Put back so that later messages of this window, the one for its destruction included,
        // are recorded again.
        SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(RecordingProc));
        SetLastError(0);
        // The class asked for no extra window bytes, so offset 8 refers to nothing. Because 0 can
        // also be a stored value, the last error has to confirm the failure.
        EXPECT_EQ(GetWindowLongPtrA(hwnd, 8), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

        // A thread message has no procedure.
        MSG threadMsg{};
        threadMsg.message = WM_USER;
        EXPECT_EQ(DispatchMessageA(&threadMsg), 0);
        // Still one entry: OtherProc records nothing, and the message without a window reached no
        // procedure.
        EXPECT_EQ(seen.messages.size(), 1u);

        ASSERT_TRUE(DestroyWindow(hwnd));
        // Cleared only after DestroyWindow, which still calls the procedure, and before the local
        // record goes out of scope.
        tSeen = nullptr;
    });
}

TEST(Window, DestroyDiscardsItsMessagesAndInvalidatesItForEver) {
    OnFreshThread([] {
        Seen seen;
        tSeen = &seen;
        HWND doomed = NewWindow(), kept = NewWindow();
        // The doomed window's messages lie on both sides of the kept one, so the removal has to
        // pick them out and leave the middle one in place.
        ASSERT_TRUE(PostMessageA(doomed, WM_USER + 1, 1, 0));
        ASSERT_TRUE(PostMessageA(kept, WM_USER + 1, 2, 0));
        ASSERT_TRUE(PostMessageA(doomed, WM_USER + 1, 3, 0));

        // Only the owner thread may destroy it.
        std::thread([&] {
            // The last error is kept per thread, so it must be cleared and read on the thread that
            // makes the call.
            SetLastError(0);
            EXPECT_FALSE(DestroyWindow(doomed));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        }).join();
        EXPECT_TRUE(IsWindow(doomed));

        ASSERT_TRUE(DestroyWindow(doomed));
        ASSERT_EQ(seen.messages.size(), 1u);  // WM_DESTROY, while still a window
        EXPECT_EQ(seen.messages[0], static_cast<UINT>(WM_DESTROY));
        EXPECT_FALSE(IsWindow(doomed));
        MSG m{};
        // Of the three posts only the middle one, for the kept window, is left.
        ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(m.hwnd, kept);
        EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));

        // Each call gets the dead handle and must return 0 with the same error. The casts only
        // bring the different return types down to one.
        for (auto fail : std::vector<std::function<BOOL()>>{
                 [&] { return PostMessageA(doomed, WM_USER, 0, 0); },
                 [&] { return DestroyWindow(doomed); },
                 [&] { return static_cast<BOOL>(SetWindowLongPtrA(doomed, GWLP_USERDATA, 1)); },
                 [&] { return static_cast<BOOL>(GetWindowThreadProcessId(doomed, nullptr)); }}) {
            SetLastError(0);
            EXPECT_FALSE(fail());
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
        }
        HWND next = NewWindow();
        // A handle must not be given out again, or an old copy of it could reach a window that has
        // nothing to do with it.
        EXPECT_NE(next, doomed);

        // The default procedure destroys a window on WM_CLOSE.
        ASSERT_TRUE(PostMessageA(next, WM_CLOSE, 0, 0));
        ASSERT_TRUE(PeekMessageA(&m, next, 0, 0, PM_REMOVE));
        // The message passes through RecordingProc to DefWindowProcA, which does the destroying.
        DispatchMessageA(&m);
        EXPECT_FALSE(IsWindow(next));
        DestroyWindow(kept);
        tSeen = nullptr;
    });
}

TEST(Window, EndsWithItsThread) {
    HWND hwnd = nullptr;
    OnFreshThread([&] {
        hwnd = NewWindow();
        // Left in the queue on purpose: the thread ends without a DestroyWindow call and with a
        // message still waiting.
        ASSERT_TRUE(PostMessageA(hwnd, WM_USER, 0, 0));
    });
    // OnFreshThread has joined the thread, so its end is complete here.
    EXPECT_FALSE(IsWindow(hwnd));
    SetLastError(0);
    EXPECT_FALSE(PostMessageA(hwnd, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST(Window, ClassErrors) {
    // Called only to have the class registered, so that this test also works when it runs alone.
    TestClass();
    WNDCLASSA wc{};
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = "coretestwindow";  // names ignore case
    SetLastError(0);
    EXPECT_EQ(RegisterClassA(&wc), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));

    SetLastError(0);
    EXPECT_EQ(CreateWindowExA(0, "NoSuchClass", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                              nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));
    SetLastError(0);
    EXPECT_FALSE(UnregisterClassA("NoSuchClass", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));

    wc.lpszClassName = "CoreTemporaryClass";
    const ATOM atom = RegisterClassA(&wc);
    ASSERT_NE(atom, 0);
    // No window of this class was made, so nothing stands in the way of removing it. The second
    // try fails because the name is then unknown.
    EXPECT_TRUE(UnregisterClassA("CoreTemporaryClass", nullptr));
    EXPECT_FALSE(UnregisterClassA("CoreTemporaryClass", nullptr));
    // The name is free again, so registering it succeeds.
    const ATOM again = RegisterClassA(&wc);
    EXPECT_NE(again, 0);
    EXPECT_NE(again, atom);  // atoms are not reused
    // A class may be named by its atom.
    EXPECT_TRUE(
        UnregisterClassA(reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(again)), nullptr));
}

#if !defined(_WIN32)  // the queue's fd is the layer's hook for the GUI loop
TEST(QueueFd, ReadableExactlyWhileAMessageIsQueued) {
    OnFreshThread([] {
        // No peek has been made on this fresh thread. The post from the other thread below
        // succeeds all the same, so asking for the descriptor must have made the queue.
        const int fd = win32ext::MessageQueueFd();
        ASSERT_GE(fd, 0);
        // The descriptor stays the same from call to call, so a caller can go on polling the one
        // it has.
        EXPECT_EQ(win32ext::MessageQueueFd(), fd);
        EXPECT_FALSE(FdReadable(fd));
        const DWORD self = GetCurrentThreadId();
        std::thread([&] { EXPECT_TRUE(PostThreadMessageA(self, WM_USER, 0, 0)); }).join();
        EXPECT_TRUE(FdReadable(fd));
        MSG m;
        ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE));
        // PM_NOREMOVE left the message queued, so the descriptor must stay readable.
        EXPECT_TRUE(FdReadable(fd));
        // Makes two queued messages, to show that removing one of them does not clear the
        // descriptor.
        ASSERT_TRUE(PostMessageA(nullptr, WM_USER + 1, 0, 0));
        ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
        EXPECT_TRUE(FdReadable(fd));  // one left
        ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
        EXPECT_FALSE(FdReadable(fd));

        // A pending quit counts too, and GetMessageA reports it with 0.
        PostQuitMessage(3);
        EXPECT_TRUE(FdReadable(fd));
        EXPECT_EQ(GetMessageA(&m, nullptr, 0, 0), FALSE);
        EXPECT_EQ(m.message, static_cast<UINT>(WM_QUIT));
        // The exit code given to PostQuitMessage comes back in wParam.
        EXPECT_EQ(m.wParam, 3u);
        EXPECT_FALSE(FdReadable(fd));
    });
}
#endif

TEST(QueueFd, QuitComesAfterPostedMessages) {
    OnFreshThread([] {
        // Asked for first but delivered last: a quit request is held back until the posted
        // messages have been taken.
        PostQuitMessage(0);
        ASSERT_TRUE(PostMessageA(nullptr, WM_USER, 0, 0));
        MSG m;
        EXPECT_EQ(GetMessageA(&m, nullptr, 0, 0), TRUE);
        EXPECT_EQ(m.message, static_cast<UINT>(WM_USER));
        EXPECT_EQ(GetMessageA(&m, nullptr, 0, 0), FALSE);
        // The quit was used up by the GetMessageA call that reported it, so nothing is left over.
        EXPECT_EQ(Pending(), 0);
    });
}

TEST(GetMessage, BlocksUntilAMatchingMessageArrives) {
    OnFreshThread([] {
        HWND hwnd = NewWindow();
        const DWORD self = GetCurrentThreadId();
        // Has no window, so the filter below must neither return it nor remove it.
        ASSERT_TRUE(PostThreadMessageA(self, WM_USER + 5, 0, 0));  // does not match below
        std::thread poster([&] {
            // Gives GetMessageA time to start blocking. If the post should come first after all,
            // the checks still hold.
            std::this_thread::sleep_for(50ms);
            EXPECT_TRUE(PostMessageA(hwnd, WM_USER + 1, 8, 0));
        });
        MSG m;
        EXPECT_EQ(GetMessageA(&m, hwnd, 0, 0), TRUE);
        EXPECT_EQ(m.hwnd, hwnd);
        EXPECT_EQ(m.wParam, 8u);
        poster.join();
        EXPECT_EQ(Pending(reinterpret_cast<HWND>(-1)), 1);  // the thread message stayed
        DestroyWindow(hwnd);
    });
}

TEST(MsgWait, HandlesWinByIndexThenTheQueue) {
    OnFreshThread([] {
        // Manual-reset and set from the start, so a wait that succeeds on it does not use it up.
        HANDLE set = CreateEventA(nullptr, TRUE, TRUE, nullptr);
        HANDLE unset = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE both[] = {unset, set};
        // First call makes the queue; nothing is queued yet.
        EXPECT_EQ(MsgWaitForMultipleObjects(1, &unset, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
        ASSERT_TRUE(PostMessageA(nullptr, WM_USER, 0, 0));
        // The result is an index. With two handles, WAIT_OBJECT_0 + 1 is the set event at index 1,
        // and the queue would be + 2. With only one handle, as in the next check, the same value
        // means the queue.
        EXPECT_EQ(MsgWaitForMultipleObjects(2, both, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
        EXPECT_EQ(MsgWaitForMultipleObjects(1, &unset, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
        EXPECT_EQ(MsgWaitForMultipleObjects(1, &unset, FALSE, 0, QS_POSTMESSAGE),
                  WAIT_OBJECT_0 + 1);
        // Without handles the queue itself has index 0.
        EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0);
        // A mask without posted messages ignores the queue.
        EXPECT_EQ(MsgWaitForMultipleObjects(1, &unset, FALSE, 20, QS_KEY), WAIT_TIMEOUT);
        // The waits only report the message. It is still there, and taking it leaves the queue
        // empty for the endless wait below.
        EXPECT_EQ(Pending(), 1);

        // A post from another thread wakes an endless wait.
        const DWORD self = GetCurrentThreadId();
        std::thread poster([&] {
            std::this_thread::sleep_for(50ms);
            EXPECT_TRUE(PostThreadMessageA(self, WM_USER, 0, 0));
        });
        // The event is never set and the queue was just emptied, so only the poster's message can
        // end this wait.
        EXPECT_EQ(MsgWaitForMultipleObjects(1, &unset, FALSE, INFINITE, QS_ALLINPUT),
                  WAIT_OBJECT_0 + 1);
        poster.join();
        EXPECT_EQ(Pending(), 1);

        SetLastError(0);
        HANDLE bad = INVALID_HANDLE_VALUE;
        EXPECT_EQ(MsgWaitForMultipleObjects(1, &bad, FALSE, 0, QS_ALLINPUT), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        CloseHandle(set);
        CloseHandle(unset);
    });
}

// With MWMO_INPUTAVAILABLE a message already looked at still ends the wait
// (the transmit thread looks at a request, then checks its close event).
TEST(MsgWait, ExWithInputAvailableCountsAMessageAlreadySeen) {
    OnFreshThread([] {
        HANDLE unset = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE set = CreateEventA(nullptr, TRUE, TRUE, nullptr);
        ASSERT_TRUE(PostMessageA(nullptr, WM_USER, 0, 0));
        MSG m;
        // In Win32 a message that has been looked at no longer counts as new input for a plain
        // wait. This peek brings about that state.
        ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE));
        // The message is already there, so the ten seconds pass only if the flag has no effect.
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &unset, 10000, QS_ALLINPUT, MWMO_INPUTAVAILABLE),
                  WAIT_OBJECT_0 + 1);
        // Now an event and the message are both ready. The event at index 0 must win over the
        // queue, which would be index 2.
        HANDLE both[] = {set, unset};
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(2, both, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE),
                  WAIT_OBJECT_0);
        // With the message gone the flag has nothing to report, and the next wait times out.
        ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &unset, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE),
                  WAIT_TIMEOUT);
#if !defined(_WIN32)
        // Our layer refuses flags it does not know; Wine passes them over.
        SetLastError(0);
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &unset, 0, QS_ALLINPUT, 0x0100), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
#endif
        CloseHandle(set);
        CloseHandle(unset);
    });
}

// The transmit thread's shape: a message before the queue's first peek is
// refused; after it, a waiting thread is woken and takes the message.
DWORD WINAPI WorkerLoop(LPVOID p) {
    // The parameter is the event handle itself, not a pointer to it. The test keeps ownership and
    // closes it after the thread has ended.
    auto* close = static_cast<HANDLE>(p);
    MSG m;
    DWORD sum = 0;
    for (;;) {
        // Empties the queue before each wait. The wait below responds to new input, so a message
        // left behind after a look could go unnoticed.
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
            // Ends the thread at once with the sum of the wParam values as its exit code.
            if (m.message == WM_USER + 2) return sum;
            sum += static_cast<DWORD>(m.wParam);
        }
        const DWORD r = MsgWaitForMultipleObjects(1, &close, FALSE, INFINITE, QS_ALLINPUT);
        // The close event gives 0xFFFFFFFE, and a result that is neither the event nor the queue
        // gives 0xFFFFFFFF. Both are far from any sum the test posts.
        if (r == WAIT_OBJECT_0) return 0xFFFFFFFE;
        if (r != WAIT_OBJECT_0 + 1) return 0xFFFFFFFF;
    }
}

TEST(MsgWait, WorkerThreadTakesPostedMessages) {
    HANDLE close = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    // Starts running at once, so the first posts may come before or after the worker's first peek.
    HANDLE thread = CreateThread(nullptr, 0, WorkerLoop, close, 0, &id);
    ASSERT_NE(thread, nullptr);
    DWORD posted = 0;
    for (DWORD i = 1; i <= 50; ++i) {
        // Retry until the queue exists, then every post must succeed.
        while (!PostThreadMessageA(id, WM_USER + 1, i, 0)) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
            // A refusal is allowed only before the first successful post. Once posted is above 0
            // the queue exists, and a further failure is an error.
            ASSERT_EQ(posted, 0u);
            Sleep(1);
        }
        // Adds up what the worker should return: 1 + 2 + ... + 50 = 1275.
        posted += i;
        // The pause after every tenth message gives the worker time to empty its queue and wait
        // again, so that waking up is tested as well as draining.
        if (i % 10 == 0) Sleep(2);
    }
    // Posted last and therefore taken last, so the sum is complete when the worker returns it.
    ASSERT_TRUE(PostThreadMessageA(id, WM_USER + 2, 0, 0));
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, posted);

    CloseHandle(thread);

    // The close event ends an idle worker.
    thread = CreateThread(nullptr, 0, WorkerLoop, close, 0, &id);
    ASSERT_NE(thread, nullptr);
    // It does not matter whether the worker is already waiting: the event is manual-reset and
    // stays set until the worker looks. Nothing is posted to this worker, so only the event can
    // end it.
    SetEvent(close);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, 0xFFFFFFFEu);
    CloseHandle(thread);
    CloseHandle(close);
}

}  // namespace
