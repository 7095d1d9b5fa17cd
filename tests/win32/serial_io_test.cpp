// Overlapped reads and writes on a port, purge, close and hang-up, against a
// pseudo-terminal whose master plays the device.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/win32/serial_fixture.h"

namespace serialtest {
namespace {

using SerialIo = PortTest;

// Both failure codes of Finish are negative (-1 for a failed result, -2 for an event not signalled
// in time). They become a visible word, because a negative length would turn into a huge size in
// the string constructor. Zero gives an empty string, so a read that ends empty stays distinct
// from one that fails.
std::string Got(const char* buffer, long n) {
    return n < 0 ? std::string("<failed>") : std::string(buffer, n);
}

TEST_F(SerialIo, IntervalTimeoutGroupsBurstsAndSplitsSpacedBytes) {
    // The multiplier and constant default to zero, so these reads have no total time-out. The
    // buffer is much larger than the data, which leaves the 50 ms gap after the last byte as what
    // ends them.
    SetTimeouts(50);
    char buffer[2048];

    // A burst arrives as one block.
    Overlapped burst;
    StartPendingRead(burst, buffer, sizeof buffer);
    pty_.Write("burst of bytes");
    EXPECT_EQ(Got(buffer, Finish(burst)), "burst of bytes");

    // Bytes spaced far wider than the interval end separate reads.
    Overlapped first, second;
    StartPendingRead(first, buffer, sizeof buffer);
    pty_.Write("x");
    EXPECT_EQ(Got(buffer, Finish(first)), "x");
    std::this_thread::sleep_for(300ms);
    StartPendingRead(second, buffer, sizeof buffer);
    pty_.Write("y");
    EXPECT_EQ(Got(buffer, Finish(second)), "y");
}

TEST_F(SerialIo, ReadSpacedWiderThanIntervalEndsBeforeTheSecondByte) {
    SetTimeouts(40);
    char buffer[64];
    Overlapped op;
    StartPendingRead(op, buffer, sizeof buffer);
    pty_.Write("a");
    // Ten intervals pass between the bytes. Finish is called only after "b" is written, yet must
    // still report one byte: the result was fixed when the read ended, not when it is asked for.
    std::this_thread::sleep_for(400ms);  // the read ends meanwhile
    pty_.Write("b");
    EXPECT_EQ(Got(buffer, Finish(op)), "a");
    // The second byte waits in the queue for the next read.
    ASSERT_TRUE(WaitQueued(1));
    DWORD n = 0;
    Overlapped next;
    // One byte is asked for and one is queued, so the read is satisfied in full and returns TRUE
    // without waiting for an interval. Without the wait above it could find the queue empty and go
    // pending.
    ASSERT_TRUE(ReadFile(port_, buffer, 1, &n, &next.ov));
    EXPECT_EQ(std::string(buffer, n), "b");
}

TEST_F(SerialIo, MaxdwordIntervalReturnsAtOnceEvenWithNothingQueued) {
    SetTimeouts(MAXDWORD);
    char buffer[64];
    Overlapped op;
    // Starts at a value the call cannot leave by chance, so that the zero checked below shows the
    // count was really stored.
    DWORD n = 99;
    ASSERT_TRUE(ReadFile(port_, buffer, sizeof buffer, &n, &op.ov));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(op.Signalled());

    pty_.Write("12345");
    // A read in this mode takes whatever is queued at that moment, so all five bytes must be there
    // first or it could return fewer. The record can be used again because its first read has
    // already completed.
    ASSERT_TRUE(WaitQueued(5));
    ASSERT_TRUE(ReadFile(port_, buffer, sizeof buffer, &n, &op.ov));
    EXPECT_EQ(std::string(buffer, n), "12345");
    DWORD viaResult = 0;
    ASSERT_TRUE(GetOverlappedResult(port_, &op.ov, &viaResult, FALSE));
    EXPECT_EQ(viaResult, 5u);
}

TEST_F(SerialIo, IntervalZeroCompletesOnlyWhenTheBufferIsFull) {
    SetTimeouts(0);
    char buffer[10];
    Overlapped op;
    StartPendingRead(op, buffer, sizeof buffer);
    pty_.Write("abcd");
    // Four of ten bytes have come. With every time-out at zero, no pause on the line may end the
    // read, so after 200 ms it is still incomplete and its event is unset.
    std::this_thread::sleep_for(200ms);
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(port_, &op.ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    EXPECT_FALSE(op.Signalled());
    // Nine more bytes make thirteen: six fill the buffer and end the read, and three are left
    // over. The next read asks for exactly those three, since a larger one would stay pending
    // without a time-out.
    pty_.Write("efghijKLM");
    EXPECT_EQ(Got(buffer, Finish(op)), "abcdefghij");
    // The rest stays queued.
    ASSERT_TRUE(WaitQueued(3));
    ASSERT_TRUE(ReadFile(port_, buffer, 3, &n, &op.ov));
    EXPECT_EQ(std::string(buffer, n), "KLM");
}

TEST_F(SerialIo, ReadSatisfiedFromTheQueueCompletesAtOnce) {
    SetTimeouts(25);
    std::string data(3000, '\0');
    // The alphabet repeats every 26 bytes, so most shifts in position show up in the comparison.
    // The first read takes bytes 0 to 2047; the remaining 952 start at index 2048, which is 'u'
    // because 2048 % 26 is 20.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    pty_.Write(data);
    ASSERT_TRUE(WaitQueued(3000));
    std::vector<char> buffer(2048);
    Overlapped op;
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(port_, buffer.data(), 2048, &n, &op.ov));
    EXPECT_EQ(n, 2048u);
    EXPECT_TRUE(op.Signalled());
    EXPECT_EQ(std::string(buffer.data(), n), data.substr(0, 2048));
    // The remainder is less than asked for: pending, then ended by the interval.
    Overlapped rest;
    const BOOL atOnce = ReadFile(port_, buffer.data(), 2048, &n, &rest.ov);
    ASSERT_FALSE(atOnce);
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(Got(buffer.data(), Finish(rest)), data.substr(2048));
}

TEST_F(SerialIo, TotalTimeoutEndsAnEmptyReadSuccessfully) {
    // The total is 0 * 16 + 100 = 100 ms. An expired total counts as success with zero bytes, so
    // Finish gives 0 and not -1.
    SetTimeouts(0, 0, 100);
    char buffer[16];
    Overlapped op;
    StartPendingRead(op, buffer, sizeof buffer);
    EXPECT_EQ(Finish(op), 0);
}

// Total time-outs of reads and writes, multiplier * count + constant ms, on
// a line where nothing arrives and the peer never reads. A total beyond the
// clock's range never passes; one that fits ends the operation as a success
// with what it got.
struct TotalTimeoutCase {
    const char* name;
    bool write;
    DWORD multiplier;
    DWORD constant;
    DWORD count;
    bool endsByItself;  // within the test's wait
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it, the
// struct would be shown as raw bytes.
void PrintTo(const TotalTimeoutCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter. TestWithParam would bring a second ::testing::Test
// base next to the one from PortTest.
class SerialTotalTimeout : public PortTest,
                           public ::testing::WithParamInterface<TotalTimeoutCase> {};

TEST_P(SerialTotalTimeout, BeyondTheClocksRangeIsNeverAndAFittingTotalEndsTheOperation) {
    const TotalTimeoutCase& c = GetParam();
    // All fields start at zero, so there is no interval time-out and only the direction under test
    // has a total. The read cases then depend on the total alone, as nothing is ever sent to the
    // port.
    COMMTIMEOUTS t{};
    if (c.write) {
        t.WriteTotalTimeoutMultiplier = c.multiplier;
        t.WriteTotalTimeoutConstant = c.constant;
    } else {
        t.ReadTotalTimeoutMultiplier = c.multiplier;
        t.ReadTotalTimeoutConstant = c.constant;
    }
    ASSERT_TRUE(SetCommTimeouts(port_, &t));

    // The write cases use a million bytes, more than the line takes while the peer never reads.
    // That is why the write must go pending here rather than complete at once.
    std::vector<char> buffer(c.count, 'w');
    Overlapped op;
    DWORD n = 0;
    const BOOL atOnce = c.write ? WriteFile(port_, buffer.data(), c.count, &n, &op.ov)
                                : ReadFile(port_, buffer.data(), c.count, &n, &op.ov);
    ASSERT_FALSE(atOnce) << "completed at once with " << n << " bytes";
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));

