// The bound of the console's reply area: each received block adds a pair of
// lines (hex line, text line); past the bound the oldest pairs go, each
// whole, and the newest pair always stays.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

namespace console {

// The bound of the reply area, in bytes of its UTF-8 text with one line end
// per line (at least one per character shown): past it the oldest block
// pairs (hex line and text line) are dropped whole. A block of 2,048 bytes
// makes a pair of at most about 10 KB.
// About 4 MB, and below 4 Mi (2^22) characters with the newest pair on top:
// Qt keeps a memo's text in one UTF-16 buffer that grows by doubling and
// keeps deleted text until it is 90% full. Under 2^22 characters the buffer
// stays at 8 MiB and is compacted whenever deleted text passes 96 KB; just
// over 2^22 it doubles to 16 MiB and holds up to 6 MiB of deleted text before
// each compaction, which the process's memory then shows as a slow rise and
// a jump at every compaction.
inline constexpr std::size_t kReplyAreaLimit = 4'000'000;
// The bound in use: kReplyAreaLimit, smaller in tests.
extern std::size_t ReplyAreaLimit;

// The pairs shown in a list of lines, oldest first, with the size each had
// when it was added.
class TReplyArea {
public:
    // Adds Hex and Text as the last two lines of Lines (anything with
    // Add(std::string) and Delete(int), like a memo's lines), then deletes
    // the oldest pairs from its start while the pairs (with a line end per
    // line) exceed Limit bytes.
    template <class TLines>
    void Append(TLines& Lines, const std::string& Hex, const std::string& Text, std::size_t Limit) {
        Lines.Add(Hex);
        Lines.Add(Text);
        // Each line counts its line end too.
        for (std::size_t n = Add(Hex.size() + Text.size() + 2, Limit); n > 0; --n) {
            Lines.Delete(0);
            Lines.Delete(0);
        }
    }
    // Forgets every pair, for a list that was emptied.
    void Clear();

    std::size_t Pairs() const { return FPairs.size(); }
    std::size_t Bytes() const { return FBytes; }

private:
    // Counts a new pair of Size bytes; the number of oldest pairs that go.
    std::size_t Add(std::size_t Size, std::size_t Limit);

    std::deque<std::size_t> FPairs;
    std::size_t FBytes = 0;
};

}  // namespace console
