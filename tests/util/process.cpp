/*
 * Starts a program with its standard output and error on pipes or appended to files, and collects
 * its output and exit status. Run covers a whole life: it starts a Process, drains both pipes on
 * threads, lets the caller's function act on the running child, then waits for it or kills it.
 * Process is written twice, with Windows handles and with fork and exec, behind the same reading
 * and waiting methods. Wait, Kill and the destructor share status_: once it is set the child has
 * ended, and its status is answered from there.
 */
#include "tests/util/process.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#if !defined(_WIN32)
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace testutil {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// 128 plus signal 9 (SIGKILL) is 137, the same number StatusOf gives on the other platforms, so a
// killed child looks alike everywhere.
constexpr int kKilledStatus = 128 + 9;

}  // namespace

// A program that cannot be started does not throw here: the message goes to result.err and the
// other fields keep their defaults.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::function<void(Process&)>& during, const ProcessOptions& options,
              std::chrono::seconds timeout) {
    RunResult result;
    std::optional<Process> process;
    try {
        process.emplace(program, args, options);
    } catch (const std::runtime_error&) {
        result.err = "cannot start " + program;
        return result;
    }
    // Both pipes are drained at the same time, because a child that fills one of them blocks until
    // somebody reads it. Each thread writes its own field of result, which may be read only after
    // the joins.
    std::thread errReader([&] { result.err = process->ReadErrToEnd(); });
    std::thread outReader([&] { result.out = process->ReadOutToEnd(); });
    if (during) during(*process);
    const auto status = process->Wait(timeout);
    // The child must have ended before the joins, since the readers return only when the write
    // ends of the pipes are closed.
    result.exitCode = status ? *status : process->Kill();
#if !defined(_WIN32)
    result.peakMemoryKiB = process->PeakMemoryKiB();
#endif
    outReader.join();
    errReader.join();
    return result;
}

// Reads byte by byte, so nothing after the newline is taken from the pipe. The limit applies to
// each byte, not to the line. If it passes or the pipe closes, the part read so far is returned.
std::string Process::ReadLine(std::chrono::milliseconds limit) {
    std::string line;
    while (line.empty() || line.back() != '\n') {
        const std::string c = ReadOut(1, limit);
        if (c.empty()) return line;
        line += c;
    }
    line.pop_back();
    return line;
}

#if defined(_WIN32)

namespace {

// One argument as the C run-time's command-line parser reads it back.
std::string Quoted(const std::string& arg) {
    // An empty argument needs quotes, or it would vanish from the command line. Backslashes alone
    // need none.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string q = "\"";
    std::size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        // Backslashes are special only in front of a quote. There they are doubled, with one more
        // to escape the quote: one backslash and a quote become three backslashes and a quote.
        // Before other characters they stay as they are.
        q.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        q += c;
    }
    // Trailing backslashes are doubled, or the last one would escape the closing quote.
    q.append(slashes * 2, '\\');
    return q + "\"";
}

// The environment block for CreateProcess: the process's own entries unless
// envOnly, then the added ones, each ended by a 0, the block by another.
std::string EnvironmentBlock(const ProcessOptions& options) {
    std::string block;
    if (!options.envOnly) {
        char* own = GetEnvironmentStringsA();
        // The system's block is a row of 0-ended strings that ends with an empty one, so each step
        // skips a string and its 0.
        for (const char* e = own; e && *e; e += std::char_traits<char>::length(e) + 1)
            block.append(e).push_back('\0');
        if (own) FreeEnvironmentStringsA(own);
    }
    for (const auto& e : options.env) block.append(e).push_back('\0');
    block.push_back('\0');
    return block;
}

// A read from an anonymous pipe has no time limit, so this looks first and sleeps while nothing is
// there. The limit is checked only when the pipe is empty: bytes already waiting are returned even
// with a limit of 0.
std::string ReadPipe(HANDLE pipe, std::size_t count, std::chrono::milliseconds limit,
                     bool* closed) {
    std::string out;
    const auto end = Clock::now() + limit;
    while (out.size() < count) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
            if (closed) *closed = true;
            break;
        }
        if (available == 0) {
            if (Clock::now() >= end) break;
            Sleep(2);
            continue;
        }
        char buf[512];
        DWORD n = 0;
        // Asking for no more than is waiting keeps ReadFile from blocking.
        const DWORD want =
            static_cast<DWORD>(std::min<std::size_t>({sizeof buf, available, count - out.size()}));
        if (!::ReadFile(pipe, buf, want, &n, nullptr) || n == 0) {
            if (closed) *closed = true;
            break;
        }
        out.append(buf, n);
    }
    return out;
}

