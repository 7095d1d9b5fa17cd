// Internal to the layer: kernel objects, the handle table, how a call fails,
// and the hooks that the parts of the layer call in each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/win32/win32.h"

namespace win32impl {

// Work a waiter can do itself in place of the thread that would otherwise do
// it and then wake the waiter: a serial port's pending read, whose tty a wait
// on the read's event polls too, so the bytes go from the tty to the reader
// without a hand-off, and whose time-outs the waiter keeps as well.
class WaitSource {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~WaitSource() = default;
    // The fd the waiter polls (POLLIN) until EndFeed, or -1 when there is
    // nothing to do (then no EndFeed). due: when Feed is to be called even
    // if the fd stays quiet (TimePoint::max(): never).
    virtual int BeginFeed(TimePoint& due) = 0;
    // The fd was reported with revents, or due has come (revents 0): does
    // the work and sets the next due. False when the waiter must stop
    // polling the fd (it still calls EndFeed).
    virtual bool Feed(short revents, TimePoint& due) = 0;
    virtual void EndFeed() = 0;
};

// Everything a HANDLE can refer to. Waitable objects expose a file descriptor
// that poll() reports readable while the object may be signalled, and an
// exact test that also consumes the signal of an auto-reset object.
class KernelObject {
public:
    virtual ~KernelObject() = default;
    // -1 when the object cannot be waited on.
    virtual int PollFd() const { return -1; }
    // True when signalled; an auto-reset object is reset by a successful test.
    virtual bool TryAcquire() { return false; }
    // Brackets each poll() of a waiter on PollFd(): an object may keep its fd
    // quiet while nobody polls it, and must make it readable in BeginPoll if
    // it is signalled by then.
    virtual void BeginPoll() {}
    virtual void EndPoll() {}
    // Work the waiter may do itself while it waits (null: none).
    virtual std::shared_ptr<WaitSource> Source() { return nullptr; }
    // Called once by CloseHandle, after the handle has left the table. When it
    // returns, the object no longer touches any caller's memory.
    virtual void OnClose() {}
};

// Handle values are never reused during a process's life, so a stale copy of
// a closed handle always fails with ERROR_INVALID_HANDLE.
HANDLE RegisterHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
std::shared_ptr<KernelObject> UnregisterHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

// The Win32 error code for an errno value (one documented table in
// errors.cpp), and SetLastError of that code.
DWORD ErrorFromErrno(int err);
void SetLastErrorFromErrno(int err);

// How a call fails: SetLastError(error), then the call's failure value
// (FALSE, a null handle or pointer, 0, unless the call names another).
template <class R = BOOL>
R Fail(DWORD error, R failed = R{}) {
    SetLastError(error);
    return failed;
}

// use(object) when a lookup found the object, else a failure with error.
template <class Object, class Use, class R = BOOL>
R IfFound(const std::shared_ptr<Object>& object, DWORD error, Use&& use, R failed = R{}) {
    if (!object) return Fail(error, failed);
    return use(object);
}

// use(object) when handle refers to a T, else a failure with
// ERROR_INVALID_HANDLE: the start of every call on a handle of one kind.
template <class T, class Use, class R = BOOL>
R WithHandle(HANDLE handle, Use&& use, R failed = R{}) {
    return IfFound(LookupAs<T>(handle), ERROR_INVALID_HANDLE, std::forward<Use>(use), failed);
}

// The calling thread's message queue as seen by the waits (messages.cpp).
// CurrentQueuePollFd creates the queue if needed; the fd is readable while
// the queue holds a message (or a pending quit) and stays valid as long as
// the thread lives.
int CurrentQueuePollFd();
bool CurrentQueueHasInput();
// Destroys the calling thread's queue and its windows, if any: later posts to
// the thread fail with ERROR_INVALID_THREAD_ID. Called by the thread wrapper
// of CreateThread before the thread's handle is signalled; other threads get
// it from a thread_local destructor.
void EndCurrentThreadQueue();

// Cancels the overlapped operations that the calling thread issued and that
// are still pending, as Windows does when a thread ends (serial_api.cpp).
// Called like EndCurrentThreadQueue.
void EndCurrentThreadIo();

// Milliseconds of a monotonic clock (the base of GetTickCount and MSG.time).
std::uint64_t MonotonicMs();

}  // namespace win32impl
