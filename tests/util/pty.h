// A pseudo-terminal for tests and benchmarks: the test holds the master side
// and plays the device; the code under test opens the slave by its path.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace testutil {

class Pty {
public:
    // Opens a master, unlocks it and sets the slave to raw mode (no echo, no
    // line editing), so bytes pass through unchanged both ways.
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int MasterFd() const { return master_; }
    const std::string& SlavePath() const { return slavePath_; }

    // Writes all of data to the master (blocking until the pty takes it).
    void Write(std::string_view data);
    // Reads from the master until count bytes arrived or timeout passed.
    std::string Read(std::size_t count, std::chrono::milliseconds timeout);
    // Reads what arrives until the line has been quiet for quiet.
    std::string ReadUntilQuiet(std::chrono::milliseconds quiet,
                               std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Closes the master: the slave side sees a hang-up.
    void CloseMaster();

private:
    int master_ = -1;
    std::string slavePath_;
};

// Waits until pred() holds or timeout passes, sleeping briefly in between.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        struct timespec ts{0, 1'000'000};
        nanosleep(&ts, nullptr);
    }
    return true;
}

}  // namespace testutil
