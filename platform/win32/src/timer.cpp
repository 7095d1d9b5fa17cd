// The multimedia timer: one timer thread of the layer runs the callbacks of
// all timers, one at a time. It starts with the first timer and ends when no
// timer is left, and it is detached, so it never holds the process up.
//
// Periodic timers are scheduled from the planned time of the previous tick,
// so the period holds however long a callback takes; ticks missed because a
// callback ran longer than a whole period are skipped, not caught up in a
// burst. Ids count up from 1 and are never reused.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/win32/src/kernel.h"

namespace win32impl {
namespace {

using Clock = std::chrono::steady_clock;

// Windows' bounds for a timer's delay.
constexpr UINT kMinDelayMs = 1;
constexpr UINT kMaxDelayMs = 1000000;
// fuEvent bits that say lpTimeProc is an event handle: not supported here.
constexpr UINT kCallbackEventBits = 0x0010 | 0x0020;

struct Timer {
    LPTIMECALLBACK proc = nullptr;
    DWORD_PTR user = 0;
    bool periodic = false;
    bool killSync = false;  // TIME_KILL_SYNCHRONOUS: a kill waits for the callback
    Clock::duration period{};
    Clock::time_point due{};
};

struct TimerService {
    std::mutex mutex;
    std::condition_variable changed;   // wakes the timer thread
    std::condition_variable finished;  // a callback has returned
    std::map<UINT, Timer> timers;
    UINT nextId = 1;
    bool threadRunning = false;
    UINT runningId = 0;        // the timer whose callback runs now, 0 for none
    bool runningSync = false;  // that timer was set with TIME_KILL_SYNCHRONOUS
};

TimerService& Service() {
    static TimerService* service = new TimerService;  // never destroyed: used until exit
    return *service;
}

thread_local bool tOnTimerThread = false;

void TimerThread() {
    tOnTimerThread = true;
    auto& service = Service();
    std::unique_lock lock(service.mutex);
    for (;;) {
        if (service.timers.empty()) {
            service.threadRunning = false;
            return;
        }
        auto next = service.timers.begin();
        for (auto it = service.timers.begin(); it != service.timers.end(); ++it)
            if (it->second.due < next->second.due) next = it;
        const auto now = Clock::now();
        if (next->second.due > now) {
            const auto due = next->second.due;  // a copy: the timer may go while we wait
            service.changed.wait_until(lock, due);
            continue;
        }
        const UINT id = next->first;
        const Timer timer = next->second;
        if (timer.periodic) {
            auto due = timer.due + timer.period;
            if (due <= now) due += (now - due) / timer.period * timer.period;
            next->second.due = due;
        } else {
            service.timers.erase(next);
        }
        service.runningId = id;
        service.runningSync = timer.killSync;
        lock.unlock();
        timer.proc(id, 0, timer.user, 0, 0);
        lock.lock();
        service.runningId = 0;
        service.finished.notify_all();
    }
}

}  // namespace
}  // namespace win32impl

using namespace win32impl;

MMRESULT WINAPI timeSetEvent(UINT uDelay, UINT, LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser,
                             UINT fuEvent) {
    if (lpTimeProc == nullptr || uDelay < kMinDelayMs || uDelay > kMaxDelayMs ||
        (fuEvent & kCallbackEventBits) != 0)
        return 0;
    auto& service = Service();
    std::lock_guard lock(service.mutex);
    Timer timer;
    timer.proc = lpTimeProc;
    timer.user = dwUser;
    timer.periodic = (fuEvent & TIME_PERIODIC) != 0;
    timer.killSync = (fuEvent & TIME_KILL_SYNCHRONOUS) != 0;
    timer.period = std::chrono::milliseconds(uDelay);
    timer.due = Clock::now() + timer.period;
    const UINT id = service.nextId;
    if (!service.threadRunning) {
        try {
            std::thread(TimerThread).detach();
        } catch (...) {
            return 0;
        }
        service.threadRunning = true;
    }
    ++service.nextId;
    service.timers.emplace(id, timer);
    service.changed.notify_all();
    return id;
}

// When this returns the timer never fires again. As on Windows, only a timer
// set with TIME_KILL_SYNCHRONOUS is also waited for while its callback runs
// (except from the timer's own callback, which just stops it); without the
// flag a callback that has begun may still be running.
MMRESULT WINAPI timeKillEvent(UINT uTimerID) {
    auto& service = Service();
    std::unique_lock lock(service.mutex);
    const bool running = uTimerID != 0 && service.runningId == uTimerID;
    const bool erased = service.timers.erase(uTimerID) != 0;
    if (!erased && !running) return MMSYSERR_INVALPARAM;
    service.changed.notify_all();
    if (running && service.runningSync && !tOnTimerThread)
        service.finished.wait(lock, [&] { return service.runningId != uTimerID; });
    return MMSYSERR_NOERROR;
}
