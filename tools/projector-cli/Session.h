// One open link to the projector on TComm32: sends a command, collects its
// reply by the wait rules, and tells what came back.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "comm/Comm32.h"
#include "tools/projector-cli/Answer.h"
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

// Bytes that belong to no command: they came after a command's reply was
// over and before the echo of the next one (a late projector's answer).
struct LateBytes {
    std::string kept;         // the first kReplyKept of them
    std::uint64_t count = 0;  // all of them
};

struct Exchange {
    enum class Outcome { Replied, NoReply, NotSent, HungUp };
    Outcome outcome = Outcome::NoReply;
    // The command's reply: its echo and answer (Answer.h), or with a peer
    // without echo every byte; its first kReplyKept bytes, as they came.
    std::string received;
    std::uint64_t receivedBytes = 0;  // all bytes of the reply
    LateBytes late;                   // late bytes that came meanwhile
    bool echoed = false;              // the whole echo came
    bool answered = false;            // an answer came (with no echo: any byte)
    // The expectation (if any) was met; with none, the echo came, or an
    // answer that ended before the limit (bytes that never stop on a peer
    // without echo tell of a noisy line, not of a reply).
    bool matched = false;
    // The limit ended a reply that had not met its expectation (or, with
    // none, had shown no echo) while bytes still came: the line never went
    // quiet for the wait.
    bool neverQuiet = false;
    // The port took writtenBytes of the command's bytes by the reply's end;
    // fewer than all when the write did not complete.
    std::uint64_t writtenBytes = 0;
    bool writeComplete = true;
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
    // The wait for quiet its commands use (--wait). A read of the link ends
    // at the latest half of it (100 to 500 ms) after it was made, so the
    // bytes of a line that never goes quiet are seen within a wait of
    // 200 ms or more and told apart from no reply. Read by Open.
    void SetQuietWait(Millis wait) { quietWait_ = wait; }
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
    // The open line's settings as the line reports them ("115200 baud, 8 data
    // bits, 1 stop bit").
    const std::string& LineSettings() const { return settings_; }
    // The last failure of Open or Close was the trace file's, not the port's.
    bool FileFailed() const { return fileFailed_; }

    // Sends a command and takes its reply. expect is looked for in the
    // answer, or with expectInEcho in the echo and the answer (Answer.h).
    // The reply wait counts from the end of the write: once the port has
    // taken every byte and they have had their time on the line.
    Exchange Send(const std::string& bytes, const std::optional<std::string>& expect,
                  const WaitRule& rule, bool expectInEcho = false);
    // Watches the line for a while (blocks still arrive, are logged and
    // shown); gives the bytes that came, which belong to no command.
    LateBytes Pause(Millis time);
    // The link asked to hang up (the blocks before it may still come).
    bool HungUp() const { return hungUp_ || hangupAt_.has_value(); }
    const std::string& Port() const { return port_; }
    // A command's write did not complete (the line did not take its bytes).
    bool WriteStalled() const { return writeStalled_; }

private:
    bool OpenPort(std::string& error);
    // After the open: the line has the settings asked for (the component
    // does not look at SetCommState's result); else error says what it kept.
    bool CheckLineSettings(std::string& error);
    // After a failed open, of a trace file that did not exist before: the
    // file the link made, removed while it is still empty.
    void RemoveMadeTrace() const;
    template <class Stop>
    void PumpUntil(Clock::time_point deadline, Stop stop);
    // Takes a hang-up request as the link's end once the receive thread has
    // ended, or kHangupSettle after the request.
    void SettleHangup();
    // How late a timed wait of this thread woke past its time-out.
    void NoteLateness(Clock::duration late);
    // How late the link's threads may be to hand a block on, after the read
    // interval that ended it, judged by this thread's recent timed waits and
    // the link's recent hand-on of first blocks.
    Clock::duration LinkLateness() const;

    std::string port_;
    Clock::time_point start_;
    std::string trace_;
    Millis quietWait_{1000};
    std::string settings_;
    LineLog* log_ = nullptr;
    std::function<void(const unsigned char*, std::size_t)> onBlock_;
    TComm32 comm_;
    bool open_ = false;
    bool hungUp_ = false;
    bool writeStalled_ = false;
    std::optional<Clock::time_point> hangupAt_;  // the first hang-up request
    HANDLE interrupt_ = nullptr;
    bool fileFailed_ = false;
    // Takes a received block into the current command's reply, or as late.
    // Passes a block through the echoes earlier commands still owe; gives
    // the bytes after the last of them, the rest (theirs) to owed.
    std::string Route(std::string_view bytes, std::string& owed);
    void Take(std::string_view raw, std::string_view bytes, Clock::time_point at);
    void NoteLate(std::string_view bytes, Clock::time_point at, LateBytes& into);
    // The current command's reply: how it splits, its parts' first bytes,
    // and the searches for its expected text (in the answer, in the echo
    // and the answer, and in the whole reply for a peer without echo).
    struct Search {
        std::optional<ReplyMatcher> matcher;
        Clock::time_point at{};
        void Feed(std::string_view bytes, Clock::time_point now) {
            if (matcher && !matcher->Found() && matcher->Feed(bytes)) at = now;
        }
        bool Found() const { return matcher && matcher->Found(); }
    };
    std::optional<AnswerReader> reader_;
    // Earlier commands whose echo had not come whole when their reply was
    // over, oldest first; and the current command's echo looked for among
    // the bytes the oldest of them rejects (when found, theirs never came).
    std::deque<AnswerReader> owed_;
    std::optional<AnswerReader> skip_;
    bool skippedEcho_ = false;  // skip_ became the reader in this block
    PeerEcho peer_;
    std::string whole_, answer_;
    std::uint64_t wholeBytes_ = 0, answerBytes_ = 0;
    LateBytes late_;         // the current command's
    LateBytes lateOutside_;  // between commands
    Search inAnswer_, inEcho_, inWhole_;
    Clock::time_point lastBlock_{};
    Clock::time_point firstBlock_{};  // of the current command's reply
    unsigned long blocks_ = 0;        // blocks received in the session
    // Recent lateness samples, oldest overwritten first.
    std::array<Clock::duration, 8> lateness_{};
    std::size_t nextLateness_ = 0;
};

}  // namespace cli
