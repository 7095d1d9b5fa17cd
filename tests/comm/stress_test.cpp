// Many open/send/receive/close cycles on one pseudo-terminal: no byte lost,
// no hang-up, nothing leaked or raced (the sanitizer builds run it too).
#include <gtest/gtest.h>

#include "tests/comm/link_harness.h"
#include "tests/util/pty.h"

using namespace linktest;

TEST(Stress, AThousandOpenSendReceiveCloseCycles) {
    constexpr int kCycles = 1000;
    testutil::Pty pty;
    // A short read interval keeps each cycle quick; the 10 ms checks of both
    // threads still bound it.
    Link link(pty.SlavePath(), 2);
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_TRUE(link.comm.OpenPort());
        const std::string request = "req" + std::to_string(cycle) + "\r";
        ASSERT_TRUE(link.Send(request));
        ASSERT_EQ(pty.Read(request.size(), 10s), request);

        const std::string reply = Pattern(40 + cycle % 200, static_cast<unsigned>(cycle));
        pty.Write(reply);
        ASSERT_TRUE(link.WaitReceived(reply.size())) << "got " << link.Received().size();
        ASSERT_EQ(link.hangups, 0);
        link.comm.ClosePort();
        PumpFor(0ms);  // anything still queued for the window
        ASSERT_EQ(link.Received(), reply);
        link.blocks.clear();
        // Closing while the receive thread re-arms after the reply (its 10 ms
        // close check) ends it with a hang-up request, as described; such a
        // request arrives after the close and is not a failure of the cycle.
        link.hangups = 0;
    }
    EXPECT_EQ(link.badBlocks, 0);
}
