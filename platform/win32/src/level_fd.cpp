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

void LevelFd::Raise() {
    if (raised_ || fd_ < 0) return;
    const std::uint64_t one = 1;
    // Cannot block or overflow: the counter is only ever 0 or 1.
    while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    raised_ = true;
}

void LevelFd::Lower() {
    if (!raised_ || fd_ < 0) return;
    std::uint64_t value = 0;
    while (read(fd_, &value, sizeof value) < 0 && errno == EINTR) {
    }
    raised_ = false;
}

}  // namespace win32impl
