// Runs projector-cli as a process with pipes on its output and error, while
// the test plays the device; extra environment variables can be set.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace clitest {

// The program under test: PROJECTOR_CLI when set (an installed copy), else the
// one the build made.
inline std::string CliPath() {
    if (const char* env = std::getenv("PROJECTOR_CLI")) return env;
    return PROJECTOR_CLI_PATH;
}

struct Result {
    int exitCode = -1;
    std::string out;
    std::string err;
};

inline std::string ReadAll(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
}

// How the tool is started, beyond its arguments.
struct Start {
    std::vector<std::string> env;  // entries "NAME=VALUE" added
    std::chrono::seconds timeout = std::chrono::seconds(120);
    // Standard output goes to this file (opened to append) instead of a pipe.
    std::string stdoutFile;
};

// Runs the tool with args while device(pid) plays the other end. A tool still
// running `timeout` after device() is done is killed (exit code 128 +
// SIGKILL), so a hang fails the test instead of stopping it.
inline Result RunCliWith(const std::vector<std::string>& args,
                         const std::function<void(pid_t)>& device, const Start& start) {
    const auto& env = start.env;
    const auto timeout = start.timeout;
    const std::string path = CliPath();
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envStrings(env);
    for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    Result result;
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0) return result;
    if (pipe(errPipe) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (start.stdoutFile.empty())
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, start.stdoutFile.c_str(),
                                         O_WRONLY | O_APPEND | O_CREAT, 0600);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, outPipe[0]);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        result.err = "cannot start " + path;
        return result;
    }
    // Both pipes are drained while the device plays, so the tool never blocks.
    std::thread errReader([&] { result.err = ReadAll(errPipe[0]); });
    std::thread outReader([&] { result.out = ReadAll(outPipe[0]); });
    if (device) device(pid);
    int status = 0;
    const auto killAt = std::chrono::steady_clock::now() + timeout;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= killAt) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    outReader.join();
    errReader.join();
    close(outPipe[0]);
    close(errPipe[0]);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Runs the tool with args (and env entries "NAME=VALUE" added) while device()
// plays the other end; killed `timeout` after device() is done.
inline Result RunCli(const std::vector<std::string>& args, const std::function<void()>& device = {},
                     const std::vector<std::string>& env = {},
                     std::chrono::seconds timeout = std::chrono::seconds(120)) {
    return RunCliWith(
        args, [&](pid_t) { if (device) device(); }, Start{env, timeout, ""});
}

}  // namespace clitest
