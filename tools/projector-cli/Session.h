// One open link to the projector on TComm32: sends a command, collects its
// reply by the wait rules, and tells what came back.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "comm/Comm32.h"
#include "tools/projector-cli/LineLog.h"
#include "tools/projector-cli/Text.h"

namespace cli {

using Clock = std::chrono::steady_clock;

// How long a command's reply is awaited.
struct WaitRule {
    Millis quiet{1000};   // --wait: the reply is over after this long without a byte
    Millis limit{30000};  // --limit, or a plan step's "within": never longer than this
    // With an expectation and "within": quiet does not end the reply before
    // the expected text came; only the limit does. Once the text has come,
    // the reply ends when quiet ends it, and at the latest quiet after the
    // block that brought the text.
    bool holdForExpect = false;
    // The reply ends as soon as the expected text came (the end of an
    // answer, say), without the wait after it.
    bool endAtMatch = false;
};

// How much of a reply an exchange keeps to tell what came: its first bytes.
inline constexpr std::size_t kReplyKept = 4096;

struct Exchange {
    enum class Outcome { Replied, NoReply, NotSent, HungUp };
    Outcome outcome = Outcome::NoReply;
    std::string received;             // the reply's first kReplyKept bytes, as they came
    std::uint64_t receivedBytes = 0;  // all bytes of the reply
    bool matched = false;             // the expectation (if any) was met
    // The limit ended a reply that had not met its expectation while bytes
    // still came: the line never went quiet for the wait.
    bool neverQuiet = false;
    // From the hand-over to the block that met the expectation, or else to the
    // last block; or the time waited for nothing.
    Millis took{0};
};

class Session {
public:
    Session(std::string port, Clock::time_point start);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The link's own trace file, made as the port opens: a port that does
    // not open leaves an existing file as it was and makes no new one.
    void SetTrace(const std::string& file) { trace_ = file; }
    void SetLog(LineLog* log) { log_ = log; }
    // Called with every received block (the console's two lines, say).
    void SetOnBlock(std::function<void(const unsigned char*, std::size_t)> f) {
        onBlock_ = std::move(f);
    }

    // A manual-reset event that ends every wait of the session once it is
    // signalled (an interrupt); blocks that came are still delivered.
    void SetInterrupt(HANDLE event) { interrupt_ = event; }
    bool Interrupted() const;

    // Opens the port; on failure gives the message to show.
    bool Open(std::string& error);
    // Closes the port; false with a message when the link reports an error.
    bool Close(std::string& error);
    // The last failure of Open or Close was the trace file's, not the port's.
    bool FileFailed() const { return fileFailed_; }

    Exchange Send(const std::string& bytes, const std::optional<std::string>& expect,
                  const WaitRule& rule);
    // Watches the line for a while (blocks still arrive, are logged and shown).
    void Pause(Millis time);
    bool HungUp() const { return hungUp_; }
    const std::string& Port() const { return port_; }

private:
    bool OpenPort(std::string& error);
    // After a failed open, of a trace file that did not exist before: the
    // file the link made, removed while it is still empty.
    void RemoveMadeTrace() const;
    template <class Stop>
    void PumpUntil(Clock::time_point deadline, Stop stop);
    // How late a timed wait of this thread woke past its time-out.
    void NoteLateness(Clock::duration late);
    // How late the link's threads may be to hand a block on, after the read
    // interval that ended it, judged by this thread's recent timed waits and
    // the link's recent hand-on of first blocks.
    Clock::duration LinkLateness() const;

    std::string port_;
    Clock::time_point start_;
    std::string trace_;
    LineLog* log_ = nullptr;
    std::function<void(const unsigned char*, std::size_t)> onBlock_;
    TComm32 comm_;
    bool open_ = false;
    bool hungUp_ = false;
    HANDLE interrupt_ = nullptr;
    bool fileFailed_ = false;
    // The current command's reply: its first bytes, its length, and the
    // search for its expected text.
    std::string received_;
    std::uint64_t receivedBytes_ = 0;
    std::optional<ReplyMatcher> matcher_;
    Clock::time_point matchedAt_{};
    Clock::time_point lastBlock_{};
    Clock::time_point firstBlock_{};  // of the current command's reply
    unsigned long blocks_ = 0;        // blocks received in the session
    // Recent lateness samples, oldest overwritten first.
    std::array<Clock::duration, 8> lateness_{};
    std::size_t nextLateness_ = 0;
    // Set by Open: no first request is handed over before this.
    std::optional<Clock::time_point> armedBy_;
};

}  // namespace cli
