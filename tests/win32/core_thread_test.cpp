// CreateThread: start, suspension, exit code, handle signalling, ids,
// priorities.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/win32/win32.h"

namespace {

struct Shared {
    HANDLE go = nullptr;  // the thread waits for it before returning
    std::atomic<bool> ran{false};
    std::atomic<DWORD> seenId{0};
    std::atomic<int> nice{1000};
    DWORD exitCode = 0;
};

// The priority the OS gives the calling thread: its nice value on Linux, the
// thread priority itself on Windows.
int OsPriority() {
#if defined(_WIN32)
    return GetThreadPriority(GetCurrentThread());
#else
    return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
#endif
}

DWORD WINAPI Body(LPVOID p) {
    auto* s = static_cast<Shared*>(p);
    s->ran = true;
    s->seenId = GetCurrentThreadId();
    if (s->go != nullptr) WaitForSingleObject(s->go, INFINITE);
    const DWORD code = s->exitCode;
    // Last touch of *s: a test may let it go once it sees this value.
    s->nice = OsPriority();
    return code;
}

TEST(Thread, HandleSignalsWhenTheFunctionReturns) {
    Shared s;
    s.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    s.exitCode = 42;
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, Body, &s, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);

    EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));

    ASSERT_TRUE(SetEvent(s.go));
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);  // stays signalled
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(s.seenId.load(), id);
    EXPECT_TRUE(CloseHandle(thread));
    CloseHandle(s.go);
}

TEST(Thread, SuspendedThreadRunsOnlyAfterResume) {
    Shared s;
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, Body, &s, CREATE_SUSPENDED, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);  // the id is known before the thread runs
    EXPECT_EQ(WaitForSingleObject(thread, 100), WAIT_TIMEOUT);
    EXPECT_FALSE(s.ran.load());
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));

    EXPECT_EQ(ResumeThread(thread), 1u);
    EXPECT_EQ(ResumeThread(thread), 0u);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(s.ran.load());
    EXPECT_EQ(s.seenId.load(), id);
    CloseHandle(thread);
}

TEST(Thread, RunsToItsEndWhenTheHandleIsClosedEarly) {
    Shared s;
    s.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 64 * 1024, Body, &s, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(CloseHandle(thread));
    ASSERT_TRUE(SetEvent(s.go));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s.nice.load() == 1000 && std::chrono::steady_clock::now() < until) Sleep(5);
    EXPECT_NE(s.nice.load(), 1000);
    CloseHandle(s.go);
}

TEST(Thread, IdsAreUniqueForEveryKindOfThread) {
    std::mutex m;
    std::vector<DWORD> ids{GetCurrentThreadId()};
    EXPECT_EQ(GetCurrentThreadId(), ids[0]);  // stable
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            std::lock_guard lock(m);
            ids.push_back(GetCurrentThreadId());
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) {
        Shared s;
        DWORD id = 0;
        HANDLE h = CreateThread(nullptr, 0, Body, &s, 0, &id);
        ASSERT_NE(h, nullptr);
        WaitForSingleObject(h, 10000);
        CloseHandle(h);
        ids.push_back(id);
    }
    // Ended threads' ids are not given again.
    std::thread([&] { ids.push_back(GetCurrentThreadId()); }).join();
    std::set<DWORD> unique(ids.begin(), ids.end());
    EXPECT_EQ(unique.size(), ids.size());
    EXPECT_EQ(unique.count(0u), 0u);
}

TEST(Thread, PriorityIsRecordedAndLoweringReachesTheOs) {
    Shared s;
    s.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, Body, &s, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_NORMAL);
    for (int p :
         {THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_TIME_CRITICAL, THREAD_PRIORITY_ABOVE_NORMAL,
          THREAD_PRIORITY_IDLE, THREAD_PRIORITY_BELOW_NORMAL}) {
        EXPECT_TRUE(SetThreadPriority(thread, p));
        EXPECT_EQ(GetThreadPriority(thread), p);
    }
    SetLastError(0);
    EXPECT_FALSE(SetThreadPriority(thread, 3));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_BELOW_NORMAL);
    ResumeThread(thread);
    SetEvent(s.go);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    CloseHandle(thread);

    // A fresh thread, lowered once (always allowed without privileges).
    Shared t;
    t.go = s.go;
    ResetEvent(t.go);
    const int baseNice = OsPriority();
    thread = CreateThread(nullptr, 0, Body, &t, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_LOWEST));
    SetEvent(t.go);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
#if defined(_WIN32)
    (void)baseNice;
    EXPECT_EQ(t.nice.load(), THREAD_PRIORITY_LOWEST);
#else
    EXPECT_EQ(t.nice.load(), std::min(baseNice + 8, 19));
#endif
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_LOWEST);
    CloseHandle(thread);
    CloseHandle(s.go);
}

TEST(Thread, BadHandles) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    for (HANDLE h : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, event}) {
        SetLastError(0);
        EXPECT_EQ(ResumeThread(h), static_cast<DWORD>(-1));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        DWORD code = 0;
        EXPECT_FALSE(GetExitCodeThread(h, &code));
        EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_ERROR_RETURN);
        EXPECT_FALSE(SetThreadPriority(h, THREAD_PRIORITY_NORMAL));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    CloseHandle(event);
    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
