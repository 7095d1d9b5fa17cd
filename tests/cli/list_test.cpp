// projector-cli --list with ports mapped to pseudo-terminals (free, held by
// another process, missing), the kernel console and, where the machine has
// one, a real UART; that it looks without changing a terminal; its escaping
// of what it prints; and the reason of a failed open, found the same way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/cli/process.h"
#include "tests/util/process.h"
#include "tests/util/pty.h"
#include "tools/projector-cli/PortList.h"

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

// A mistyped map must not pass unseen behind a port that shows its default
// device: each entry that has no effect is named on standard error, with why.
// A network name in the map is shown as one only when it parses; one that
// does not says why it cannot be opened.
TEST(CliList, AMappedNetworkNameThatDoesNotParseIsSaidSo) {
    const Result r = RunCli(
        {"--list"}, {}, {"SERIAL_PORT_MAP=COM9=socket://[::1]:x,COM10=rfc2217://127.0.0.1:4000"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex(R"(socket://\[::1\]:x +not a network port name: socket://HOST:PORT)")))
        << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex(R"(rfc2217://127\.0\.0\.1:4000 +a network port \(connected only)")))
        << r.out;
}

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

// Runs projector-cli as the unprivileged user "nobody" (uid 65534) with only
// the environment entries env; the status and both outputs, or nothing when
// that user cannot run it.
std::optional<Result> RunCliAsNobody(const std::vector<std::string>& args,
                                     const std::vector<std::string>& env) {
    testutil::ProcessOptions options;
    options.env = env;
    options.envOnly = true;
    options.asNobody = true;
    const Result r = testutil::Run(clitest::CliPath(), args, {}, options);
    // 126: the user could not be taken; 127 or -1: no exec; above 128: a signal.
    if (r.exitCode < 0 || r.exitCode == 126 || r.exitCode == 127 || r.exitCode > 128)
        return std::nullopt;
    return r;
}

// As another user: a port closed to that user says who may open it; a port in
// the terminal's exclusive mode (as the link leaves it while it is open) is
// busy, also when that user cannot see who holds it. An open says the same.
TEST(CliList, AsAnotherUserTellsNoPermissionAndBusy) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    testutil::Pty closed, exclusive;
    ASSERT_EQ(chmod(closed.SlavePath().c_str(), 0600), 0);
    ASSERT_EQ(chmod(exclusive.SlavePath().c_str(), 0666), 0);
    const int held = open(exclusive.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(ioctl(held, TIOCEXCL), 0);
    const std::string map =
        "SERIAL_PORT_MAP=COM2=" + closed.SlavePath() + ",COM3=" + exclusive.SlavePath();
    const auto list = RunCliAsNobody({"--list"}, {map});
    const auto open1 = RunCliAsNobody({"COM2", "x"}, {map});
    const auto open2 = RunCliAsNobody({"COM3", "x"}, {map});
    ioctl(held, TIOCNXCL);
    close(held);
    if (!list || !open1 || !open2) GTEST_SKIP() << "the user nobody cannot run the program";

    ASSERT_EQ(list->exitCode, 0) << list->err << list->out;
    const std::string noPermission = LineOf(list->out, "COM2");
    EXPECT_NE(noPermission.find("no permission (owner root, group "), std::string::npos)
        << list->out;
    EXPECT_NE(noPermission.find(", crw-------; join the group "), std::string::npos) << list->out;
    const std::string busy = LineOf(list->out, "COM3");
    // Root's processes are out of that user's sight in most systems.
    EXPECT_NE(busy.find("  busy ("), std::string::npos) << list->out;

    EXPECT_EQ(open1->exitCode, 1);
    EXPECT_EQ(open1->err.rfind("projector-cli: COM2: Ошибка открытия порта: no permission (owner "
                               "root, group ",
                               0),
              0u)
        << open1->err;
    EXPECT_EQ(open2->exitCode, 1);
    EXPECT_EQ(open2->err.rfind("projector-cli: COM3: Ошибка открытия порта: busy (", 0), 0u)
        << open2->err;
}

