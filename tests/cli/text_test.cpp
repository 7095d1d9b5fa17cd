// The CLI's texts: times, reply expectations, escaped bytes.
#include "tools/projector-cli/Text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

using cli::Millis;

namespace {

struct TimeCase {
    const char* name;
    const char* text;
    // nullopt means that the text must be refused.
    std::optional<long> ms;
};

void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

class ParseMillisTest : public testing::TestWithParam<TimeCase> {};

// The ASSERT stops the test before an empty result is dereferenced.
TEST_P(ParseMillisTest, GivesMillisecondsOrNothing) {
    const auto got = cli::ParseMillis(GetParam().text);
    if (GetParam().ms) {
        ASSERT_TRUE(got) << GetParam().text;
        EXPECT_EQ(got->count(), *GetParam().ms);
    } else {
        EXPECT_FALSE(got) << GetParam().text;
    }
}

// A number without a unit is in milliseconds. The upper limit is inclusive: 600s is 600000 and
// passes, 600001 does not. The case 999999999s comes to 999,999,999,000 ms, more than 32 bits
// hold, and must be refused, not wrapped into some other time.
INSTANTIATE_TEST_SUITE_P(
    Times, ParseMillisTest,
    testing::Values(
        TimeCase{"Plain", "500", 500}, TimeCase{"Zero", "0", 0}, TimeCase{"Millis", "40ms", 40},
        TimeCase{"Seconds", "6s", 6000}, TimeCase{"TenMinutes", "600s", 600000},
        TimeCase{"OverTenMinutes", "600001", std::nullopt},
        TimeCase{"SecondsOverflowNotWrapped", "999999999s", std::nullopt},
        TimeCase{"Empty", "", std::nullopt}, TimeCase{"UnitOnly", "ms", std::nullopt},
        TimeCase{"Negative", "-5", std::nullopt}, TimeCase{"Fraction", "1.5s", std::nullopt},
        TimeCase{"Word", "soon", std::nullopt}, TimeCase{"Minutes", "1m", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct HoldCase {
    const char* name;
    // A view, so that a case can give the length itself and have a zero byte inside the reply; a
    // plain literal ends at its first zero.
    std::string_view received;
    const char* expected;
    bool holds;
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class ReplyHoldsTest : public testing::TestWithParam<HoldCase> {};

// The expected text may stand anywhere in the reply, and letter case counts. {number} stands for
// one or more decimal digits.
TEST_P(ReplyHoldsTest, MatchesTextAndNumbers) {
    EXPECT_EQ(cli::ReplyHolds(GetParam().received, GetParam().expected), GetParam().holds);
}

// A number takes as many digits as lets the rest fit. For "*LTIM=10#" against "*LTIM={number}0#"
// it takes the 1 and leaves the 0 to the text; "*LTIM=0#" fails because no digit is left for the
// number. In "*V=1234#" the number is 12 and "34#" follows it.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyHoldsTest,
    testing::Values(
        HoldCase{"Contained", "\r>\r*pow=on#\r*POW=ON#\r\n", "*POW=ON#", true},
        HoldCase{"CaseCounts", "\r*pow=on#\r", "*POW=ON#", false},
        HoldCase{"EchoIsPartOfTheReply", "\r*pow=on#\r", "*pow=on#", true},
        HoldCase{"Number", "*LTIM=1234#\r\n", "*LTIM={number}#", true},
        HoldCase{"NumberNeedsADigit", "*LTIM=#\r\n", "*LTIM={number}#", false},
        HoldCase{"NumberIsDigitsOnly", "*LTIM=12a#", "*LTIM={number}#", false},
        HoldCase{"NumberFoundLaterInTheReply", "*VOL=x# *VOL=7#", "*VOL={number}#", true},
        HoldCase{"NumberAlone", "Block item", "{number}", false},
        HoldCase{"ExpectedLongerThanReply", "*PO", "*POW=ON#", false},
        HoldCase{"AcrossAZeroByte", std::string_view("A\0B", 3), "B", true},
        // A number gives back digits that the text after it needs.
        HoldCase{"NumberLeavesADigitToTheText", "*LTIM=10#", "*LTIM={number}0#", true},
        HoldCase{"NumberStillNeedsOneDigitOfItsOwn", "*LTIM=0#", "*LTIM={number}0#", false},
        HoldCase{"TwoNumbersShareARun", "=12#", "={number}{number}#", true},
        HoldCase{"TwoNumbersNeedTwoDigits", "=1#", "={number}{number}#", false},
        HoldCase{"DigitBetweenNumbers", "=151#", "={number}5{number}#", true},
        HoldCase{"DigitBetweenNumbersMustBeInside", "=15#", "={number}5{number}#", false},
        HoldCase{"NumberSpanningARunWithTheTextInside", "*V=1234# *V=9#", "{number}34#", true},
        HoldCase{"RetryAfterAPartialMatch", "**POW=ON#", "*POW=ON#", true},
        HoldCase{"BracesThatAreNoNumber", "{num}", "{num}", true},
        HoldCase{"EmptyExpectedHolds", "", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A reply comes in blocks; the text may be cut anywhere between them, also
// inside a number and inside a partial match that fails.
TEST(ReplyMatcher, FindsTheTextWhereverTheBlocksSplitIt) {
    struct Case {
        const char* reply;
        const char* expected;
        bool holds;
    } cases[] = {
        {"\r>*pow=on#\r*POW=ON#\r\n", "*POW=ON#", true},
        {"*LTIM=123456#\r\n", "*LTIM={number}#", true},
        {"*LTIM=10#", "*LTIM={number}0#", true},
        {"*LTIM=12a#*LTIM=#", "*LTIM={number}#", false},
        {"*POW=O*POW=ON#", "*POW=ON#", true},
        {"=1=12=123#", "={number}{number}{number}#", true},
        {"=1=12#", "={number}{number}{number}#", false},
    };
    for (const Case& c : cases) {
        const std::string_view reply = c.reply;
        // Both ends are included, so the first or the second block is empty once per case.
        for (std::size_t cut = 0; cut <= reply.size(); ++cut) {
            SCOPED_TRACE(std::string(c.expected) + " cut at " + std::to_string(cut));
            // A matcher carries its progress from one Feed to the next, so each cut needs a fresh
            // one.
            cli::ReplyMatcher twoBlocks(c.expected);
            twoBlocks.Feed(reply.substr(0, cut));
            // Feed reports whether the text has been found so far, not just in this block. When
            // the cut falls after the match, the second block adds nothing and the result must
            // still be true.
            EXPECT_EQ(twoBlocks.Feed(reply.substr(cut)), c.holds);
            EXPECT_EQ(twoBlocks.Found(), c.holds);
        }
        cli::ReplyMatcher byteByByte(c.expected);
        // The view points at the loop's own variable and is dead after each round, so the matcher
        // must not keep it.
        for (const char ch : reply) byteByByte.Feed(std::string_view(&ch, 1));
        EXPECT_EQ(byteByByte.Found(), c.holds) << c.expected;
    }
}

// Against a plain regular-expression search over random replies and texts
// of a small alphabet, fed in random blocks: with the mask table and with
// masks made as needed (an expected text too large for a table).
TEST(ReplyMatcher, AgreesWithARegularExpressionSearch) {
    // The fixed seed repeats the same cases on each run with the same standard library; the
    // distribution's results may differ between libraries.
    std::mt19937 random(20240611);
    const std::string replyBytes = "ab12#";
    const std::vector<std::string> pieces{"a", "b", "1", "2", "#", "{number}"};
    // Both bounds are included: pick(n) gives 0 to n. That is why indices are drawn with size() -
    // 1.
    auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n)(random);
    };
    for (int round = 0; round < 3000; ++round) {
        std::string expected, pattern;
        // One to six pieces, so the expected text is never empty. The length is drawn once, before
        // the loop starts.
        for (std::size_t i = 0, n = 1 + pick(5); i < n; ++i) {
            const std::string& piece = pieces[pick(pieces.size() - 1)];
            expected += piece;
            // A single byte goes into brackets to be matched literally. The number becomes [0-9]+,
            // whose backtracking gives digits back just as the matcher has to.
            pattern += piece == "{number}" ? std::string("[0-9]+") : "[" + piece + "]";
        }
        std::string reply;
        for (std::size_t i = 0, n = pick(40); i < n; ++i)
            reply += replyBytes[pick(replyBytes.size() - 1)];
        const bool holds = std::regex_search(reply, std::regex(pattern));
        cli::ReplyMatcher matcher(expected);
        for (std::size_t at = 0; at < reply.size();) {
            // Blocks are one to eight bytes long, cut to what is left, so the loop moves on each
            // time and ends exactly at the reply's end.
            const std::size_t n = std::min(reply.size() - at, 1 + pick(7));
            matcher.Feed(std::string_view(reply).substr(at, n));
            at += n;
        }
        ASSERT_EQ(matcher.Found(), holds)
            << "reply \"" << reply << "\", expected \"" << expected << "\"";
    }
}

// Each block costs work in proportion to its own length and the expected
// text's, never to what came before it; the worst case is a reply that keeps
// matching almost all of a long expected text.
TEST(ReplyMatcher, WorkPerBlockDoesNotGrowWithTheReply) {
    struct Case {
        const char* name;
        std::string expected;
        char flood;
    } cases[] = {
        {"ShortTextOnNoise", "*LTIM={number}#", 'x'},
        {"NumberOnDigits", "*LTIM={number}#", '7'},
        {"LongTextAlmostMatchedByEveryByte", std::string(4096, 'x') + "#", 'x'},
    };
    const std::string block(2048, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same matcher takes all 1024 blocks; a cost that grew with the earlier input would
        // show in the later ones.
        cli::ReplyMatcher matcher(c.expected);
        const std::string data(2048, c.flood);
        // The expected text's length in 64-bit words, rounded up: the 15 bytes of
        // "*LTIM={number}#" make 1, the 4097 of the long text make 65.
        const std::uint64_t words = (c.expected.size() + 63) / 64;
        std::uint64_t most = 0;
        for (int i = 0; i < 1024; ++i) {  // 2 MiB
            const std::uint64_t before = matcher.Work();
            // Each expected text ends in #, which no flood contains, so the text stays unfound and
            // each block is measured while the search is still going on.
            ASSERT_FALSE(matcher.Feed(data));
            // Work() is a running total, so the difference is the cost of this one block; the
            // dearest block is kept.
            most = std::max(most, matcher.Work() - before);
        }
        // The limit is counted in steps, not time, so a slow machine cannot fail it. It comes to
        // 2048 * 2 = 4096 for the short texts and 2048 * 66 = 135168 for the long one.
        EXPECT_LE(most, data.size() * (words + 1));
    }
}

TEST(EscapedText, ShowsEveryByte) {
    // The length of 12 is given because the text holds a zero byte, where a plain literal would
    // end. The backslash is doubled so that it cannot be confused with the start of an escape.
    EXPECT_EQ(cli::EscapedText(std::string("\r>\0*a#\r\n\t\\\x7F\xFF", 12)),
              "\\r>\\0*a#\\r\\n\\t\\\\\\x7F\\xFF");
    EXPECT_EQ(cli::EscapedText("Block item"), "Block item");
}

}  // namespace
