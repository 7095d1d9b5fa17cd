// A pending read while a thread already waits on its event: the input, the
// time-outs and the ends that other threads bring all reach the waiter with
// the same results as for a read nobody waits on, and the port keeps working
// for the operations that follow.
#include <ostream>
#include <string>
#include <thread>

#include "tests/win32/serial_fixture.h"

namespace serialtest {
namespace {

using SerialWaiter = PortTest;

// Runs action on another thread once the caller has had time to block in its
// wait; joins on destruction.
class Later {
public:
    template <class Action>
    explicit Later(Action action)
        : thread_([action] {
              std::this_thread::sleep_for(100ms);
              action();
          }) {}
    ~Later() { thread_.join(); }

private:
    std::thread thread_;
};

// Waits on op's event (generously) and gives its outcome: the bytes, or the
// error code in angle brackets.
std::string WaitAndFinish(HANDLE port, Overlapped& op, const char* buffer) {
    if (WaitForSingleObject(op.ov.hEvent, 10000) != WAIT_OBJECT_0) return "<not signalled>";
    DWORD n = 0;
    if (!GetOverlappedResult(port, &op.ov, &n, FALSE))
        return "<" + std::to_string(GetLastError()) + ">";
    return std::string(buffer, n);
}

struct WaitedReadCase {
    const char* name;
    COMMTIMEOUTS timeouts;
    DWORD count;
    const char* sent;
    const char* result;  // of the read the thread waited for
    const char* rest;    // what the next read then finds queued
};

void PrintTo(const WaitedReadCase& c, std::ostream* os) { *os << c.name; }

class WaitedRead : public SerialWaiter, public ::testing::WithParamInterface<WaitedReadCase> {};

TEST_P(WaitedRead, EndsByItsRulesAndLeavesTheRestQueued) {
    const WaitedReadCase& c = GetParam();
    COMMTIMEOUTS t = c.timeouts;
    ASSERT_TRUE(SetCommTimeouts(port_, &t));
    char buffer[64] = {};
    Overlapped op;
    StartPendingRead(op, buffer, c.count);
    {
        Later send([&] { pty_.Write(c.sent); });
        EXPECT_EQ(WaitAndFinish(port_, op, buffer), c.result);
    }
    const std::string rest = c.rest;
    if (rest.empty()) return;
    ASSERT_TRUE(WaitQueued(static_cast<DWORD>(rest.size())));
    COMMTIMEOUTS immediate{MAXDWORD, 0, 0, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(port_, &immediate));
    DWORD n = 0;
    Overlapped next;
    ASSERT_TRUE(ReadFile(port_, buffer, sizeof buffer, &n, &next.ov));
    EXPECT_EQ(std::string(buffer, n), rest);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitedRead,
    ::testing::Values(
        // The interval time-out starts with the first byte the waiter took.
        WaitedReadCase{"IntervalAfterAByte", {40, 0, 0, 0, 0}, 64, "a", "a", ""},
        WaitedReadCase{"TotalTimeOut", {0, 0, 1500, 0, 0}, 64, "ab", "ab", ""},
        WaitedReadCase{"FullBufferLeavesTheRest", {0, 0, 0, 0, 0}, 3, "abcde", "abc", "de"},
        WaitedReadCase{"FirstByteForm", {MAXDWORD, MAXDWORD, 5000, 0, 0}, 64, "q", "q", ""},
        WaitedReadCase{"TotalWithNothingSent", {0, 0, 150, 0, 0}, 64, "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct WaitedEndCase {
    const char* name;
    void (*end)(HANDLE port, Overlapped& op, testutil::Pty& pty);
    DWORD error;
};

void PrintTo(const WaitedEndCase& c, std::ostream* os) { *os << c.name; }

class WaitedEnd : public SerialWaiter, public ::testing::WithParamInterface<WaitedEndCase> {};

// Another thread ends the read while this one waits on its event.
TEST_P(WaitedEnd, ReachesTheWaiterWithItsError) {
    SetTimeouts(0);
    char buffer[64];
    Overlapped op;
    StartPendingRead(op, buffer, sizeof buffer);
    {
        Later end([&] { GetParam().end(port_, op, pty_); });
        EXPECT_EQ(WaitAndFinish(port_, op, buffer), "<" + std::to_string(GetParam().error) + ">");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitedEnd,
    ::testing::Values(
        WaitedEndCase{"CancelIoEx",
                      [](HANDLE port, Overlapped& op, testutil::Pty&) { CancelIoEx(port, &op.ov); },
                      ERROR_OPERATION_ABORTED},
        WaitedEndCase{
            "PurgeRxAbort",
            [](HANDLE port, Overlapped&, testutil::Pty&) { PurgeComm(port, PURGE_RXABORT); },
            ERROR_OPERATION_ABORTED},
        WaitedEndCase{"HangUp", [](HANDLE, Overlapped&, testutil::Pty& pty) { pty.CloseMaster(); },
                      ERROR_DEVICE_NOT_CONNECTED}),
    [](const auto& info) { return std::string(info.param.name); });

// After a read that a waiter completed, input that comes while nothing is
// pending still fires the comm event and waits, in order, for the next read.
TEST_F(SerialWaiter, InputAfterAWaitedReadReachesTheCommEventAndTheNextRead) {
    SetTimeouts(0);
    char buffer[64];
    Overlapped op;
    StartPendingRead(op, buffer, 1);
    {
        Later send([&] { pty_.Write("1"); });
        ASSERT_EQ(WaitAndFinish(port_, op, buffer), "1");
    }
    ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR));
    DWORD mask = 0;
    Overlapped event;
    ASSERT_FALSE(WaitCommEvent(port_, &mask, &event.ov));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    pty_.Write("23");
    ASSERT_TRUE(event.Signalled(10000));
    DWORD n = 0;
    ASSERT_TRUE(GetOverlappedResult(port_, &event.ov, &n, FALSE));
    EXPECT_EQ(mask, static_cast<DWORD>(EV_RXCHAR));

    pty_.Write("45");
    ASSERT_TRUE(WaitQueued(4));
    Overlapped next;
    ASSERT_TRUE(ReadFile(port_, buffer, 4, &n, &next.ov));
    EXPECT_EQ(std::string(buffer, n), "2345");
}

// Input that came while nothing was pending satisfies the next read at once,
// as on Windows, wherever it waits: after a read a waiter completed, the
// driver does not poll the tty, so the bytes may still be there.
TEST_F(SerialWaiter, InputThatCameSatisfiesTheNextReadAtOnce) {
    SetTimeouts(0);
    char buffer[64];
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Overlapped op;
        StartPendingRead(op, buffer, 1);
        {
            Later send([&] { pty_.Write("1"); });
            ASSERT_EQ(WaitAndFinish(port_, op, buffer), "1");
        }
        pty_.Write("2345");
        std::this_thread::sleep_for(300ms);  // the bytes reach the tty
        Overlapped next;
        DWORD n = 0;
        ASSERT_TRUE(ReadFile(port_, buffer, 4, &n, &next.ov)) << GetLastError();
        EXPECT_EQ(std::string(buffer, n), "2345");
    }
}

// The event of a finished read, waited on again for something else, is not
// signalled by input for the port, which stays for the next read.
TEST_F(SerialWaiter, TheEventOfAFinishedReadIsNotSignalledByLaterInput) {
    SetTimeouts(0);
    char buffer[64];
    Overlapped op;
    StartPendingRead(op, buffer, 1);
    {
        Later send([&] { pty_.Write("1"); });
        ASSERT_EQ(WaitAndFinish(port_, op, buffer), "1");
    }
    ASSERT_TRUE(ResetEvent(op.ov.hEvent));
    {
        Later send([&] { pty_.Write("xy"); });
        EXPECT_EQ(WaitForSingleObject(op.ov.hEvent, 400), static_cast<DWORD>(WAIT_TIMEOUT));
    }
    ASSERT_TRUE(WaitQueued(2));
    DWORD n = 0;
    Overlapped next;
    ASSERT_TRUE(ReadFile(port_, buffer, 2, &n, &next.ov));
    EXPECT_EQ(std::string(buffer, n), "xy");
}

// Two threads waiting on one read's event both see it complete.
TEST_F(SerialWaiter, TwoWaitersOnOneReadBothWake) {
    SetTimeouts(0);
    char buffer[64];
    Overlapped op;
    StartPendingRead(op, buffer, 2);
    DWORD other = WAIT_FAILED;
    std::thread second([&] { other = WaitForSingleObject(op.ov.hEvent, 10000); });
    {
        Later send([&] { pty_.Write("ok"); });
        EXPECT_EQ(WaitAndFinish(port_, op, buffer), "ok");
    }
    second.join();
    EXPECT_EQ(other, static_cast<DWORD>(WAIT_OBJECT_0));
}

}  // namespace
}  // namespace serialtest

