// The transmit side of the link: queued requests, a write that stays
// pending, and TWriteThread on its own with a window and close event of the
// test's.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include "comm/TraceLog.h"
#include "tests/comm/link_harness.h"
#include "tests/comm/worker_fixture.h"
#include "tests/util/pty.h"

using namespace linktest;

TEST(WriteThread, RequestsAreWrittenInOrder) {
    testutil::Pty pty;
    Link link(pty.SlavePath());
    ASSERT_TRUE(link.comm.OpenPort());
    std::string expected;
    for (int i = 0; i < 5; ++i) {
        const std::string request = Pattern(300 + i, static_cast<unsigned>(i));
        ASSERT_TRUE(link.Send(request));
        expected += request;
    }
    EXPECT_EQ(pty.Read(expected.size(), 10s), expected);
}

TEST(WriteThread, AWriteThatStopsMovingEndsTheThreadWithHangup) {
    testutil::Pty pty;  // the peer never reads: the pty fills up
    TempFile trace("pending");
    Link link(pty.SlavePath());
    link.comm.SetCommsLogFileName(trace.path);
    ASSERT_TRUE(link.comm.OpenPort());
    const std::string big = Pattern(60000);
    ASSERT_TRUE(link.Send(big));
    // Given up after the time the bytes take at 115200 baud, and 100 ms.
    ASSERT_TRUE(PumpUntil([&] { return link.hangups > 0; }, 60s));
    link.comm.ClosePort();

    const auto lines = trace.Lines();
    EXPECT_TRUE(Contains(lines, "Writing to comm port"));
    EXPECT_TRUE(Contains(lines, "Unexpected Wait return value 258")) << trace.Contents();
    EXPECT_EQ(CountOf(lines, "Write thread shutting down"), 1);
    // What did reach the peer is the start of the request, unchanged.
    const std::string got = pty.ReadUntilQuiet(100ms);
    EXPECT_LT(got.size(), big.size());
    EXPECT_EQ(got, big.substr(0, got.size()));
}

// A long write to a peer that takes it slowly: while it moves at the line's
// speed it is no hang-up, however long it takes beyond 100 ms; when the peer
// stops taking bytes, it is.
TEST(WriteThread, ALongWriteIsAHangupOnlyWhenItStopsMoving) {
    const struct {
        const char* name;
        std::size_t size;
        std::size_t peerTakes;  // then it stops reading
        bool hangup;
    } cases[] = {
        {"steady reader", 21000, 21000, false},
        // Far more left than the pty holds (some 20 KB).
        {"reader that stops", 60000, 3000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::Pty pty;
        TempFile trace("slowpeer");
        Link link(pty.SlavePath());
        link.comm.SetCommsLogFileName(trace.path);
        ASSERT_TRUE(link.comm.OpenPort());
        const std::string request = Pattern(c.size, 4);
        ASSERT_TRUE(link.Send(request));
        // 700 bytes each 25 ms: about 28 KB/s, above the line's 11.5 KB/s,
        // yet far more than 100 ms for the whole request.
        std::string got;
        while (got.size() < c.peerTakes) {
            const std::string piece =
                pty.Read(std::min<std::size_t>(700, c.peerTakes - got.size()), 5s);
            if (piece.empty()) break;  // the write was given up on
            got += piece;
            PumpFor(25ms);
        }
        if (c.hangup) {
            EXPECT_TRUE(PumpUntil([&] { return link.hangups > 0; }, 30s));
        } else {
            PumpFor(300ms);
            EXPECT_EQ(link.hangups, 0);
        }
        link.comm.ClosePort();
        got += pty.ReadUntilQuiet(100ms);
        const auto lines = trace.Lines();
        EXPECT_EQ(Contains(lines, "Unexpected Wait return value 258"), c.hangup)
            << trace.Contents();
        if (c.hangup) {
            EXPECT_LT(got.size(), request.size());
            EXPECT_EQ(got, request.substr(0, got.size()));
        } else {
            EXPECT_TRUE(got == request) << got.size();
        }
    }
}

TEST(WriteThread, ClosingWithRequestsQueuedWritesOnlyAFrontPart) {
    testutil::Pty pty;
    Link link(pty.SlavePath());
    ASSERT_TRUE(link.comm.OpenPort());
    std::string all;
    for (int i = 0; i < 50; ++i) {
        // 4 KB each, 200 KB in all: more than a pty holds while nobody reads
        // it, so the close finds the thread waiting on a write, however
        // quickly it takes requests.
        const std::string request = "request-" + std::to_string(100 + i) + ";" +
                                    std::string(4000, static_cast<char>('a' + i % 26));
        ASSERT_TRUE(link.Send(request));
        all += request;
    }
    link.comm.ClosePort();
    const std::string got = pty.ReadUntilQuiet(100ms);
    EXPECT_LT(got.size(), all.size());
    EXPECT_EQ(got, all.substr(0, got.size()));
}

// TWriteThread driven directly (WorkerThreadTest).
class WriteThreadAlone : public WorkerThreadTest<TWriteThread> {
protected:
    void Start(HANDLE portForThread) {
        MakeThread(portForThread);
        thread->Resume();
    }
    // Posts until the thread has its queue (or the deadline passes).
    bool Post(UINT message, WPARAM wParam, LPARAM lParam) {
        return testutil::WaitUntil([&] {
            return PostThreadMessageA(thread->ThreadID(), message, wParam, lParam) != FALSE;
        });
    }
    static LPARAM Copy(const std::string& s) {
        char* p = static_cast<char*>(LocalAlloc(LPTR, s.size() + 1));
        std::memcpy(p, s.data(), s.size());
        return reinterpret_cast<LPARAM>(p);
    }
    void SetSpeed(DWORD baud) {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(port, &dcb));
        dcb.BaudRate = baud;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        ASSERT_TRUE(SetCommState(port, &dcb));
    }
};