std::string ReadPipeToEnd(HANDLE pipe) {
    std::string s;
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) s.append(buf, n);
    return s;
}

}  // namespace

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const ProcessOptions& options) {
    // The first word of the command line may differ from the program, which CreateProcessA
    // receives separately.
    std::string line = Quoted(options.arg0.empty() ? program : options.arg0);
    for (const auto& a : args) line += " " + Quoted(a);
    std::string environment = EnvironmentBlock(options);

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outWrite = nullptr, errWrite = nullptr;
    if (!CreatePipe(&out_, &outWrite, &inherit, 0)) throw std::runtime_error("CreatePipe");
    if (!CreatePipe(&err_, &errWrite, &inherit, 0)) {
        CloseHandle(out_);
        CloseHandle(outWrite);
        throw std::runtime_error("CreatePipe");
    }
    // Only the write ends are meant for the child, so the read ends are taken out of inheritance
    // again.
    SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_, HANDLE_FLAG_INHERIT, 0);
    // Puts a file in place of the pipe's write end. The pipe then has no writer, and reading it
    // ends at once. A file that cannot be opened leaves INVALID_HANDLE_VALUE, which stops the
    // start below.
    const auto appendTo = [&](const std::string& file, HANDLE& write) {
        if (file.empty()) return;
        CloseHandle(write);
        write = CreateFileA(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &inherit, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    appendTo(options.stdoutFile, outWrite);
    appendTo(options.stderrFile, errWrite);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = outWrite;
    si.hStdError = errWrite;
    PROCESS_INFORMATION pi{};
    const BOOL started = outWrite != INVALID_HANDLE_VALUE && errWrite != INVALID_HANDLE_VALUE &&
                         CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                        environment.data(), nullptr, &si, &pi);
    // The parent's copies must go, or reading to the end would never finish after the child has
    // ended.
    if (outWrite != INVALID_HANDLE_VALUE) CloseHandle(outWrite);
    if (errWrite != INVALID_HANDLE_VALUE) CloseHandle(errWrite);
    if (!started) {
        CloseHandle(out_);
        CloseHandle(err_);
        throw std::runtime_error("cannot start " + program);
    }
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
}

Process::~Process() {
    if (!status_) Kill();
    CloseHandle(process_);
    CloseHandle(out_);
    CloseHandle(err_);
}

std::string Process::ReadOut(std::size_t count, std::chrono::milliseconds limit, bool* closed) {
    return ReadPipe(out_, count, limit, closed);
}
std::string Process::ReadErr(std::size_t count, std::chrono::milliseconds limit, bool* closed) {
    return ReadPipe(err_, count, limit, closed);
}
std::string Process::ReadOutToEnd() { return ReadPipeToEnd(out_); }
std::string Process::ReadErrToEnd() { return ReadPipeToEnd(err_); }

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    if (WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    status_ = static_cast<int>(code);
    return status_;
}

int Process::Kill() {
    if (status_) return *status_;
    TerminateProcess(process_, kKilledStatus);
    // INFINITE survives the trip through milliseconds and back to DWORD, so this wait has no
    // limit. If the child ended by itself just before, its own exit code is returned.
    return Wait(std::chrono::milliseconds(INFINITE)).value_or(kKilledStatus);
}

#else

