// Port names, what CreateFileA agrees to open, and exclusive opens.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/util/process.h"
#include "tests/win32/serial_fixture.h"

namespace {

// When started as the child of the exclusive-open test, this binary only
// tries to open the port named in the environment and exits with the result
// (0: opened, else the Win32 error code), before any test runs.
const int kChildMode = [] {
    const char* path = std::getenv("SERIAL_TEST_CHILD_OPEN");
    if (path == nullptr) return 0;
    HANDLE h = serialtest::OpenPort(path);
    _exit(h == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError() & 0xFF) : 0);
}();

}  // namespace

namespace serialtest {
namespace {

// Keeps SERIAL_PORT_MAP for one test and restores it afterwards.
class PortMapEnv {
public:
    explicit PortMapEnv(const char* value) {
        if (const char* old = std::getenv("SERIAL_PORT_MAP")) old_ = old;
        if (value) {
            setenv("SERIAL_PORT_MAP", value, 1);
        } else {
            unsetenv("SERIAL_PORT_MAP");
        }
    }
    ~PortMapEnv() {
        if (old_) {
            setenv("SERIAL_PORT_MAP", old_->c_str(), 1);
        } else {
            unsetenv("SERIAL_PORT_MAP");
        }
    }

private:
    std::optional<std::string> old_;
};

TEST(SerialPortMap, DefaultTableAndNameForms) {
    PortMapEnv env(nullptr);
    const std::pair<const char*, const char*> cases[] = {
        {"COM1", "/dev/ttyS0"},           {"COM8", "/dev/ttyS7"},
        {"com3", "/dev/ttyS2"},           {"\\\\.\\COM9", "/dev/ttyUSB0"},
        {"\\\\.\\com12", "/dev/ttyUSB3"}, {"COM24", "/dev/ttyUSB15"},
        {"COM25", "/dev/ttyACM0"},        {"\\\\.\\CoM32", "/dev/ttyACM7"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"}, {"/tmp/some file", "/tmp/some file"},
    };
    for (const auto& [name, path] : cases) {
        const auto resolved = win32ext::ResolvePortName(name);
        ASSERT_TRUE(resolved.has_value()) << name;
        EXPECT_EQ(*resolved, path) << name;
    }
    for (const char* name : {"COM33", "COM255"}) {
        EXPECT_FALSE(win32ext::ResolvePortName(name).has_value()) << name << ": not in the table";
    }
}

TEST(SerialPortMap, MalformedNamesResolveToNothing) {
    PortMapEnv env("COM0=/dev/pts/1,COM256=/dev/pts/2");
    for (const char* name :
         {"", "COM", "COM0", "COM256", "COM01", "COM1 ", " COM1", "COM1:", "COMx", "COM-1", "LPT1",
          "\\\\.\\", "\\\\?\\COM1", "\\.\\COM1", "dev/ttyS0", "ttyS0", "CON", "COM1000000000000"}) {
        EXPECT_FALSE(win32ext::ResolvePortName(name).has_value()) << "'" << name << "'";
        HANDLE h = OpenPort(name);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << name;
    }
}

TEST(SerialPortMap, EnvironmentOverridesTheTable) {
    PortMapEnv env(
        "COM1=/dev/pts/3, \\\\.\\com9 = /dev/ttyUSB7 ,garbage,COM2=relative/path,=/dev/x,"
        "COM40=/dev/pts/40,COM5=/dev/first,cOm5=/dev/second,COM6=");
    const std::pair<const char*, const char*> cases[] = {
        {"COM1", "/dev/pts/3"},   {"\\\\.\\COM1", "/dev/pts/3"},
        {"COM9", "/dev/ttyUSB7"}, {"COM2", "/dev/ttyS1"},  // malformed entry ignored
        {"COM40", "/dev/pts/40"},                          // beyond the table, only by the map
        {"COM5", "/dev/second"},                           // the later entry wins
        {"COM6", "/dev/ttyS5"},   {"COM3", "/dev/ttyS2"},
    };
    for (const auto& [name, path] : cases) {
        const auto resolved = win32ext::ResolvePortName(name);
        ASSERT_TRUE(resolved.has_value()) << name;
        EXPECT_EQ(*resolved, path) << name;
    }
}

TEST(SerialPortMap, MappedNameOpensThePty) {
    testutil::Pty pty;
    const std::string map = "COM77=" + pty.SlavePath();
    PortMapEnv env(map.c_str());
    HANDLE h = OpenPort("\\\\.\\COM77");
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(GetFileType(h), static_cast<DWORD>(FILE_TYPE_CHAR));
    Overlapped op;
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(h, "hi", 2, &n, &op.ov));
    EXPECT_EQ(pty.Read(2, std::chrono::seconds(5)), "hi");
    CloseHandle(h);
}

// A private directory with device nodes that clone system devices, watched
// with inotify, which reports every real open (not the O_PATH look-up).
class SerialRefusal : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/serial-refusal-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(inotify_, 0);
    }
    void TearDown() override {
        if (inotify_ >= 0) close(inotify_);
        std::filesystem::remove_all(dir_);
    }
    std::string Node(const char* name, unsigned major, unsigned minor) {
        const std::string path = dir_ + "/" + name;
        if (mknod(path.c_str(), S_IFCHR | 0666, makedev(major, minor)) != 0) return {};
        inotify_add_watch(inotify_, path.c_str(), IN_OPEN);
        return path;
    }
    bool OpenedSinceLastCheck() {
        char buffer[4096];
        bool any = false;
        while (read(inotify_, buffer, sizeof buffer) > 0) any = true;
        return any;
    }
    std::string dir_;
    int inotify_ = -1;
};

