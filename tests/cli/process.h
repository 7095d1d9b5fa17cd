// Runs projector-cli as a process (testutil::Process) with pipes on its
// output and error, while the test plays the device; extra environment
// variables can be set.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "tests/util/process.h"

namespace clitest {

using Result = testutil::RunResult;

// The program under test: PROJECTOR_CLI when set (an installed copy), else the
// one the build made (on Windows found from the test program's own folder,
// since a path of the build machine means nothing to the Windows program).
inline std::string CliPath() {
    if (const char* env = std::getenv("PROJECTOR_CLI")) return env;
#if defined(_WIN32)
    char exe[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
    std::string dir(exe, n);
    dir.resize(dir.find_last_of("\\/"));
    return dir + "\\..\\..\\tools\\projector-cli\\projector-cli.exe";
#else
    return PROJECTOR_CLI_PATH;
#endif
}

// How the tool is started, beyond its arguments.
struct Start {
    std::vector<std::string> env;  // entries "NAME=VALUE" added
    std::chrono::seconds timeout = std::chrono::seconds(120);
    // Standard output goes to this file (opened to append) instead of a pipe.
    std::string stdoutFile;
};

// Runs the tool with args while device(process) plays the other end. A tool
// still running `timeout` after device() is done is killed (exit code 128 +
// SIGKILL), so a hang fails the test instead of stopping it.
inline Result RunCliWith(const std::vector<std::string>& args,
                         const std::function<void(testutil::Process&)>& device,
                         const Start& start) {
    testutil::ProcessOptions options;
    options.env = start.env;
    options.stdoutFile = start.stdoutFile;
    return testutil::Run(CliPath(), args, device, options, start.timeout);
}

// Runs the tool with args (and env entries "NAME=VALUE" added) while device()
// plays the other end; killed `timeout` after device() is done.
inline Result RunCli(const std::vector<std::string>& args, const std::function<void()>& device = {},
                     const std::vector<std::string>& env = {},
                     std::chrono::seconds timeout = std::chrono::seconds(120)) {
    return RunCliWith(
        args,
        [&](testutil::Process&) {
            if (device) device();
        },
        Start{env, timeout, ""});
}

}  // namespace clitest
