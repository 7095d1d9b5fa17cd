// The failure rows of the receive and transmit threads, reached through the
// layer's seam for failing calls: for each row the injected failure, the
// thread's trace lines in order, the number of hang-up requests and what is
// left behind on the port. Then a close that lands while the receive thread
// re-arms, and the input/output exceptions of OpenPort and ClosePort.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "comm/TraceLog.h"
#include "tests/comm/link_harness.h"
#include "tests/comm/worker_fixture.h"
#include "tests/util/pty.h"

using namespace linktest;
using win32ext::PortCall;

namespace {

constexpr DWORD kFailure = ERROR_GEN_FAILURE;  // any error the callers do not expect

std::string SystemText(DWORD code) {
    char* text = nullptr;
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code,
                       0x0409, reinterpret_cast<LPSTR>(&text), 1, nullptr) == 0)
        return "<no text>";
    std::string result = text;
    LocalFree(text);
    return result;
}

// The entry TraceLastError writes for prefix and code.
std::string LastError(const std::string& prefix, DWORD code) {
    return prefix + "GetLastError returned: \"" + SystemText(code) + "\"";
}

// The entries of a trace file. An entry of TraceLastError spans two lines
// (the system text ends in CR LF); it is joined again here.
std::vector<std::string> Entries(const TempFile& trace) {
    std::vector<std::string> entries;
    for (const std::string& line : trace.Lines()) {
        if (line == "\"" && !entries.empty())
            entries.back() += "\r\n\"";
        else
            entries.push_back(line);
    }
    return entries;
}

struct Fault {
    PortCall call;
    DWORD error;
    DWORD count = 0;
};

// A worker thread on its own (WorkerThreadTest), made in SetUp with a read
// interval of 25 ms; the trace is read as entries.
template <class Thread>
class ThreadAlone : public WorkerThreadTest<Thread> {
protected:
    void SetUp() override {
        WorkerThreadTest<Thread>::SetUp();
        if (this->HasFatalFailure()) return;
        COMMTIMEOUTS timeouts{25, 0, 0, 0, 0};
        ASSERT_TRUE(SetCommTimeouts(this->port, &timeouts));
        this->MakeThread(this->port);
    }
    void Inject(const Fault& f) {
        ASSERT_TRUE(win32ext::FailNextCall(this->port, f.call, f.error, f.count));
    }
    std::vector<std::string> FinishTrace() {
        WorkerThreadTest<Thread>::FinishTrace();
        return Entries(this->trace);
    }
};

// ---- Receive thread ----------------------------------------------------------

// When the fault is set: before the thread starts (it meets it while
// arming), or once both waits are armed and one block has come through,
// followed by what makes the thread use the failing call.
enum class Stage { FirstArming, ThenData, ThenLineError, ThenNewMask };

struct ReadRow {
    const char* name;
    Stage stage;
    std::vector<Fault> faults;
    std::vector<std::string> lines;  // after those of arming and the first block
    int hangups;
};
void PrintTo(const ReadRow& row, std::ostream* os) { *os << row.name; }

class ReadThreadRows : public ThreadAlone<TReadThread>,
                       public ::testing::WithParamInterface<ReadRow> {};

