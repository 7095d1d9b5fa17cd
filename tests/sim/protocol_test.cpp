// The simulator's protocol engine, byte for byte: request bytes in, echo and
// answer bytes out, with the time passed in so the power sequence needs no
// sleeping.
#include "tools/projector-sim/Protocol.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/util/case_name.h"

using namespace std::string_literals;
using projector_sim::Chunk;
using projector_sim::Millis;
using projector_sim::Power;
using projector_sim::Protocol;
using projector_sim::Settings;
using projector_sim::TimePoint;

namespace {

// The two lengths differ, so an engine that took one for the other would fail the timed tests. The
// times written out in the power sequence, such as 1000 and 2500, depend on both values and must
// change with them.
constexpr Millis kWarmup{1000};
constexpr Millis kCooldown{500};

// The lamp counter starts at 0 because the tables below expect "*LTIM=0#" from every query.
Settings TestSettings() {
    Settings s;
    s.warmup = kWarmup;
    s.cooldown = kCooldown;
    s.lampHours = 0;
    return s;
}

// The chunk kinds are dropped here, so tests built on this check only the bytes and their order.
// ChunksKeepEchoAndAnswersApartInOrder is the one that checks the kinds.
std::string Join(const std::vector<Chunk>& chunks) {
    std::string r;
    for (const Chunk& c : chunks) r += c.bytes;
    return r;
}

// A command line as the peer sends it and what comes back: its echo, then the
// answer with CR LF.
struct Step {
    int atMs;  // time since the engine started
    std::string in;
    std::string out;
};
// Ask(0, "*pow=?#", "*POW=OFF#") expects "*pow=?#\r*POW=OFF#\r\n". The echo keeps the letter case
// that was sent, while the answer is given separately in upper case.
Step Ask(int atMs, const std::string& cmd, const std::string& answer) {
    return {atMs, cmd + "\r", cmd + "\r" + answer + "\r\n"};
}

// Each test gets a fresh engine in its start state, with the power off. Times are milliseconds
// after t0, and the tests pass them in rising or equal order, as a real clock would.
class ProtocolTest : public ::testing::Test {
protected:
    // t0 must stay declared above p: members are initialised in the order of their declaration,
    // and p is built from t0.
    TimePoint t0 = TimePoint{} + std::chrono::hours(1);
    Protocol p{TestSettings(), t0};

