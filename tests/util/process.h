// A program started by a test as a child process, on POSIX and on Win32:
// pipes on its standard output and error, reads with a time limit, its exit
// status, and no child left behind.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/types.h>
#endif

#include "tests/util/startup.h"

namespace testutil {

// How a program is started, beyond its path and arguments.
struct ProcessOptions {
    // Entries "NAME=VALUE" added to the test's own environment, or with
    // envOnly the whole environment.
    std::vector<std::string> env;
    bool envOnly = false;
    // Standard output (error) is appended to this file instead of a pipe.
    std::string stdoutFile;
    std::string stderrFile;
    // argv[0] when it is not the program's path.
    std::string arg0;
#if !defined(_WIN32)
    // Runs as the user and group nobody (65534) without supplementary groups;
    // needs root. The program ends with 126 when the switch fails.
    bool asNobody = false;
#endif
};

// A running child. The destructor kills it if it still runs and waits for
// it, so a failed assertion leaves nothing behind.
class Process {
public:
    // Throws std::runtime_error when the program cannot be started. A
    // program named without a '/' is looked up in PATH.
    Process(const std::string& program, const std::vector<std::string>& args,
            const ProcessOptions& options = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Up to count bytes of standard output (error): what came before the
    // limit passed or the program closed it (then *closed is set).
    std::string ReadOut(std::size_t count, std::chrono::milliseconds limit, bool* closed = nullptr);
    std::string ReadErr(std::size_t count, std::chrono::milliseconds limit, bool* closed = nullptr);
    // The next line of standard output without its newline: what came of it
    // when limit passes between two bytes or the output closes.
    std::string ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // The first line of a program just started, its sign that it is ready:
    // the wait is the start-up's own bound (kStartupBound), so that the
    // deadlines that follow count from the moment the program is ready.
    std::string ReadyLine() { return ReadLine(kStartupBound); }
    // All of standard output (error) up to its end; blocks until then.
    std::string ReadOutToEnd();
    std::string ReadErrToEnd();

    // The exit status (on POSIX 128 + the signal that ended it), or nothing
    // when the program has not ended within limit.
    std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Ends the program at once, if it still runs; its exit status (137, as
    // for SIGKILL, on both systems).
    int Kill();

#if !defined(_WIN32)
    void Signal(int signal);
    pid_t Pid() const { return pid_; }
    // The most memory the program held resident at once, in KiB, as the
    // system counted it for this child alone (wait4's ru_maxrss, not the
    // largest of all the test's children); nothing while it runs. It counts
    // also the test's private pages the child had from the fork until its
    // exec, so it never reads below them.
    std::optional<long> PeakMemoryKiB() const { return peakKiB_; }
#endif

private:
#if defined(_WIN32)
    HANDLE process_ = nullptr;
    HANDLE out_ = nullptr;
    HANDLE err_ = nullptr;
#else
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::optional<long> peakKiB_;
    // Records the status and the usage of the reaped child.
    void Reaped(int raw, const struct rusage& usage);
#endif
    std::optional<int> status_;
};

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
#if !defined(_WIN32)
    std::optional<long> peakMemoryKiB = {};  // Process::PeakMemoryKiB
#endif
};

// Runs a program to its end while during(process) plays its peer; both
// outputs are drained meanwhile, so the program never blocks on them. A
// program still running `timeout` after during() returned is killed (exit
// code 137), so a hang fails the test instead of stopping it. A program that
// cannot start gives exit code -1 and "cannot start PROGRAM" as its error.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::function<void(Process&)>& during = {}, const ProcessOptions& options = {},
              std::chrono::seconds timeout = std::chrono::seconds(120));

#if !defined(_WIN32)
// Reads what fd has until count bytes came, limit passed or the other side
// hung up (then *hungUp is set).
std::string ReadFd(int fd, std::size_t count, std::chrono::milliseconds limit,
                   bool* hungUp = nullptr);
#endif

}  // namespace testutil
