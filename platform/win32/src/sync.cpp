// Handles, events and waits. Every waitable object has one fd that poll()
// reports readable while the object is signalled, so a wait on several
// objects (and on the thread's message queue) is a single poll().
#include <poll.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>

#include "platform/win32/src/event_object.h"
#include "platform/win32/src/kernel.h"

namespace win32impl {

std::uint64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

namespace {

using Clock = std::chrono::steady_clock;

// Room for up to N values on the stack, of which only the first Use(n)
// are made (and later destroyed): most waits are on one to three handles,
// and making all MAXIMUM_WAIT_OBJECTS shared pointers of every wait showed
// in the profile of a wait-heavy process.
template <class T, std::size_t N>
class Slots {
public:
    Slots() = default;
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;
    ~Slots() {
        for (std::size_t i = 0; i < used_; ++i) At(i).~T();
    }
    void Use(std::size_t n) {  // once, n <= N
        for (; used_ < n; ++used_) new (storage_ + used_ * sizeof(T)) T();
    }
    T& operator[](std::size_t i) { return At(i); }
    const T& operator[](std::size_t i) const {
        return *std::launder(reinterpret_cast<const T*>(storage_ + i * sizeof(T)));
    }

private:
    T& At(std::size_t i) { return *std::launder(reinterpret_cast<T*>(storage_ + i * sizeof(T))); }
    alignas(T) unsigned char storage_[N * sizeof(T)];
    std::size_t used_ = 0;
};

// The objects of one wait, resolved from their handles. On the stack: a
// wait allocates nothing.
struct WaitSet {
    Slots<std::shared_ptr<KernelObject>, MAXIMUM_WAIT_OBJECTS> objects;
    DWORD count = 0;
};

// Any-of wait on objects, optionally with the calling thread's message
// queue. The lowest signalled index wins; only its object is acquired (so an
// auto-reset event is consumed only when its index is returned). The queue
// counts only when no object is signalled. Returns WAIT_OBJECT_0 + index,
// WAIT_OBJECT_0 + count for the queue, WAIT_TIMEOUT or WAIT_FAILED.
//
// Where an object names work the waiter can do itself (a port's pending
// read), the waiter polls that work's fd as well and does it when the fd is
// ready, so the object is signalled by the waiting thread.
DWORD WaitAny(const WaitSet& set, bool withQueue, DWORD ms) {
    constexpr auto kNever = Clock::time_point::max();
    const auto deadline = ms == INFINITE ? kNever : Clock::now() + std::chrono::milliseconds(ms);
    const DWORD count = set.count;
    std::array<pollfd, 2 * MAXIMUM_WAIT_OBJECTS + 1> fds;
    Slots<std::shared_ptr<WaitSource>, MAXIMUM_WAIT_OBJECTS> sources;
    Slots<Clock::time_point, MAXIMUM_WAIT_OBJECTS> due;
    sources.Use(count);
    due.Use(count);
    nfds_t used = 0;
    for (DWORD i = 0; i < count; ++i) fds[used++] = {set.objects[i]->PollFd(), POLLIN, 0};
    if (withQueue) {
        const int queueFd = CurrentQueuePollFd();
        if (queueFd < 0) return WAIT_FAILED;  // last error set by the queue
        fds[used++] = {queueFd, POLLIN, 0};
    }
    const nfds_t firstFeed = used;
    bool feeding = false;
    // Ends the feeds still running; keeps the wait's result and last error.
    auto finish = [&](DWORD result) {
        for (DWORD i = 0; i < count; ++i) {
            if (sources[i]) sources[i]->EndFeed();
        }
        return result;
    };

    for (;;) {
        for (DWORD i = 0; i < count; ++i) {
            if (set.objects[i]->TryAcquire()) return finish(WAIT_OBJECT_0 + i);
        }
        if (withQueue && CurrentQueueHasInput()) return finish(WAIT_OBJECT_0 + count);
        if (deadline != kNever && Clock::now() >= deadline) return finish(WAIT_TIMEOUT);
        if (!feeding) {
            feeding = true;
            for (DWORD i = 0; i < count; ++i) {
                auto source = set.objects[i]->Source();
                due[i] = kNever;
                const int fd = source ? source->BeginFeed(due[i]) : -1;
                if (fd >= 0) sources[i] = std::move(source);
                fds[firstFeed + i] = {fd, POLLIN, 0};  // poll() skips fd -1
            }
            used = firstFeed + count;
        }
        // Until the wait's end or the earliest time-out of the work it does.
        Clock::time_point until = deadline;
        for (DWORD i = 0; i < count; ++i) {
            if (sources[i]) until = std::min(until, due[i]);
        }
        timespec left{};
        timespec* timeout = nullptr;
        if (until != kNever) {
            const auto ns = std::max<std::int64_t>(
                0,
                std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count());
            left.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            left.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            timeout = &left;
        }
        for (DWORD i = 0; i < count; ++i) set.objects[i]->BeginPoll();
        // Blocks until some object may be signalled; a signal taken by
        // another waiter in between just leads to another poll.
        const int rc = ppoll(fds.data(), used, timeout, nullptr);
        const int err = errno;
        for (DWORD i = 0; i < count; ++i) set.objects[i]->EndPoll();
        if (rc < 0 && err != EINTR) return finish(Fail(ErrorFromErrno(err), WAIT_FAILED));
        const auto now = Clock::now();
        for (DWORD i = 0; i < count; ++i) {
            pollfd& feed = fds[firstFeed + i];
            if (!sources[i]) continue;
            const short revents = rc > 0 ? feed.revents : 0;
            if (revents == 0 && now < due[i]) continue;
            if (!sources[i]->Feed(revents, due[i])) {
                sources[i]->EndFeed();
                sources[i].reset();
                feed.fd = -1;
            }
        }
    }
}

// Checks the arguments and resolves the handles of a wait. On failure sets
// the last error and returns false.
bool ResolveHandles(DWORD count, const HANDLE* handles, bool queueToo, WaitSet& set) {
    if ((count == 0 && !queueToo) || count > MAXIMUM_WAIT_OBJECTS ||
        (count > 0 && handles == nullptr))
        return Fail(ERROR_INVALID_PARAMETER, false);
    set.objects.Use(count);
    for (DWORD i = 0; i < count; ++i) {
        auto object = LookupHandle(handles[i]);
        if (!object || object->PollFd() < 0) return Fail(ERROR_INVALID_HANDLE, false);
        set.objects[i] = std::move(object);
    }
    set.count = count;
    return true;
}

}  // namespace
}  // namespace win32impl

