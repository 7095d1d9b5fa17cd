// TComm32 against a pseudo-terminal: the test plays the device on the master
// side and pumps the component's messages on its own thread.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <thread>

#include "tests/comm/link_harness.h"
#include "tests/util/pty.h"

using namespace linktest;

namespace {

std::string OpenError(TComm32& comm) {
    try {
        comm.OpenPort();
    } catch (const ECommsError& e) {
        return e.Message();
    }
    return "<no error>";
}

}  // namespace

TEST(Comm32, ConstructionGivesTheDescribedDefaultsAndStopsTracing) {
    TComm32 first(nullptr);
    first.SetCommsLogFileName("/tmp/never-written.log");
    ASSERT_EQ(TraceFileName, "/tmp/never-written.log");

    TComm32 second(nullptr);
    EXPECT_EQ(TraceFileName, "");  // every constructor switches tracing off
    EXPECT_EQ(second.CommPort(), "COM2");
    EXPECT_EQ(second.ReadInterval(), 25);
    EXPECT_EQ(second.BaudRate(), 0u);
    EXPECT_EQ(second.CommsLogFileName(), "");
    EXPECT_NE(second.NotifyWindow(), nullptr);
    EXPECT_EQ(second.CommHandle(), nullptr);
}

TEST(Comm32, DataPassesBothWaysByteForByte) {
    testutil::Pty pty;
    Link link(pty.SlavePath());
    ASSERT_TRUE(link.comm.OpenPort());

    const std::string request = "\r*pow=on#\r";
    ASSERT_TRUE(link.Send(request));
    EXPECT_EQ(pty.Read(request.size(), 5s), request);

    // Every byte value, 0 included, comes back unchanged.
    const std::string reply = Pattern(256, 1) + "\r";
    pty.Write(reply);
    ASSERT_TRUE(link.WaitReceived(reply.size()));
    PumpFor(100ms);
    EXPECT_EQ(link.Received(), reply);
    EXPECT_EQ(link.badBlocks, 0) << "each block is followed by one 0 byte";
    EXPECT_EQ(link.hangups, 0);
    link.comm.ClosePort();
    EXPECT_EQ(link.comm.CommHandle(), nullptr);
}

TEST(Comm32, OpenAndCloseAnyNumberOfTimes) {
    testutil::Pty pty;
    Link link(pty.SlavePath());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(link.comm.OpenPort());
        const std::string request = "req" + std::to_string(round);
        ASSERT_TRUE(link.Send(request));
        EXPECT_EQ(pty.Read(request.size(), 5s), request);
        link.comm.ClosePort();
        link.comm.ClosePort();  // a second close does nothing
        EXPECT_FALSE(link.comm.SendData("x", 1));
    }
}

