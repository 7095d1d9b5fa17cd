// The peer of the serial tests: the test plays the device on it, and the
// code under test opens the port by SlavePath(). On Linux a pseudo-terminal
// whose master side the test holds (pty.cpp). A Windows test program under
// Wine cannot hold a Linux pty master, so there the same interface talks to
// the peer service on the loopback address, which holds the master and maps
// a COMn to the slave (pty_service_client.cpp, tests/wine/peer_service.py).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "tests/util/startup.h"

namespace testutil {

class Pty {
public:
    // Opens a master, unlocks it and sets the slave to raw mode (no echo, no
    // line editing), so bytes pass through unchanged both ways.
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

#if !defined(_WIN32)
    int MasterFd() const { return master_; }
#endif
    // A device path on Linux, "\\.\COMn" on Windows.
    const std::string& SlavePath() const { return slavePath_; }

    // Writes all of data to the master (blocking until the pty takes it).
    void Write(std::string_view data);
    // Reads from the master until count bytes arrived or timeout passed.
    std::string Read(std::size_t count, std::chrono::milliseconds timeout);
    // The first count bytes a program just started sends: the first byte
    // within the start-up's bound (the program's start and its open of the
    // port), the rest within limit of it.
    std::string ReadFromStart(std::size_t count, std::chrono::milliseconds limit) {
        std::string got = Read(1, kStartupBound);
        if (got.empty() || count <= 1) return got;
        return got + Read(count - 1, limit);
    }
    // Reads what arrives until the line has been quiet for quiet.
    std::string ReadUntilQuiet(std::chrono::milliseconds quiet,
                               std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Closes the master: the slave side sees a hang-up.
    void CloseMaster();

private:
#if defined(_WIN32)
    std::string Request(const std::string& line);
    std::uintptr_t socket_;
    bool masterClosed_ = false;
#else
    int master_ = -1;
#endif
    std::string slavePath_;
};

// Waits until pred() holds or timeout passes, sleeping briefly in between.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace testutil