    std::string Send(int atMs, const std::string& in) {
        return Join(p.Receive(in, t0 + Millis(atMs)));
    }
    // All steps go to the same engine, so each one builds on the state left by those before it. A
    // failed step does not stop the run, and later failures may only follow from the first.
    void Run(const std::vector<Step>& steps) {
        for (const Step& s : steps)
            EXPECT_EQ(Send(s.atMs, s.in), s.out) << "at " << s.atMs << " ms, sent: " << s.in;
    }
    // Powers on at 0 and lets the warm-up end.
    void PowerOn() {
        // The ASSERT lines return from this helper only, so a test that calls it still goes on
        // after a failure. The second one also fixes the boundary: at exactly 1000 ms the warm-up
        // is already over.
        ASSERT_EQ(Send(0, "*pow=on#\r"), "*pow=on#\r*POW=ON#\r\n");
        ASSERT_EQ(p.StateAt(t0 + kWarmup).power, Power::On);
    }
    int on = static_cast<int>(kWarmup.count());  // a time when the projector is on
};

// Line discipline: echo, prompt, framing, LF, blanks around the command.
struct LineCase {
    const char* name;
    std::string in;
    std::string out;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw
// bytes, which hold control characters and NULs.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LineTest : public ProtocolTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineTest, EchoAndAnswer) { EXPECT_EQ(Send(0, GetParam().in), GetParam().out); }

// The prompt is '>' followed by a NUL byte, so these strings need the s suffix: a plain literal
// would be cut at the NUL when turned into a std::string. In CrLfAfterCommand the last "\n\n" is
// the answer's own LF and then the echo of the LF that was sent.
INSTANTIATE_TEST_SUITE_P(
    Protocol, LineTest,
    ::testing::Values(
        LineCase{"PromptForCrAlone", "\r", "\r>\0"s},
        LineCase{"PromptForBlanksOnly", " \t\r", " \t\r>\0"s},
        LineCase{"LfIsEchoedAndIgnored", "\n", "\n"},
        LineCase{"CrLfGivesOnePrompt", "\r\n", "\r>\0\n"s},
        LineCase{"ConsoleFraming", "\r*pow=?#\r", "\r>\0*pow=?#\r*POW=OFF#\r\n"s},
        LineCase{"CrLfAfterCommand", "*pow=?#\r\n", "*pow=?#\r*POW=OFF#\r\n\n"},
        LineCase{"BlanksAroundCommand", "  *pow=?#\t \r", "  *pow=?#\t \r*POW=OFF#\r\n"},
        LineCase{"UpperCaseWord", "*POW=?#\r", "*POW=?#\r*POW=OFF#\r\n"},
        LineCase{"MixedCaseWordAndValue", "*LtIm=?#\r*LAMPM=?#\r",
                 "*LtIm=?#\r*LTIM=0#\r\n*LAMPM=?#\r*LAMPM=LNOR#\r\n"},
        LineCase{"TwoCommandsInOneBlock", "*pow=?#\r*ltim=?#\r",
                 "*pow=?#\r*POW=OFF#\r\n*ltim=?#\r*LTIM=0#\r\n"},
        LineCase{"UnknownWordWhileOffIsUnsupported", "*foo#\r", "*foo#\rUnsupported item\r\n"},
        LineCase{"NoAnswerBeforeCr", "*pow=?#", "*pow=?#"}),
    [](const auto& info) { return std::string(info.param.name); });

// Malformed lines get "Illegal format", in any power state.
class IllegalTest : public ProtocolTest, public ::testing::WithParamInterface<std::string> {};

// The answer is the same in both power states, so the form of a line is judged before the power
// state: while off it is "Illegal format" and not "Block item". The second half also shows that a
// refused line leaves nothing behind to disturb the next command.
TEST_P(IllegalTest, WhileOffAndOn) {
    const std::string& cmd = GetParam();
    EXPECT_EQ(Send(0, cmd + "\r"), cmd + "\rIllegal format\r\n");
    PowerOn();
    EXPECT_EQ(Send(on, cmd + "\r"), cmd + "\rIllegal format\r\n");
}

// "*pow=?\0#" carries the s suffix to keep its NUL. GoogleTest wants unique test names made of
// letters and digits, hence CaseName: "*pow=?\x01#" becomes "StarpowEqQueryx01Hash". A new row
// must not map to a name already taken.
INSTANTIATE_TEST_SUITE_P(Protocol, IllegalTest,
                         ::testing::Values("pow=on#", "*pow=on", "*#", "*=on#", "*pow=#",
                                           "*po w=on#", "*pow= on#", "*pow==on#", "*pow=o*n#",
                                           "*pow=o#n#", "x*pow=?#", "*pow=?#x", "**pow=?#",
                                           "*pow=?\x01#", "*pow=?\0#"s, "*pow-on#", "#", "*",
                                           "*\xE9#"),
                         [](const auto& info) { return testutil::CaseName(info.param); });

// Well-formed commands this model does not take.
class UnsupportedTest : public ProtocolTest, public ::testing::WithParamInterface<std::string> {};

// The projector is switched on first, so a refusal can come only from the word or its value and
// not from the power state.
TEST_P(UnsupportedTest, WhileOn) {
    PowerOn();
    const std::string& cmd = GetParam();
    EXPECT_EQ(Send(on, cmd + "\r"), cmd + "\rUnsupported item\r\n");
}

// Most rows use a known word wrongly: a value it does not know ("*sour=dvi#"), a missing value
// ("*sour#"), a value where none belongs ("*up=?#"), or an attempt to set what can only be read
// ("*ltim=5#").
INSTANTIATE_TEST_SUITE_P(Protocol, UnsupportedTest,
                         ::testing::Values("*foo#", "*foo=?#", "*pow#", "*pow=maybe#", "*sour=dvi#",
                                           "*sour#", "*vol=5#", "*vol=++#", "*mute=yes#",
                                           "*asp=21:9#", "*lampm=max#", "*ltim=5#", "*ltim#",
                                           "*menu=on#", "*up=?#", "*zoom#", "*blank#"),
                         [](const auto& info) { return testutil::CaseName(info.param); });

// Every command of the console's list (the eighteen button requests are among
// them): the answer while off, and while on from the start state. Arrows and
// enter need the open menu.
struct CommandCase {
    const char* cmd;
    const char* whileOff;
    const char* whileOn;
    bool needsMenu = false;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.cmd; }

class CommandListTest : public ProtocolTest, public ::testing::WithParamInterface<CommandCase> {};

// The CR in front of the command must produce a prompt of its own before the command is echoed, as
// in the ConsoleFraming case above.
TEST_P(CommandListTest, WhileOff) {
    const CommandCase& c = GetParam();
    EXPECT_EQ(Send(0, "\r"s + c.cmd + "\r"), "\r>\0"s + c.cmd + "\r" + c.whileOff + "\r\n");
}

// whileOn is the answer from the start state, which holds because every row runs on its own
// engine. An order of rows therefore does not matter.
TEST_P(CommandListTest, WhileOn) {
    const CommandCase& c = GetParam();
    PowerOn();
    if (c.needsMenu) {
        // Closed menu: blocked.
        EXPECT_EQ(Send(on, c.cmd + "\r"s), c.cmd + "\rBlock item\r\n"s);
        // The menu is opened on the same engine that has just blocked the command, so the second
        // try differs from the first only in the open menu.
        ASSERT_EQ(Send(on, "*menu#\r"), "*menu#\r*MENU#\r\n");
    }
    EXPECT_EQ(Send(on, "\r"s + c.cmd + "\r"), "\r>\0"s + c.cmd + "\r" + c.whileOn + "\r\n");
}

const char* const kBlock = "Block item";

// While off, only the three power commands and the queries for lamp time and lamp mode are
// answered; the other rows are blocked. The numbers follow from the start levels, volume 10 and
// contrast and brightness 50, so "*vol=+#" gives 11 and "*con=-#" gives 49.
INSTANTIATE_TEST_SUITE_P(
    Protocol, CommandListTest,
    ::testing::Values(
        CommandCase{"*pow=on#", "*POW=ON#", "*POW=ON#"},
        CommandCase{"*pow=off#", "*POW=OFF#", "*POW=OFF#"},
        CommandCase{"*pow=?#", "*POW=OFF#", "*POW=ON#"},
        CommandCase{"*sour=RGB#", kBlock, "*SOUR=RGB#"},
        CommandCase{"*sour=RGB2#", kBlock, "*SOUR=RGB2#"},
        CommandCase{"*sour=hdmi#", kBlock, "*SOUR=HDMI#"},
        CommandCase{"*sour=vid#", kBlock, "*SOUR=VID#"},
        CommandCase{"*sour=svid#", kBlock, "*SOUR=SVID#"},
        CommandCase{"*sour=?#", kBlock, "*SOUR=RGB#"},
        CommandCase{"*mute=on#", kBlock, "*MUTE=ON#"},
        CommandCase{"*mute=off#", kBlock, "*MUTE=OFF#"},
        CommandCase{"*mute=?#", kBlock, "*MUTE=OFF#"}, CommandCase{"*vol=+#", kBlock, "*VOL=11#"},
        CommandCase{"*vol=-#", kBlock, "*VOL=9#"}, CommandCase{"*vol=?#", kBlock, "*VOL=10#"},
        CommandCase{"*con=+#", kBlock, "*CON=51#"}, CommandCase{"*con=-#", kBlock, "*CON=49#"},
        CommandCase{"*con=?#", kBlock, "*CON=50#"}, CommandCase{"*bri=+#", kBlock, "*BRI=51#"},
        CommandCase{"*bri=-#", kBlock, "*BRI=49#"}, CommandCase{"*bri=?#", kBlock, "*BRI=50#"},
        CommandCase{"*asp=4:3#", kBlock, "*ASP=4:3#"},
        CommandCase{"*asp=16:9#", kBlock, "*ASP=16:9#"},
        CommandCase{"*asp=AUTO#", kBlock, "*ASP=AUTO#"},
        CommandCase{"*asp=REAL#", kBlock, "*ASP=REAL#"},
        CommandCase{"*asp=FULL#", kBlock, "*ASP=FULL#"},
        CommandCase{"*ltim=?#", "*LTIM=0#", "*LTIM=0#"},
        CommandCase{"*lampm=lnor#", kBlock, "*LAMPM=LNOR#"},
        CommandCase{"*lampm=eco#", kBlock, "*LAMPM=ECO#"},
        CommandCase{"*lampm=?#", "*LAMPM=LNOR#", "*LAMPM=LNOR#"},
        CommandCase{"*blank=on#", kBlock, "*BLANK=ON#"},
        CommandCase{"*blank=off#", kBlock, "*BLANK=OFF#"},
        CommandCase{"*blank=?#", kBlock, "*BLANK=OFF#"},
        CommandCase{"*freeze=on#", kBlock, "*FREEZE=ON#"},
        CommandCase{"*freeze=off#", kBlock, "*FREEZE=OFF#"},
        CommandCase{"*freeze=?#", kBlock, "*FREEZE=OFF#"}, CommandCase{"*menu#", kBlock, "*MENU#"},
        CommandCase{"*up#", kBlock, "*UP#", true}, CommandCase{"*down#", kBlock, "*DOWN#", true},
        CommandCase{"*right#", kBlock, "*RIGHT#", true},
        CommandCase{"*left#", kBlock, "*LEFT#", true},
        CommandCase{"*enter#", kBlock, "*ENTER#", true}, CommandCase{"*auto#", kBlock, "*AUTO#"},
        CommandCase{"*zoomI#", kBlock, "*ZOOMI#"}, CommandCase{"*zoomO#", kBlock, "*ZOOMO#"}),
    [](const auto& info) {
        // Letters and digits alone are not unique: "*vol=+#", "*vol=-#" and "*vol=?#" all shrink
        // to "vol". The row's index keeps the names apart.
        std::string n;
        for (char ch : std::string(info.param.cmd))
            if (std::isalnum(static_cast<unsigned char>(ch))) n += ch;
        return n + "_" + std::to_string(info.index);
    });

// Repeated commands must not restart a phase. If the second "on" at 10 ms did, the warm-up would
// last until 1010 and the query at 1000 would be blocked. If the second "off" at 2100 did, the
// cool-down would last until 2600 and not 2500, and the "on" at 2500 would be refused.
TEST_F(ProtocolTest, PowerSequenceFollowsTheClock) {
    Run({
        Ask(0, "*pow=on#", "*POW=ON#"),
        Ask(10, "*pow=?#", "*POW=ON#"),
        Ask(10, "*vol=?#", "Block item"),    // warming up
        Ask(10, "*pow=off#", "Block item"),  // no off while warming up
        Ask(10, "*pow=on#", "*POW=ON#"),     // on again: harmless, no restart
        Ask(999, "*vol=?#", "Block item"),
        Ask(1000, "*vol=?#", "*VOL=10#"),  // warm-up over
        Ask(2000, "*pow=off#", "*POW=OFF#"),
        Ask(2000, "*pow=?#", "*POW=OFF#"),    // cooling down
        Ask(2100, "*pow=on#", "Block item"),  // no on while cooling down
        Ask(2100, "*vol=?#", "Block item"),
        Ask(2100, "*pow=off#", "*POW=OFF#"),
        Ask(2100, "*ltim=?#", "*LTIM=0#"),
        Ask(2499, "*pow=on#", "Block item"),
        Ask(2500, "*pow=on#", "*POW=ON#"),  // cool-down over: warms up again
        Ask(2600, "*vol=?#", "Block item"),
        Ask(3500, "*vol=?#", "*VOL=10#"),
    });
    EXPECT_EQ(p.StateAt(t0 + Millis(3500)).power, Power::On);
}

// All four commands arrive in one block at one point in time, so each must see the state left by
// the one before it. With both lengths at zero, "off" is accepted right after "on", and "on" right
// after "off".
TEST_F(ProtocolTest, ZeroWarmupIsOnAtOnce) {
    Settings s = TestSettings();
    s.warmup = Millis(0);
    s.cooldown = Millis(0);
    Protocol q(s, t0);
    EXPECT_EQ(Join(q.Receive("*pow=on#\r*vol=+#\r*pow=off#\r*pow=on#\r", t0)),
              "*pow=on#\r*POW=ON#\r\n*vol=+#\r*VOL=11#\r\n"
              "*pow=off#\r*POW=OFF#\r\n*pow=on#\r*POW=ON#\r\n");
}

// The steps go through a full power cycle: off at 1000, cooled down and on again at 1500, warmed
// up at 2500. Source, mute and volume outlive it, while blank and freeze return to off.
TEST_F(ProtocolTest, SettingsStayAndAreReadBack) {
    PowerOn();
    Run({
        Ask(on, "*SOUR=Hdmi#", "*SOUR=HDMI#"),
        Ask(on, "*sour=?#", "*SOUR=HDMI#"),
        Ask(on, "*mute=ON#", "*MUTE=ON#"),
        Ask(on, "*mute=?#", "*MUTE=ON#"),
        Ask(on, "*asp=16:9#", "*ASP=16:9#"),
        Ask(on, "*asp=?#", "*ASP=16:9#"),
        Ask(on, "*lampm=ECO#", "*LAMPM=ECO#"),
        Ask(on, "*blank=on#", "*BLANK=ON#"),
        Ask(on, "*freeze=on#", "*FREEZE=ON#"),
        Ask(on, "*vol=-#", "*VOL=9#"),
        Ask(on, "*vol=?#", "*VOL=9#"),
        Ask(on, "*pow=off#", "*POW=OFF#"),
        Ask(on + 10, "*lampm=?#", "*LAMPM=ECO#"),  // readable while cooling down
        Ask(on + 500, "*pow=on#", "*POW=ON#"),
        Ask(2 * on + 500, "*sour=?#", "*SOUR=HDMI#"),
        Ask(2 * on + 500, "*mute=?#", "*MUTE=ON#"),
        Ask(2 * on + 500, "*vol=?#", "*VOL=9#"),
        Ask(2 * on + 500, "*blank=?#", "*BLANK=OFF#"),  // cleared by switching off
        Ask(2 * on + 500, "*freeze=?#", "*FREEZE=OFF#"),
    });
}

TEST_F(ProtocolTest, LevelsStopAtTheirLimits) {
    PowerOn();
    // The volume starts at 10, so this many presses run past the top. The next press still answers
    // 20 and is not refused, and one step down gives 19, so presses beyond the limit are not
    // stored up.
    for (int i = 0; i < projector_sim::kVolumeMax; ++i) Send(on, "*vol=+#\r");
    Run({Ask(on, "*vol=+#", "*VOL=20#"), Ask(on, "*vol=-#", "*VOL=19#")});
    // More presses than there are levels reach the end from any starting level, so these loops do
    // not depend on the start value of 50.
    for (int i = 0; i < projector_sim::kLevelMax + 5; ++i) Send(on, "*bri=-#\r");
    Run({Ask(on, "*bri=?#", "*BRI=0#"), Ask(on, "*bri=+#", "*BRI=1#")});
    for (int i = 0; i < projector_sim::kLevelMax + 5; ++i) Send(on, "*con=+#\r");
    Run({Ask(on, "*con=?#", "*CON=100#")});
    // No command in the list reads the zoom back, so it is checked through StateAt.
    for (int i = 0; i < projector_sim::kZoomMax + 3; ++i) Send(on, "*zoomI#\r");
    EXPECT_EQ(p.StateAt(t0 + Millis(on)).zoom, projector_sim::kZoomMax);
    Send(on, "*zoomO#\r");
    EXPECT_EQ(p.StateAt(t0 + Millis(on)).zoom, projector_sim::kZoomMax - 1);
}

// Arrows work only while the menu is open, and "*menu#" both opens and closes it with the same
// answer. The state is therefore checked through StateAt and through which commands are blocked.
TEST_F(ProtocolTest, MenuTogglesAndArrowsMoveInIt) {
    PowerOn();
    Run({
        Ask(on, "*up#", "Block item"),
        Ask(on, "*menu#", "*MENU#"),
        Ask(on, "*up#", "*UP#"),
        Ask(on, "*left#", "*LEFT#"),
    });
    // The menu opens at row 0 and page 0, so one step up or left wraps to the last row or page.
    auto s = p.StateAt(t0 + Millis(on));
    EXPECT_TRUE(s.menuOpen);
    EXPECT_EQ(s.menuRow, projector_sim::kMenuRows - 1);  // wrapped round
    EXPECT_EQ(s.menuPage, projector_sim::kMenuPages - 1);
    // From the last row, two steps down give 0 and then 1. From the last page, one step right
    // gives 0. Enter changes neither.
    Run({
        Ask(on, "*down#", "*DOWN#"),
        Ask(on, "*down#", "*DOWN#"),
        Ask(on, "*right#", "*RIGHT#"),
        Ask(on, "*enter#", "*ENTER#"),
    });
    s = p.StateAt(t0 + Millis(on));
    EXPECT_EQ(s.menuRow, 1);
    EXPECT_EQ(s.menuPage, 0);
    // The menu is closed and opened again before the power goes off, so the blocked "*enter#" at
    // the end shows that switching off closed it and that the next warm-up did not bring it back.
    Run({
        Ask(on, "*MENU#", "*MENU#"),
        Ask(on, "*down#", "Block item"),
        Ask(on, "*menu#", "*MENU#"),
        Ask(on, "*pow=off#", "*POW=OFF#"),  // closes the menu
        Ask(on + 500, "*pow=on#", "*POW=ON#"),
        Ask(2 * on + 500, "*enter#", "Block item"),
    });
    EXPECT_FALSE(p.StateAt(t0 + Millis(2 * on + 500)).menuOpen);
}

TEST_F(ProtocolTest, LineLimit) {
    // The star, kMaxLine - 2 letters and the hash make exactly kMaxLine bytes, so the CR does not
    // count towards the limit. The line is well formed with an unknown word, hence "Unsupported
    // item".
    const std::string longest = "*" + std::string(Protocol::kMaxLine - 2, 'a') + "#";
    EXPECT_EQ(Send(0, longest + "\r"), longest + "\rUnsupported item\r\n");

    // One byte more: answered as soon as the limit is passed, not at the CR.
    const std::string tooLong(Protocol::kMaxLine + 1, 'x');
    EXPECT_EQ(Send(0, tooLong), tooLong + "Illegal format\r\n");
    // After the early answer the engine goes on echoing but discards everything up to the CR, so
    // one long line gets one answer. The command after it is then read as usual.
    const std::string rest(1000, 'y');
    EXPECT_EQ(Send(0, rest + "\r"), rest + "\r");  // the rest and its CR: no answer
    EXPECT_EQ(Send(0, "*pow=?#\r"), "*pow=?#\r*POW=OFF#\r\n");
}

// Bytes are echoed in one chunk up to and including a CR, and the prompt or answer that this CR
// causes follows as a chunk of its own. The unfinished "*p" is echoed at once, without waiting for
// its CR.
TEST_F(ProtocolTest, ChunksKeepEchoAndAnswersApartInOrder) {
    const auto chunks = p.Receive("\r*pow=?#\r*p", t0);
    ASSERT_EQ(chunks.size(), 5u);
    EXPECT_EQ(chunks[0].kind, Chunk::Kind::Echo);
    EXPECT_EQ(chunks[0].bytes, "\r");
    EXPECT_EQ(chunks[1].kind, Chunk::Kind::Prompt);
    EXPECT_EQ(chunks[1].bytes, ">\0"s);
    EXPECT_EQ(chunks[2].kind, Chunk::Kind::Echo);
    EXPECT_EQ(chunks[2].bytes, "*pow=?#\r");
    EXPECT_EQ(chunks[3].kind, Chunk::Kind::Reply);
    EXPECT_EQ(chunks[3].bytes, "*POW=OFF#\r\n");
    EXPECT_EQ(chunks[4].kind, Chunk::Kind::Echo);
    EXPECT_EQ(chunks[4].bytes, "*p");
}

// One lamp hour lasts 100 ms here. Lit from 5000, the lamp has run 150 ms at 5150: one hour, 7 + 1
// = 8. At 6250 it has run 1250 ms: twelve hours, 19, with 50 ms over. After the pause, 50 ms more
// complete the thirteenth hour and give 20.
TEST(ProtocolLampTest, HoursAdvanceOnlyWhileLit) {
    const TimePoint t0{};
    Settings s = TestSettings();
    s.lampHours = 7;
    s.lampHour = Millis(100);
    Protocol p(s, t0);
    auto ask = [&](int ms, const std::string& cmd) {
        return Join(p.Receive(cmd + "\r", t0 + Millis(ms)));
    };
    EXPECT_EQ(ask(5000, "*ltim=?#"), "*ltim=?#\r*LTIM=7#\r\n");  // off: no lamp time
    ask(5000, "*pow=on#");
    EXPECT_EQ(ask(5150, "*ltim=?#"), "*ltim=?#\r*LTIM=8#\r\n");  // warming up counts
    EXPECT_EQ(ask(6250, "*ltim=?#"), "*ltim=?#\r*LTIM=19#\r\n");
    ask(6250, "*pow=off#");
    EXPECT_EQ(ask(9000, "*ltim=?#"), "*ltim=?#\r*LTIM=19#\r\n");  // cooling and off: fixed
    ask(9000, "*pow=on#");
    EXPECT_EQ(ask(9050, "*ltim=?#"), "*ltim=?#\r*LTIM=20#\r\n");  // the 50 ms left over count
}

// An hour length of zero means that the counter stands still, so even 100 hours with the lamp on
// leave the starting value of 1234.
TEST(ProtocolLampTest, ZeroHourLengthKeepsTheCounterFixed) {
    const TimePoint t0{};
    Settings s = TestSettings();
    s.lampHours = 1234;
    s.lampHour = Millis(0);
    Protocol p(s, t0);
    p.Receive("*pow=on#\r", t0);
    EXPECT_EQ(Join(p.Receive("*ltim=?#\r", t0 + std::chrono::hours(100))),
              "*ltim=?#\r*LTIM=1234#\r\n");
}

}  // namespace
