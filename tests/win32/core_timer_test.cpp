// The multimedia timer: periodic and one-shot callbacks, kill semantics.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "platform/win32/win32.h"

namespace {

using namespace std::chrono_literals;

// Polls on the calling thread every 2 ms. The predicate is tried before the clock is read, so a
// condition that already holds gives true even when the limit has passed.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Shared by the timer thread, which writes the results, and the test thread, which reads them; the
// atomics stand in for a lock. A test passes its address as the callback's user value, so it must
// outlive the callbacks that use it.
struct Ticks {
    std::atomic<int> count{0};
    std::atomic<UINT> lastId{0};
    std::atomic<DWORD> callbackThread{0};
    std::atomic<bool> inside{false};
    std::atomic<bool> overlapped{false};
    std::atomic<int> sleepMs{0};
    std::atomic<bool> killSelf{false};
    // Starts at a value other than MMSYSERR_NOERROR, so a self-kill that did not happen cannot
    // pass for one that succeeded.
    std::atomic<MMRESULT> selfKillResult{0xFFFF};
};

void CALLBACK OnTick(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    auto* t = reinterpret_cast<Ticks*>(user);
    // exchange hands back the old value: true means an earlier callback on the same Ticks has not
    // left yet.
    if (t->inside.exchange(true)) t->overlapped = true;
    t->lastId = id;
    t->callbackThread = GetCurrentThreadId();
    if (t->sleepMs.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(t->sleepMs));
    if (t->killSelf) t->selfKillResult = timeKillEvent(id);
    t->inside = false;
    ++t->count;  // last touch of *t: a test may let it go once it sees the count
}

TEST(Timer, PeriodicTicksOnItsOwnThreadUntilKilled) {
    Ticks t;
    const UINT id = timeSetEvent(10, 0, OnTick, reinterpret_cast<DWORD_PTR>(&t),
                                 TIME_PERIODIC | TIME_KILL_SYNCHRONOUS);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(WaitFor([&] { return t.count >= 5; }));
    EXPECT_EQ(timeKillEvent(id), static_cast<MMRESULT>(MMSYSERR_NOERROR));
    // Read after the synchronous kill, so a tick that slipped in between the wait and the kill is
    // already counted. The 60 ms sleep below spans six periods of 10 ms, in which the number must
    // not move.
    const int atKill = t.count;
    EXPECT_FALSE(t.inside.load());
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(t.count.load(), atKill);
    EXPECT_EQ(t.lastId.load(), id);
    EXPECT_NE(t.callbackThread.load(), GetCurrentThreadId());
    EXPECT_FALSE(t.overlapped.load());
    EXPECT_EQ(timeKillEvent(id), static_cast<MMRESULT>(MMSYSERR_INVALPARAM));  // gone
}

TEST(Timer, OneShotFiresOnce) {
    Ticks t;
    const UINT id = timeSetEvent(5, 0, OnTick, reinterpret_cast<DWORD_PTR>(&t), TIME_ONESHOT);
    ASSERT_NE(id, 0u);
    // Callbacks run one at a time on the timer thread: once the later timer
    // has fired, the first callback has returned.
    Ticks later;
    ASSERT_NE(timeSetEvent(40, 0, OnTick, reinterpret_cast<DWORD_PTR>(&later), TIME_ONESHOT), 0u);
    ASSERT_TRUE(WaitFor([&] { return later.count >= 1 && t.count >= 1; }));
    // Six times the 5 ms delay: a timer that wrongly repeated would show a second tick by now.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(t.count.load(), 1);
    // A one-shot that has fired has used up its id, so killing it gives the same answer as killing
    // an unknown id.
    EXPECT_EQ(timeKillEvent(id), static_cast<MMRESULT>(MMSYSERR_INVALPARAM));
}

// A callback that stays inside until the test opens its gate.
struct GatedTick {
    std::atomic<bool> inside{false};
    std::atomic<bool> open{false};
    std::atomic<int> count{0};
};

void CALLBACK OnGatedTick(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    auto* g = reinterpret_cast<GatedTick*>(user);
    g->inside = true;
    // The 3 s limit keeps a failure finite: if the kill without the synchronous flag did wait, the
    // callback would leave by itself and the check of inside would fail instead of the test
    // hanging.
    WaitFor([&] { return g->open.load(); }, 3s);
    g->inside = false;
    ++g->count;
}

// With TIME_KILL_SYNCHRONOUS the kill waits for a running callback; without
// it, as on Windows, the kill returns while the callback still runs.
TEST(Timer, KillWaitsForARunningCallbackOnlyWhenSynchronous) {
    for (const bool synchronous : {true, false}) {
        SCOPED_TRACE(synchronous ? "TIME_KILL_SYNCHRONOUS" : "without TIME_KILL_SYNCHRONOUS");
        GatedTick g;
        const UINT id = timeSetEvent(5, 0, OnGatedTick, reinterpret_cast<DWORD_PTR>(&g),
                                     TIME_PERIODIC | (synchronous ? TIME_KILL_SYNCHRONOUS : 0));
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(WaitFor([&] { return g.inside.load(); }));
        if (synchronous) {
            // The gate needs a thread of its own, since this one is blocked in timeKillEvent. The
            // 100 ms cover twenty periods of 5 ms, so a count of 1 also shows that missed ticks
            // are not made up for.
            std::thread opener([&] {
                std::this_thread::sleep_for(100ms);
                g.open = true;
            });
            EXPECT_EQ(timeKillEvent(id), static_cast<MMRESULT>(MMSYSERR_NOERROR));
            opener.join();
            EXPECT_FALSE(g.inside.load());
            EXPECT_EQ(g.count.load(), 1);
        } else {
            EXPECT_EQ(timeKillEvent(id), static_cast<MMRESULT>(MMSYSERR_NOERROR));
            EXPECT_TRUE(g.inside.load());  // not waited for
            g.open = true;
            // Waits for count, not inside, because the increment is the callback's last touch of
            // g, which ends with this round of the loop.
            ASSERT_TRUE(WaitFor([&] { return g.count.load() == 1; }));
        }
        // Killed: no further tick.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(g.count.load(), 1);
    }
}

TEST(Timer, KillFromItsOwnCallbackDoesNotDeadlock) {
    Ticks t;
    t.killSelf = true;
    const UINT id = timeSetEvent(5, 0, OnTick, reinterpret_cast<DWORD_PTR>(&t), TIME_PERIODIC);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(WaitFor([&] { return t.count >= 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(t.count.load(), 1);
    // OnTick stores this result before it raises count, so it is final once the wait above has
    // seen a tick.
    EXPECT_EQ(t.selfKillResult.load(), static_cast<MMRESULT>(MMSYSERR_NOERROR));
}

TEST(Timer, SeveralTimersAndIdsNeverReused) {
    Ticks a, b;
    const UINT ia = timeSetEvent(7, 0, OnTick, reinterpret_cast<DWORD_PTR>(&a), TIME_PERIODIC);
    const UINT ib = timeSetEvent(11, 0, OnTick, reinterpret_cast<DWORD_PTR>(&b), TIME_PERIODIC);
    ASSERT_NE(ia, 0u);
    ASSERT_NE(ib, 0u);
    EXPECT_NE(ia, ib);
    ASSERT_TRUE(WaitFor([&] { return a.count >= 3 && b.count >= 3; }));
    EXPECT_EQ(timeKillEvent(ia), static_cast<MMRESULT>(MMSYSERR_NOERROR));
    // Taken after the first timer is killed, so the two further ticks must come from a timer that
    // outlived its neighbour.
    const int bBefore = b.count;
    ASSERT_TRUE(WaitFor([&] { return b.count >= bBefore + 2; }));  // b goes on
    EXPECT_EQ(timeKillEvent(ib), static_cast<MMRESULT>(MMSYSERR_NOERROR));

    std::set<UINT> ids{ia, ib};
    Ticks never;
    for (int i = 0; i < 20; ++i) {
        // The delay is 100 s, so none of these fires before its kill, and the kill has to find it
        // still pending.
        const UINT id =
            timeSetEvent(100000, 0, OnTick, reinterpret_cast<DWORD_PTR>(&never), TIME_ONESHOT);
        ASSERT_NE(id, 0u);
        // The set also holds the two killed ids from above; second is false for any number handed
        // out before.
        EXPECT_TRUE(ids.insert(id).second);
        EXPECT_EQ(timeKillEvent(id), static_cast<MMRESULT>(MMSYSERR_NOERROR));
    }
}

TEST(Timer, BadArguments) {
    EXPECT_EQ(timeKillEvent(0), static_cast<MMRESULT>(MMSYSERR_INVALPARAM));
    EXPECT_EQ(timeKillEvent(0x7FFFFFF0u), static_cast<MMRESULT>(MMSYSERR_INVALPARAM));
    // Zero is the failure value of timeSetEvent, here for a zero delay and below for a null
    // callback.
    EXPECT_EQ(timeSetEvent(0, 0, OnTick, 0, TIME_PERIODIC), 0u);
    EXPECT_EQ(timeSetEvent(10, 0, nullptr, 0, TIME_PERIODIC), 0u);
}

}  // namespace

namespace {

void CALLBACK Idle(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

// A running timer neither holds the process up at exit nor leaks (under
// LeakSanitizer a leak would change the exit code).
TEST(TimerDeathTest, RunningTimerDoesNotHoldUpTheExit) {
    // This style runs the test binary anew for the child instead of continuing in a bare fork,
    // which would lack the threads started by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit code 3 tells a timer that did not start from a bad exit. The 30 ms sleep leaves room
    // for several 5 ms ticks, so the child exits with the timer running and unkilled.
    EXPECT_EXIT(
        {
            if (timeSetEvent(5, 0, Idle, 0, TIME_PERIODIC) == 0) std::exit(3);
            Sleep(30);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
