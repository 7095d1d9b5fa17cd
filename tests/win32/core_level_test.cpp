// The level behind every waitable object: a raise made after the owner's
// lock is released must not leave the level readable for good.
#include <gtest/gtest.h>
#include <poll.h>

#include "platform/win32/src/level_fd.h"

namespace {

bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// A raise split around the owner's lock, with a lower in between: the write
// lands on a level meant to be lowered, and the next look takes it back.
TEST(LevelFd, ALateRaiseOnALoweredLevelIsTakenBackByTheNextLook) {
    win32impl::LevelFd level;
    ASSERT_GE(level.fd(), 0);
    ASSERT_TRUE(level.BeginRaise());
    level.Lower();  // before the write
    level.FinishRaise();
    EXPECT_TRUE(Readable(level.fd()));
    level.Settle();
    EXPECT_FALSE(Readable(level.fd()));
    // And the level works as before afterwards.
    level.Raise();
    EXPECT_TRUE(Readable(level.fd()));
    level.Lower();
    EXPECT_FALSE(Readable(level.fd()));
}

// A raise begun while such a write is owed takes that write for its own: it
// writes nothing more, so one lower clears the level.
TEST(LevelFd, ARaiseWhileAWriteIsOwedTakesThatWrite) {
    win32impl::LevelFd level;
    ASSERT_TRUE(level.BeginRaise());
    level.Lower();
    EXPECT_FALSE(level.BeginRaise());  // the owed write is its
    level.FinishRaise();               // the first raise's write lands
    EXPECT_TRUE(Readable(level.fd()));
    level.Settle();  // raised: nothing to take back
    EXPECT_TRUE(Readable(level.fd()));
    level.Lower();
    EXPECT_FALSE(Readable(level.fd()));
}

}  // namespace
