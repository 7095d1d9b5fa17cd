// The bound of the reply area over a plain list of lines: which pairs stay,
// that they stay whole and in order, and what a flood leaves.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "console/ReplyArea.h"

namespace {

// A list of lines with the two calls the bound makes.
struct TPlainLines {
    std::vector<std::string> Lines;
    void Add(const std::string& S) { Lines.push_back(S); }
    void Delete(int Index) { Lines.erase(Lines.begin() + Index); }
};

// Each block's hex line is "HX", so with the two line ends a pair is 4 bytes
// more than its text.
std::vector<std::string> PairsOf(const std::vector<std::string>& texts) {
    std::vector<std::string> lines;
    for (const std::string& text : texts) {
        lines.push_back("HX");
        lines.push_back(text);
    }
    return lines;
}

TEST(ReplyArea, OldestPairsGoWholeAndTheNewestStays) {
    struct Case {
        const char* name;
        std::size_t limit;
        std::vector<std::string> texts;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"under the bound all stay", 25, {"aaa", "bbb", "ccc"}, {"aaa", "bbb", "ccc"}},
        {"exactly at the bound all stay", 21, {"aaa", "bbb", "ccc"}, {"aaa", "bbb", "ccc"}},
        {"one byte over drops the oldest", 20, {"aaa", "bbb", "ccc"}, {"bbb", "ccc"}},
        {"a large pair drops several", 19, {"a", "b", "c", "xxxxxxxxxx"}, {"c", "xxxxxxxxxx"}},
        {"a pair over the bound stays alone", 7, {"a", "xxxxxxxxxx"}, {"xxxxxxxxxx"}},
        {"the next pair replaces an oversized one", 5, {"xxxxxxxxxx", "a"}, {"a"}},
        {"a zero bound keeps the newest", 0, {"a", "b", "c"}, {"c"}},
        {"empty text lines count their hex line and line ends", 8, {"", "", ""}, {"", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TPlainLines list;
        console::TReplyArea area;
        for (const std::string& text : c.texts) area.Append(list, "HX", text, c.limit);
        EXPECT_EQ(list.Lines, PairsOf(c.kept));
        EXPECT_EQ(area.Pairs(), c.kept.size());
        std::size_t bytes = 0;
        for (const std::string& line : list.Lines) bytes += line.size() + 1;
        EXPECT_EQ(area.Bytes(), bytes);
    }
}

// An emptied list with a cleared bound starts afresh: nothing counted from
// before pushes out the new pairs.
TEST(ReplyArea, ClearStartsTheCountAfresh) {
    TPlainLines list;
    console::TReplyArea area;
    for (const char* text : {"aaaa", "bbbb", "cccc"}) area.Append(list, "HX", text, 20);
    ASSERT_EQ(list.Lines, PairsOf({"bbbb", "cccc"}));
    list.Lines.clear();
    area.Clear();
    EXPECT_EQ(area.Pairs(), 0u);
    EXPECT_EQ(area.Bytes(), 0u);
    for (const char* text : {"d", "e", "f", "g"}) area.Append(list, "HX", text, 20);
    EXPECT_EQ(list.Lines, PairsOf({"d", "e", "f", "g"}));
}

// A flood of blocks of any size: after each the list holds whole pairs, the
// newest last, within the bound unless the newest alone exceeds it.
TEST(ReplyArea, AFloodStaysWithinTheBound) {
    constexpr std::size_t kLimit = 10'000;
    TPlainLines list;
    console::TReplyArea area;
    std::mt19937 random(7);
    for (int i = 0; i < 5'000; ++i) {
        const std::string hex(1 + random() % 3'000, 'h');
        const std::string text = std::to_string(i) + std::string(random() % 3'000, 't');
        area.Append(list, hex, text, kLimit);
        ASSERT_EQ(list.Lines.size(), 2 * area.Pairs()) << i;
        ASSERT_EQ(list.Lines.back(), text) << i;
        ASSERT_EQ(list.Lines[list.Lines.size() - 2], hex) << i;
        ASSERT_TRUE(area.Bytes() <= kLimit || area.Pairs() == 1) << i;
        // What is left is the newest pairs in order: the first kept block's
        // number is right before the next one's.
        for (std::size_t k = 1; k + 2 < list.Lines.size(); k += 2)
            ASSERT_EQ(std::stoi(list.Lines[k]) + 1, std::stoi(list.Lines[k + 2])) << i;
    }
}

}  // namespace
