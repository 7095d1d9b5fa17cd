// The CLI's texts: times, reply expectations, escaped bytes.
#include "tools/projector-cli/Text.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

using cli::Millis;

namespace {

struct TimeCase {
    const char* name;
    const char* text;
    std::optional<long> ms;
};

void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

class ParseMillisTest : public testing::TestWithParam<TimeCase> {};

TEST_P(ParseMillisTest, GivesMillisecondsOrNothing) {
    const auto got = cli::ParseMillis(GetParam().text);
    if (GetParam().ms) {
        ASSERT_TRUE(got) << GetParam().text;
        EXPECT_EQ(got->count(), *GetParam().ms);
    } else {
        EXPECT_FALSE(got) << GetParam().text;
    }
}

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
    std::string_view received;
    const char* expected;
    bool holds;
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class ReplyHoldsTest : public testing::TestWithParam<HoldCase> {};

TEST_P(ReplyHoldsTest, MatchesTextAndNumbers) {
    EXPECT_EQ(cli::ReplyHolds(GetParam().received, GetParam().expected), GetParam().holds);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyHoldsTest,
    testing::Values(HoldCase{"Contained", "\r>\r*pow=on#\r*POW=ON#\r\n", "*POW=ON#", true},
                    HoldCase{"CaseCounts", "\r*pow=on#\r", "*POW=ON#", false},
                    HoldCase{"EchoIsPartOfTheReply", "\r*pow=on#\r", "*pow=on#", true},
                    HoldCase{"Number", "*LTIM=1234#\r\n", "*LTIM={number}#", true},
                    HoldCase{"NumberNeedsADigit", "*LTIM=#\r\n", "*LTIM={number}#", false},
                    HoldCase{"NumberIsDigitsOnly", "*LTIM=12a#", "*LTIM={number}#", false},
                    HoldCase{"NumberFoundLaterInTheReply", "*VOL=x# *VOL=7#", "*VOL={number}#",
                             true},
                    HoldCase{"NumberAlone", "Block item", "{number}", false},
                    HoldCase{"ExpectedLongerThanReply", "*PO", "*POW=ON#", false},
                    HoldCase{"AcrossAZeroByte", std::string_view("A\0B", 3), "B", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EscapedText, ShowsEveryByte) {
    EXPECT_EQ(cli::EscapedText(std::string("\r>\0*a#\r\n\t\\\x7F\xFF", 12)),
              "\\r>\\0*a#\\r\\n\\t\\\\\\x7F\\xFF");
    EXPECT_EQ(cli::EscapedText("Block item"), "Block item");
}

}  // namespace
