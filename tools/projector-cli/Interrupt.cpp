#include "tools/projector-cli/Interrupt.h"

#include <csignal>
#include <cstdlib>
#include <stdexcept>

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#endif

namespace cli {

namespace {

// The watch of the run under way, for StandardOutputClosed.
std::atomic<InterruptWatch*> current{nullptr};

}  // namespace

void InterruptWatch::Fire(const char* what) {
    if (signalled_.exchange(true)) std::_Exit(kExitInterrupted);  // the second
    const char* none = nullptr;
    what_.compare_exchange_strong(none, what);
    SetEvent(event_);
}

void InterruptWatch::Stop(const char* what) {
    const char* none = nullptr;
    if (what_.compare_exchange_strong(none, what)) SetEvent(event_);
}

void StandardOutputClosed() {
    if (InterruptWatch* watch = current.load()) watch->Stop("standard output closed");
}

#if defined(_WIN32)

void KeepRunningOnBrokenPipes() {}  // no such signal: the write fails

namespace {

// Signalled when the run's watch ends (its log and reports written); made
// once and kept for the program's life.
HANDLE RunEnded() {
    static const HANDLE ended = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return ended;
}

// Runs on a thread of its own that the system starts for each event.
BOOL WINAPI OnConsoleControl(DWORD type) {
    InterruptWatch* watch = current.load();
    if (!watch) return FALSE;
    if (type == CTRL_CLOSE_EVENT) {
        // The console window was closed, as a terminal's hang-up: the system
        // ends the program once this returns (at the latest after about 5 s),
        // so the run gets up to 4 s to close the port, the log and the reports.
        watch->Fire("console closed");
        if (const HANDLE ended = RunEnded()) WaitForSingleObject(ended, 4000);
        return TRUE;
    }
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
    watch->Fire(type == CTRL_C_EVENT ? "Ctrl-C" : "Ctrl-Break");
    return TRUE;
}

}  // namespace

InterruptWatch::InterruptWatch() {
    event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!event_) throw std::runtime_error("cannot create the interrupt event");
    RunEnded();
    current = this;
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

InterruptWatch::~InterruptWatch() {
    if (const HANDLE ended = RunEnded()) SetEvent(ended);
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    current = nullptr;
    CloseHandle(event_);
}

#else

namespace {

sigset_t InterruptSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // The terminal or the session that ran us went away.
    sigaddset(&set, SIGHUP);
    return set;
}

const char* SignalName(int signal) {
    return signal == SIGINT ? "SIGINT" : signal == SIGHUP ? "SIGHUP" : "SIGTERM";
}

}  // namespace

void KeepRunningOnBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

// The signals are blocked in every thread and taken by sigwait on a thread
// of their own, which may then call anything; no signal handler runs.
InterruptWatch::InterruptWatch() {
    event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!event_) throw std::runtime_error("cannot create the interrupt event");
    const sigset_t set = InterruptSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    watcher_ = std::thread([this, set] {
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0) continue;
            if (stopping_) return;
            Fire(SignalName(signal));
        }
    });
    current = this;
}

InterruptWatch::~InterruptWatch() {
    current = nullptr;
    stopping_ = true;
    pthread_kill(watcher_.native_handle(), SIGTERM);
    watcher_.join();
    // An interrupt that came meanwhile is still pending: with the default
    // handling back it ends the program, as it should.
    const sigset_t set = InterruptSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    CloseHandle(event_);
}

#endif

}  // namespace cli
