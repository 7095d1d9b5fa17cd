// A driver that never completes a cancelled request (an adapter pulled in
// the middle of a read): the layer's seam holds every cancelled operation of
// the port until the port is closed. The close must still return, and the
// records and buffers the held requests write to at that close must still be
// alive (AddressSanitizer sees it otherwise).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/win32/win32ext.h"
#include "tests/comm/link_harness.h"
#include "tests/util/pty.h"

using namespace linktest;

namespace {

// Releases the held cancels of port when the close has not returned after
// the bound, so that a close that waits for ever fails the test instead of
// hanging it.
class CloseWatchdog {
public:
    CloseWatchdog(HANDLE port, std::chrono::seconds bound)
        : thread_([this, port, bound] {
              std::unique_lock lock(mutex_);
              if (!done_cv_.wait_for(lock, bound, [this] { return done_; })) {
                  fired_ = true;
                  win32ext::HoldCancelledCalls(port, FALSE);
              }
          }) {}
    // Whether the watchdog had to release the port.
    bool Finish() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
        return fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

}  // namespace

TEST(UnendedCancel, ClosePortReturnsAndTheLinkOpensAgain) {
    const struct {
        const char* name;
        bool writePending;  // a write stuck on a peer that never reads, too
        int lines;          // kCancelNotEndedLine: read and comm-event wait (and write)
    } cases[] = {
        {"idle link: the read and the comm-event wait", false, 2},
        {"a write pending too", true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::Pty pty;
        TempFile trace("unended");
        Link link(pty.SlavePath());
        link.comm.SetCommsLogFileName(trace.path);
        ASSERT_TRUE(link.comm.OpenPort());
        // A block received: the receive thread is in its loop, with its
        // comm-event wait and (after its 10 ms look at the close event) its
        // next read pending.
        pty.Write("ready");
        ASSERT_TRUE(link.WaitReceived(5));
        PumpFor(200ms);
        if (c.writePending) {
            // Far more than the pty holds: the write stays pending.
            ASSERT_TRUE(link.Send(Pattern(60000)));
            ASSERT_TRUE(PumpUntil(
                [&] { return CountOf(trace.Lines(), "Writing to comm port") == 1; }, 10s));
        }
        const HANDLE port = link.comm.CommHandle();
        ASSERT_TRUE(win32ext::HoldCancelledCalls(port, TRUE));

        CloseWatchdog watchdog(port, 30s);
        link.comm.ClosePort();
        EXPECT_FALSE(watchdog.Finish()) << "ClosePort waited until the cancels were let go";
        EXPECT_EQ(link.comm.CommHandle(), nullptr);
        EXPECT_EQ(CountOf(trace.Lines(), kCancelNotEndedLine), c.lines) << trace.Contents();
        EXPECT_EQ(CountOf(trace.Lines(), "Read thread shutting down"), 1);
        EXPECT_EQ(CountOf(trace.Lines(), "Write thread shutting down"), 1);

        // The port's close completed the held requests; the link works again.
        pty.ReadUntilQuiet(100ms);
        ASSERT_TRUE(link.comm.OpenPort());
        ASSERT_TRUE(link.Send("\r*pow=?#\r"));
        EXPECT_EQ(pty.Read(9, 5s), "\r*pow=?#\r");
        pty.Write("ON");
        EXPECT_TRUE(link.WaitReceived(7));
        link.comm.ClosePort();
        EXPECT_EQ(CountOf(trace.Lines(), "Read thread shutting down"), 1) << trace.Contents();
        EXPECT_EQ(CountOf(trace.Lines(), kCancelNotEndedLine), 0)
            << "a close whose cancels end waits for them";
    }
}