    if (c.endsByItself) {
        ASSERT_TRUE(op.Signalled(10000));
        ASSERT_TRUE(GetOverlappedResult(port_, &op.ov, &n, FALSE));
        // A write whose total runs out succeeds with a short count: the line took some bytes
        // before it filled up, but not all. A caller must compare the count with what it asked
        // for, as the return value alone does not show the loss.
        if (c.write) {
            EXPECT_GT(n, 0u);
            EXPECT_LT(n, c.count);
        } else {
            EXPECT_EQ(n, 0u);
        }
        return;
    }
    EXPECT_FALSE(op.Signalled(300)) << "ended with " << op.ov.InternalHigh << " bytes";
    // The buffer and record are locals that go out of scope before TearDown closes the port, so
    // the operation has to be ended here. Both abort flags are given because the case may be a
    // read or a write.
    ASSERT_TRUE(PurgeComm(port_, PURGE_RXABORT | PURGE_TXABORT));
    // A cancelled operation may complete a little after the purge returns.
    EXPECT_FALSE(GetOverlappedResult(port_, &op.ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

// Totals that must not wrap or overflow. For example, 0x80000000 * 0x400000 + 5 is 2^53 + 5 ms;
// cut to 32 bits it would be 5 ms and the read would end almost at once. The large write
// multiplier gives 2^24 * 1000000 ms, which in nanoseconds exceeds a signed 64-bit value. The two
// cases that do end have totals of 1 * 10 + 50 = 60 ms and 100 ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerialTotalTimeout,
    ::testing::Values(
        TotalTimeoutCase{"ReadMaxMultiplier4096", false, MAXDWORD, 0, 4096, false},
        TotalTimeoutCase{"ReadMaxMultiplierMaxConstant4096", false, MAXDWORD, MAXDWORD, 4096,
                         false},
        TotalTimeoutCase{"ReadMaxMultiplierOneByte", false, MAXDWORD, 0, 1, false},
        TotalTimeoutCase{"ReadTotal2Pow53MsFitsTheClock", false, 0x80000000u, 5, 0x400000, false},
        TotalTimeoutCase{"ReadMaxConstantOnly", false, 0, MAXDWORD, 16, false},
        TotalTimeoutCase{"ReadSmallTotalEnds", false, 1, 50, 10, true},
        TotalTimeoutCase{"WriteMaxMultiplier1000000", true, MAXDWORD, 0, 1000000, false},
        TotalTimeoutCase{"WriteMaxMultiplierMaxConstant1000000", true, MAXDWORD, MAXDWORD, 1000000,
                         false},
        TotalTimeoutCase{"WriteLargeMultiplier", true, 1u << 24, 0, 1000000, false},
        TotalTimeoutCase{"WriteSmallTotalEndsShort", true, 0, 100, 1000000, true}),
    [](const ::testing::TestParamInfo<TotalTimeoutCase>& info) {
        // The name becomes part of the test's name, so each must be unique and hold only letters,
        // digits and underscores.
        return std::string(info.param.name);
    });

TEST_F(SerialIo, GetOverlappedResultWaitsWhenAsked) {
    SetTimeouts(0);
    char buffer[4];
    Overlapped op;
    StartPendingRead(op, buffer, sizeof buffer);
    std::thread peer([&] {
        std::this_thread::sleep_for(100ms);
        pty_.Write("wxyz");
    });
    DWORD n = 0;
    // EXPECT, not ASSERT: a fatal failure would return from the test before the join, and
    // destroying a joinable std::thread terminates the process.
    EXPECT_TRUE(GetOverlappedResult(port_, &op.ov, &n, TRUE));
    peer.join();
    EXPECT_EQ(std::string(buffer, n), "wxyz");
}

TEST_F(SerialIo, ReadArgumentsThatAreRefused) {
    char buffer[8];
    DWORD n = 0;
    // The port was opened for overlapped use, so a read without a record is refused instead of
    // blocking.
    EXPECT_FALSE(ReadFile(port_, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    SetTimeouts(0);
    Overlapped first, second;
    StartPendingRead(first, buffer, sizeof buffer);
    char other[8];
    // Only one read may be pending on a port. The second is refused at once with the same error
    // and is not queued behind the first.
    EXPECT_FALSE(ReadFile(port_, other, sizeof other, &n, &second.ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The first read is still pending on a local buffer and record, which are destroyed before
    // TearDown runs.
    ClosePort();
}

TEST_F(SerialIo, EveryByteValuePassesUnchangedBothWays) {
    std::string all;
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(round ? 255 - i : i));
    all += "\xff\xff\x00\xff";  // what marked input looks like

    SetTimeouts(100);
    std::vector<char> buffer(all.size());
    Overlapped op;
    DWORD n = 0;
    if (!ReadFile(port_, buffer.data(), static_cast<DWORD>(buffer.size()), &n, &op.ov)) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        // Written only after the read is pending. One read must then return everything, so no gap
        // within the data may reach the 100 ms interval.
        pty_.Write(all);
        const long got = Finish(op);
        ASSERT_EQ(got, static_cast<long>(all.size()));
    }
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), all);

    Overlapped w;
    if (!WriteFile(port_, all.data(), static_cast<DWORD>(all.size()), &n, &w.ov)) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    EXPECT_EQ(pty_.Read(all.size(), 5s), all);
}

TEST_F(SerialIo, WriteMeetingBackPressureCompletesWhenThePeerDrains) {
    std::string data(256 * 1024, '\0');
    // i * 7 alone repeats every 256 bytes; adding i / 251 shifts the pattern, so a lost or doubled
    // block is noticed. Index 0 gives 0, while index 256 gives 1792 + 1, which is 1 as a byte.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    Overlapped op;
    DWORD n = 0;
    ASSERT_FALSE(WriteFile(port_, data.data(), static_cast<DWORD>(data.size()), &n, &op.ov));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(GetOverlappedResult(port_, &op.ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    EXPECT_FALSE(op.Signalled());

    // The peer has to drain before Finish is called, because the write cannot end while the line
    // is full.
    const std::string received = pty_.Read(data.size(), 20s);
    EXPECT_EQ(Finish(op), static_cast<long>(data.size()));
    // Compared inside EXPECT_TRUE so that a failure prints the size received and not two strings
    // of 256 KiB.
    EXPECT_TRUE(received == data) << "received " << received.size() << " bytes";
}

TEST_F(SerialIo, ZeroByteWriteCompletesAtOnce) {
    Overlapped op;
    DWORD n = 5;
    EXPECT_TRUE(WriteFile(port_, "", 0, &n, &op.ov));
    EXPECT_EQ(n, 0u);
    // The event is set even though nothing was sent; a caller that always waits on it would
    // otherwise hang.
    EXPECT_TRUE(op.Signalled());
}

TEST_F(SerialIo, PurgeAbortsThePendingReadAndNeverTouchesItsBufferAgain) {
    SetTimeouts(0);
    char buffer[16];
    // A known filling makes any byte written into the buffer after the abort visible.
    std::memset(buffer, '-', sizeof buffer);
    Overlapped op;
    StartPendingRead(op, buffer, sizeof buffer);
    ASSERT_TRUE(PurgeComm(port_, PURGE_RXABORT | PURGE_RXCLEAR));
    DWORD n = 0;
    // As on Windows, the cancelled read may end after the purge returns.
    EXPECT_FALSE(GetOverlappedResult(port_, &op.ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));

    // Later input goes to the queue, not into the abandoned buffer.
    const ULONG_PTR status = op.ov.Internal;
    pty_.Write("late bytes");
    ASSERT_TRUE(WaitQueued(10));
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(16, '-'));
    EXPECT_EQ(op.ov.Internal, status);
}

TEST_F(SerialIo, PurgeClearsTheReceiveQueue) {
    pty_.Write("stale");
    // The purge can only discard what has arrived. Without this wait "stale" could come in after
    // it and be counted as new input.
    ASSERT_TRUE(WaitQueued(5));
    ASSERT_TRUE(PurgeComm(port_, PURGE_RXCLEAR));
    COMSTAT st{};
    DWORD errors = 0;
    ASSERT_TRUE(ClearCommError(port_, &errors, &st));
    EXPECT_EQ(st.cbInQue, 0u);
    pty_.Write("fresh");
    ASSERT_TRUE(WaitQueued(5));
    SetTimeouts(MAXDWORD);
    char buffer[16];
    Overlapped op;
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(port_, buffer, sizeof buffer, &n, &op.ov));
    EXPECT_EQ(std::string(buffer, n), "fresh");

    // 0x10 is none of the four purge flags, and an unknown bit makes the whole call fail.
    EXPECT_FALSE(PurgeComm(port_, 0x10));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(SerialIo, PurgeAbortsThePendingWrite) {
    std::string data(256 * 1024, 'w');
    Overlapped op;
    DWORD n = 0;
    ASSERT_FALSE(WriteFile(port_, data.data(), static_cast<DWORD>(data.size()), &n, &op.ov));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(PurgeComm(port_, PURGE_TXABORT | PURGE_TXCLEAR));
    EXPECT_FALSE(GetOverlappedResult(port_, &op.ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_LT(n, data.size());
    // Draining the peer now must not resume the aborted write.
    const std::string drained = pty_.ReadUntilQuiet(200ms);
    EXPECT_LT(drained.size(), data.size());
    Overlapped again;
    // With the line drained, two bytes fit at once. That exactly "ok" comes out next shows no
    // remainder of the aborted write was sent ahead of it.
    EXPECT_TRUE(WriteFile(port_, "ok", 2, &n, &again.ov));
    EXPECT_EQ(pty_.Read(2, 5s), "ok");
}

TEST_F(SerialIo, CancelIoExEndsTheNamedOperationOrAll) {
    SetTimeouts(0);
    char buffer[16];
    std::memset(buffer, '-', sizeof buffer);
    Overlapped read, wait;
    StartPendingRead(read, buffer, sizeof buffer);
    // The wait is for line errors, which this test never causes, so only a cancel can end it.
    ASSERT_TRUE(SetCommMask(port_, EV_ERR));
    DWORD mask = 0;
    ASSERT_FALSE(WaitCommEvent(port_, &mask, &wait.ov));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));

    // The named record only: the wait stays pending.
    ASSERT_TRUE(CancelIoEx(port_, &read.ov));
    DWORD error = 0;
    EXPECT_EQ(Finish(read, &error), -1);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_FALSE(wait.Signalled(50));

    // Null: everything on the handle.
    ASSERT_TRUE(CancelIoEx(port_, nullptr));
    EXPECT_EQ(Finish(wait, &error), -1);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));

    // Nothing is pending any more. The handle and the record are still good, but a cancel that
    // finds no operation fails with its own error.
    EXPECT_FALSE(CancelIoEx(port_, &read.ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
    pty_.Write("late");
    ASSERT_TRUE(WaitQueued(4));
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(16, '-'));
}

// A read left pending by a thread that ends is cancelled with it, whichever
// way the thread was made, and never writes into the ended thread's buffer.
class SerialThreadEnd : public PortTest, public ::testing::WithParamInterface<bool> {};

// Carries the arguments into the thread and its error back out. The buffer and record belong to
// the test and outlive the thread, so they can be examined after it has ended.
struct ReadStart {
    HANDLE port;
    char* buffer;
    OVERLAPPED* ov;
    DWORD error = 0;
};

DWORD WINAPI StartReadAndEnd(LPVOID param) {
    auto* start = static_cast<ReadStart*>(param);
    DWORD n = 0;
    // The last error is kept per thread, so it must be fetched here; the test's own thread would
    // not see it. The count of 16 matches the test's buffer.
    if (!ReadFile(start->port, start->buffer, 16, &n, start->ov)) start->error = GetLastError();
    return 0;
}

TEST_P(SerialThreadEnd, PendingReadIsCancelledWhenItsThreadEnds) {
    SetTimeouts(0);
    std::vector<char> buffer(16, '-');
    Overlapped op;
    ReadStart start{port_, buffer.data(), &op.ov};
    // True makes the thread through the layer's CreateThread, false through std::thread. Both
    // branches wait for its end, so the cancellation checked below is due to that and not to a
    // purge or close.
    if (GetParam()) {
        HANDLE thread = CreateThread(nullptr, 0, StartReadAndEnd, &start, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        ASSERT_EQ(WaitForSingleObject(thread, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
        CloseHandle(thread);
    } else {
        std::thread(StartReadAndEnd, &start).join();
    }
    // Had the read completed or been refused, there would be nothing to cancel and the checks
    // below would mean nothing.
    ASSERT_EQ(start.error, static_cast<DWORD>(ERROR_IO_PENDING));
    DWORD error = 0;
    EXPECT_EQ(Finish(op, &error), -1);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    pty_.Write("late");
    ASSERT_TRUE(WaitQueued(4));
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(16, '-'));
}

INSTANTIATE_TEST_SUITE_P(Threads, SerialThreadEnd, ::testing::Values(true, false),
                         [](const auto& info) {
                             return info.param ? "CreateThread" : "StdThread";
                         });

TEST_F(SerialIo, ClosedHandleIsInvalidAndPendingWorkIsAborted) {
    SetTimeouts(0);
    char buffer[8];
    std::memset(buffer, '-', sizeof buffer);
    Overlapped op;
    StartPendingRead(op, buffer, sizeof buffer);
    // Keeps the closed value for the calls below, while port_ is reset so that TearDown does not
    // close it a second time.
    HANDLE stale = port_;
    ASSERT_TRUE(CloseHandle(port_));
    port_ = INVALID_HANDLE_VALUE;
    // Checked without any waiting: CloseHandle must have ended the pending read by the time it
    // returns, whereas a purge may let it end a little later. The error is read from the record
    // itself because the closed handle can no longer be asked.
    EXPECT_TRUE(op.Signalled());
    EXPECT_EQ(op.ov.Internal, static_cast<ULONG_PTR>(ERROR_OPERATION_ABORTED));
    pty_.Write("after close");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(8, '-'));

    DWORD n = 0, mask = 0, errors = 0;
    DCB dcb{};
    COMMTIMEOUTS t{};
    // Its event is created after the close. The checks below therefore also fail if a new handle
    // takes over the closed value, since closing the stale handle would then succeed.
    Overlapped other;
    const auto invalid = static_cast<DWORD>(ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ReadFile(stale, buffer, 1, &n, &other.ov));
    EXPECT_EQ(GetLastError(), invalid);
    EXPECT_FALSE(WriteFile(stale, "x", 1, &n, &other.ov));
    EXPECT_EQ(GetLastError(), invalid);
    EXPECT_FALSE(GetOverlappedResult(stale, &op.ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), invalid);
    EXPECT_FALSE(WaitCommEvent(stale, &mask, &other.ov));
    EXPECT_EQ(GetLastError(), invalid);
    EXPECT_FALSE(GetCommState(stale, &dcb));
    EXPECT_EQ(GetLastError(), invalid);
    EXPECT_FALSE(SetCommTimeouts(stale, &t));
    EXPECT_EQ(GetLastError(), invalid);
    EXPECT_FALSE(ClearCommError(stale, &errors, nullptr));
    EXPECT_EQ(GetLastError(), invalid);
    EXPECT_FALSE(PurgeComm(stale, PURGE_RXCLEAR));
    EXPECT_EQ(GetLastError(), invalid);
    EXPECT_FALSE(SetCommMask(stale, EV_ERR));
    EXPECT_EQ(GetLastError(), invalid);
    // FILE_TYPE_UNKNOWN can also be a valid answer, so only the last error shows that the call
    // failed.
    EXPECT_EQ(GetFileType(stale), static_cast<DWORD>(FILE_TYPE_UNKNOWN));
    EXPECT_EQ(GetLastError(), invalid);
    EXPECT_FALSE(CloseHandle(stale));
    EXPECT_EQ(GetLastError(), invalid);
}

double ProcessCpuSeconds() {
    timespec ts{};
    // Counts processor time of every thread in the process, so work done by the driver's thread is
    // included and sleeping costs nothing.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST_F(SerialIo, HangUpFailsPendingAndLaterOperationsWithoutSpinning) {
    SetTimeouts(0);
    ASSERT_TRUE(SetCommMask(port_, EV_ERR));
    char buffer[16];
    DWORD mask = 0;
    Overlapped read, wait;
    StartPendingRead(read, buffer, sizeof buffer);
    ASSERT_FALSE(WaitCommEvent(port_, &mask, &wait.ov));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));

    // Closing the master hangs up the slave. Both the read and the event wait must then fail by
    // themselves, as neither has a time-out that could end it.
    pty_.CloseMaster();
    const auto gone = static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED);
    DWORD error = 0;
    EXPECT_EQ(Finish(read, &error), -1);
    EXPECT_EQ(error, gone);
    ASSERT_TRUE(wait.Signalled(10000));
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(port_, &wait.ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), gone);