TEST_F(WriteThreadAlone, AnUnexpectedThreadMessageIsTracedAndPassedOver) {
    Start(port);
    ASSERT_TRUE(Post(WM_COMM_HANGUP, 7, 0));
    const std::string data = "abc";
    const LPARAM buffer = Copy(data);
    if (!Post(WM_COMM_WRITE, data.size(), buffer)) LocalFree(reinterpret_cast<HLOCAL>(buffer));
    EXPECT_EQ(pty.Read(3, 5s), "abc");
    SetEvent(closeEvent);
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(FinishTrace(),
              (std::vector<std::string>{"Unexpected message posted to Write thread: 1026",
                                        "Writing to comm port", "Write thread shutting down"}));
    PumpFor(50ms);
    EXPECT_EQ(hangups, 0);
}

TEST_F(WriteThreadAlone, AWriteOnAClosedPortEndsTheThreadWithoutHangup) {
    HANDLE stale = port;
    CloseHandle(port);
    port = INVALID_HANDLE_VALUE;
    Start(stale);
    const LPARAM buffer = Copy("lost");
    if (!Post(WM_COMM_WRITE, 4, buffer)) LocalFree(reinterpret_cast<HLOCAL>(buffer));
    ASSERT_TRUE(WaitEnded());
    PumpFor(50ms);
    EXPECT_EQ(hangups, 0);
    // An ended thread has no queue: posts to it fail.
    EXPECT_FALSE(PostThreadMessageA(thread->ThreadID(), WM_COMM_WRITE, 0, 0));
    EXPECT_EQ(FinishTrace(),
              (std::vector<std::string>{
                  "Writing to comm port",
                  "ERROR_INVALID_HANDLE, Likely that the Service Provider has closed the port.",
                  "Write thread shutting down"}));
}

TEST_F(WriteThreadAlone, RequestsLeftInTheQueueAreReleasedWhenTheThreadEnds) {
    Start(port);
    // Every request is queued before the close: the few the thread takes
    // meanwhile are written, the one it takes after the close is dropped, and
    // the rest stay queued until it ends. The leak checker of the sanitizer
    // build sees any buffer that is not released.
    const LPARAM first = Copy("");
    if (!Post(WM_COMM_WRITE, 0, first)) {
        LocalFree(reinterpret_cast<HLOCAL>(first));
        FAIL() << "the thread made no queue";
    }
    for (int i = 0; i < 20; ++i) {
        const LPARAM buffer = Copy("queued");
        if (!PostThreadMessageA(thread->ThreadID(), WM_COMM_WRITE, 6, buffer))
            LocalFree(reinterpret_cast<HLOCAL>(buffer));
    }
    SetEvent(closeEvent);
    ASSERT_TRUE(WaitEnded());
    const std::string got = pty.ReadUntilQuiet(50ms);
    std::string whole;
    while (whole.size() < got.size()) whole += "queued";
    EXPECT_EQ(got, whole) << "only whole requests, in order";
    EXPECT_EQ(CountOf(FinishTrace(), "Write thread shutting down"), 1);
}

// The thread ends by itself (a stalled write times out) while another thread
// keeps posting 1-byte requests as SendData does. Every request the post
// accepted must be written or released, also those that arrive while the
// thread releases what is left in its queue and ends.
TEST_F(WriteThreadAlone, RequestsPostedWhileTheThreadEndsByItselfAreNeverLost) {
    int lost = 0;
    const std::string big = Pattern(60000);  // the peer never reads: it stalls
    // A fast line, so that each stalled write is given up on after about a
    // quarter of a second (the time its bytes take, and 100 ms).
    SetSpeed(4000000);
    for (int round = 0; round < 10; ++round) {
        Start(port);
        const LPARAM stalled = Copy(big);
        if (!Post(WM_COMM_WRITE, big.size(), stalled)) {
            LocalFree(reinterpret_cast<HLOCAL>(stalled));
            FAIL() << "the thread made no queue";
        }
        std::set<void*> accepted;
        std::atomic<bool> ended{false};
        std::thread poster([&] {
            while (!ended.load()) {
                const LPARAM one = Copy("r");
                if (thread->PostWriteRequest(1, one))
                    accepted.insert(reinterpret_cast<void*>(one));
                else
                    LocalFree(reinterpret_cast<HLOCAL>(one));
            }
        });
        const bool threadEnded = WaitEnded();
        ended = true;
        poster.join();
        ASSERT_TRUE(threadEnded);
        // A block still live here was accepted and then neither written nor
        // released: lost with the queue. Release it now and count it.
        for (void* block : accepted) lost += LocalFree(block) == nullptr;
        thread.reset();
    }
    EXPECT_EQ(lost, 0) << "requests lost with their buffers";
    PumpFor(50ms);
    EXPECT_EQ(hangups, 10);
}
