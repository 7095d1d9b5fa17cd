// Reading bench test plans.
#include "tools/projector-cli/Plan.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

using cli::PlanStep;

namespace {

// A step's fields as one line, to compare whole steps.
std::string Fields(const PlanStep& step) {
    // Indexed by the number behind step.kind, so the names must stand in the order of its
    // enumerators. A new kind needs its name here at the same place, or the index runs past the
    // end.
    static const char* const kKinds[] = {"send", "hex", "wait", "until", "state"};
    std::string s = std::to_string(step.line) + ": " + kKinds[static_cast<int>(step.kind)];
    // Optional parts are written just when they are set, so a part that the parser invents or
    // loses changes the line: a bare state step gives "3: state".
    if (!step.command.empty()) s += " [" + step.command + "]";
    if (step.expect) s += (step.expectInEcho ? " echo?[" : " ?[") + *step.expect + "]";
    // The count carries no unit; the expected lines fix it as milliseconds, since "within 2s" has
    // to read within=2000.
    if (step.within) s += " within=" + std::to_string(step.within->count());
    // Unlike within and every, wait is not optional: zero stands for a step without a wait.
    if (step.wait.count() != 0) s += " wait=" + std::to_string(step.wait.count());
    if (step.every) s += " every=" + std::to_string(step.every->count());
    return s;
}

struct GoodPlan {
    const char* name;
    std::string text;
    // Per step: its fields, and the step as a result line describes it.
    std::vector<std::pair<std::string, std::string>> steps;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of GoodPlan. Without it a failure would show the struct's raw bytes.
void PrintTo(const GoodPlan& c, std::ostream* os) { *os << c.name; }

class PlanStepsTest : public testing::TestWithParam<GoodPlan> {};

TEST_P(PlanStepsTest, ReadsEachStepAndDescribesItAsThePlanWritesIt) {
    const auto plan = cli::ParsePlan(GetParam().text);
    ASSERT_EQ(plan.error, "");
    const auto& want = GetParam().steps;
    // The loop below indexes plan.steps by the positions of want, so unequal lengths must stop the
    // test first.
    ASSERT_EQ(plan.steps.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1));
        // Fields checks the values the parser stored, Describe the wording made from them. That
        // wording is a normal form, not the source text: *pow=on# comes back quoted and 2s as
        // 2000ms.
        EXPECT_EQ(Fields(plan.steps[i]), want[i].first);
        EXPECT_EQ(cli::Describe(plan.steps[i]), want[i].second);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, PlanStepsTest,
    testing::Values(
        // Comments, blank lines, CR LF, quotes and escapes; no newline at the end.
        GoodPlan{"EveryKindOfStep",
                 "# a power cycle\n"
                 "\n"
                 "send *pow=on#   expect *POW=ON#  within 2s\r\n"
                 "   # indented comment\n"
                 "wait 500ms\n"
                 "send \"*pow= on#\" expect \"Illegal format\"\n"
                 "hex \"0D 2A 6D 65 6E 75 23 0D\" expect \"say \\\"hi\\\" \\\\\"\n"
                 "send *ltim=?#",
                 {{"3: send [*pow=on#] ?[*POW=ON#] within=2000",
                   "send \"*pow=on#\" expect \"*POW=ON#\" within 2000ms"},
                  {"5: wait wait=500", "wait 500ms"},
                  {"6: send [*pow= on#] ?[Illegal format]",
                   "send \"*pow= on#\" expect \"Illegal format\""},
                  {"7: hex [0D 2A 6D 65 6E 75 23 0D] ?[say \"hi\" \\]",
                   "hex \"0D 2A 6D 65 6E 75 23 0D\" expect \"say \\\"hi\\\" \\\\\""},
                  {"8: send [*ltim=?#]", "send \"*ltim=?#\""}}},
        GoodPlan{"UntilAndState",
                 "until *sour=?# expect *SOUR= within 90s every 2s\n"
                 "until \"*pow=?#\" within 500ms expect \"*POW=ON#\"\n"
                 "state\n",
                 {{"1: until [*sour=?#] ?[*SOUR=] within=90000 every=2000",
                   "until \"*sour=?#\" expect \"*SOUR=\" within 90000ms every 2000ms"},
                  {"2: until [*pow=?#] ?[*POW=ON#] within=500",
                   "until \"*pow=?#\" expect \"*POW=ON#\" within 500ms"},
                  {"3: state", "state"}}},
        GoodPlan{"QuotedWordsAreQuotedAgain",
                 "send \"*a b#\" expect \"x\\\"y\" within 3s\nwait 2s\n",
                 {{"1: send [*a b#] ?[x\"y] within=3000",
                   "send \"*a b#\" expect \"x\\\"y\" within 3000ms"},
                  {"2: wait wait=2000", "wait 2000ms"}}},
        // "expect-echo" is an expectation too, one that the echo may meet.
        GoodPlan{"ExpectEchoLetsTheEchoCount",
                 "send *sour=hdmi# expect-echo hdmi within 2s\n"
                 "send *sour=?# expect HDMI\n",
                 {{"1: send [*sour=hdmi#] echo?[hdmi] within=2000",
                   "send \"*sour=hdmi#\" expect-echo \"hdmi\" within 2000ms"},
                  {"2: send [*sour=?#] ?[HDMI]", "send \"*sour=?#\" expect \"HDMI\""}}},
        // A plan saved by an editor that starts files with a UTF-8 byte order mark.
        GoodPlan{"ALeadingByteOrderMarkIsNotPartOfTheFirstStep",
                 "\xEF\xBB\xBFsend *a#\nwait 1s\n",
                 {{"1: send [*a#]", "send \"*a#\""}, {"2: wait wait=1000", "wait 1000ms"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Result lines and messages go to a terminal: bytes that are not printable are
// spelled out (a 0 byte must not cut the line short), and a word too long to
// read is cut.
TEST(PlanParse, ShowsUnprintableAndLongWordsReadably) {
    using namespace std::string_literals;
    // The s suffix keeps the length of the literal; as a plain C string the plan would end at the
    // 0 byte. The carriage return stands inside the quotes, so it belongs to the expected text and
    // not to the line's end.
    const auto plan = cli::ParsePlan("send \"a\x01\tb\0c\xC3\" expect \"\r\"\n"s);
    ASSERT_EQ(plan.error, "");
    EXPECT_EQ(plan.steps[0].command, "a\x01\tb\0c\xC3"s);
    EXPECT_EQ(cli::Describe(plan.steps[0]), "send \"a\\x01\\tb\\0c\\xC3\" expect \"\\r\"");

    // These two bytes are one valid UTF-8 letter, and the message still spells them out, so being
    // valid UTF-8 does not let a character through.
    EXPECT_EQ(cli::ParsePlan("\xD2\x8B *a#\n").error,
              "1: unknown step '\\xD2\\x8B' (send, hex, wait, until or state)");
    const std::string error = cli::ParsePlan(std::string(100000, 'x') + "\n").error;
    EXPECT_LT(error.size(), 200u) << error.substr(0, 200);
    // A backward search from position 0 can match there alone, so this tests how the message
    // begins.
    EXPECT_EQ(error.rfind("1: unknown step 'xxx", 0), 0u) << error.substr(0, 200);
    // The cut mark comes before the closing quote and the list of steps survives, so the word is
    // cut and not the whole message.
    EXPECT_NE(error.find("...' (send, hex, wait, until or state)"), std::string::npos)
        << error.substr(0, 200);
}

// A long step stays readable in the result lines and the log: the command
// and the expected text are cut, with their lengths; a step longer than the
// link takes is refused at its line.
TEST(PlanParse, LongStepsAreDescribedShortAndTooLongOnesRefused) {
    std::string hex;
    // 20000 times three characters make 60000, the length the description has to give: it counts
    // the text as written in the plan, not the 20000 bytes it stands for.
    for (int i = 0; i < 20000; ++i) hex += "2A ";
    const auto plan = cli::ParsePlan("hex \"" + hex + "\" expect " + std::string(5000, 'y') + "\n");
    ASSERT_EQ(plan.error, "");
    const std::string line = cli::Describe(plan.steps[0]);
    EXPECT_LT(line.size(), 600u) << line.substr(0, 600);
    EXPECT_NE(line.find("... (60000 bytes) expect \"yyy"), std::string::npos) << line;
    EXPECT_NE(line.find("... (5000 bytes)"), std::string::npos) << line;

    std::string tooLong;
    for (int i = 0; i < 65536; ++i) tooLong += "00 ";
    EXPECT_EQ(cli::ParsePlan("wait 1s\nhex \"" + tooLong + "\"\n").error,
              "2: a command is longer than 65535 bytes");
    // The two carriage returns that frame a sent command count towards the limit: 65534 + 2 =
    // 65536 is one too many, while 65533 + 2 = 65535 in the next check just fits.
    EXPECT_EQ(cli::ParsePlan("send " + std::string(65534, 'x') + "\n").error,
              "1: a command is longer than 65535 bytes");
    EXPECT_EQ(cli::ParsePlan("send " + std::string(65533, 'x') + "\n").error, "");
}

struct BadPlan {
    const char* name;
    const char* text;
    const char* error;
};

void PrintTo(const BadPlan& c, std::ostream* os) { *os << c.name; }

class PlanErrorTest : public testing::TestWithParam<BadPlan> {};

TEST_P(PlanErrorTest, NamesTheLineAndTheFault) {
    const auto plan = cli::ParsePlan(GetParam().text);
    EXPECT_EQ(plan.error, GetParam().error);
    EXPECT_TRUE(plan.steps.empty());
}

// A plan without steps has no line to blame, so its message carries no number. expect and
// expect-echo share one place in a step, which is why giving both is reported like two expects.
// send and until allow different words after the command, so a stray word brings a different list
// for each. A time of 0 is refused for within and every with the same message as a word that is no
// time.
INSTANTIATE_TEST_SUITE_P(
    Errors, PlanErrorTest,
    testing::Values(
        BadPlan{"Empty", "", "the plan has no steps"},
        BadPlan{"OnlyComments", "# x\n\n", "the plan has no steps"},
        BadPlan{"EmptyHex", "hex \"\"\n", "1: 'hex' needs at least one byte"},
        BadPlan{"BlankHex", "send *a#\nhex \"   \" expect A\n", "2: 'hex' needs at least one byte"},
        BadPlan{"UnknownStep", "send *a#\npush *b#\n",
                "2: unknown step 'push' (send, hex, wait, until or state)"},
        BadPlan{"UntilWithoutWithin", "send *a#\nuntil *pow=?# expect ON\n",
                "2: 'until' needs 'expect TEXT' and 'within TIME'"},
        BadPlan{"UntilWithoutExpect", "until *pow=?# within 5s\n",
                "1: 'until' needs 'expect TEXT' and 'within TIME'"},
        BadPlan{"UntilWithoutCommand", "until\n", "1: 'until' needs a command"},
        BadPlan{"UntilTwoEverys", "until *a# expect A within 5s every 1s every 2s\n",
                "1: one 'every' per step"},
        BadPlan{"UntilZeroEvery", "until *a# expect A within 5s every 0\n",
                "1: bad time '0' (500, 500ms or 6s; at most 600s)"},
        BadPlan{"UntilEveryWithoutTime", "until *a# expect A within 5s every\n",
                "1: 'every' needs a time"},
        BadPlan{"UntilStrayWord", "until *a# expect A within 5s often\n",
                "1: unexpected 'often' (expect TEXT, within TIME and every TIME follow the "
                "command)"},
        BadPlan{
            "EveryOnASend", "send *a# expect A every 1s\n",
            "1: unexpected 'every' (expect TEXT, expect-echo TEXT or within TIME may follow the "
            "command)"},
        BadPlan{"UntilWithExpectEcho", "until *a# expect-echo A within 5s\n",
                "1: unexpected 'expect-echo' (expect TEXT, within TIME and every TIME follow the "
                "command)"},
        BadPlan{"StateWithAWord", "state now\n", "1: 'state' takes nothing after it"},
        BadPlan{"SendWithoutCommand", "send\n", "1: 'send' needs a command"},
        BadPlan{"ExpectWithoutText", "send *a# expect\n", "1: 'expect' needs a text"},
        BadPlan{"EmptyExpect", "send *a# expect \"\"\n",
                "1: 'expect' needs a text that is not empty"},
        BadPlan{"TwoExpects", "send *a# expect A expect B\n", "1: one 'expect' per step"},
        BadPlan{"ExpectAndExpectEcho", "send *a# expect-echo A expect B\n",
                "1: one 'expect' per step"},
        BadPlan{"EmptyExpectEcho", "send *a# expect-echo \"\"\n",
                "1: 'expect-echo' needs a text that is not empty"},
        BadPlan{"WithinWithoutExpect", "send *a# within 2s\n", "1: 'within' needs an 'expect'"},
        BadPlan{"ZeroWithin", "send *a# expect A within 0\n",
                "1: bad time '0' (500, 500ms or 6s; at most 600s)"},
        BadPlan{"StrayWord", "send *a# *b#\n",
                "1: unexpected '*b#' (expect TEXT, expect-echo TEXT or within TIME may follow the "
                "command)"},
        BadPlan{"BadWait", "wait soon\n", "1: bad time 'soon' (500, 500ms or 6s; at most 600s)"},
        BadPlan{"WaitWithoutTime", "wait\n", "1: 'wait' takes one time, e.g. wait 5s"},
        BadPlan{"OpenQuote", "send \"*a#\n", "1: a quoted word has no closing \""},
        BadPlan{"TextAfterQuote", "send \"*a#\"x\n", "1: a blank must follow a quoted word"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