// A terminal that another program holds (a shell's pty, which takes no lock;
// or a port held with the lock) keeps its settings and its pending input
// through --list.
TEST(CliList, LooksAtATerminalWithoutChangingItsSettingsOrInput) {
    const std::string self = "pid " + std::to_string(getpid()) + " ";
    const struct {
        const char* name;
        bool locked;
        std::string state;
    } cases[] = {
        {"held without a lock", false, "free (also open in " + self},
        {"held with the lock", true, "busy (open in another program: " + self},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::Pty pty;
        const int held = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(held, 0);
        if (c.locked) {
            ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        }
        // A shell's settings: line editing, echo, signals, 9600 baud.
        termios before{};
        ASSERT_EQ(tcgetattr(held, &before), 0);
        before.c_iflag |= ICRNL | IXON;
        before.c_oflag |= OPOST | ONLCR;
        before.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN;
        before.c_cc[VMIN] = 1;
        ASSERT_EQ(cfsetspeed(&before, B9600), 0);
        ASSERT_EQ(tcsetattr(held, TCSANOW, &before), 0);
        ASSERT_EQ(tcgetattr(held, &before), 0);
        const std::string pending = "ls -l\nmake test\n";
        pty.Write(pending);
        ASSERT_TRUE(testutil::WaitUntil([&] {
            int n = 0;
            return ioctl(held, FIONREAD, &n) == 0 && n == static_cast<int>(pending.size());
        }));

        const Result r = RunCli({"--list"}, {}, {"SERIAL_PORT_MAP=COM2=" + pty.SlavePath()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(LineOf(r.out, "COM2").find(c.state), std::string::npos) << r.out;

        termios after{};
        ASSERT_EQ(tcgetattr(held, &after), 0);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_oflag, before.c_oflag);
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(cfgetispeed(&after), B9600);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.c_cc), sizeof after.c_cc),
                  std::string(reinterpret_cast<const char*>(before.c_cc), sizeof before.c_cc));
        // The pending lines are all still there, in order.
        std::string got;
        char buffer[256];
        ssize_t n;
        while ((n = read(held, buffer, sizeof buffer)) > 0)
            got.append(buffer, static_cast<std::size_t>(n));
        EXPECT_EQ(got, pending);
        close(held);
    }
}

