// OpenPort beyond the happy path: the line settings as the device sees them,
// the states left by a thread step that fails, and destroying an open
// component. The last two run in a child process of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/comm/link_harness.h"
#include "tests/util/pty.h"

using namespace linktest;

namespace {

// The master side of a pseudo-terminal reads and sets the slave's settings.
termios DeviceSettings(const testutil::Pty& pty) {
    termios t{};
    tcgetattr(pty.MasterFd(), &t);
    return t;
}

// Ends the child process of a death test with a message for the parent.
[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

void Check(bool ok, const std::string& what) {
    if (!ok) Fail(what);
}

std::string OpenResult(TComm32& comm) {
    try {
        return comm.OpenPort() ? "opened" : "no close event";
    } catch (const Exception& e) {
        return e.Message();
    }
}

// Takes every free file descriptor of the process but Spare, until released.
// The soft limit is lowered first so that there are few to take.
class FdSqueeze {
public:
    explicit FdSqueeze(int spare) {
        const int seed = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (seed < 0) Fail("cannot open /dev/null");
        FTaken.push_back(seed);
        for (;;) {
            const int fd = fcntl(seed, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) break;
            FTaken.push_back(fd);
        }
        for (int i = 0; i < spare && !FTaken.empty(); ++i) {
            close(FTaken.back());
            FTaken.pop_back();
        }
    }
    ~FdSqueeze() { Release(); }
    void Release() {
        for (int fd : FTaken) close(fd);
        FTaken.clear();
    }

    static void LowerLimit() {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur > 256) limit.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

private:
    std::vector<int> FTaken;
};

}  // namespace

TEST(Comm32Open, LineSettingsReachThePortAndTheRestIsKept) {
    struct Case {
        const char* what;
        Cardinal baudRate, bits, stopBits;
        speed_t speed;  // as the device sees it after the open
        bool twoStopBits;
    } cases[] = {
        {"the console's settings", 115200, 8, 1, B115200, false},
        {"two stop bits asked, one given", 9600, 8, 2, B9600, false},
        {"stop bits never set", 19200, 8, 0, B19200, false},
        {"only the low 8 bits of Bits", 57600, 0x108, 1, B57600, false},
        // A refused control block changes nothing, and the open goes on.
        {"baud rate never set", 0, 8, 1, B4800, true},
        {"bits never set", 9600, 0, 1, B4800, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testutil::Pty pty;
        termios before = DeviceSettings(pty);
        cfsetispeed(&before, B4800);
        cfsetospeed(&before, B4800);
        before.c_cflag |= CSTOPB | CRTSCTS;
        ASSERT_EQ(tcsetattr(pty.MasterFd(), TCSANOW, &before), 0);

        Link link(pty.SlavePath());
        link.comm.SetBaudRate(c.baudRate);
        link.comm.SetBits(c.bits);
        link.comm.SetStopBits(c.stopBits);
        ASSERT_TRUE(link.comm.OpenPort());
        const termios after = DeviceSettings(pty);
        EXPECT_EQ(cfgetospeed(&after), c.speed);
        EXPECT_EQ((after.c_cflag & CSTOPB) != 0, c.twoStopBits);
        EXPECT_NE(after.c_cflag & CRTSCTS, 0u) << "flow control is left as it was";

        ASSERT_TRUE(link.Send("ok"));
        EXPECT_EQ(pty.Read(2, 5s), "ok");
    }
}

// Nothing can make the thread objects fail on request, but a process out of
// file descriptors cannot make threads: the port and the close event are
// given exactly the descriptors they need, so that the thread step after
// them meets the limit. Runs in a child process; every object is gone
// before it exits.
static void ThreadStepFailures() {
    testutil::Pty pty;
    TempFile trace("threadstep");
    Link link(pty.SlavePath());
    link.comm.SetCommsLogFileName(trace.path);
    // A failed open leaves the trace file open; every later open
    // replaces it and so needs no descriptor of its own.
    auto openTraceFile = [&] {
        link.comm.SetCommPort("/dev/pts/no-such-port");
        Check(OpenResult(link.comm) == "Ошибка открытия порта", "open of the trace file");
        link.comm.SetCommPort(pty.SlavePath());
    };
    // A first open, receive and close on the real port: the sanitizers
    // learn the types they check before descriptors run out (they need
    // some of their own to look at memory they meet for the first time).
    Check(OpenResult(link.comm) == "opened", "first open");
    pty.Write("w");
    Check(link.WaitReceived(1), "first open: receive");
    link.comm.ClosePort();
    // A close while the receive thread re-arms may bring a hang-up
    // request; it belongs to this open, not to the ones below.
    PumpFor(50ms);
    link.blocks.clear();
    link.hangups = 0;
    openTraceFile();

    // The fewest spare descriptors with which the port and the close
    // event can be made: none is left for the receive thread.
    int spare = 0;
    std::string result;
    for (; spare < 64; ++spare) {
        FdSqueeze squeeze(spare);
        result = OpenResult(link.comm);
        if (result != "Ошибка открытия порта" && result != "no close event") break;
    }
    Check(result == "Unable to create Read thread",
          "spare " + std::to_string(spare) + ": " + result);
    Check(link.comm.CommHandle() != nullptr, "open without threads: port handle");
    Check(OpenResult(link.comm) == "Порт уже открыт", "open without threads: second open");
    Check(!link.comm.SendData("x", 1), "open without threads: SendData");
    link.comm.ClosePort();
    Check(link.comm.CommHandle() == nullptr, "open without threads: closed");
    auto lines = trace.Lines();
    Check(AnyStartsWith(lines, "Unable to create Read threadGetLastError returned: \""),
          "trace: Read thread line");
    Check(Contains(lines, "Write thread not created"), "trace: SendData line");
    Check(Contains(lines, "Stopping the Comm") && !Contains(lines, "Closing Read Thread "),
          "trace: close without threads");

    // One more: the receive thread is made, the transmit thread not.
    // The receive thread cannot make its events either and ends with
    // a hang-up request; the squeeze lasts until then.
    openTraceFile();  // ClosePort closed it
    {
        FdSqueeze squeeze(spare + 1);
        result = OpenResult(link.comm);
        Check(result == "Unable to create Write thread",
              "spare " + std::to_string(spare + 1) + ": " + result);
        Check(PumpUntil([&] { return link.hangups > 0; }), "receive thread only: hang-up");
    }
    Check(link.comm.CommHandle() != nullptr, "receive thread only: port handle");
    Check(OpenResult(link.comm) == "Порт уже открыт", "receive thread only: second open");
    Check(!link.comm.SendData("x", 1), "receive thread only: SendData");
    link.comm.ClosePort();
    lines = trace.Lines();
    Check(AnyStartsWith(lines, "Unable to create Write threadGetLastError returned: \""),
          "trace: Write thread line");
    Check(AnyStartsWith(lines, "Unable to CreateEvent: GetLastError returned: \""),
          "trace: receive thread's events");
    Check(Contains(lines, "Closing Read Thread ") && Contains(lines, "Read thread shutting down") &&
              !Contains(lines, "Closing Write Thread"),
          "trace: close with the receive thread only");

    // Everything was given back: a normal open works both ways.
    link.comm.SetCommsLogFileName("");
    link.hangups = 0;
    Check(OpenResult(link.comm) == "opened", "reopen");
    Check(link.Send("back"), "reopen: send");
    Check(pty.Read(4, 5s) == "back", "reopen: peer");
    pty.Write("again");
    Check(link.WaitReceived(5) && link.Received() == "again", "reopen: receive");
    link.comm.ClosePort();
}

TEST(Comm32Open, AFailedThreadStepLeavesThePortOpenUntilClosed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(30);  // a hang ends the child
            FdSqueeze::LowerLimit();
            ThreadStepFailures();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Comm32Open, DestroyingAnOpenComponentReturnsAndLeavesThePortOpen) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(30);  // a hang ends the child
            {
                testutil::Pty pty;
                auto* comm = new TComm32(nullptr);
                comm->SetCommPort(pty.SlavePath());
                Check(comm->OpenPort(), "open");
                delete comm;
                // The port is still held by the threads left running.
                TComm32 other(nullptr);
                other.SetCommPort(pty.SlavePath());
                Check(OpenResult(other) == "Ошибка открытия порта", "port still open");
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
