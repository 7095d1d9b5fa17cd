#include "platform/win32/src/level_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace win32impl {

LevelFd::LevelFd() {
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) error_ = errno;
}

LevelFd::~LevelFd() {
    if (fd_ >= 0) close(fd_);
}

// At most one write is ever outstanding (BeginRaise asks for one only when
// the level is lowered and owes none), so the counter is only ever 0 or 1:
// a write cannot block or overflow.
void LevelFd::FinishRaise() {
    const std::uint64_t one = 1;
    while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool LevelFd::Read() {
    std::uint64_t value = 0;
    for (;;) {
        if (read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) return true;
        if (errno != EINTR) return false;  // EAGAIN: the counter is 0
    }
}

bool LevelFd::BeginRaise() {
    if (raised_ || fd_ < 0) return false;
    raised_ = true;
    if (owed_) {
        // The owed write makes (or made) the fd readable: it is this raise's.
        owed_ = false;
        return false;
    }
    return true;
}

void LevelFd::Raise() {
    if (BeginRaise()) FinishRaise();
}

void LevelFd::Lower() {
    if (!raised_ || fd_ < 0) return;
    raised_ = false;
    if (!Read()) owed_ = true;  // its write has not landed yet
}

void LevelFd::Settle() {
    if (owed_ && !raised_ && Read()) owed_ = false;
}

}  // namespace win32impl
