// Ctrl-C, SIGTERM and SIGHUP (on Windows Ctrl-C, Ctrl-Break and the console
// window's close) while the port is open: they are not left to end the program at once; they signal
// an event that the session's waits wake on, so that the run can close the port, the summary, the
// log and the reports before it ends. A second interrupt ends the program at once. A standard
// output whose reader went away (`| head -1`) stops the run the same way.
#pragma once

#include <atomic>
#include <thread>

#include "platform/win32/win32.h"
#include "tools/projector-cli/ExitStatus.h"

namespace cli {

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
    // The interrupt's name ("SIGINT", "SIGTERM", "SIGHUP", "Ctrl-C",
    // "Ctrl-Break", "console closed", "standard output closed"); null before
    // one came.
    const char* What() const { return what_.load(); }

    // Records an interrupt (called on the watching thread); the second one
    // ends the program.
    void Fire(const char* what);
    // Stops the run as an interrupt does, for what is not the operator's
    // interrupt; once, and never ends the program itself.
    void Stop(const char* what);

private:
    HANDLE event_ = nullptr;
    std::atomic<const char*> what_{nullptr};
    std::atomic<bool> signalled_{false};
#if !defined(_WIN32)
    std::atomic<bool> stopping_{false};
    std::thread watcher_;
#endif
};

// A write to a pipe whose reader went away fails (EPIPE) instead of ending
// the program (SIGPIPE), so that the run can stop as for an interrupt and say
// why. For the whole program, before any thread is made.
void KeepRunningOnBrokenPipes();

// Standard output could not be written because its reader went away: the
// run under way, if any, stops as for an interrupt.
void StandardOutputClosed();

}  // namespace cli
