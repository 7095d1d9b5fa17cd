// The bound of the console's reply area: each received block adds a pair of
// lines (hex line, text line); past the bound the oldest pairs go, each
// whole, and the newest pair always stays.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

namespace console {

// The bound of the reply area, in bytes of its UTF-8 text (at least one per
// character shown): past it the oldest block pairs (hex line and text line)
// are dropped whole. A block of 2,048 bytes makes a pair of at most about
// 10 KB; 4 MiB of text keep the area's memory (text, blocks and layouts)
// well under 64 MB whatever arrives.
inline constexpr std::size_t kReplyAreaLimit = 4 * 1024 * 1024;
// The bound in use: kReplyAreaLimit, smaller in tests.
extern std::size_t ReplyAreaLimit;

// The pairs shown in a list of lines, oldest first, with the size each had
// when it was added.
class TReplyArea {
public:
    // Adds Hex and Text as the last two lines of Lines (anything with
    // Add(std::string) and Delete(int), like a memo's lines), then deletes
    // the oldest pairs from its start while the pairs exceed Limit bytes.
    template <class TLines>
    void Append(TLines& Lines, const std::string& Hex, const std::string& Text, std::size_t Limit) {
        Lines.Add(Hex);
        Lines.Add(Text);
        for (std::size_t n = Add(Hex.size() + Text.size(), Limit); n > 0; --n) {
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
