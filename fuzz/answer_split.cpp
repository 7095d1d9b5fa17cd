// The split of a command's reply (tools/projector-cli/Answer) against a
// plain model: the received bytes are read as tokens (the pair 3E 00 is a
// prompt, any other byte itself, a last 3E none yet); the echo starts at
// the first byte token from which the byte tokens, prompts skipped, spell
// the command. Checked: late, echo and answer are the received bytes in
// order; the echo is where the model finds it; where the blocks break
// changes nothing.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "tools/projector-cli/Answer.h"

namespace {

// A small alphabet, so that echoes, false starts and prompts come often.
char Letter(std::uint8_t b) {
    static constexpr char kLetters[] = {'\r', '*', 'a', '>', '\0', '#'};
    return kLetters[b % sizeof kLetters];
}

struct Token {
    std::size_t at, size;
    bool prompt;
};

std::vector<Token> Tokens(std::string_view r, bool prompts) {
    std::vector<Token> out;
    for (std::size_t i = 0; i < r.size();) {
        // A last 3E may still begin a prompt: it is not looked at yet.
        if (prompts && r[i] == '>' && i + 1 == r.size()) break;
        if (prompts && r[i] == '>' && i + 1 < r.size() && r[i + 1] == '\0') {
            out.push_back({i, 2, true});
            i += 2;
        } else {
            out.push_back({i, 1, false});
            ++i;
        }
    }
    return out;
}

// Where the model finds the whole echo: [begin, end) in r, or nothing.
bool ModelEcho(std::string_view sent, std::string_view r, std::size_t& begin, std::size_t& end) {
    const bool prompts = sent.find(std::string_view(">\0", 2)) == std::string_view::npos;
    const std::vector<Token> t = Tokens(r, prompts);
    for (std::size_t p = 0; p < t.size(); ++p) {
        if (t[p].prompt) continue;
        std::size_t k = 0;
        for (std::size_t q = p; q < t.size(); ++q) {
            if (t[q].prompt) continue;
            if (r[t[q].at] != sent[k]) break;
            if (++k == sent.size()) {
                begin = t[p].at;
                end = t[q].at + 1;
                return true;
            }
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    std::string sent;
    for (std::size_t n = 1 + in.Byte() % 12; n > 0; --n) sent += Letter(in.Byte());
    const std::uint8_t cuts = in.Byte();
    std::string received;
    while (!in.Empty()) received += Letter(in.Byte());

    const cli::ReplyParts parts = cli::SplitReply(sent, received);
    FUZZ_CHECK(parts.late + parts.echo + parts.answer == received);
    std::size_t begin = 0, end = 0;
    const bool found = ModelEcho(sent, received, begin, end);
    FUZZ_CHECK(parts.echoComplete == found);
    if (found) {
        FUZZ_CHECK(parts.late.size() == begin);
        FUZZ_CHECK(parts.answer.size() == received.size() - end);
    }

    // Blocks of 1 to 8 bytes, their sizes taken from cuts.
    cli::AnswerReader reader(sent);
    std::string late, answer;
    for (std::size_t i = 0, k = 0; i < received.size(); ++k) {
        const std::size_t n = 1 + ((cuts >> (k % 8)) & 7);
        const auto got = reader.Feed(std::string_view(received).substr(i, n));
        late += got.late;
        answer += got.answer;
        i += n;
    }
    FUZZ_CHECK(late == parts.late && answer == parts.answer);
    FUZZ_CHECK(reader.Echo() == parts.echo && reader.EchoComplete() == parts.echoComplete);
    FUZZ_CHECK(reader.LateCount() == late.size() && reader.AnswerCount() == answer.size());
    return 0;
}
