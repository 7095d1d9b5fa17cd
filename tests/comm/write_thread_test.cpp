// The transmit side of the link: queued requests, a write that stays
// pending, and TWriteThread on its own with a window and close event of the
// test's.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

#include "comm/TraceLog.h"
#include "tests/comm/link_harness.h"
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

TEST(WriteThread, AWriteStillPendingAfter100MsEndsTheThreadWithHangup) {
    testutil::Pty pty;  // the peer never reads: the pty fills up
    TempFile trace("pending");
    Link link(pty.SlavePath());
    link.comm.SetCommsLogFileName(trace.path);
    ASSERT_TRUE(link.comm.OpenPort());
    const std::string big = Pattern(60000);
    ASSERT_TRUE(link.Send(big));
    ASSERT_TRUE(PumpUntil([&] { return link.hangups > 0; }));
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

TEST(WriteThread, ClosingWithRequestsQueuedWritesOnlyAFrontPart) {
    testutil::Pty pty;
    Link link(pty.SlavePath());
    ASSERT_TRUE(link.comm.OpenPort());
    std::string all;
    for (int i = 0; i < 50; ++i) {
        const std::string request = "request-" + std::to_string(100 + i) + ";";
        ASSERT_TRUE(link.Send(request));
        all += request;
    }
    link.comm.ClosePort();  // each request costs 10 ms: most are never taken
    const std::string got = pty.ReadUntilQuiet(100ms);
    EXPECT_LT(got.size(), all.size());
    EXPECT_EQ(got, all.substr(0, got.size()));
}

// TWriteThread driven directly: the test owns the port handle, the close
// event and the notification window.
class WriteThreadAlone : public ::testing::Test {
protected:
    void SetUp() override {
        TraceFileName = trace.path;
        OpenTraceFile(trace.path);
        window = AllocateHWnd([this](TMessage& msg) {
            if (msg.Msg == WM_COMM_HANGUP) ++hangups;
        });
        closeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        port = CreateFileA(pty.SlavePath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        thread.reset();
        if (closeEvent) CloseHandle(closeEvent);
        if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
        DeallocateHWnd(window);
        FinishTrace();
    }
    // Closes the trace file (writing it out) and gives its lines.
    std::vector<std::string> FinishTrace() {
        if (traceOpen) CloseTraceFile();
        traceOpen = false;
        TraceFileName.clear();
        return trace.Lines();
    }
    void Start(HANDLE portForThread) {
        thread = std::make_unique<TWriteThread>(true);
        thread->FCommHandle = portForThread;
        thread->FCloseEvent = closeEvent;
        thread->FNotifyWindow = window;
        thread->Resume();
    }
    // Posts until the thread has its queue (or the deadline passes).
    bool Post(UINT message, WPARAM wParam, LPARAM lParam) {
        return testutil::WaitUntil(
            [&] { return PostThreadMessageA(thread->ThreadID(), message, wParam, lParam) != FALSE; });
    }
    static LPARAM Copy(const std::string& s) {
        char* p = static_cast<char*>(LocalAlloc(LPTR, s.size() + 1));
        std::memcpy(p, s.data(), s.size());
        return reinterpret_cast<LPARAM>(p);
    }
    bool WaitEnded() { return WaitForSingleObject(thread->Handle(), 5000) == WAIT_OBJECT_0; }

    testutil::Pty pty;
    TempFile trace{"writealone"};
    HWND window = nullptr;
    HANDLE closeEvent = nullptr;
    HANDLE port = INVALID_HANDLE_VALUE;
    std::unique_ptr<TWriteThread> thread;
    int hangups = 0;
    bool traceOpen = true;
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
    EXPECT_EQ(FinishTrace(), (std::vector<std::string>{"Unexpected message posted to Write thread: 1026",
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
              (std::vector<std::string>{"Writing to comm port",
                                        "ERROR_INVALID_HANDLE, Likely that the Service Provider has closed the port.",
                                        "Write thread shutting down"}));
}

TEST_F(WriteThreadAlone, RequestsLeftInTheQueueAreReleasedWhenTheThreadEnds) {
    Start(port);
    // Every request is queued before the close: the few the thread takes
    // meanwhile are written, the one it takes after the close is dropped, and
    // the rest stay queued until it ends. The leak checker of the sanitizer
    // build sees any buffer that is not released. (A request posted while the
    // thread is ending could be lost with its queue, so none is.)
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
