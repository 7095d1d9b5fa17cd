// projector-cli run as a process against a pseudo-terminal; the test plays
// the projector on the master side.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/comm/link_harness.h"
#include "tests/util/pty.h"

using namespace linktest;

namespace {

// The -1 default stays when the pipes or the process cannot be created, so a failed start never
// looks like one of the exit codes 0, 1 or 2 that the tests expect.
struct Result {
    int exitCode = -1;
    std::string out;
    std::string err;
};

#if defined(_WIN32)

std::string CliPath() {
    if (const char* env = std::getenv("PROJECTOR_CLI")) return env;
    char exe[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
    std::string dir(exe, n);
    dir.resize(dir.find_last_of("\\/"));
    return dir + "\\..\\..\\tools\\projector-cli\\projector-cli.exe";
}

// One argument as the C run-time's command-line parser reads it back.
std::string Quoted(const std::string& arg) {
    // An empty argument has to be quoted, or it would vanish from the joined line; one without
    // blanks, tabs or quotes goes through unchanged, backslashes included.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string q = "\"";
    // Backslashes are held back and counted, because how many to write depends on the character
    // after the run.
    std::size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        // Before a quote, n backslashes become 2n+1, the odd one escaping the quote: \" is written
        // as \\\". Before other characters the run is copied as it is.
        q.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        q += c;
    }
    q.append(slashes * 2, '\\');
    return q + "\"";
}

// Reads until the write end has no holder left, when ReadFile fails. The caller must have closed
// its own copy of that end first.
std::string ReadAll(HANDLE pipe) {
    std::string s;
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) s.append(buf, n);
    return s;
}

// Runs the tool with args while device() plays the other end.
Result RunCli(const std::vector<std::string>& args, const std::function<void()>& device = {}) {
    const std::string path = CliPath();
    std::string line = Quoted(path);
    for (const auto& a : args) line += " " + Quoted(a);

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) return {};
    if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) return {};
    // The read ends are made non-inheritable; the child gets just the write ends it needs for its
    // output.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = outWrite;
    si.hStdError = errWrite;
    PROCESS_INFORMATION pi{};
    // The command line is passed through data() because CreateProcessA takes a non-const buffer.
    // The TRUE lets the child inherit the pipe handles named in si.
    const BOOL started = CreateProcessA(path.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &si, &pi);
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    Result result;
    if (!started) {
        CloseHandle(outRead);
        CloseHandle(errRead);
        result.err = "cannot start " + path;
        return result;
    }
    // Both pipes are drained while the device plays, so the tool never blocks.
    std::string err;
    std::thread errReader([&] { err = ReadAll(errRead); });
    std::string out;
    std::thread outReader([&] { out = ReadAll(outRead); });
    if (device) device();
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    // The readers must be joined before their handles are closed and before out and err are
    // copied, since the threads write those strings.
    outReader.join();
    errReader.join();
    CloseHandle(outRead);
    CloseHandle(errRead);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    result.out = out;
    result.err = err;
    result.exitCode = static_cast<int>(code);
    return result;
}

// A path that names no device on either system.
const char kNoSuchPort[] = "\\\\.\\no-such-port";

#else

extern "C" char** environ;
const char kNoSuchPort[] = "/dev/pts/no-such-port";

// Next to the test binary in the build tree, unless PROJECTOR_CLI names it.
std::string CliPath() {
    // The variable wins, so a tool built elsewhere can be tested without moving this binary.
    if (const char* env = std::getenv("PROJECTOR_CLI")) return env;
    char exe[PATH_MAX];
    // readlink adds no terminating zero, so the string below is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "projector-cli";
    std::string dir(exe, static_cast<std::size_t>(n));
    dir.resize(dir.rfind('/'));
    // Two levels up from the binary's folder: from B/tests/comm this gives
    // B/tools/projector-cli/projector-cli.
    return dir + "/../../tools/projector-cli/projector-cli";
}

// Stops at end of file or on a read error, and returns what came until then. End of file needs all
// write ends closed, the parent's included.
std::string ReadAll(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
}

// Runs the tool with args while device() plays the other end.
Result RunCli(const std::vector<std::string>& args, const std::function<void()>& device = {}) {
    const std::string path = CliPath();
    std::vector<char*> argv;
    // argv borrows the buffers of path and args, which outlive the spawn call; the cast is there
    // because the interface wants char* without const.
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These run in the child in the order added: first the write ends become stdout and stderr,
    // then the unused read ends are closed.
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, outPipe[0]);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Without these two closes the parent would itself hold the pipes open, and ReadAll would not
    // return after the tool exits.
    close(outPipe[1]);
    close(errPipe[1]);
    Result result;
    // posix_spawn returns the error number itself, so anything but 0 means no child to wait for.
    if (rc != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        result.err = "cannot start " + path;
        return result;
    }
    // Both pipes are drained while the device plays, so the tool never blocks.
    std::string err;
    std::thread errReader([&] { err = ReadAll(errPipe[0]); });
    std::string out;
    std::thread outReader([&] { out = ReadAll(outPipe[0]); });
    // Runs on the calling thread, so a test may read what its lambda captured by reference once
    // RunCli returns, without a lock.
    if (device) device();
    int status = 0;
    waitpid(pid, &status, 0);
    outReader.join();
    errReader.join();
    close(outPipe[0]);
    close(errPipe[0]);
    result.out = out;
    result.err = err;
    // A tool killed by a signal gives 128 plus its number, as shells do: SIGSEGV, 11, becomes 139
    // and matches no expected code.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

