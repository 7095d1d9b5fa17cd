// Decoding of line-error marks (PARMRK) that a UART's tty puts in the data.
#include <gtest/gtest.h>

#include <string>

#include "platform/win32/src/mark_decoder.h"

namespace {

struct Decoded {
    std::string data;
    unsigned errors = 0, breaks = 0;
};

// Feeds input to one decoder in pieces of the given size, as reads would.
Decoded Feed(const std::string& input, std::size_t piece) {
    win32impl::MarkDecoder decoder;
    Decoded out;
    for (std::size_t at = 0; at < input.size(); at += piece) {
        std::string chunk = input.substr(at, piece);
        const std::size_t n = decoder.Decode(reinterpret_cast<std::uint8_t*>(chunk.data()),
                                             chunk.size(), out.errors, out.breaks);
        out.data.append(chunk, 0, n);
    }
    return out;
}

TEST(SerialMarkDecoder, UndoesMarksWhereverReadsSplitThem) {
    using namespace std::string_literals;
    const struct {
        std::string marked, data;
        unsigned errors, breaks;
    } cases[] = {
        {"plain", "plain", 0, 0},
        {"\xff\xff", "\xff", 0, 0},
        {"a\xff\xff\xff\xff"
         "b",
         "a\xff\xff"
         "b",
         0, 0},
        {"\xff\x00X"s, "X", 1, 0},         // parity or framing error on X
        {"\xff\x00\x00"s, "\x00"s, 0, 1},  // break
        {"1\xff\x00Y\xff\xff\xff\x00\x00"
         "2"s,
         "1Y\xff\x00"
         "2"s,
         1, 1},
        {"\xff\x00\xff"s, "\xff", 1, 0},  // error on a 0xFF byte
    };
    for (const auto& c : cases) {
        for (std::size_t piece :
             {std::size_t{1}, std::size_t{2}, std::size_t{3}, c.marked.size()}) {
            const Decoded d = Feed(c.marked, piece);
            EXPECT_EQ(d.data, c.data) << "piece " << piece;
            EXPECT_EQ(d.errors, c.errors) << "piece " << piece;
            EXPECT_EQ(d.breaks, c.breaks) << "piece " << piece;
        }
    }
}

}  // namespace