namespace serialtest {
namespace {

// A thread still waiting on the event of an earlier read takes no time-out
// of a later read on the same port from the driver: that read ends by its
// total time-out, not when the waiter gives up.
TEST_F(SerialWaiter, ALaterReadEndsByItsOwnTimeOutWhileAnOldEventIsWaitedOn) {
    SetTimeouts(0);
    char buffer[64];
    Overlapped old, first, second;
    StartPendingRead(old, buffer, 1);
    pty_.Write("o");
    ASSERT_TRUE(old.Signalled(10000));
    DWORD n = 0;
    ASSERT_TRUE(GetOverlappedResult(port_, &old.ov, &n, FALSE));
    ASSERT_TRUE(ResetEvent(old.ov.hEvent));

    StartPendingRead(first, buffer, sizeof buffer);
    DWORD waited = WAIT_FAILED;
    std::thread waiter([&] { waited = WaitForSingleObject(old.ov.hEvent, 20000); });
    std::this_thread::sleep_for(100ms);  // the waiter is in its wait
    ASSERT_TRUE(CancelIoEx(port_, &first.ov));
    ASSERT_TRUE(first.Signalled(10000));
    EXPECT_FALSE(GetOverlappedResult(port_, &first.ov, &n, FALSE));

    // Asked for without a wait of its own, which would keep its time-out.
    SetTimeouts(0, 0, 200);
    StartPendingRead(second, buffer, sizeof buffer);
    BOOL done = FALSE;
    for (int i = 0; i < 1000 && !done; ++i) {
        done = GetOverlappedResult(port_, &second.ov, &n, FALSE);
        if (!done) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
            Sleep(10);
        }
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(n, 0u);
    SetEvent(old.ov.hEvent);
    waiter.join();
    EXPECT_EQ(waited, static_cast<DWORD>(WAIT_OBJECT_0));
}

}  // namespace
}  // namespace serialtest
