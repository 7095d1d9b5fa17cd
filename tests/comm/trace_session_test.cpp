// The trace file of one scripted session (open, send, receive, close),
// compared line by line. Lines of different threads may interleave, so each
// thread's lines are compared in order on their own, plus the orderings that
// the session itself imposes across threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "tests/comm/link_harness.h"
#include "tests/util/pty.h"

using namespace linktest;

namespace {

enum class Thread { Main, Read, Write };

const std::map<std::string, Thread> kLineThread = {
    {"Stopping the Comm", Thread::Main},
    {"Closing Read Thread ", Thread::Main},
    {"Closing Write Thread", Thread::Main},
    {"Waiting for a CommEvent (Error) to occur.", Thread::Read},
    {"Waiting for data from comm connection.", Thread::Read},
    {"Got something from Comm port!!!", Thread::Read},
    {"Read thread shutting down", Thread::Read},
    {"Writing to comm port", Thread::Write},
    {"Write thread shutting down", Thread::Write},
};

// Lines a loaded machine may add: a thread slower than the 100 ms stop wait.
bool Tolerated(const std::string& line) {
    return line == "Read thread not exiting.  Terminating it." ||
           line == "Write thread not exiting.  Terminating it.";
}

std::size_t IndexOf(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

}  // namespace

TEST(TraceSession, OneSessionWritesThePrescribedLines) {
    DebugOutput debug;
    testutil::Pty pty;
    TempFile trace("session");
    Link link(pty.SlavePath());
    link.comm.SetCommsLogFileName(trace.path);

    ASSERT_TRUE(link.comm.OpenPort());
    PumpFor(100ms);  // both threads armed and idle
    ASSERT_TRUE(link.Send("\r*pow=?#\r"));
    ASSERT_EQ(pty.Read(9, 5s), "\r*pow=?#\r");
    pty.Write("*pow=0#\r");
    ASSERT_TRUE(link.WaitReceived(8));
    PumpFor(100ms);  // the read is armed again
    link.comm.ClosePort();

    std::vector<std::string> lines = trace.Lines();
    lines.erase(std::remove_if(lines.begin(), lines.end(), Tolerated), lines.end());

    std::map<Thread, std::vector<std::string>> perThread;
    for (const auto& line : lines) {
        auto it = kLineThread.find(line);
        ASSERT_NE(it, kLineThread.end()) << "unexpected trace line: \"" << line << "\"";
        perThread[it->second].push_back(line);
    }
    EXPECT_EQ(perThread[Thread::Main],
              (std::vector<std::string>{"Stopping the Comm", "Closing Read Thread ",
                                        "Closing Write Thread"}));
    EXPECT_EQ(perThread[Thread::Read],
              (std::vector<std::string>{
                  "Waiting for a CommEvent (Error) to occur.",
                  "Waiting for data from comm connection.", "Got something from Comm port!!!",
                  "Waiting for data from comm connection.", "Read thread shutting down"}));
    EXPECT_EQ(perThread[Thread::Write],
              (std::vector<std::string>{"Writing to comm port", "Write thread shutting down"}));

    // The request was written before the reply came; the receive thread had
    // ended before the transmit thread was stopped.
    EXPECT_LT(IndexOf(lines, "Writing to comm port"),
              IndexOf(lines, "Got something from Comm port!!!"));
    EXPECT_LT(IndexOf(lines, "Got something from Comm port!!!"),
              IndexOf(lines, "Stopping the Comm"));
    EXPECT_LT(IndexOf(lines, "Closing Read Thread "), IndexOf(lines, "Read thread shutting down"));
    EXPECT_LT(IndexOf(lines, "Read thread shutting down"), IndexOf(lines, "Closing Write Thread"));

    EXPECT_EQ(debug.Count("Time to Exit"), 1);
    EXPECT_EQ(link.blocks, std::vector<std::string>{"*pow=0#\r"});
    EXPECT_EQ(link.hangups, 0);
}

TEST(TraceSession, NoTraceFileWithoutAName) {
    testutil::Pty pty;
    TempFile trace("none");
    Link link(pty.SlavePath());
    ASSERT_TRUE(link.comm.OpenPort());
    ASSERT_TRUE(link.Send("x"));
    EXPECT_EQ(pty.Read(1, 5s), "x");
    link.comm.ClosePort();
    EXPECT_FALSE(std::ifstream(trace.path).good());
}