TEST_P(ReadThreadRows, TraceLinesHangupsAndNothingLeftPending) {
    const ReadRow& row = GetParam();
    std::vector<std::string> expected;
    if (row.stage == Stage::FirstArming) {
        for (const Fault& f : row.faults) Inject(f);
        thread->Resume();
    } else {
        thread->Resume();
        pty.Write("x");
        ASSERT_TRUE(PumpUntil([&] { return received == "x"; }));
        expected = {"Waiting for a CommEvent (Error) to occur.",
                    "Waiting for data from comm connection.", "Got something from Comm port!!!",
                    "Waiting for data from comm connection."};
        PumpFor(200ms);  // the read is armed again
        for (const Fault& f : row.faults) Inject(f);
        switch (row.stage) {
        case Stage::ThenData:
            pty.Write("y");
            break;
        case Stage::ThenLineError:
            ASSERT_TRUE(win32ext::InjectLineError(port, CE_FRAME));
            break;
        case Stage::ThenNewMask:
            ASSERT_TRUE(SetCommMask(port, EV_ERR));
            break;
        case Stage::FirstArming:
            break;
        }
    }
    ASSERT_TRUE(WaitEnded());
    expected.insert(expected.end(), row.lines.begin(), row.lines.end());
    expected.push_back("Read thread shutting down");
    EXPECT_EQ(FinishTrace(), expected);
    EXPECT_EQ(hangups, row.hangups);

    // The thread left no read and no comm-event wait behind on the port:
    // new ones can be started.
    OVERLAPPED read{}, wait{};
    read.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    wait.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char byte;
    DWORD n = 0, mask = 0;
    EXPECT_FALSE(ReadFile(port, &byte, 1, &n, &read));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(SetCommMask(port, EV_ERR));
    EXPECT_FALSE(WaitCommEvent(port, &mask, &wait));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    PurgeComm(port, PURGE_RXABORT);
    SetCommMask(port, 0);
    // Both end a little after the calls return; the records live here.
    GetOverlappedResult(port, &read, &n, TRUE);
    GetOverlappedResult(port, &wait, &n, TRUE);
    CloseHandle(read.hEvent);
    CloseHandle(wait.hEvent);
}

const std::string kShutdown = "Read thread shutting down";

INSTANTIATE_TEST_SUITE_P(
    Rows, ReadThreadRows,
    ::testing::Values(
        ReadRow{"UnexpectedReadFileErrorWhileArming",
                Stage::FirstArming,
                {{PortCall::ReadFile, kFailure}},
                {"Waiting for a CommEvent (Error) to occur.",
                 LastError("Unexpected ReadFile error: ", kFailure),
                 LastError("Unable to SetupReadEvent: ", kFailure)},
                2},
        ReadRow{"ClosedPortWhileArmingTheCommEventWait",
                Stage::FirstArming,
                {{PortCall::WaitCommEvent, ERROR_INVALID_HANDLE}},
                {kPortClosedLine, LastError("Unable to SetupCommEvent1: ", ERROR_INVALID_HANDLE)},
                1},
        ReadRow{
            "UnexpectedReadFileErrorWhileReArming",
            Stage::ThenData,
            {{PortCall::ReadFile, kFailure}},
            {"Got something from Comm port!!!", LastError("Unexpected ReadFile error: ", kFailure)},
            2},
        ReadRow{"ClosedPortWhileReArmingTheRead",
                Stage::ThenData,
                {{PortCall::ReadFile, ERROR_INVALID_HANDLE}},
                {"Got something from Comm port!!!", kPortClosedLine},
                1},
        ReadRow{"UnexpectedGetOverlappedResultReadError",
                Stage::ThenData,
                {{PortCall::GetOverlappedResult, kFailure}},
                {LastError("Unexpected GetOverlappedResult Read Error: ", kFailure),
                 LastError("Unable to HandleReadEvent: ", kFailure)},
                2},
        ReadRow{"ClosedPortWhenFetchingTheRead",
                Stage::ThenData,
                {{PortCall::GetOverlappedResult, ERROR_INVALID_HANDLE}},
                {kPortClosedLine, LastError("Unable to HandleReadEvent: ", ERROR_INVALID_HANDLE)},
                1},
        ReadRow{"UnexpectedGetOverlappedResultForTheCommEvent",
                Stage::ThenLineError,
                {{PortCall::GetOverlappedResult, kFailure}},
                {LastError("Unexpected GetOverlappedResult for WaitCommEvent: ", kFailure),
                 LastError("Unable HandleCommEvent: ", kFailure)},
                1},
        ReadRow{"ClearCommErrorFails",
                Stage::ThenLineError,
                {{PortCall::ClearCommError, kFailure}},
                {LastError("ClearCommError: ", kFailure),
                 LastError("Unable HandleCommEvent: ", kFailure)},
                1},
        ReadRow{"ClosedPortInClearCommError",
                Stage::ThenLineError,
                {{PortCall::ClearCommError, ERROR_INVALID_HANDLE}},
                {kPortClosedLine, LastError("Unable HandleCommEvent: ", ERROR_INVALID_HANDLE)},
                1},
        // A new mask ends the pending wait with mask 0, which lacks EV_ERR.
        // The last error is still that of the read that went pending.
        ReadRow{
            "UnexpectedCommEvent",
            Stage::ThenNewMask,
            {},
            {"Unexpected comm event 0", LastError("Unable HandleCommEvent: ", ERROR_IO_PENDING)},
            1},
        ReadRow{"UnexpectedWaitCommEventErrorWhileReArming",
                Stage::ThenLineError,
                {{PortCall::WaitCommEvent, kFailure}},
                {LastError("Unexpected WaitCommEvent error: ", kFailure),
                 LastError("Unable to SetupCommEvent2: ", kFailure)},
                1},
        ReadRow{"ClosedPortWhileReArmingTheCommEventWait",
                Stage::ThenLineError,
                {{PortCall::WaitCommEvent, ERROR_INVALID_HANDLE}},
                {kPortClosedLine, LastError("Unable to SetupCommEvent2: ", ERROR_INVALID_HANDLE)},
                1}),
    [](const ::testing::TestParamInfo<ReadRow>& info) { return std::string(info.param.name); });

