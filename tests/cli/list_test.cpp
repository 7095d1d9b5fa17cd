// projector-cli --list with ports mapped to pseudo-terminals (free, held by
// another process, missing), the kernel console and, where the machine has
// one, a real UART.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/cli/process.h"
#include "tests/util/pty.h"

using clitest::Result;
using clitest::RunCli;

namespace {

// The line of --list that starts with name.
std::string LineOf(const std::string& out, const std::string& name) {
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        const std::string line = out.substr(start, end - start);
        if (line.rfind(name + " ", 0) == 0) return line;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return "";
}

std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

TEST(CliList, TellsForEachMappedPortWhetherItCanBeOpened) {
    testutil::Pty freePty, heldPty;
    // Another process's open: this test's, with the lock the link takes.
    const int held = open(heldPty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const std::string regular = testing::TempDir() + "/list-" + std::to_string(getpid());
    std::ofstream(regular) << "x";
    const std::string fifo = regular + ".fifo", dir = regular + ".dir";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string map = "COM2=" + freePty.SlavePath() + ",\\\\.\\com3=" + heldPty.SlavePath() +
                            ",COM4=/dev/pts/no-such-pty,COM5=" + regular + ",COM6=" + fifo +
                            ",COM7=" + dir + ",COM8=/dev/null";
    const Result r = RunCli({"--list"}, {}, {"SERIAL_PORT_MAP=" + map});
    close(held);
    std::remove(regular.c_str());
    std::remove(fifo.c_str());
    rmdir(dir.c_str());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("PORT  ", 0), 0u) << r.out;

    const struct {
        const char* name;
        std::string path;
        std::string state;
    } expected[] = {
        {"COM2", freePty.SlavePath(), "free"},
        {"COM3", heldPty.SlavePath(),
         "busy (open in another program: pid " + std::to_string(getpid()) + " "},
        {"COM4", "/dev/pts/no-such-pty", "missing (no such device)"},
        {"COM5", regular, "not a serial port (a regular file)"},
        {"COM6", fifo, "not a serial port (a FIFO)"},
        {"COM7", dir, "not a serial port (a directory)"},
        {"COM8", "/dev/null", "not a serial port (a device that is not a terminal)"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        const std::string line = LineOf(r.out, e.name);
        ASSERT_NE(line, "") << r.out;
        EXPECT_NE(line.find(" " + e.path + " "), std::string::npos) << line;
        EXPECT_NE(line.find(e.state), std::string::npos) << line;
    }
    EXPECT_NE(r.out.find(" ports, "), std::string::npos) << r.out;
}

// A mistyped map used to leave no trace: the port just showed its default
// device. Each entry that has no effect is named on standard error, with why.
TEST(CliList, SaysWhichMapEntriesHaveNoEffect) {
    testutil::Pty pty;
    const std::string map =
        "COM2=" + pty.SlavePath() +
        ",COM3=dev/ttyUSB0, junk ,,TTY1=/dev/null,COM07=/dev/null,COM40=/dev/null";
    const Result r = RunCli({"--list"}, {}, {"SERIAL_PORT_MAP=" + map});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(LineOf(r.out, "COM2"), "") << r.out;
    EXPECT_EQ(r.err,
              "projector-cli: SERIAL_PORT_MAP: 'COM3=dev/ttyUSB0' is ignored: PATH must be "
              "absolute, e.g. /dev/ttyUSB0\n"
              "projector-cli: SERIAL_PORT_MAP: 'junk' is ignored: an entry is NAME=PATH\n"
              "projector-cli: SERIAL_PORT_MAP: 'TTY1=/dev/null' is ignored: NAME is COMn or "
              "\\\\.\\COMn, n from 1 to 255\n"
              "projector-cli: SERIAL_PORT_MAP: 'COM07=/dev/null' is ignored: NAME is COMn or "
              "\\\\.\\COMn, n from 1 to 255\n"
              "projector-cli: SERIAL_PORT_MAP: 'COM40=/dev/null' is not listed: the console "
              "looks at COM1 to COM32 only\n");
}

TEST(CliList, APortWithoutPermissionSaysWhoMayOpenIt) {
    // Run as the unprivileged user "nobody" (uid 65534): the test's pty, owned
    // by root and not open to others, is then out of reach.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    testutil::Pty pty;
    ASSERT_EQ(chmod(pty.SlavePath().c_str(), 0600), 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const std::string cli = clitest::CliPath();
    const std::string map = "SERIAL_PORT_MAP=COM2=" + pty.SlavePath();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
        char* env[] = {const_cast<char*>(map.c_str()), nullptr};
        execle(cli.c_str(), cli.c_str(), "--list", static_cast<char*>(nullptr), env);
        _exit(127);
    }
    close(out[1]);
    const std::string text = clitest::ReadAll(out[0]);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        GTEST_SKIP() << "the user nobody cannot run " << cli;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << text;
    const std::string line = LineOf(text, "COM2");
    EXPECT_NE(line.find("no permission (owner root, group "), std::string::npos) << text;
    EXPECT_NE(line.find(", crw-------; join the group "), std::string::npos) << text;
}

TEST(CliList, ThePortOfTheKernelConsoleIsNamedAsSuch) {
    std::ifstream active("/sys/class/tty/console/active");
    std::string name, uart;
    while (active >> name)
        if (name.rfind("ttyS", 0) == 0 || name.rfind("ttyUSB", 0) == 0 ||
            name.rfind("ttyAMA", 0) == 0)
            uart = name;
    struct stat st {};
    if (uart.empty() || stat(("/dev/" + uart).c_str(), &st) != 0)
        GTEST_SKIP() << "the kernel console is on no serial port here";
    const Result r = RunCli({"--list"}, {}, {"SERIAL_PORT_MAP=COM7=/dev/" + uart});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(LineOf(r.out, "COM7").find("kernel console"), std::string::npos) << r.out;
}

TEST(CliList, ARealUartThatIsNotTheConsoleIsListedWithItsState) {
    // The first on-board UART with hardware behind it that the kernel does not
    // use as its console.
    std::string console;
    std::getline(std::ifstream("/sys/class/tty/console/active"), console);
    std::string uart;
    for (int n = 0; n < 32 && uart.empty(); ++n) {
        const std::string name = "ttyS" + std::to_string(n);
        const std::string type = ReadLine("/sys/class/tty/" + name + "/type");
        if (!type.empty() && type != "0" && console.find(name) == std::string::npos) uart = name;
    }
    if (uart.empty()) GTEST_SKIP() << "no UART here besides the kernel console";
    const Result r = RunCli({"--list"}, {}, {"SERIAL_PORT_MAP=COM8=/dev/" + uart});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string line = LineOf(r.out, "COM8");
    const bool known = line.find(" free") != std::string::npos ||
                       line.find(" busy (") != std::string::npos ||
                       line.find(" no permission (") != std::string::npos;
    EXPECT_TRUE(known) << r.out;
}

}  // namespace