// The time left is worked out anew in each round, so the limit covers the whole read, including
// retries after a signal.
std::string ReadFd(int fd, std::size_t count, std::chrono::milliseconds limit, bool* hungUp) {
    std::string out;
    const auto end = Clock::now() + limit;
    while (out.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        // This check also keeps a negative time away from poll, which would take it as waiting for
        // ever.
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[512];
        const ssize_t n = read(fd, buf, std::min(sizeof buf, count - out.size()));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            if (hungUp) *hungUp = true;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

namespace {

// Has no time limit: it returns at the end of the data, once all write ends are closed, or on an
// error.
std::string ReadFdToEnd(int fd) {
    std::string s;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return s;
        s.append(buf, static_cast<std::size_t>(n));
    }
}

// An exit with 3 gives 3, and an end by signal 15 gives 128 + 15 = 143.
int StatusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

// Reports errno through the report pipe and ends the child with code.
[[noreturn]] void ChildFails(int report, int code) {
    const int e = errno;
    (void)!write(report, &e, sizeof e);
    // _exit skips the exit handlers and output buffers that the child copied from its parent.
    _exit(code);
}

// What the child does between fork and exec, all made before the fork.
struct ChildSetup {
    // These are plain pointers into strings owned by the constructor, so the child needs no memory
    // allocation.
    const char* path;
    char* const* argv;
    char* const* envp;
    const char* outFile;  // or nullptr: the pipe out
    const char* errFile;  // or nullptr: the pipe err
    int out;
    int err;
    bool asNobody;
    int report;
};

// Makes fd (a file appended to, or else the pipe's end) the child's target.
bool Redirect(const char* file, int pipeEnd, int target) {
    // dup2 leaves the new descriptor without close-on-exec, so the target survives the exec
    // although the pipe ends do not.
    if (!file) return dup2(pipeEnd, target) >= 0;
    const int fd = open(file, O_WRONLY | O_APPEND | O_CREAT, 0600);
    return fd >= 0 && dup2(fd, target) >= 0;
}

// In the child: only async-signal-safe calls. A failure is reported through
// the report pipe (its errno) and ends the child.
[[noreturn]] void Child(const ChildSetup& c) {
    if (!Redirect(c.outFile, c.out, 1) || !Redirect(c.errFile, c.err, 2)) ChildFails(c.report, 127);
    // The output files are opened before this, still with the parent's rights. Groups go first and
    // the user last, because after setuid the child may no longer change them. A failure here is
    // not reported through the pipe: the constructor succeeds and Wait gives 126.
    if (c.asNobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
        _exit(126);
    execve(c.path, c.argv, c.envp);
    ChildFails(c.report, 127);
}

// The file a program name stands for: itself when it holds a '/', else the
// first executable of that name in PATH (or the name, which then fails).
std::string Located(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // The <= lets an empty last entry count. "/bin:" is tried as "/bin" and then as ".", since an
    // empty entry in PATH means the current directory.
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
        const std::string candidate = dir + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return program;
}

}  // namespace

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const ProcessOptions& options) {
    // Everything the child needs is made before the fork.
    const std::string path = Located(program);
    std::vector<std::string> argStrings{options.arg0.empty() ? program : options.arg0};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv and envp point into these strings, so neither vector of strings may change from here
    // on.
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The added entries stand before the inherited ones, so a program that takes the first match
    // for a name sees the added value.
    std::vector<std::string> envStrings(options.env);
    if (!options.envOnly)
        for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The pipes close on exec; the child's copies on 1 and 2 stay open.
    int out[2], err[2], report[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        throw std::runtime_error("pipe");
    }
    if (pipe2(report, O_CLOEXEC) != 0) {
        for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
        throw std::runtime_error("pipe");
    }
    // The pointer leads into the caller's options, which outlive this constructor.
    const auto fileOrNull = [](const std::string& f) { return f.empty() ? nullptr : f.c_str(); };
    const ChildSetup setup{path.c_str(),
                           argv.data(),
                           envp.data(),
                           fileOrNull(options.stdoutFile),
                           fileOrNull(options.stderrFile),
                           out[1],
                           err[1],
                           options.asNobody,
                           report[1]};
    pid_ = fork();
    // Child never returns, so everything below runs in the parent only.
    if (pid_ == 0) Child(setup);
    // While the parent held these write ends, neither the read of the report pipe below nor a
    // later read to the end could finish.
    close(out[1]);
    close(err[1]);
    close(report[1]);
    out_ = out[0];
    err_ = err[0];
    // The report pipe closes at the exec; an errno on it means no exec.
    int childErrno = 0;
    ssize_t n;
    // Blocks until the child has executed the program or ended: 0 bytes mean that no error was
    // reported, while an errno means that redirecting or exec failed.
    while ((n = read(report[0], &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (pid_ < 0 || n > 0) {
        // Collects the failed child so that it does not stay a zombie. The destructor does not run
        // when a constructor throws, so the pipes are closed here too.
        if (pid_ > 0) Wait(std::chrono::milliseconds(60000));
        close(out_);
        close(err_);
        throw std::runtime_error("cannot start " + program);
    }
}

Process::~Process() {
    if (!status_) Kill();
    close(out_);
    close(err_);
}

std::string Process::ReadOut(std::size_t count, std::chrono::milliseconds limit, bool* closed) {
    return ReadFd(out_, count, limit, closed);
}
std::string Process::ReadErr(std::size_t count, std::chrono::milliseconds limit, bool* closed) {
    return ReadFd(err_, count, limit, closed);
}
std::string Process::ReadOutToEnd() { return ReadFdToEnd(out_); }
std::string Process::ReadErrToEnd() { return ReadFdToEnd(err_); }

// Asks every 2 ms without blocking, and at least once even with a limit of 0. wait4 is used
// because it also delivers the resource usage. An error other than an interruption ends the wait
// without a status.
std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!status_) {
        int raw = 0;
        struct rusage usage {};
        const pid_t r = wait4(pid_, &raw, WNOHANG, &usage);
        if (r == pid_) {
            Reaped(raw, usage);
            break;
        }
        if (r < 0 && errno != EINTR) break;
        if (Clock::now() >= end) break;
        std::this_thread::sleep_for(2ms);
    }
    return status_;
}

// Blocks until the child is collected. If it had already ended by itself, the signal changes
// nothing and its own status is returned.
int Process::Kill() {
    if (status_) return *status_;
    kill(pid_, SIGKILL);
    int raw = 0;
    struct rusage usage {};
    while (wait4(pid_, &raw, 0, &usage) < 0 && errno == EINTR) {
    }
    Reaped(raw, usage);
    return *status_;
}

// Both values come from the one wait that collects the child and cannot be asked for again, so
// they are stored together.
void Process::Reaped(int raw, const struct rusage& usage) {
    status_ = StatusOf(raw);
    peakKiB_ = usage.ru_maxrss;  // KiB on Linux
}

void Process::Signal(int signal) {
    // Once the child is collected its process id may belong to another process, so nothing is sent
    // any more.
    if (!status_) kill(pid_, signal);
}

#endif

}  // namespace testutil