TEST(Comm32, OpenPortFailuresRaiseTheirTexts) {
    testutil::Pty pty;
    TempFile regularFile("regular");
    std::ofstream(regularFile.path) << "not a port";

    Link holder(pty.SlavePath());
    ASSERT_TRUE(holder.comm.OpenPort());

    struct Case {
        const char* what;
        std::string port;
        const char* error;
    } cases[] = {
        {"missing device", "/dev/pts/no-such-port", "Ошибка открытия порта"},
        {"unknown name", "COM255", "Ошибка открытия порта"},
        {"port in use", pty.SlavePath(), "Ошибка открытия порта"},
        {"regular file", regularFile.path, "Неверный указатель. "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Link link(c.port);
        EXPECT_EQ(OpenError(link.comm), c.error);
        EXPECT_EQ(link.comm.CommHandle(), nullptr);  // closed afterwards
        EXPECT_FALSE(link.comm.SendData("x", 1));
    }

    // The holder's link is untouched by the failed attempts.
    ASSERT_TRUE(holder.Send("still here"));
    EXPECT_EQ(pty.Read(10, 5s), "still here");
}

TEST(Comm32, OpenPortOnAnOpenComponentRaisesAndLeavesTheLinkAlone) {
    testutil::Pty pty;
    Link link(pty.SlavePath());
    ASSERT_TRUE(link.comm.OpenPort());
    const HANDLE port = link.comm.CommHandle();

    EXPECT_EQ(OpenError(link.comm), "Порт уже открыт");
    EXPECT_EQ(link.comm.CommHandle(), port);

    ASSERT_TRUE(link.Send("ping"));
    EXPECT_EQ(pty.Read(4, 5s), "ping");
    pty.Write("pong");
    ASSERT_TRUE(link.WaitReceived(4));
    EXPECT_EQ(link.Received(), "pong");
}

TEST(Comm32, SendDataWithoutTransmitThreadIsRefusedAndTraced) {
    testutil::Pty pty;
    TempFile trace("nothread");
    TempFile nextTrace("nothread-next");
    Link link("/dev/pts/no-such-port");
    EXPECT_FALSE(link.comm.SendData("x", 1));  // tracing is off: no line anywhere

    // A failed open leaves its trace file open, so the refusal is recorded.
    link.comm.SetCommsLogFileName(trace.path);
    EXPECT_EQ(OpenError(link.comm), "Ошибка открытия порта");
    EXPECT_FALSE(link.comm.SendData("x", 1));
    // The next open closes (and so writes out) that file.
    link.comm.SetCommsLogFileName(nextTrace.path);
    link.comm.SetCommPort(pty.SlavePath());
    ASSERT_TRUE(link.comm.OpenPort());
    link.comm.ClosePort();

    EXPECT_EQ(trace.Lines(), std::vector<std::string>{"Write thread not created"});
}

// OpenPort returns once the transmit thread has its queue, so the first send
// is never refused; over many opens a race would show.
TEST(Comm32, SendDataRightAfterOpenIsHandedOn) {
    testutil::Pty pty;
    TempFile trace("early");
    Link link(pty.SlavePath());
    link.comm.SetCommsLogFileName(trace.path);
    for (int open = 0; open < 200; ++open) {
        SCOPED_TRACE(open);
        ASSERT_TRUE(link.comm.OpenPort());
        const std::string request = "early" + std::to_string(open);
        ASSERT_TRUE(link.comm.SendData(request.data(), static_cast<Word>(request.size())));
        ASSERT_EQ(pty.Read(request.size(), 5s), request);
        link.comm.ClosePort();
        const auto lines = trace.Lines();
        ASSERT_FALSE(Contains(lines, "Failed to Post to Write thread. "));
        ASSERT_TRUE(Contains(lines, "Writing to comm port"));
    }
}

// BytesWritten counts what the port took of every write since the open; a
// write still pending counts once it completes.
TEST(Comm32, BytesWrittenCountsWhatThePortTook) {
    testutil::Pty pty;
    Link link(pty.SlavePath());
    EXPECT_EQ(link.comm.BytesWritten(), 0u);
    ASSERT_TRUE(link.comm.OpenPort());
    ASSERT_TRUE(link.Send("first"));
    ASSERT_TRUE(link.Send("second"));
    EXPECT_EQ(pty.Read(11, 5s), "firstsecond");
    EXPECT_TRUE(testutil::WaitUntil([&] { return link.comm.BytesWritten() == 11; }, 5s))
        << link.comm.BytesWritten();
    // More than the terminal holds, to a peer that reads it only later.
    const std::string big(60000, 'x');
    ASSERT_TRUE(link.Send(big));
    std::this_thread::sleep_for(100ms);
    EXPECT_LT(link.comm.BytesWritten(), 11 + big.size());
    EXPECT_EQ(pty.Read(big.size(), 10s).size(), big.size());
    EXPECT_TRUE(
        testutil::WaitUntil([&] { return link.comm.BytesWritten() == 11 + big.size(); }, 5s))
        << link.comm.BytesWritten();
    link.comm.ClosePort();
    EXPECT_EQ(link.comm.BytesWritten(), 0u);  // closed
}

TEST(Comm32, SendDataOfNoBytesIsPostedAndWritesNothing) {
    testutil::Pty pty;
    TempFile trace("empty");
    Link link(pty.SlavePath());
    link.comm.SetCommsLogFileName(trace.path);
    ASSERT_TRUE(link.comm.OpenPort());
    ASSERT_TRUE(link.Send(""));
    ASSERT_TRUE(link.Send("after"));
    EXPECT_EQ(pty.Read(5, 5s), "after");
    EXPECT_EQ(pty.ReadUntilQuiet(50ms), "");
    link.comm.ClosePort();
    EXPECT_EQ(CountOf(trace.Lines(), "Writing to comm port"), 2);
    EXPECT_EQ(link.hangups, 0);
}

TEST(Comm32, ReceivedBytesThatReadLikeALineErrorReportArePassedOn) {
    testutil::Pty pty;
    Link link(pty.SlavePath());
    ASSERT_TRUE(link.comm.OpenPort());
    const std::string lookalike = "Comm Event: CE_FRAME, EvtMask = 8";
    pty.Write(lookalike);
    ASSERT_TRUE(link.WaitReceived(lookalike.size()));
    EXPECT_EQ(link.Received(), lookalike);
}

TEST(Comm32, HandlersUnassignedDropBlocksAndHangups) {
    testutil::Pty pty;
    TComm32 comm(nullptr);
    comm.SetCommPort(pty.SlavePath());
    ASSERT_TRUE(comm.OpenPort());
    pty.Write("nobody listens");
    PumpFor(300ms);
    pty.CloseMaster();  // the link fails: a hang-up request nobody handles
    PumpFor(300ms);
    EXPECT_NE(comm.CommHandle(), nullptr);  // the port stays open until closed
    comm.ClosePort();
}

TEST(Comm32, DestroyingReleasesBlocksStillQueuedForTheWindow) {
    testutil::Pty pty;
    int delivered = 0;
    {
        TComm32 comm(nullptr);
        comm.SetCommPort(pty.SlavePath());
        comm.SetOnReceiveData([&](TObject*, void*, Word) { ++delivered; });
        ASSERT_TRUE(comm.OpenPort());
        // Blocks are posted but never pumped; the destructor must free them
        // (the leak checker of the sanitizer build sees it otherwise).
        for (int i = 0; i < 3; ++i) {
            pty.Write("block" + std::to_string(i));
            std::this_thread::sleep_for(150ms);
        }
        comm.ClosePort();
    }
    EXPECT_EQ(delivered, 0);
}
