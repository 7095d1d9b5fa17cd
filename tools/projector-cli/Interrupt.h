// Ctrl-C and SIGTERM (on Windows Ctrl-C and Ctrl-Break) while the port is
// open: they are not left to end the program at once; they signal an event
// that the session's waits wake on, so that the run can close the port, the
// summary and the log before it ends. A second interrupt ends the program
// at once.
#pragma once

#include <atomic>
#include <thread>

#include "platform/win32/win32.h"

namespace cli {

// The exit status of an interrupted run.
inline constexpr int kExitInterrupted = 130;

class InterruptWatch {
public:
    // Takes the interrupts over; on POSIX before any other thread is made, so
    // that every thread leaves them to this one.
    InterruptWatch();
    // Gives them back to their default handling.
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // A manual-reset event, signalled by the first interrupt.
    HANDLE Event() const { return event_; }
    bool Fired() const { return what_.load() != nullptr; }
    // The interrupt's name ("SIGINT", "SIGTERM", "Ctrl-C", "Ctrl-Break"); null
    // before one came.
    const char* What() const { return what_.load(); }

    // Records an interrupt (called on the watching thread).
    void Fire(const char* what);

private:
    HANDLE event_ = nullptr;
    std::atomic<const char*> what_{nullptr};
#if !defined(_WIN32)
    std::atomic<bool> stopping_{false};
    std::thread watcher_;
#endif
};

}  // namespace cli