// A full notification queue (the main thread takes no messages) holds the
// receive thread back; it neither ends nor drops a block, and says so once.
class ReadThreadQueueFull : public ThreadAlone<TReadThread> {};

TEST_F(ReadThreadQueueFull, TheThreadWaitsForRoomAndEveryByteArrivesInOrder) {
    thread->Resume();
    PumpFor(100ms);  // both waits armed
    if (!FillMessageQueue(window)) GTEST_SKIP() << "this system does not limit a thread's queue";
    const std::string flood = Pattern(300000, 11);
    Flood peer(pty.MasterFd(), flood);
    // Held until the thread has waited long enough to say so.
    EXPECT_TRUE(testutil::WaitUntil([&] { return Contains(trace.Lines(), kQueueFullLine); }, 30s));
    EXPECT_EQ(WaitForSingleObject(thread->Handle(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "thread ended";
    // The window takes messages again.
    EXPECT_TRUE(PumpUntil([&] { return received.size() >= flood.size(); }, 60s)) << received.size();
    peer.Stop();
    EXPECT_EQ(peer.Written(), flood.size());
    EXPECT_TRUE(received == flood) << "bytes lost, doubled or out of order";
    EXPECT_EQ(hangups, 0);
    EXPECT_EQ(WaitForSingleObject(thread->Handle(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "thread ended";
    const auto lines = FinishTrace();
    EXPECT_EQ(CountOf(lines, kQueueFullLine), 1);
    EXPECT_FALSE(AnyStartsWith(lines, "Unable"));
}

// A post that fails for another reason than a full queue (the window is
// gone) still ends the thread: the block cannot be delivered at all.
TEST_F(ReadThreadQueueFull, APostToAWindowThatIsGoneEndsTheThread) {
    thread->Resume();
    PumpFor(100ms);
    DeallocateHWnd(window);
    window = nullptr;
    pty.Write("lost");
    ASSERT_TRUE(WaitEnded());
    const auto lines = FinishTrace();
    EXPECT_TRUE(Contains(lines, "Got something from Comm port!!!"));
    EXPECT_TRUE(AnyStartsWith(lines, "Unable to HandleReadEvent: "));
    EXPECT_FALSE(Contains(lines, kQueueFullLine));
    EXPECT_EQ(lines.back(), "Read thread shutting down");
}

// ---- Transmit thread ---------------------------------------------------------

struct WriteRow {
    const char* name;
    std::vector<Fault> faults;
    std::vector<std::string> lines;  // after "Writing to comm port"
    int hangups;
    std::string peerGets;  // at most, when the thread ends by itself
    bool threadEnds;       // by itself; otherwise it goes on until the close event
};
void PrintTo(const WriteRow& row, std::ostream* os) { *os << row.name; }

class WriteThreadRows : public ThreadAlone<TWriteThread>,
                        public ::testing::WithParamInterface<WriteRow> {};

TEST_P(WriteThreadRows, TraceLinesHangupsAndTheRequestReleased) {
    const WriteRow& row = GetParam();
    for (const Fault& f : row.faults) Inject(f);
    thread->Resume();
    const std::string request = "abcdef";
    char* buffer = static_cast<char*>(LocalAlloc(LPTR, request.size() + 1));
    std::memcpy(buffer, request.data(), request.size());
    ASSERT_TRUE(testutil::WaitUntil([&] {
        return PostThreadMessageA(thread->ThreadID(), WM_COMM_WRITE, request.size(),
                                  reinterpret_cast<LPARAM>(buffer)) != FALSE;
    }));
    if (row.threadEnds) {
        ASSERT_TRUE(WaitEnded());
    } else {
        EXPECT_EQ(pty.Read(row.peerGets.size(), 5s), row.peerGets);
        SetEvent(closeEvent);
        ASSERT_TRUE(WaitEnded());
    }
    std::vector<std::string> expected = {"Writing to comm port"};
    expected.insert(expected.end(), row.lines.begin(), row.lines.end());
    expected.push_back("Write thread shutting down");
    EXPECT_EQ(FinishTrace(), expected);
    EXPECT_EQ(hangups, row.hangups);
    // A thread that ends by itself purges the transmit side: the peer gets
    // at most the front of what was written, never anything else.
    const std::string late = pty.ReadUntilQuiet(50ms);
    if (row.threadEnds)
        EXPECT_EQ(late, row.peerGets.substr(0, late.size()));
    else
        EXPECT_EQ(late, "");

    // The request's buffer went back (a second release fails), and no write
    // is left pending on the port.
    EXPECT_EQ(LocalFree(buffer), buffer);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(port, "z", 1, &n, &ov)) << GetLastError();
    CloseHandle(ov.hEvent);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WriteThreadRows,
    ::testing::Values(
        WriteRow{"UnexpectedWriteFileError",
                 {{PortCall::WriteFile, kFailure}},
                 {LastError("Error to writing to CommFile", kFailure), "Closing TAPI"},
                 1,
                 "",
                 true},
        WriteRow{"ClosedPortInWriteFile",
                 {{PortCall::WriteFile, ERROR_INVALID_HANDLE}},
                 {kPortClosedLine},
                 0,
                 "",
                 true},
        WriteRow{
            "UnexpectedErrorWhileWaiting",
            {{PortCall::WriteFile, ERROR_IO_PENDING, 6}, {PortCall::GetOverlappedResult, kFailure}},
            {LastError("Error writing to CommFile while waiting", kFailure), "Closing TAPI"},
            1,
            "abcdef",
            true},
        WriteRow{"ClosedPortWhileWaiting",
                 {{PortCall::WriteFile, ERROR_IO_PENDING, 6},
                  {PortCall::GetOverlappedResult, ERROR_INVALID_HANDLE}},
                 {kPortClosedLine},
                 0,
                 "abcdef",
                 true},
        // A short write goes on from the first byte not yet written.
        WriteRow{
            "ShortWriteAtOnceIsContinued", {{PortCall::WriteFile, 0, 2}}, {}, 0, "abcdef", false},
        WriteRow{"ShortPendingWriteIsContinued",
                 {{PortCall::WriteFile, ERROR_IO_PENDING, 4}},
                 {},
                 0,
                 "abcdef",
                 false}),
    [](const ::testing::TestParamInfo<WriteRow>& info) { return std::string(info.param.name); });

// A full notification queue holds the transmit thread's hang-up request back
// until there is room, as it holds the receive thread's posts: the request
// is never lost.
class WriteThreadQueueFull : public ThreadAlone<TWriteThread> {};

TEST_F(WriteThreadQueueFull, AHangupRequestWaitsForRoomAndArrives) {
    Inject({PortCall::WriteFile, kFailure});
    if (!FillMessageQueue(window)) GTEST_SKIP() << "this system does not limit a thread's queue";
    thread->Resume();
    char* buffer = static_cast<char*>(LocalAlloc(LPTR, 2));
    buffer[0] = 'x';
    ASSERT_TRUE(testutil::WaitUntil([&] {
        return PostThreadMessageA(thread->ThreadID(), WM_COMM_WRITE, 1,
                                  reinterpret_cast<LPARAM>(buffer)) != FALSE;
    }));
    // The write fails and the thread waits for room for its request.
    EXPECT_TRUE(testutil::WaitUntil([&] { return Contains(trace.Lines(), kQueueFullLine); }, 30s));
    EXPECT_EQ(WaitForSingleObject(thread->Handle(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "thread ended";
    EXPECT_EQ(hangups, 0);
    // The window takes messages again.
    ASSERT_TRUE(PumpUntil([&] { return hangups > 0; }, 30s)) << "the hang-up request was lost";
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(hangups, 1);
    const auto lines = FinishTrace();
    EXPECT_EQ(CountOf(lines, kQueueFullLine), 1);
    EXPECT_EQ(lines.back(), "Write thread shutting down");
}

// ---- A close that lands while the receive thread re-arms ----------------------

// The component closes the port from the handler of a completion, so the close
// usually lands in the 10 ms close check of the re-arming that follows; it may
// also find the thread back in its main wait. Either way exactly what the
// thread describes happens: one hang-up request (and on the comm-event side
// the "Unable to SetupCommEvent2: " line), or none and "Time to Exit".
struct RearmOutcome {
    int hangups;
    int timeToExit;
    int setupCommEvent2Lines;
};
bool operator==(const RearmOutcome& a, const RearmOutcome& b) {
    return a.hangups == b.hangups && a.timeToExit == b.timeToExit &&
           a.setupCommEvent2Lines == b.setupCommEvent2Lines;
}
std::ostream& operator<<(std::ostream& os, const RearmOutcome& o) {
    return os << o.hangups << " hang-ups, " << o.timeToExit << " \"Time to Exit\", "
              << o.setupCommEvent2Lines << " \"Unable to SetupCommEvent2: \" lines";
}

TEST(CloseWhileReArming, GivesOneHangupOrNoneAsTheThreadDescribes) {
    struct Side {
        const char* name;
        bool commEvent;
        RearmOutcome inReArming, inMainWait;
    } sides[] = {{"read side", false, {1, 0, 0}, {0, 1, 0}},
                 {"comm-event side", true, {1, 0, 1}, {0, 1, 0}}};
    for (const Side& side : sides) {
        int landedInReArming = 0;
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(std::string(side.name) + ", round " + std::to_string(round));
            DebugOutput debug;
            testutil::Pty pty;
            TempFile trace("rearm");
            Link link(pty.SlavePath());
            link.comm.SetCommsLogFileName(trace.path);
            link.comm.SetOnReceiveData([&](TObject*, void*, Word) { link.comm.ClosePort(); });
            ASSERT_TRUE(link.comm.OpenPort());
            PumpFor(100ms);  // both waits armed
            if (side.commEvent) {
                ASSERT_TRUE(win32ext::InjectLineError(link.comm.CommHandle(), CE_FRAME));
                auto closeOnReport = [&](const MSG& msg) {
                    if (msg.message == WM_COMM_RECEIVE && (msg.wParam & COMM_RECEIVE_LINE_ERROR))
                        link.comm.ClosePort();
                };
                ASSERT_TRUE(PumpUntil([&] { return link.comm.CommHandle() == nullptr; }, 10s,
                                      closeOnReport));
            } else {
                pty.Write("x");
                ASSERT_TRUE(PumpUntil([&] { return link.comm.CommHandle() == nullptr; }));
            }
            PumpFor(100ms);  // a hang-up request posted before the thread ended
            const auto lines = Entries(trace);
            int setup2 = 0;
            for (const auto& l : lines) setup2 += l.rfind("Unable to SetupCommEvent2: ", 0) == 0;
            const RearmOutcome seen{link.hangups, debug.Count("Time to Exit"), setup2};
            EXPECT_TRUE(seen == side.inReArming || seen == side.inMainWait) << seen;
            EXPECT_EQ(CountOf(lines, "Read thread shutting down"), 1);
            landedInReArming += seen == side.inReArming;
        }
        std::printf("%s: the close landed in the re-arming in %d of 5 rounds\n", side.name,
                    landedInReArming);
    }
}

// ---- Input/output exceptions of OpenPort and ClosePort -------------------------

// From now on writes past 10 bytes of a file fail (the signal is ignored);
// gives what sets the limit and the signal back.
std::function<void()> LimitFileSize() {
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    auto handler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 10;
    setrlimit(RLIMIT_FSIZE, &small);
    return [old, handler] {
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, handler);
    };
}

// A trace file that cannot be created stops OpenPort before the port is
// opened; one that cannot be closed stops ClosePort after the port and both
// threads are shut down. Either way the component is closed afterwards.
TEST(TraceFileFailures, OpenPortAndClosePortRaiseEInOutErrorAndLeaveTheComponentClosed) {
    enum class Raises { OpenPort, ClosePort };
    struct Row {
        const char* name;
        Raises raises;
        int code;
        // Prepares the component; gives a clean-up to run after the call.
        std::function<std::function<void()>(Link&, const std::string& dir)> prepare;
    };
    const Row rows[] = {
        {"trace file in a missing directory", Raises::OpenPort, ENOENT,
         [](Link& link, const std::string& dir) {
             link.comm.SetCommsLogFileName(dir + "/missing/trace.log");
             return std::function<void()>([] {});
         }},
        {"trace file is a FIFO", Raises::OpenPort, EINVAL,
         [](Link& link, const std::string& dir) {
             const std::string fifo = dir + "/fifo";
             mkfifo(fifo.c_str(), 0600);
             link.comm.SetCommsLogFileName(fifo);
             return std::function<void()>([] {});
         }},
        {"own trace file in a missing directory", Raises::OpenPort, ENOENT,
         [](Link& link, const std::string& dir) {
             link.comm.SetTraceFile(dir + "/missing/trace.log");
             return std::function<void()>([] {});
         }},
        {"own trace file is a FIFO", Raises::OpenPort, EINVAL,
         [](Link& link, const std::string& dir) {
             const std::string fifo = dir + "/fifo";
             mkfifo(fifo.c_str(), 0600);
             link.comm.SetTraceFile(fifo);
             return std::function<void()>([] {});
         }},
        {"name set while the port was open without a trace file", Raises::ClosePort, EBADF,
         [](Link& link, const std::string& dir) {
             link.comm.SetCommsLogFileName("");
             EXPECT_TRUE(link.comm.OpenPort());
             link.comm.SetCommsLogFileName(dir + "/late.log");
             return std::function<void()>([] {});
         }},
        {"the buffered lines cannot be written", Raises::ClosePort, EFBIG,
         [](Link& link, const std::string& dir) {
             link.comm.SetCommsLogFileName(dir + "/limited.log");
             EXPECT_TRUE(link.comm.OpenPort());
             PumpFor(50ms);
             return LimitFileSize();
         }},
        {"the lines of the own trace file cannot be written", Raises::ClosePort, EFBIG,
         [](Link& link, const std::string& dir) {
             link.comm.SetTraceFile(dir + "/own-limited.log");
             EXPECT_TRUE(link.comm.OpenPort());
             PumpFor(50ms);
             return LimitFileSize();
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        char pattern[] = "/tmp/comm-ioerr-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const std::string dir = pattern;
        testutil::Pty pty;
        {
            Link link(pty.SlavePath());
            const auto cleanUp = row.prepare(link, dir);
            int code = 0;
            try {
                if (row.raises == Raises::OpenPort)
                    link.comm.OpenPort();
                else
                    link.comm.ClosePort();
            } catch (const EInOutError& e) {
                code = e.ErrorCode;
            }
            cleanUp();
            EXPECT_EQ(code, row.code);
            // Closed: no handle, no transmit thread, and the device is free.
            EXPECT_EQ(link.comm.CommHandle(), nullptr);
            EXPECT_FALSE(link.comm.SendData("x", 1));
            HANDLE other = CreateFileA(pty.SlavePath().c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
            EXPECT_NE(other, INVALID_HANDLE_VALUE) << "the port is still held";
            if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
            link.comm.SetCommsLogFileName("");
        }
        PumpFor(0ms);
        std::filesystem::remove_all(dir);
    }
    TraceFileName.clear();
}

}  // namespace