    // An idle, hung-up port costs no CPU: the driver no longer polls the tty.
    const double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(500ms);
    // A hung-up descriptor stays ready for poll, so a loop that kept polling it would return at
    // once each time and use close to the full 0.5 s.
    EXPECT_LT(ProcessCpuSeconds() - before, 0.2);

    Overlapped again;
    // After the hang-up new operations fail at once and none goes pending, which is why one record
    // can serve all three calls.
    EXPECT_FALSE(ReadFile(port_, buffer, sizeof buffer, &n, &again.ov));
    EXPECT_EQ(GetLastError(), gone);
    EXPECT_FALSE(WriteFile(port_, "x", 1, &n, &again.ov));
    EXPECT_EQ(GetLastError(), gone);
    EXPECT_FALSE(WaitCommEvent(port_, &mask, &again.ov));
    EXPECT_EQ(GetLastError(), gone);
    DCB dcb{};
    EXPECT_FALSE(GetCommState(port_, &dcb));
    EXPECT_EQ(GetLastError(), gone);
    // Cleaning up still works.
    EXPECT_TRUE(PurgeComm(port_, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR));
}

TEST_F(SerialIo, HangUpDuringAPendingWriteFailsIt) {
    std::string data(256 * 1024, 'h');
    Overlapped op;
    DWORD n = 0;
    ASSERT_FALSE(WriteFile(port_, data.data(), static_cast<DWORD>(data.size()), &n, &op.ov));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    // The peer has read nothing, so the write is still blocked on a full line. The hang-up must
    // report it as failed, not as a short success like an expired total time-out.
    pty_.CloseMaster();
    DWORD error = 0;
    EXPECT_EQ(Finish(op, &error), -1);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
}

TEST_F(SerialIo, BytesQueuedBeforeAHangUpAreStillDelivered) {
    pty_.Write("last words");
    ASSERT_TRUE(WaitQueued(10));
    // Let the driver move them from the tty into its queue before the
    // master goes (a pty drops what is still in the tty).
    std::this_thread::sleep_for(50ms);
    pty_.CloseMaster();
    SetTimeouts(0);
    char buffer[32];
    Overlapped op;
    DWORD n = 0;
    // Asks for 32 bytes with 10 queued and no time-outs, a read that would stay pending on a live
    // line. After the hang-up no more can come, so it ends with what is held, either at once or
    // through the pending path; both are accepted.
    BOOL ok = ReadFile(port_, buffer, sizeof buffer, &n, &op.ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        const long got = Finish(op);
        ASSERT_GE(got, 0);
        n = static_cast<DWORD>(got);
        ok = TRUE;
    }
    ASSERT_TRUE(ok) << GetLastError();
    EXPECT_EQ(std::string(buffer, n), "last words");
    // The error appears only once the queue is empty: held bytes are delivered first, then the
    // loss of the device is reported.
    EXPECT_FALSE(ReadFile(port_, buffer, sizeof buffer, &n, &op.ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
}

TEST(SerialSync, HandleWithoutOverlappedFlagBlocksUntilDone) {
    testutil::Pty pty;
    HANDLE port = OpenPort(pty.SlavePath(), 0);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    COMMTIMEOUTS t{0, 0, 0, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(port, &t));
    // The read below blocks the test's thread until four bytes fill its buffer, so the device's
    // side needs a thread of its own.
    std::thread peer([&] {
        std::this_thread::sleep_for(50ms);
        pty.Write("sync");
    });
    char buffer[4];
    DWORD n = 0;
    // A null record is accepted here because the port was opened without the overlapped flag. The
    // count is final when the call returns.
    EXPECT_TRUE(ReadFile(port, buffer, sizeof buffer, &n, nullptr));
    peer.join();
    EXPECT_EQ(std::string(buffer, n), "sync");
    EXPECT_TRUE(WriteFile(port, "back", 4, &n, nullptr));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(pty.Read(4, 5s), "back");
    CloseHandle(port);
}

}  // namespace
}  // namespace serialtest