// A free port is "free": the listing's own look at it is not another program.
TEST(CliList, AFreePortIsFreeAndTheListNeverNamesItself) {
    testutil::Pty pty;
    const Result r = RunCli({"--list"}, {}, {"SERIAL_PORT_MAP=COM2=" + pty.SlavePath()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string line = LineOf(r.out, "COM2");
    EXPECT_EQ(line.substr(line.rfind("  ") + 2), "free") << r.out;
}

// Paths come from the environment: a newline in one cannot fake a row, an
// escape sequence never reaches the terminal. A loop of links is no missing
// device.
TEST(CliList, PrintsMappedPathsEscapedAndNamesALoopOfLinks) {
    const std::string dir = testing::TempDir() + "/list-loop-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string a = dir + "/a", b = dir + "/b";
    ASSERT_EQ(symlink(b.c_str(), a.c_str()), 0);
    ASSERT_EQ(symlink(a.c_str(), b.c_str()), 0);
    const std::string map =
        "COM2=/tmp/x\nCOM9  /dev/fake  free,COM3=/tmp/\x1b[2J\x1b]0;t\x07,COM4=" + a +
        ",COM5=/dev/\xc2\x9b"
        "31m,COM6=/tmp/порт,x\x1b[1m=y";
    const Result r = RunCli({"--list"}, {}, {"SERIAL_PORT_MAP=" + map});
    std::remove(a.c_str());
    std::remove(b.c_str());
    rmdir(dir.c_str());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const std::string& text : {r.out, r.err}) {
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
        EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
        EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
    }
    EXPECT_EQ(LineOf(r.out, "COM9"), "") << r.out;
    EXPECT_NE(LineOf(r.out, "COM2").find("/tmp/x\\x0ACOM9  /dev/fake  free"), std::string::npos)
        << r.out;
    EXPECT_NE(LineOf(r.out, "COM3").find("/tmp/\\x1B[2J\\x1B]0;t\\x07"), std::string::npos)
        << r.out;
    EXPECT_NE(LineOf(r.out, "COM4").find("a loop of symbolic links"), std::string::npos) << r.out;
    EXPECT_NE(LineOf(r.out, "COM5").find("/dev/\\xC2\\x9B31m"), std::string::npos) << r.out;
    EXPECT_NE(LineOf(r.out, "COM6").find("/tmp/порт  "), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("'x\\x1B[1m=y' is ignored"), std::string::npos) << r.err;
}

TEST(CliPrintable, EscapesControlsAndBrokenUtf8AndKeepsTheRest) {
    const struct {
        const char* name;
        std::string text, shown;
    } cases[] = {
        {"plain", "/dev/ttyUSB0 \\.\\COM9", "/dev/ttyUSB0 \\.\\COM9"},
        {"C0 controls", std::string("a\nb\r\t\0c", 7), "a\\x0Ab\\x0D\\x09\\x00c"},
        {"escape sequence", "\x1b[31mred", "\\x1B[31mred"},
        {"DEL", "a\x7f", "a\\x7F"},
        {"C1 control (CSI)",
         "\xc2\x9b"
         "1m",
         "\\xC2\\x9B1m"},
        {"Cyrillic and other letters", "порт €𝄞", "порт €𝄞"},
        {"no UTF-8", "\xff\xfe", "\\xFF\\xFE"},
        {"cut sequence", "\xd0", "\\xD0"},
        {"overlong", "\xc0\xaf", "\\xC0\\xAF"},
        {"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::Printable(c.text), c.shown) << c.name;
}

// The link's open failure names its reason, found as --list finds it.
TEST(CliOpen, AFailedOpenSaysWhy) {
    testutil::Pty held;
    const std::string dir = testing::TempDir() + "/open-why-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string loop = dir + "/loop", holderName = dir + "/a-holder-with-a-long-name";
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    ASSERT_EQ(symlink("/bin/sleep", holderName.c_str()), 0);
    // Another program holds the port, with the lock and a name longer than
    // the kernel's 15 characters.
    const int fd = open(held.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    testutil::Process holder(holderName, {"60"});  // inherits fd
    close(fd);
    // The holder's name is its program's once it has started.
    ASSERT_TRUE(testutil::WaitUntil([&] {
        std::string arg0;
        std::getline(std::ifstream("/proc/" + std::to_string(holder.Pid()) + "/cmdline"), arg0,
                     '\0');
        return arg0 == holderName;
    }));
    const std::string busy = "busy (open in another program: pid " + std::to_string(holder.Pid()) +
                             " a-holder-with-a-long-name)";

    const struct {
        const char* name;
        std::string port, reason;
    } cases[] = {
        {"held by another program", held.SlavePath(), busy},
        {"missing", "/dev/pts/no-such-pty", "missing (no such device)"},
        {"a loop of links", loop, "a loop of symbolic links (the path never reaches a device)"},
        {"a directory", dir, "not a serial port (a directory)"},
        {"no terminal", "/dev/null", "not a serial port (a device that is not a terminal)"},
        {"a name with no device", "COM255",
         "no device for this name (SERIAL_PORT_MAP names none and the default table ends at "
         "COM32)"},
        {"no port name", "port", "not a port name (COMn, \\\\.\\COMn or an absolute path)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = RunCli({c.port, "*pow=?#"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err,
                  "projector-cli: " + c.port + ": Ошибка открытия порта: " + c.reason + "\n");
    }
    // --list says the same of the held port.
    const Result list = RunCli({"--list"}, {}, {"SERIAL_PORT_MAP=COM2=" + held.SlavePath()});
    EXPECT_NE(LineOf(list.out, "COM2").find(busy), std::string::npos) << list.out;

    holder.Kill();
    std::remove(loop.c_str());
    std::remove(holderName.c_str());
    rmdir(dir.c_str());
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
