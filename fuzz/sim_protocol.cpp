// The simulator's protocol engine fed pieces of line at times the input
// picks. Properties: every byte is echoed once and in order; every answer is
// the prompt, one of the three error texts or an upper-case "*...#" form,
// each ending in CR LF; at most one answer per CR plus one per over-long
// line; the state stays within its ranges; and splitting the same bytes
// differently at the same times gives the same output.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "tools/projector-sim/Protocol.h"

using namespace projector_sim;

namespace {

struct Piece {
    std::string_view bytes;
    TimePoint at;
};

bool ValidReply(const std::string& r) {
    if (r.size() < 2 || r.compare(r.size() - 2, 2, "\r\n") != 0) return false;
    const std::string_view body(r.data(), r.size() - 2);
    if (body == Protocol::kUnsupported || body == Protocol::kBlock || body == Protocol::kIllegal)
        return true;
    if (body.size() < 3 || body.front() != '*' || body.back() != '#') return false;
    for (char c : body.substr(1, body.size() - 2)) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '=' || c == ':' ||
                        c == '+' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string Flatten(const std::vector<Chunk>& chunks) {
    std::string s;
    for (const Chunk& c : chunks) s += c.bytes;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    Settings settings;
    settings.warmup = Millis(in.Byte() * 10);
    settings.cooldown = Millis(in.Byte() * 10);
    settings.lampHours = in.Byte();
    settings.lampHour = Millis(in.Byte() * 100);

    // Pieces: a length byte, a time step byte, then the bytes.
    const TimePoint t0{};
    TimePoint now = t0;
    std::vector<Piece> pieces;
    std::string all;
    while (!in.Empty()) {
        const std::size_t length = in.Byte() % 64;
        now += Millis(in.Byte() * 20);
        const std::string_view bytes = in.Bytes(length);
        pieces.push_back({bytes, now});
        all += bytes;
    }

    Protocol p(settings, t0);
    std::vector<Chunk> out;
    for (const Piece& piece : pieces) {
        std::vector<Chunk> got = p.Receive(piece.bytes, piece.at);
        out.insert(out.end(), got.begin(), got.end());
        const State& s = p.StateAt(piece.at);
        FUZZ_CHECK(s.volume >= 0 && s.volume <= kVolumeMax);
        FUZZ_CHECK(s.contrast >= 0 && s.contrast <= kLevelMax);
        FUZZ_CHECK(s.brightness >= 0 && s.brightness <= kLevelMax);
        FUZZ_CHECK(s.zoom >= 0 && s.zoom <= kZoomMax);
        FUZZ_CHECK(s.menuRow >= 0 && s.menuRow < kMenuRows);
        FUZZ_CHECK(s.menuPage >= 0 && s.menuPage < kMenuPages);
        FUZZ_CHECK(s.lampHours >= settings.lampHours);
        if (s.power != Power::On) FUZZ_CHECK(!s.menuOpen && !s.blank && !s.freeze);
    }

    std::string echo;
    std::size_t answers = 0;
    for (const Chunk& c : out) {
        switch (c.kind) {
        case Chunk::Kind::Echo:
            echo += c.bytes;
            break;
        case Chunk::Kind::Prompt:
            FUZZ_CHECK(c.bytes == Protocol::kPrompt);
            ++answers;
            break;
        case Chunk::Kind::Reply:
            FUZZ_CHECK(ValidReply(c.bytes));
            ++answers;
            break;
        }
    }
    FUZZ_CHECK(echo == all);
    const auto crs = static_cast<std::size_t>(std::count(all.begin(), all.end(), '\r'));
    FUZZ_CHECK(answers <= crs + all.size() / (Protocol::kMaxLine + 1));

    // The same bytes one at a time, at the same times: the same output.
    Protocol q(settings, t0);
    std::vector<Chunk> single;
    for (const Piece& piece : pieces)
        for (char c : piece.bytes) q.Feed(c, piece.at, single);
    FUZZ_CHECK(Flatten(single) == Flatten(out));
    return 0;
}
