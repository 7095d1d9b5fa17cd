// The receive side of the link: blocks, read interval, line errors and the
// failures that end the receive thread.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "tests/comm/link_harness.h"
#include "tests/util/pty.h"
#if !defined(_WIN32)
#include <poll.h>
#include <sys/socket.h>

#include "tests/util/ser2net.h"
#endif

using namespace linktest;

TEST(ReadThread, BurstArrivesInBlocksOfAtMost2048InOrder) {
    testutil::Pty pty;
    Link link(pty.SlavePath());
    ASSERT_TRUE(link.comm.OpenPort());
    const std::string burst = Pattern(9000, 3);
    pty.Write(burst);
    ASSERT_TRUE(link.WaitReceived(burst.size()));
    PumpFor(100ms);
    EXPECT_EQ(link.Received(), burst);
    EXPECT_GE(link.blocks.size(), 5u);
    for (const auto& b : link.blocks) EXPECT_LE(b.size(), 2048u);
    EXPECT_EQ(link.badBlocks, 0);
}

TEST(ReadThread, BytesSpacedWiderThanTheReadIntervalArriveAsSeparateBlocks) {
    testutil::Pty pty;
    Link link(pty.SlavePath());
    ASSERT_TRUE(link.comm.OpenPort());
    pty.Write("AB");
    ASSERT_TRUE(link.WaitReceived(2));
    std::this_thread::sleep_for(300ms);
    pty.Write("C");
    ASSERT_TRUE(link.WaitReceived(3));
    EXPECT_EQ(link.blocks, (std::vector<std::string>{"AB", "C"}));
}

TEST(ReadThread, ReadIntervalZeroEndsAReadOnlyWhenTheBufferIsFull) {
    testutil::Pty pty;
    Link link(pty.SlavePath(), 0);
    ASSERT_TRUE(link.comm.OpenPort());
    const std::string data = Pattern(2048 + 10, 5);
    pty.Write(data.substr(0, 100));
    PumpFor(300ms);
    EXPECT_TRUE(link.blocks.empty());
    pty.Write(data.substr(100));
    ASSERT_TRUE(link.WaitReceived(2048));
    ASSERT_EQ(link.blocks.size(), 1u);
    EXPECT_EQ(link.blocks[0], data.substr(0, 2048));
}

// With a total time-out a read ends with what it has even while the line
// never goes quiet (here: no interval at all), and one that ends empty on a
// quiet line is made again, with no block and no hang-up.
TEST(ReadThread, ATotalTimeOutHandsOnWhatCameAndOutlastsAQuietLine) {
    testutil::Pty pty;
    Link link(pty.SlavePath(), 0);
    link.comm.SetReadTotalTimeout(50);
    ASSERT_TRUE(link.comm.OpenPort());
    PumpFor(500ms);  // about ten reads end empty
    EXPECT_TRUE(link.blocks.empty());
    EXPECT_EQ(link.hangups, 0);
    const std::string data = Pattern(100, 7);
    pty.Write(data);
    ASSERT_TRUE(link.WaitReceived(data.size()));
    EXPECT_EQ(link.Received(), data);
    PumpFor(300ms);
    pty.Write("Z");
    ASSERT_TRUE(link.WaitReceived(data.size() + 1));
    EXPECT_EQ(link.hangups, 0);
    EXPECT_EQ(link.badBlocks, 0);
    for (const auto& b : link.blocks) EXPECT_FALSE(b.empty());
}

TEST(ReadThread, ReadIntervalMinusOneEndsTheThreadWithOneHangup) {
    testutil::Pty pty;
    TempFile trace("rdminus1");
    Link link(pty.SlavePath(), -1);
    link.comm.SetCommsLogFileName(trace.path);
    ASSERT_TRUE(link.comm.OpenPort());
    ASSERT_TRUE(PumpUntil([&] { return link.hangups > 0; }));
    PumpFor(100ms);
    link.comm.ClosePort();
    PumpFor(50ms);
    EXPECT_EQ(link.hangups, 1);
    EXPECT_TRUE(link.blocks.empty());

    const auto lines = trace.Lines();
    EXPECT_TRUE(Contains(lines, "Data waiting for ReadFile: "));
    EXPECT_TRUE(AnyStartsWith(lines, "Unable to SetupReadEvent: GetLastError returned: \""));
    EXPECT_EQ(CountOf(lines, "Read thread shutting down"), 1);
}