TEST_F(SerialRefusal, NonTerminalDevicesAreRefusedWithoutBeingOpened) {
    struct Case {
        const char* name;
        unsigned major, minor;
    };
    const Case devices[] = {
        {"null", 1, 3}, {"zero", 1, 5},    {"random", 1, 8}, {"ptmx", 5, 2},
        {"tty", 5, 0},  {"console", 5, 1}, {"tty1", 4, 1},   {"ptymaster", 128, 0},
    };
    for (const auto& d : devices) {
        const std::string path = Node(d.name, d.major, d.minor);
        if (path.empty()) GTEST_SKIP() << "cannot make device nodes here";
        OpenedSinceLastCheck();
        HANDLE h = OpenPort(path);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << d.name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_DEVICE)) << d.name;
        EXPECT_FALSE(OpenedSinceLastCheck()) << d.name << " was opened";
    }
    // The system's own nodes too, also through a symbolic link.
    const std::string link = dir_ + "/link-to-null";
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    for (const std::string& path : {std::string("/dev/null"), std::string("/dev/zero"), link}) {
        EXPECT_EQ(OpenPort(path), INVALID_HANDLE_VALUE) << path;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_DEVICE)) << path;
    }
}

TEST_F(SerialRefusal, FifoIsNeitherOpenedNorHeld) {
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    inotify_add_watch(inotify_, fifo.c_str(), IN_OPEN);
    EXPECT_EQ(OpenPort(fifo), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_DEVICE));
    EXPECT_FALSE(OpenedSinceLastCheck());
}

