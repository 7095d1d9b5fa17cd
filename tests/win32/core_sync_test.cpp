// Events, waits, handles and the per-thread last error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "platform/win32/win32.h"

namespace {

using namespace std::chrono_literals;

// Closes a handle at scope end.
struct Handle {
    HANDLE h = nullptr;
    explicit Handle(HANDLE value) : h(value) {}
    ~Handle() {
        // A null handle is skipped, so an event that could not be created causes no second error
        // at scope end.
        if (h != nullptr) CloseHandle(h);
    }
    // A copy would close the same handle twice, and the second CloseHandle would fail.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // Lets a guard be passed straight to the API calls and into HANDLE arrays. The guard keeps
    // ownership, so such an array must not be used after the guard's scope ends.
    operator HANDLE() const { return h; }
};

// The caller owns the returned handle. EXPECT is used because ASSERT can only return from a void
// function, so a failed create still hands null back.
HANDLE NewEvent(bool manual, bool initial) {
    HANDLE h = CreateEventA(nullptr, manual ? TRUE : FALSE, initial ? TRUE : FALSE, nullptr);
    EXPECT_NE(h, nullptr);
    return h;
}

// The two waits tell the kinds apart. For {false, true} the first wait succeeds and consumes the
// signal, so the second times out, while {true, true} succeeds both times.
struct ResetCase {
    bool manual;
    bool initial;
    DWORD first;   // WaitForSingleObject(0) right after creation
    DWORD second;  // and once more
};

class EventResetTest : public ::testing::TestWithParam<ResetCase> {};

TEST_P(EventResetTest, InitialStateAndConsumption) {
    const auto& c = GetParam();
    Handle event(NewEvent(c.manual, c.initial));
    EXPECT_EQ(WaitForSingleObject(event, 0), c.first);
    EXPECT_EQ(WaitForSingleObject(event, 0), c.second);

    // Set, then reset: whatever the kind, a reset event does not satisfy a wait.
    ASSERT_TRUE(SetEvent(event));
    ASSERT_TRUE(SetEvent(event));  // setting twice is still one signal
    // If sets were counted, the auto-reset kind would also satisfy the next wait. It must time out
    // there, because two sets leave one signal.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), c.manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    // The auto-reset event is already unsignalled here, so this also checks that resetting an
    // unset event succeeds.
    ASSERT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, EventResetTest,
    ::testing::Values(ResetCase{true, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
                      ResetCase{true, true, WAIT_OBJECT_0, WAIT_OBJECT_0},
                      ResetCase{false, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
                      ResetCase{false, true, WAIT_OBJECT_0, WAIT_TIMEOUT}));

// All three events are auto-reset, with b and c set. The polls must therefore give index 1, then
// index 2, then a timeout once both signals are used up.
TEST(Wait, LowestSignalledIndexWinsAndOnlyItIsConsumed) {
    Handle a(NewEvent(false, false)), b(NewEvent(false, true)), c(NewEvent(false, true));
    HANDLE list[] = {a, b, c};
    EXPECT_EQ(WaitForMultipleObjects(3, list, FALSE, 0), WAIT_OBJECT_0 + 1);
    // b was consumed, c was not.
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForMultipleObjects(3, list, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, list, FALSE, 0), WAIT_TIMEOUT);

    // A manual-reset close event at index 0 wins over every completion.
    Handle close(NewEvent(true, true));
    // The first wait used up b's signal, so b is set again to have both entries ready at once.
    ASSERT_TRUE(SetEvent(b));
    HANDLE withClose[] = {close, b};
    EXPECT_EQ(WaitForMultipleObjects(2, withClose, FALSE, INFINITE), WAIT_OBJECT_0);
    // The same index comes back because a manual-reset event is not consumed. For the same reason
    // the INFINITE timeout cannot block here.
    EXPECT_EQ(WaitForMultipleObjects(2, withClose, FALSE, INFINITE), WAIT_OBJECT_0);
    // Neither of the two waits took b's signal, although b was ready both times.
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
}

TEST(Wait, WakesWhenAnotherThreadSignals) {
    // Since idle is never set, the result must be index 1 and cannot come from a wait that just
    // reports its first entry.
    Handle idle(NewEvent(true, false)), event(NewEvent(true, false));
    std::thread setter([&] {
        // The delay makes it likely that the main thread is already blocked. The result holds
        // either way, because the manual-reset event stays set.
        std::this_thread::sleep_for(30ms);
        SetEvent(event);
    });
    HANDLE list[] = {idle, event};
    EXPECT_EQ(WaitForMultipleObjects(2, list, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    setter.join();
}

TEST(Wait, TimeOutDoesNotEndEarly) {
    Handle event(NewEvent(true, false));
    // Taken before the wait begins, so the measured span covers the whole wait and can only be
    // longer than it.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 60), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
}

TEST(Wait, OneSetOfAnAutoResetEventReleasesExactlyOneWaiter) {
    Handle event(NewEvent(false, false));
    std::atomic<int> woken{0};
    auto waiter = [&] {
        // The limit of ten seconds turns a lost signal into a failed count instead of a test that
        // hangs in join.
        if (WaitForSingleObject(event, 10000) == WAIT_OBJECT_0) ++woken;
    };
    std::thread t1(waiter), t2(waiter);
    std::this_thread::sleep_for(50ms);  // let both block (not required for correctness)
    ASSERT_TRUE(SetEvent(event));
    const auto until = std::chrono::steady_clock::now() + 5s;
    // Waits up to five seconds for the first waiter, so a slow machine does not fail the test.
    while (woken.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    // Gives a wrongly released second waiter time to show up in the count before it is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(woken.load(), 1);
    ASSERT_TRUE(SetEvent(event));
    t1.join();
    t2.join();
    EXPECT_EQ(woken.load(), 2);
}

TEST(Handles, BadHandlesFailEverywhere) {
    // The value is kept after the close to stand for a handle that was valid once.
    HANDLE closed = NewEvent(true, true);
    ASSERT_TRUE(CloseHandle(closed));
    const HANDLE bad[] = {nullptr, INVALID_HANDLE_VALUE, closed,
                          reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x7ff0000))};
    Handle good(NewEvent(true, true));
    for (HANDLE h : bad) {
        // Cleared before each checked call, so the code read afterwards was set by that call and
        // not left over from the one before.
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        // The good event at index 0 is signalled and would satisfy the wait by itself, so
        // WAIT_FAILED shows that the whole list is validated first.
        HANDLE pair[] = {good, h};  // even when a valid handle is signalled
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_FALSE(SetEvent(h));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(ResetEvent(h));
    }
}

TEST(Handles, ValuesAreNeverReused) {
    std::set<HANDLE> seen;
    for (int i = 0; i < 200; ++i) {
        HANDLE h = NewEvent(false, false);
        // Each handle is closed before the next is created, so a recycled value would make the
        // insert report a duplicate.
        EXPECT_TRUE(seen.insert(h).second);
        ASSERT_TRUE(CloseHandle(h));
    }
}

TEST(Wait, ArgumentErrors) {
    Handle a(NewEvent(true, true)), b(NewEvent(true, true));
    // One entry more than a wait may take. Each entry is the same valid, signalled handle, so only
    // the count can cause the failure.
    HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
    for (auto& h : many) h = a;
    struct Case {
        DWORD count;
        const HANDLE* list;
        BOOL all;
        DWORD error;
    };
    HANDLE two[] = {a, b};
    // Each row breaks one argument and keeps the others usable, which ties each error code to one
    // cause.
    const Case cases[] = {
        {0, two, FALSE, ERROR_INVALID_PARAMETER},
        {MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, ERROR_INVALID_PARAMETER},
        {2, nullptr, FALSE, ERROR_INVALID_PARAMETER},
        {2, two, TRUE, ERROR_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.list, c.all, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // The largest allowed count works, and the same handle may appear repeatedly.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0), WAIT_OBJECT_0);
    // Waiting for all is refused for two handles but accepted for one, where it means the same as
    // waiting for any.
    EXPECT_EQ(WaitForMultipleObjects(1, two, TRUE, 0), WAIT_OBJECT_0);
}

TEST(Events, NamedEventsAreRefused) {
    SetLastError(0);
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "shared"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST(LastError, IsPerThreadAndSuccessLeavesItAlone) {
    SetLastError(ERROR_ACCESS_DENIED);
    // Starts at a value other than ERROR_SUCCESS, so the check below proves that the thread wrote
    // it.
    DWORD inThread = 1;
    std::thread([&] {
        inThread = GetLastError();
        SetLastError(ERROR_INVALID_HANDLE);
    }).join();
    EXPECT_EQ(inThread, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // Successful calls do not clear it (callers read it only after a failure).
    Handle event(NewEvent(true, false));
    SetLastError(ERROR_IO_PENDING);
    ASSERT_TRUE(SetEvent(event));
    ASSERT_TRUE(ResetEvent(event));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
}

TEST(Clock, TickCountAdvancesWithSleep) {
#if defined(_WIN32)
    // Windows' tick count moves in steps of the timer interrupt (up to 16 ms).
    constexpr DWORD kTickStep = 16;
#else
    constexpr DWORD kTickStep = 0;
#endif
    const DWORD before = GetTickCount();
    Sleep(30);
    // The unsigned subtraction stays right when the counter wraps: from 0xFFFFFFF0 to 0x0000000E
    // it gives 30.
    EXPECT_GE(static_cast<DWORD>(GetTickCount() - before) + kTickStep, 30u);
}

}  // namespace