#if !defined(_WIN32)
// A flood while the main thread is held up with its queue full: the link
// keeps every byte (the peer is held back meanwhile), and once the main
// thread takes messages again every byte arrives, in order.
TEST(ReadThread, AFloodWhileTheMainThreadIsHeldArrivesWholeAfterwards) {
    testutil::Pty pty;
    TempFile trace("heldmain");
    Link link(pty.SlavePath());
    link.comm.SetCommsLogFileName(trace.path);
    ASSERT_TRUE(link.comm.OpenPort());
    if (!FillMessageQueue(link.comm.NotifyWindow())) GTEST_SKIP() << "no limit on a thread's queue";
    const std::string flood = Pattern(1000000, 13);
    Flood peer(pty.MasterFd(), flood);
    // Held: no message is taken until the receive thread has waited long
    // enough to report the full queue, and two seconds more.
    EXPECT_TRUE(testutil::WaitUntil([&] { return Contains(trace.Lines(), kQueueFullLine); }, 30s));
    std::this_thread::sleep_for(2s);
    EXPECT_LT(peer.Written(), flood.size());  // the peer is held back meanwhile
    EXPECT_TRUE(link.WaitReceived(flood.size(), 60s)) << link.Received().size();
    peer.Stop();
    EXPECT_TRUE(link.Received() == flood) << "bytes lost, doubled or out of order";
    EXPECT_EQ(link.hangups, 0);
    EXPECT_EQ(link.badBlocks, 0);
    link.comm.ClosePort();
    EXPECT_EQ(CountOf(trace.Lines(), kQueueFullLine), 1);
}
#endif

TEST(ReadThread, CloseWhileIdleEndsWithoutHangup) {
    DebugOutput debug;
    testutil::Pty pty;
    TempFile trace("idleclose");
    Link link(pty.SlavePath());
    link.comm.SetCommsLogFileName(trace.path);
    ASSERT_TRUE(link.comm.OpenPort());
    PumpFor(100ms);
    link.comm.ClosePort();
    PumpFor(50ms);
    EXPECT_EQ(link.hangups, 0);
    EXPECT_EQ(debug.Count("Time to Exit"), 1);
    const auto lines = trace.Lines();
    EXPECT_EQ(CountOf(lines, "Read thread shutting down"), 1);
    EXPECT_FALSE(Contains(lines, "Time to Exit"));  // debugger output only
}

TEST(ReadThread, PeerHangingUpRequestsHangupAndThePortCanBeReopened) {
    auto pty = std::make_unique<testutil::Pty>();
    TempFile trace("peerhup");
    Link link(pty->SlavePath());
    link.comm.SetCommsLogFileName(trace.path);
    ASSERT_TRUE(link.comm.OpenPort());
    pty->Write("hello");
    ASSERT_TRUE(link.WaitReceived(5));  // the read is pending again now

    pty->CloseMaster();
    ASSERT_TRUE(PumpUntil([&] { return link.hangups > 0; }));
    link.comm.ClosePort();
    EXPECT_EQ(CountOf(trace.Lines(), "Read thread shutting down"), 1);

    pty = std::make_unique<testutil::Pty>();
    link.comm.SetCommPort(pty->SlavePath());
    link.blocks.clear();
    ASSERT_TRUE(link.comm.OpenPort());
    ASSERT_TRUE(link.Send("again"));
    EXPECT_EQ(pty->Read(5, 5s), "again");
    pty->Write("back");
    ASSERT_TRUE(link.WaitReceived(4));
    EXPECT_EQ(link.Received(), "back");
}

// A peer that answers and hangs up at once. Everything it sent reaches
// OnReceiveData, and before the hang-up request: the receive thread's
// shutdown empties the receive queue, so it must hand on first what is there.
struct HangingPeer {
    const char* name;
    // Opens the far end; gives the port's name and, through answer, the
    // peer's act: send the text, then hang up.
    std::function<std::string(std::function<void(const std::string&)>& answer,
                              std::shared_ptr<void>& keep)>
        make;
};

