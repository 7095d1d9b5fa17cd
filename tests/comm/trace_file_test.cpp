// A component's own trace file (TraceFile): two components side by side each
// trace their own port's session into their own file, and nothing into the
// unit-wide trace; the file is read at the open.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/comm/link_harness.h"
#include "tests/util/pty.h"

using namespace linktest;

namespace {

// One request and its reply on a link, the reply delivered as one block.
void Round(Link& link, testutil::Pty& pty, const std::string& request, const std::string& reply) {
    const std::size_t before = link.Received().size();
    ASSERT_TRUE(link.Send(request));
    ASSERT_EQ(pty.Read(request.size(), 5s), request);
    pty.Write(reply);
    ASSERT_TRUE(link.WaitReceived(before + reply.size()));
    PumpFor(50ms);  // the read is armed again
}

// What a session's trace holds: its counts of the lines that the session's
// steps write, one per step.
struct SessionCounts {
    int writes;    // "Writing to comm port"
    int received;  // "Got something from Comm port!!!"
    int closes;    // "Stopping the Comm", and each thread's end
};

void ExpectSession(const TempFile& trace, const SessionCounts& expected) {
    const auto lines = trace.Lines();
    EXPECT_EQ(CountOf(lines, "Writing to comm port"), expected.writes) << trace.Contents();
    EXPECT_EQ(CountOf(lines, "Got something from Comm port!!!"), expected.received)
        << trace.Contents();
    EXPECT_EQ(CountOf(lines, "Stopping the Comm"), expected.closes);
    EXPECT_EQ(CountOf(lines, "Read thread shutting down"), expected.closes);
    EXPECT_EQ(CountOf(lines, "Write thread shutting down"), expected.closes);
}

}  // namespace

TEST(TraceFile, TwoComponentsSideBySideEachTraceOnlyTheirOwnPort) {
    testutil::Pty ptyA, ptyB;
    TempFile traceA("own-a"), traceB("own-b"), unitWide("unit-wide");
    Link a(ptyA.SlavePath());
    Link b(ptyB.SlavePath());
    a.comm.SetTraceFile(traceA.path);
    b.comm.SetTraceFile(traceB.path);
    EXPECT_EQ(a.comm.TraceFile(), traceA.path);
    // The unit-wide trace is on as well, and must get none of their lines.
    TraceFileName = unitWide.path;
    OpenTraceFile(unitWide.path);

    ASSERT_TRUE(a.comm.OpenPort());
    ASSERT_TRUE(b.comm.OpenPort());
    // A component made meanwhile empties the unit-wide name only.
    { TComm32 third(nullptr); }
    EXPECT_TRUE(TraceFileName.empty());
    TraceFileName = unitWide.path;

    // Traffic on both, interleaved: two rounds on one port, four on the other.
    for (int i = 0; i < 4; ++i) {
        if (i < 2)
            Round(a, ptyA, "a-req" + std::to_string(i), "a-reply" + std::to_string(i) + "\r");
        Round(b, ptyB, "b-req" + std::to_string(i), "b-reply" + std::to_string(i) + "\r");
    }
    // One closes while the other goes on.
    a.comm.ClosePort();
    Round(b, ptyB, "b-last", "b-last-reply\r");
    b.comm.ClosePort();
    CloseTraceFile();
    TraceFileName.clear();

    ExpectSession(traceA, {2, 2, 1});
    ExpectSession(traceB, {5, 5, 1});
    EXPECT_EQ(unitWide.Contents(), "");
    EXPECT_EQ(a.hangups + b.hangups, 0);
}

TEST(TraceFile, IsReadAtTheOpenAndAnEmptyOneIsTheUnitWideTrace) {
    testutil::Pty pty;
    TempFile first("own-first"), second("own-second"), unitWide("unit-wide");
    Link link(pty.SlavePath());
    link.comm.SetTraceFile(first.path);
    ASSERT_TRUE(link.comm.OpenPort());
    // Changed while open: the open session keeps its file to the end.
    link.comm.SetTraceFile(second.path);
    Round(link, pty, "one", "reply\r");
    link.comm.ClosePort();
    ExpectSession(first, {1, 1, 1});
    EXPECT_FALSE(std::filesystem::exists(second.path));

    ASSERT_TRUE(link.comm.OpenPort());
    Round(link, pty, "two", "reply\r");
    link.comm.ClosePort();
    ExpectSession(second, {1, 1, 1});
    ExpectSession(first, {1, 1, 1});  // untouched by the second session

    // No trace file of its own: the unit-wide trace, as CommsLogFileName sets it.
    link.comm.SetTraceFile("");
    link.comm.SetCommsLogFileName(unitWide.path);
    ASSERT_TRUE(link.comm.OpenPort());
    Round(link, pty, "three", "reply\r");
    link.comm.ClosePort();
    link.comm.SetCommsLogFileName("");
    ExpectSession(unitWide, {1, 1, 1});
    ExpectSession(second, {1, 1, 1});
}

// A port that does not open leaves the component's trace file as it was:
// it is emptied only once the port has opened, and lines written meanwhile
// go after what it holds. The port that fails is missing, or held by another
// (a test of its own: under Wine a second open of a port succeeds).
void ExpectEmptiedOnlyOnceThePortHasOpened(bool busy) {
    testutil::Pty pty;
    TempFile trace("own-kept");
    std::ofstream(trace.path, std::ios::binary) << "earlier session\r\n";
    Link holder(pty.SlavePath());
    if (busy) {
        ASSERT_TRUE(holder.comm.OpenPort());
    }

    std::string expected = "earlier session\r\n";
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        Link link(busy ? pty.SlavePath() : std::string("/dev/pts/no-such-port"));
        link.comm.SetTraceFile(trace.path);
        EXPECT_THROW(link.comm.OpenPort(), ECommsError);
        EXPECT_FALSE(link.comm.SendData("x", 1));
        expected += "Write thread not created\r\n";
        EXPECT_EQ(trace.Contents(), expected);
    }

    holder.comm.ClosePort();
    Link link(pty.SlavePath());
    link.comm.SetTraceFile(trace.path);
    ASSERT_TRUE(link.comm.OpenPort());
    Round(link, pty, "req", "reply\r");
    link.comm.ClosePort();
    EXPECT_EQ(trace.Contents().find("earlier session"), std::string::npos) << trace.Contents();
    EXPECT_EQ(trace.Contents().find("Write thread not created"), std::string::npos);
    ExpectSession(trace, {1, 1, 1});
}

TEST(TraceFile, IsEmptiedOnlyOnceThePortHasOpened) { ExpectEmptiedOnlyOnceThePortHasOpened(false); }

TEST(TraceFile, IsEmptiedOnlyOnceABusyPortHasOpened) {
    ExpectEmptiedOnlyOnceThePortHasOpened(true);
}

// The open returns once the receive thread's first read is pending: a reply
// to a request sent right away never waits for the thread to arm it (with
// many ports starting at once that could take longer than a short --wait).
TEST(TraceFile, TheOpenReturnsWithTheFirstReadPending) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        testutil::Pty pty;
        TempFile trace("armed");
        Link link(pty.SlavePath());
        link.comm.SetTraceFile(trace.path);
        ASSERT_TRUE(link.comm.OpenPort());
        EXPECT_EQ(CountOf(trace.Lines(), "Waiting for data from comm connection."), 1)
            << trace.Contents();
        link.comm.ClosePort();
    }
}