using namespace win32impl;

BOOL WINAPI CloseHandle(HANDLE hObject) {
    return IfFound(UnregisterHandle(hObject), ERROR_INVALID_HANDLE, [](const auto& object) {
        object->OnClose();
        return TRUE;
    });
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState,
                           LPCSTR lpName) {
    // Named events would be shared between processes; nothing here needs them.
    if (lpName != nullptr) return Fail(ERROR_NOT_SUPPORTED, nullptr);
    auto event = std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE);
    if (!event->Valid()) return Fail(ErrorFromErrno(event->CreateError()), nullptr);
    return RegisterHandle(std::move(event));
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
    return WithHandle<EventObject>(hEvent, [](const auto& event) {
        event->Set();
        return TRUE;
    });
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
    return WithHandle<EventObject>(hEvent, [](const auto& event) {
        event->Reset();
        return TRUE;
    });
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

// bWaitAll TRUE is supported for one handle only (where it means the same as
// any-of); for more it fails with ERROR_NOT_SUPPORTED: nothing in the system
// waits for all of several objects.
DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                    DWORD dwMilliseconds) {
    WaitSet set;
    if (!ResolveHandles(nCount, lpHandles, false, set)) return WAIT_FAILED;
    if (bWaitAll && nCount > 1) return Fail(ERROR_NOT_SUPPORTED, WAIT_FAILED);
    return WaitAny(set, false, dwMilliseconds);
}

// All messages of this layer are posted messages, so the queue counts when
// the wake mask asks for posted messages (QS_POSTMESSAGE, which QS_ALLINPUT
// includes, or 0x0100, posted messages of every kind).
DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll,
                                       DWORD dwMilliseconds, DWORD dwWakeMask) {
    WaitSet set;
    if (!ResolveHandles(nCount, pHandles, true, set)) return WAIT_FAILED;
    if (fWaitAll && nCount > 1) return Fail(ERROR_NOT_SUPPORTED, WAIT_FAILED);
    const bool withQueue = (dwWakeMask & (QS_POSTMESSAGE | 0x0100u)) != 0;
    if (!withQueue) CurrentQueuePollFd();  // the thread still gets its queue, as on Windows
    if (!withQueue && set.count == 0) {
        // Nothing can wake the wait but its time-out.
        if (dwMilliseconds == INFINITE) return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
        Sleep(dwMilliseconds);
        return WAIT_TIMEOUT;
    }
    return WaitAny(set, withQueue, dwMilliseconds);
}

// Every wait of this layer counts the queue's messages whether the thread
// has looked at them or not, which is MWMO_INPUTAVAILABLE; without the flag
// Windows counts only messages that came since the thread last looked, and
// callers must not rely on more. Waiting for all handles is refused as for
// MsgWaitForMultipleObjects; MWMO_ALERTABLE has nothing to wake it here.
DWORD WINAPI MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds,
                                         DWORD dwWakeMask, DWORD dwFlags) {
    if ((dwFlags & ~DWORD(MWMO_WAITALL | MWMO_ALERTABLE | MWMO_INPUTAVAILABLE)) != 0)
        return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    return MsgWaitForMultipleObjects(nCount, pHandles, (dwFlags & MWMO_WAITALL) != 0,
                                     dwMilliseconds, dwWakeMask);
}

void WINAPI Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    if (dwMilliseconds == INFINITE) {
        for (;;) pause();
    }
    timespec left{static_cast<time_t>(dwMilliseconds / 1000),
                  static_cast<long>(dwMilliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) < 0 && errno == EINTR) {
    }
}

DWORD WINAPI GetTickCount() { return static_cast<DWORD>(MonotonicMs()); }