TEST(ReadThread, BytesJustBeforeAHangUpAreHandedOnFirst) {
    const std::vector<HangingPeer> peers = {
        {"pty",
         [](std::function<void(const std::string&)>& answer, std::shared_ptr<void>& keep) {
             auto pty = std::make_shared<testutil::Pty>();
             keep = pty;
             answer = [pty](const std::string& text) {
                 pty->Write(text);
                 // A pty drops what its slave has not read yet when the
                 // master closes; the port's driver reads at once.
                 std::this_thread::sleep_for(20ms);
                 pty->CloseMaster();
             };
             return pty->SlavePath();
         }},
#if !defined(_WIN32)
        {"socket",
         [](std::function<void(const std::string&)>& answer, std::shared_ptr<void>& keep) {
             auto listener = std::make_shared<testutil::Listener>();
             auto conn = std::make_shared<int>(-1);
             keep = std::shared_ptr<void>(nullptr, [listener, conn](void*) {
                 if (*conn >= 0) ::close(*conn);
             });
             answer = [listener, conn](const std::string& text) {
                 pollfd p{listener->fd, POLLIN, 0};
                 ASSERT_EQ(::poll(&p, 1, 10000), 1);
                 *conn = ::accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
                 ASSERT_GE(*conn, 0);
                 ::send(*conn, text.data(), text.size(), MSG_NOSIGNAL);
                 ::close(std::exchange(*conn, -1));
             };
             return "socket://127.0.0.1:" + std::to_string(listener->port);
         }},
#endif
    };
    for (const HangingPeer& peer : peers) {
        SCOPED_TRACE(peer.name);
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(round);
            std::function<void(const std::string&)> answer;
            std::shared_ptr<void> keep;
            const std::string port = peer.make(answer, keep);
            Link link(port);
            ASSERT_TRUE(link.comm.OpenPort());
            PumpFor(30ms);  // the read is armed
            const std::string text = "*POW=ON#\r\n" + std::to_string(round);
            answer(text);
            ASSERT_TRUE(PumpUntil([&] { return link.hangups > 0; }));
            PumpFor(50ms);
            EXPECT_EQ(link.receivedAtHangup, text);
            EXPECT_EQ(link.Received(), text);
            link.comm.ClosePort();
        }
    }
}

#if !defined(_WIN32)  // line errors come from the layer's test seam
// Line errors injected on the open port become "Comm Event: " reports,
// marked as such, that never reach OnReceiveData.
TEST(ReadThread, LineErrorsArePostedAsMarkedReportsAndNotPassedOn) {
    struct Case {
        DWORD flags;
        const char* text;
    } cases[] = {
        {CE_FRAME | CE_OVERRUN, "Comm Event: CE_FRAME and CE_OVERRUN, EvtMask = 10"},
        {0, "Comm Event: NULL Error, EvtMask = 0"},
        {CE_RXOVER, "Comm Event: EV_ERR Unknown EvtMask, EvtMask = 1"},
        {CE_RXPARITY | CE_BREAK,
         "Comm Event: CE_RXPARITY and EV_ERR Unknown EvtMask, EvtMask = 20"},
        {CE_RXOVER | CE_OVERRUN | CE_RXPARITY | CE_FRAME | CE_BREAK,
         "Comm Event: CE_FRAME and CE_OVERRUN and CE_RXPARITY and EV_ERR Unknown EvtMask, EvtMask "
         "= 31"},
    };
    ASSERT_EQ(std::strlen(cases[0].text), 49u);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        testutil::Pty pty;
        Link link(pty.SlavePath());
        ASSERT_TRUE(link.comm.OpenPort());
        // Data coming through shows that both waits are armed.
        pty.Write("x");
        ASSERT_TRUE(link.WaitReceived(1));

        std::vector<std::pair<WPARAM, std::string>> reports;
        auto visit = [&](const MSG& msg) {
            if (msg.hwnd == link.comm.NotifyWindow() && msg.message == WM_COMM_RECEIVE &&
                (msg.wParam & COMM_RECEIVE_LINE_ERROR))
                reports.emplace_back(msg.wParam, reinterpret_cast<const char*>(msg.lParam));
        };
        ASSERT_TRUE(win32ext::InjectLineError(link.comm.CommHandle(), c.flags));
        ASSERT_TRUE(PumpUntil([&] { return !reports.empty(); }, 10s, visit));

        EXPECT_EQ(reports[0].second, c.text);
        EXPECT_EQ(reports[0].first, COMM_RECEIVE_LINE_ERROR | std::strlen(c.text));
        EXPECT_EQ(link.blocks, std::vector<std::string>{"x"});

        // The thread goes on receiving, and waits for the next line error.
        pty.Write("after");
        ASSERT_TRUE(link.WaitReceived(6));
        EXPECT_EQ(link.Received(), "xafter");
        EXPECT_EQ(link.hangups, 0);
    }
}
#endif