#endif

}  // namespace

// The request is 9 bytes, the 7 of the command between two CRs. The reply is printed twice: as hex
// with all 12 bytes, then as text without the leading blanks and the line end.
TEST(ProjectorCli, SendsACommandFramedByCrAndPrintsTheReply) {
    testutil::Pty pty;
    std::string request;
    const Result r = RunCli({"--wait", "300", pty.SlavePath(), "*pow=?#"}, [&] {
        request = pty.Read(9, 10s);
        pty.Write("  *POW=ON#\r\n");
    });
    EXPECT_EQ(request, "\r*pow=?#\r");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "20 20 2A 50 4F 57 3D 4F 4E 23 0D 0A \n*POW=ON#\n");
    EXPECT_EQ(r.err, "");
}

// A token that is no hex number, ZZ, is sent as a zero byte, and 0dh is read as 0D. In the reply
// the text line ends at the zero byte while the hex line shows all three, hence the explicit
// lengths of 3.
TEST(ProjectorCli, HexCommandsAreSentAsTheButtonsSendThem) {
    testutil::Pty pty;
    std::string first, second;
    const Result r = RunCli({"--hex", "--wait", "300", pty.SlavePath(), "0D 2A 75 70 23 0D", "0D ZZ 0dh"}, [&] {
        first = pty.Read(6, 10s);
        pty.Write("OK\r");
        second = pty.Read(3, 10s);
        pty.Write(std::string("A\0B", 3));
    });
    EXPECT_EQ(first, "\r*up#\r");
    EXPECT_EQ(second, std::string("\r\0\r", 3));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "4F 4B 0D \nOK\n41 00 42 \nA\n");
}

// The peer takes the 8 bytes and answers nothing: silence without an expectation still exits with
// 0.
TEST(ProjectorCli, TraceOptionWritesTheTraceLog) {
    testutil::Pty pty;
    TempFile trace("cli");
    const Result r = RunCli({"--trace", trace.path, "--wait", "100", pty.SlavePath(), "*menu#"},
                            [&] { pty.Read(8, 10s); });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto lines = trace.Lines();
    EXPECT_TRUE(Contains(lines, "Writing to comm port"));
    EXPECT_TRUE(Contains(lines, "Stopping the Comm"));
}

// All 10 bytes are read before the master closes, so the hang-up falls in the reply wait; 5000 ms
// leaves ample time for it to come before the wait runs out.
TEST(ProjectorCli, APeerThatHangsUpIsAPortError) {
    testutil::Pty pty;
    const Result r = RunCli({"--wait", "5000", pty.SlavePath(), "*pow=on#"}, [&] {
        pty.Read(10, 10s);
        pty.CloseMaster();
    });
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("hang-up"), std::string::npos) << r.err;
}

// Bad arguments exit with 2, ports that cannot be used with 1. A regular file gets another message
// than a missing port. Nothing may reach stdout in any case.
TEST(ProjectorCli, BadArgumentsAndPortsGiveAClearMessageAndExitCode) {
    testutil::Pty pty;
    TempFile regularFile("cli-regular");
    std::ofstream(regularFile.path) << "x";
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* message;
    } cases[] = {
        {{}, 2, "no PORT given"},
        {{"--bogus", pty.SlavePath(), "x"}, 2, "unknown option '--bogus'"},
        {{"--wait", "soon", pty.SlavePath(), "x"}, 2, "--wait needs"},
        {{"--trace"}, 2, "--trace needs a file name"},
        {{pty.SlavePath()}, 2, "no COMMAND given"},
        {{kNoSuchPort, "x"}, 1, "Ошибка открытия порта"},
        {{"COM255", "x"}, 1, "Ошибка открытия порта"},
        {{regularFile.path, "x"}, 1, "Неверный указатель. "},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const Result r = RunCli(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// Help goes to stdout with exit code 0, and just these fragments are checked, so the wording
// around them can change.
TEST(ProjectorCli, HelpDescribesTheUsage) {
    const Result r = RunCli({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    for (const char* word : {"Usage: projector-cli", "--hex", "--trace FILE", "--wait MS", "Exit status"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
}