TEST_F(SerialRefusal, MissingPathsAndDirectories) {
    const struct {
        std::string path;
        DWORD error;
    } cases[] = {
        {dir_ + "/missing", ERROR_FILE_NOT_FOUND},
        {"/dev/ttyUSB-none", ERROR_FILE_NOT_FOUND},
        {dir_, ERROR_ACCESS_DENIED},
        {"/dev", ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OpenPort(c.path), INVALID_HANDLE_VALUE) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path;
    }
    // A regular file on the way is not a directory.
    const std::string file = dir_ + "/plain";
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(OpenPort(file + "/below"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(SerialRefusal, RegularFileOpensAsDiskFile) {
    const std::string file = dir_ + "/data.bin";
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("contents", f);
    std::fclose(f);
    HANDLE h = OpenPort(file);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(GetFileType(h), static_cast<DWORD>(FILE_TYPE_DISK));
    char buffer[16];
    DWORD n = 0;
    OVERLAPPED ov{};
    EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, &ov));
    EXPECT_EQ(std::string(buffer, n), "contents");
    DCB dcb{};
    EXPECT_FALSE(GetCommState(h, &dcb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(GetFileType(h), static_cast<DWORD>(FILE_TYPE_UNKNOWN));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(SerialOpen, OnlyOpenExistingIsSupported) {
    testutil::Pty pty;
    HANDLE h = CreateFileA(pty.SlavePath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           CREATE_ALWAYS, FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// This test program again, in the child mode of SERIAL_TEST_CHILD_OPEN: the
// status of its open of path.
int OpenInChildProcess(const std::string& path) {
    testutil::ProcessOptions options;
    options.env = {"SERIAL_TEST_CHILD_OPEN=" + path};
    options.arg0 = "serial-open-child";
    return testutil::Run("/proc/self/exe", {}, {}, options).exitCode;
}

TEST(SerialOpen, PortIsExclusiveAcrossHandlesAndProcesses) {
    testutil::Pty pty;
    HANDLE first = OpenPort(pty.SlavePath());
    ASSERT_NE(first, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(OpenPort(pty.SlavePath()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Through another name of the same device as well.
    const std::string map = "COM99=" + pty.SlavePath();
    {
        PortMapEnv env(map.c_str());
        EXPECT_EQ(OpenPort("COM99"), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    EXPECT_EQ(OpenInChildProcess(pty.SlavePath()), ERROR_ACCESS_DENIED);

    ASSERT_TRUE(CloseHandle(first));
    EXPECT_EQ(OpenInChildProcess(pty.SlavePath()), 0);
    HANDLE again = OpenPort(pty.SlavePath());
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(again);
}

// The errno of a plain open() of path by an unprivileged process (0: it
// opened), as a program that takes no lock would try it. Run as the user
// nobody when the test runs as root, whom the terminal's exclusive mode does
// not bind; -1 when that user cannot be taken.
int PlainOpenErrorUnprivileged(const std::string& path) {
    const auto tryOpen = [&] {
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return errno;
        close(fd);
        return 0;
    };
    if (geteuid() != 0) return tryOpen();
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(255);
        _exit(tryOpen());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 255)
        return -1;
    return WEXITSTATUS(status);
}

// The terminal's exclusive mode as a privileged open sees it; nothing when
// the test is not privileged.
std::optional<bool> ExclusiveMode(const std::string& path) {
    if (geteuid() != 0) return std::nullopt;
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    int on = 0;
    const bool ok = ioctl(fd, TIOCGEXCL, &on) == 0;
    close(fd);
    if (!ok) return std::nullopt;
    return on != 0;
}

// The lock binds only programs that take it: a terminal program, or a plain
// open(), is refused too while the port is open, and may open it again once
// it is closed.
TEST(SerialOpen, APlainOpenOfAnOpenPortIsRefusedUntilItCloses) {
    testutil::Pty pty;
    // So that only the exclusive mode can refuse the unprivileged opener.
    ASSERT_EQ(chmod(pty.SlavePath().c_str(), 0666), 0);
    HANDLE port = OpenPort(pty.SlavePath());
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
    const int whileOpen = PlainOpenErrorUnprivileged(pty.SlavePath());
    const std::optional<bool> modeWhileOpen = ExclusiveMode(pty.SlavePath());
    ASSERT_TRUE(CloseHandle(port));
    const int afterClose = PlainOpenErrorUnprivileged(pty.SlavePath());
    const std::optional<bool> modeAfterClose = ExclusiveMode(pty.SlavePath());

    if (modeWhileOpen) {
        EXPECT_TRUE(*modeWhileOpen);
        // A pty slave keeps the mode past its last close: the close ends it.
        EXPECT_FALSE(modeAfterClose.value_or(true));
    }
    if (whileOpen == -1) GTEST_SKIP() << "the user nobody is not available to try a plain open";
    EXPECT_EQ(whileOpen, EBUSY) << std::strerror(whileOpen);
    EXPECT_EQ(afterClose, 0) << std::strerror(afterClose);
}

// What the device took in while nobody had the port open (line noise, old
// replies a client left without reading) is not delivered to the next open.
TEST(SerialOpen, AFreshlyOpenedPortStartsWithAnEmptyReceiveQueue) {
    struct Case {
        const char* name;
        bool portOpenedBefore;  // a client opened the port and left without reading
        std::size_t oldBytes;
    } cases[] = {{"noise while nobody had the port open", false, 2048},
                 {"replies a client left unread", true, 1100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::Pty pty;
        if (c.portOpenedBefore) {
            HANDLE client = OpenPort(pty.SlavePath());
            ASSERT_NE(client, INVALID_HANDLE_VALUE);
            pty.Write(std::string(c.oldBytes, 'o'));
            // The layer's driver has taken them into its queue by now.
            ASSERT_TRUE(testutil::WaitUntil([&] {
                COMSTAT st{};
                DWORD errors = 0;
                return ClearCommError(client, &errors, &st) && st.cbInQue >= c.oldBytes;
            }));
            CloseHandle(client);
        } else {
            pty.Write(std::string(c.oldBytes, 'n'));
        }

        HANDLE port = OpenPort(pty.SlavePath());
        ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
        COMSTAT st{};
        DWORD errors = 0;
        ASSERT_TRUE(ClearCommError(port, &errors, &st));
        EXPECT_EQ(st.cbInQue, 0u);
        pty.Write("fresh");
        COMMTIMEOUTS t{0, 0, 2000, 0, 0};
        ASSERT_TRUE(SetCommTimeouts(port, &t));
        char buffer[4096];
        DWORD n = 0;
        OVERLAPPED ov{};
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!ReadFile(port, buffer, 5, &n, &ov)) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
            ASSERT_TRUE(GetOverlappedResult(port, &ov, &n, TRUE));
        }
        EXPECT_EQ(std::string(buffer, n), "fresh");
        CloseHandle(ov.hEvent);
        CloseHandle(port);
    }
}

}  // namespace
}  // namespace serialtest
