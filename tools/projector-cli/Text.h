// Texts of projector-cli that need no serial link: time values, reply
// expectations and the escaped form of raw bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

using Millis = std::chrono::milliseconds;

// Longest time any option or plan step accepts: ten minutes.
inline constexpr Millis kMaxMillis{600000};

// "500", "500ms" or "6s": a whole number of milliseconds or seconds, at most
// kMaxMillis. Nothing for anything else.
std::optional<Millis> ParseMillis(std::string_view text);

// Whether Received holds Expected. In Expected, "{number}" stands for one or
// more decimal digits; everything else must appear as it stands (case counts).
bool ReplyHolds(std::string_view received, std::string_view expected);

// Looks for Expected (as ReplyHolds reads it) in a reply that comes in
// pieces. Each byte is looked at once, whatever came before it: the matcher
// keeps, for every place in Expected, whether the reply's latest bytes match
// Expected up to there (one bit each), so its memory depends on Expected
// alone and a reply of any length costs time in proportion to its length.
class ReplyMatcher {
public:
    explicit ReplyMatcher(std::string_view expected);

    // Takes the reply's next bytes; true once Expected has been found in the
    // reply so far (it then stays found and further bytes are not looked at).
    bool Feed(std::string_view bytes);
    bool Found() const { return found_; }

    // The 64-bit state words updated so far: the work done, for tests.
    std::uint64_t Work() const { return work_; }

private:
    using Word = std::uint64_t;
    static constexpr std::size_t kBits = 64;

    // The mask of the places that take byte c as their next one, word w,
    // made from Expected as it is needed (some 65 MB/s for a plan's texts,
    // thousands of times a serial line's rate).
    Word MaskOf(unsigned char c, std::size_t w) const;

    static constexpr std::int16_t kNumber = -1;
    std::vector<std::int16_t> units_;  // places in Expected: a byte, or kNumber
    std::size_t words_ = 0;            // state words
    // For each byte value whether a place takes it: a byte no place takes
    // ends every partial match at once.
    bool taken_[256] = {};
    std::vector<Word> numbers_;  // the "{number}" places, which take more digits
    std::vector<Word> state_;
    std::size_t active_ = 0;  // state words below this may be non-zero
    bool found_ = false;
    std::uint64_t work_ = 0;
};

// Raw bytes as one line of text: printable ASCII as it is, backslash as "\\",
// CR, LF, tab and 0 as "\r", "\n", "\t", "\0", any other byte as "\xHH".
std::string EscapedText(std::string_view bytes);

}  // namespace cli
