// The simulator's command line: every option reaches its field, bad ones are
// refused with a message.
#include "tools/projector-sim/Options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using projector_sim::Millis;
using projector_sim::ParseOptions;

namespace {

// An empty error string is how ParseOptions reports success. stallAfter and hangupAfter are
// checked for being unset, not for 0, because 0 is a real value of stallAfter: --stall stores it.
TEST(OptionsTest, DefaultsWithoutArguments) {
    const auto r = ParseOptions({});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.options.settings.warmup, Millis(3000));
    EXPECT_EQ(r.options.settings.cooldown, Millis(3000));
    EXPECT_EQ(r.options.delay, Millis(0));
    EXPECT_FALSE(r.options.stallAfter);
    EXPECT_FALSE(r.options.hangupAfter);
    EXPECT_FALSE(r.options.noise);
    EXPECT_FALSE(r.options.silent);
    EXPECT_TRUE(r.options.link.empty());
}

TEST(OptionsTest, EveryOptionSetsItsField) {
    // Values come in both spellings, as a separate argument ("--warmup-ms", "10") and after an
    // equals sign ("--cooldown-ms=20"). --noise stands right before another option, so a flag that
    // swallowed the next argument would show up here.
    const auto r = ParseOptions({"--link",
                                 "/tmp/x",
                                 "--warmup-ms",
                                 "10",
                                 "--cooldown-ms=20",
                                 "--lamp-hours",
                                 "300",
                                 "--lamp-hour-ms",
                                 "0",
                                 "--delay-ms",
                                 "40",
                                 "--byte-gap-ms=5",
                                 "--stall-after",
                                 "3",
                                 "--hangup-after",
                                 "4",
                                 "--noise",
                                 "--noise-every-ms",
                                 "250",
                                 "--silent"});
    ASSERT_EQ(r.error, "");
    const auto& o = r.options;
    EXPECT_EQ(o.link, "/tmp/x");
    EXPECT_EQ(o.settings.warmup, Millis(10));
    EXPECT_EQ(o.settings.cooldown, Millis(20));
    EXPECT_EQ(o.settings.lampHours, 300u);
    // Zero is a valid length for a lamp hour, while --noise-every-ms refuses it.
    EXPECT_EQ(o.settings.lampHour, Millis(0));
    EXPECT_EQ(o.delay, Millis(40));
    EXPECT_EQ(o.byteGap, Millis(5));
    EXPECT_EQ(o.stallAfter, 3u);
    EXPECT_EQ(o.hangupAfter, 4u);
    EXPECT_TRUE(o.noise);
    EXPECT_EQ(o.noiseEvery, Millis(250));
    EXPECT_TRUE(o.silent);
    EXPECT_FALSE(o.help);
}

TEST(OptionsTest, LaterOptionWinsAndStallMeansFromTheStart) {
    // The delay is given as 5 and then 7, and 7 stays. --stall writes 0 over the 2 from
    // --stall-after, so both options share one field.
    auto r = ParseOptions({"--delay-ms", "5", "--delay-ms=7", "--stall-after", "2", "--stall"});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.options.delay, Millis(7));
    EXPECT_EQ(r.options.stallAfter, 0u);
    r = ParseOptions({"-h"});
    EXPECT_TRUE(r.options.help);
}

TEST(OptionsTest, BadArgumentsAreRefused) {
    // Besides unknown names and missing values, the rows cover a number too large for 64 bits,
    // values outside an option's range (86400001 is one millisecond more than a day) and flags
    // given a value they do not take.
    const std::vector<std::vector<std::string_view>> bad{
        {"--bogus"},
        {"-x"},
        {"extra"},
        {"--delay-ms"},
        {"--delay-ms", "abc"},
        {"--delay-ms", "-1"},
        {"--delay-ms", "12x"},
        {"--delay-ms="},
        {"--warmup-ms", "99999999999999999999999"},
        {"--warmup-ms", "86400001"},
        {"--hangup-after", "0"},
        {"--noise-every-ms", "0"},
        {"--lamp-hours", "1000000"},
        {"--link"},
        {"--link="},
        {"--noise=1"},
        {"--help=yes"},
    };
    // The name looked for is the first argument up to its equals sign: "--delay-ms=" is searched
    // as "--delay-ms", while "extra" has none and is searched whole.
    for (const auto& args : bad) {
        const auto r = ParseOptions(args);
        std::string joined;
        for (auto a : args) joined += std::string(a) + " ";
        EXPECT_NE(r.error, "") << joined;
        // The message names the offending option or argument.
        EXPECT_NE(r.error.find(std::string(args[0].substr(0, args[0].find('=')))),
                  std::string::npos)
            << r.error;
    }
}

}  // namespace
