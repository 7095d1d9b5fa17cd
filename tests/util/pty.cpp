/*
 * Creates a pseudo-terminal pair so that a test can act as the device on the master while the code
 * under test opens the slave by its path. The constructor settles the path and the slave's raw
 * settings first; after that, reading and writing share only the master descriptor. Both reads
 * poll before they read, so a silent peer costs time but does not block the test. Closing sets the
 * descriptor to -1: later writes throw and later reads return empty.
 */
#include "tests/util/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace testutil {

Pty::Pty() {
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal. O_CLOEXEC keeps
    // programs the test starts from inheriting the master, which would stay open in them after
    // CloseMaster.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        throw std::runtime_error("cannot open a pseudo-terminal");
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("ptsname_r failed");
    slavePath_ = name;
    // Keep the slave in raw mode from the start; the tty keeps its settings
    // while the master is open, also between opens of the slave.
    int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) throw std::runtime_error("cannot open the slave side");
    termios tio{};
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    close(slave);
}

Pty::~Pty() { CloseMaster(); }

void Pty::CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
}

void Pty::Write(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(master_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd p{master_, POLLOUT, 0};
                poll(&p, 1, 10);
                continue;
            }
            throw std::runtime_error("write to the pty master failed");
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string Pty::Read(std::size_t count, std::chrono::milliseconds timeout) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        // Takes no more than is still wanted: ReadFromStart asks for 1 byte and then for count -
        // 1, so surplus bytes must stay queued in the pty.
        ssize_t n = ::read(master_, buf, std::min(sizeof buf, count - out.size()));
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            // EIO: no one holds the slave open at the moment; wait a little.
            struct timespec ts {
                0, 1'000'000
            };
            nanosleep(&ts, nullptr);
            continue;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string Pty::ReadUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{master_, POLLIN, 0};
        // Each chunk restarts the quiet period, and limit is checked only between polls: with
        // quiet 50 ms and limit 5000 ms, a poll begun at 4990 ms can end at 5040 ms.
        int r = poll(&p, 1, static_cast<int>(quiet.count()));
        if (r == 0) break;
        if (r < 0) continue;
        char buf[4096];
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace testutil
