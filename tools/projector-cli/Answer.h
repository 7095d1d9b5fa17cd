// What came back for one command, split into its parts. The projector
// echoes every byte it receives, so the bytes that come after a command was
// sent are, in this order:
//
//   late bytes  an earlier command's reply, still arriving (they belong to
//               no command of their own);
//   the echo    the command's own bytes as they were sent (CR, text, CR);
//               the prompt 3E 00 that answers the leading CR (an empty
//               line) may come anywhere inside it and is skipped there;
//   the answer  everything after the echo's last byte, as it came.
//
// The echo is found as the first place in the received bytes from which
// they run as the command's bytes (prompts inside skipped): every byte
// before that place is late. Until the echo is whole, the bytes that may
// still be its beginning are held: they are neither late nor answer yet.
// A command that itself holds the pair 3E 00 is looked for as it stands,
// with no prompt skipped.
//
// A peer without echo sends no echo at all; it is recognised by the first
// bytes a port receives after its open (PeerEcho below): when they do not
// begin the echo of the port's first command, the peer is taken as having
// no echo, and a reply in which its command's echo is not found is wholly
// that command's answer. A reply that holds its echo always reads as above,
// and once one did, the peer is known to echo for the rest of the session.
//
// This unit does no I/O and reads no clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// The prompt that answers an empty line.
inline constexpr std::string_view kPromptBytes{">\0", 2};

class AnswerReader {
public:
    // sent: the command's bytes as they were written (at least one byte).
    explicit AnswerReader(std::string_view sent);

    // The bytes that a Feed settled: late ones, and the answer's.
    struct Settled {
        std::string late;
        std::string answer;
    };
    // Takes the next received bytes. Each byte is settled once: as late,
    // as the echo's, or as the answer's; bytes that may still be the echo's
    // beginning are held until a later byte settles them.
    Settled Feed(std::string_view bytes);

    // The whole echo came; every byte from here on is the answer's.
    bool EchoComplete() const { return complete_; }
    // The echo: the bytes held as its beginning so far (with a last 3E that
    // may begin a prompt), or once it is complete the whole echo as it came
    // (prompts inside it included).
    std::string Echo() const;
    // How many bytes were settled as late so far. The received bytes began
    // as the echo while this is 0.
    std::uint64_t LateCount() const { return lateCount_; }
    std::uint64_t AnswerCount() const { return answerCount_; }
    // The command's bytes it looks for.
    const std::string& Sent() const { return pattern_; }

private:
    void Take(char c, bool prompt, Settled& out);
    void DropFront(std::size_t echoBytes, Settled& out);

    std::string pattern_;              // the echo looked for: sent, prompts taken out
    std::vector<std::size_t> border_;  // longest proper border of each prefix
    bool skipPrompts_ = true;
    std::size_t matched_ = 0;  // bytes of pattern_ the held bytes run as
    // Held bytes from heldStart_ on, and which of them are a prompt's.
    std::string held_;
    std::vector<bool> heldPrompt_;
    std::size_t heldStart_ = 0;
    bool pendingPromptStart_ = false;  // a 3E waits to see if 00 follows
    bool complete_ = false;
    std::uint64_t lateCount_ = 0;
    std::uint64_t answerCount_ = 0;
};

// A whole reply split at once, as AnswerReader splits it.
struct ReplyParts {
    std::string late;    // before the echo
    std::string echo;    // the echo, or the bytes held as its beginning
    std::string answer;  // after the echo
    bool echoComplete = false;
};
ReplyParts SplitReply(std::string_view sent, std::string_view received);

// Whether a port's peer echoes, learned from what the port received since
// its open: it echoes when the port's first bytes began the echo of its
// first command (they are still held as its beginning, or it came whole),
// or once any reply held its command's echo; it has no echo when the first
// bytes did not begin that echo and no reply has held its own since.
class PeerEcho {
public:
    // The port's first command, before any of its bytes are fed.
    void FirstCommand(std::string_view sent);
    // Every block the port receives, in order.
    void Received(std::string_view bytes);
    // A reply held its command's echo.
    void EchoCame() { echoed_ = true; }
    // false only when the peer is known to have no echo.
    bool Echoes() const;

private:
    std::optional<AnswerReader> first_;  // none before the first command
    bool echoed_ = false;
};

}  // namespace cli
