// Handles, events and waits. Every waitable object has one fd that poll()
// reports readable while the object is signalled, so a wait on several
// objects (and on the thread's message queue) is a single poll().
#include <poll.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <vector>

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

// Poll time-out for the rest of a wait: -1 for INFINITE, else the remaining
// milliseconds (rounded up, so a wait never ends early), capped to int.
int RemainingPollMs(DWORD ms, Clock::time_point deadline) {
    if (ms == INFINITE) return -1;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto count = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(count, INT_MAX));
}

// Any-of wait on objects, optionally with the calling thread's message
// queue. The lowest signalled index wins; only its object is acquired (so an
// auto-reset event is consumed only when its index is returned). The queue
// counts only when no object is signalled. Returns WAIT_OBJECT_0 + index,
// WAIT_OBJECT_0 + count for the queue, WAIT_TIMEOUT or WAIT_FAILED.
DWORD WaitAny(const std::vector<std::shared_ptr<KernelObject>>& objects, bool withQueue, DWORD ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms == INFINITE ? 0 : ms);
    std::vector<pollfd> fds;
    fds.reserve(objects.size() + 1);
    for (const auto& object : objects) fds.push_back({object->PollFd(), POLLIN, 0});
    if (withQueue) {
        const int queueFd = CurrentQueuePollFd();
        if (queueFd < 0) return WAIT_FAILED;  // last error set by the queue
        fds.push_back({queueFd, POLLIN, 0});
    }

    for (;;) {
        for (std::size_t i = 0; i < objects.size(); ++i) {
            if (objects[i]->TryAcquire()) return WAIT_OBJECT_0 + static_cast<DWORD>(i);
        }
        if (withQueue && CurrentQueueHasInput())
            return WAIT_OBJECT_0 + static_cast<DWORD>(objects.size());
        const int timeout = RemainingPollMs(ms, deadline);
        if (timeout == 0) return WAIT_TIMEOUT;
        // Blocks until some object may be signalled; a signal taken by
        // another waiter in between just leads to another poll.
        const int rc = poll(fds.data(), fds.size(), timeout);
        if (rc < 0 && errno != EINTR) return Fail(ErrorFromErrno(errno), WAIT_FAILED);
    }
}

// Checks the arguments and resolves the handles of a wait. On failure sets
// the last error and returns false.
bool ResolveHandles(DWORD count, const HANDLE* handles, bool queueToo,
                    std::vector<std::shared_ptr<KernelObject>>& objects) {
    if ((count == 0 && !queueToo) || count > MAXIMUM_WAIT_OBJECTS ||
        (count > 0 && handles == nullptr))
        return Fail(ERROR_INVALID_PARAMETER, false);
    objects.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        auto object = LookupHandle(handles[i]);
        if (!object || object->PollFd() < 0) return Fail(ERROR_INVALID_HANDLE, false);
        objects.push_back(std::move(object));
    }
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
    std::vector<std::shared_ptr<KernelObject>> objects;
    if (!ResolveHandles(nCount, lpHandles, false, objects)) return WAIT_FAILED;
    if (bWaitAll && nCount > 1) return Fail(ERROR_NOT_SUPPORTED, WAIT_FAILED);
    return WaitAny(objects, false, dwMilliseconds);
}

// All messages of this layer are posted messages, so the queue counts when
// the wake mask asks for posted messages (QS_POSTMESSAGE, which QS_ALLINPUT
// includes, or 0x0100, posted messages of every kind).
DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll,
                                       DWORD dwMilliseconds, DWORD dwWakeMask) {
    std::vector<std::shared_ptr<KernelObject>> objects;
    if (!ResolveHandles(nCount, pHandles, true, objects)) return WAIT_FAILED;
    if (fWaitAll && nCount > 1) return Fail(ERROR_NOT_SUPPORTED, WAIT_FAILED);
    const bool withQueue = (dwWakeMask & (QS_POSTMESSAGE | 0x0100u)) != 0;
    if (!withQueue) CurrentQueuePollFd();  // the thread still gets its queue, as on Windows
    if (!withQueue && objects.empty()) {
        // Nothing can wake the wait but its time-out.
        if (dwMilliseconds == INFINITE) return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
        Sleep(dwMilliseconds);
        return WAIT_TIMEOUT;
    }
    return WaitAny(objects, withQueue, dwMilliseconds);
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
