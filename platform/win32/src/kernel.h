// Internal to the layer: kernel objects, the handle table and the pieces that
// the parts of the layer share (eventfd wrapper, message queue hooks).
#pragma once

#include <memory>
#include <mutex>

#include "platform/win32/win32.h"

namespace w32k {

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
    // Called once by CloseHandle, after the handle has left the table. When it
    // returns, the object no longer touches any caller's memory.
    virtual void OnClose() {}
};

// Handle values are never reused during a process's life, so a stale copy of
// a closed handle always fails with ERROR_INVALID_HANDLE.
HANDLE RegisterHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
std::shared_ptr<KernelObject> UnregisterHandle(HANDLE handle);

// The Win32 error code for an errno value (one documented table in
// errors.cpp), and SetLastError of that code.
DWORD ErrorFromErrno(int err);
void SetLastErrorFromErrno(int err);

template <class T>
std::shared_ptr<T> LookupAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

// A non-blocking eventfd used as a level: readable while raised. Not locked:
// the owner serialises Raise/Lower with its own state under its own mutex.
class LevelFd {
public:
    LevelFd();  // fd() is -1 and error() holds errno when eventfd failed
    ~LevelFd();
    LevelFd(const LevelFd&) = delete;
    LevelFd& operator=(const LevelFd&) = delete;

    int fd() const { return fd_; }
    int error() const { return error_; }
    void Raise();  // readable from now on (idempotent)
    void Lower();  // not readable from now on (idempotent)

private:
    int fd_ = -1;
    int error_ = 0;
    bool raised_ = false;
};

// A waitable event (CreateEventA). Also usable by other parts of the layer
// that need a handle-less waitable signal.
class EventObject : public KernelObject {
public:
    EventObject(bool manualReset, bool initialState);
    bool Valid() const { return level_.fd() >= 0; }
    int CreateError() const { return level_.error(); }

    int PollFd() const override { return level_.fd(); }
    bool TryAcquire() override;
    void Set();
    void Reset();
    bool IsSet();

private:
    const bool manualReset_;
    std::mutex mutex_;
    bool signalled_ = false;
    LevelFd level_;
};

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

}  // namespace w32k
