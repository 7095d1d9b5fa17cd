// The split of what came back for a command: late bytes, the echo, the
// answer; and how a port learns whether its peer echoes.
#include "tools/projector-cli/Answer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

struct SplitCase {
    const char* name;
    std::string_view sent;
    std::string_view received;
    std::string_view late;
    std::string_view echo;
    std::string_view answer;
    bool complete;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitReplyTest : public testing::TestWithParam<SplitCase> {};

// The parts as one Feed gives them, and as any two Feeds and a Feed per
// byte give them: where the blocks break does not change the split.
TEST_P(SplitReplyTest, SplitsTheSameHoweverTheBytesCome) {
    const SplitCase& c = GetParam();
    const cli::ReplyParts whole = cli::SplitReply(c.sent, c.received);
    EXPECT_EQ(whole.late, c.late);
    EXPECT_EQ(whole.echo, c.echo);
    EXPECT_EQ(whole.answer, c.answer);
    EXPECT_EQ(whole.echoComplete, c.complete);
    for (std::size_t cut = 0; cut <= c.received.size(); ++cut) {
        cli::AnswerReader reader(c.sent);
        auto a = reader.Feed(c.received.substr(0, cut));
        const auto b = reader.Feed(c.received.substr(cut));
        EXPECT_EQ(a.late + b.late, c.late) << "cut at " << cut;
        EXPECT_EQ(a.answer + b.answer, c.answer) << "cut at " << cut;
        EXPECT_EQ(reader.Echo(), c.echo) << "cut at " << cut;
        EXPECT_EQ(reader.LateCount(), c.late.size());
    }
    cli::AnswerReader reader(c.sent);
    std::string late, answer;
    for (const char ch : c.received) {
        const auto got = reader.Feed(std::string_view(&ch, 1));
        late += got.late;
        answer += got.answer;
    }
    EXPECT_EQ(late, c.late);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(reader.EchoComplete(), c.complete);
}

constexpr std::string_view kMuteOn = "\r*mute=on#\r";
constexpr std::string_view kPrompt = ">\0"sv;

INSTANTIATE_TEST_SUITE_P(
    Replies, SplitReplyTest,
    testing::Values(
        SplitCase{"EchoThenAnswer", kMuteOn, "\r*mute=on#\r*MUTE=ON#\r\n", "", kMuteOn,
                  "*MUTE=ON#\r\n", true},
        // The simulator with --delay-ms: the prompt between the first CR's
        // echo and the rest; with --byte-gap-ms the same, byte by byte.
        SplitCase{"PromptInsideTheEcho", kMuteOn, "\r>\0*mute=on#\r*MUTE=ON#\r\n"sv, "",
                  "\r>\0*mute=on#\r"sv, "*MUTE=ON#\r\n", true},
        // A peer that echoes all first: the prompt is the answer's start.
        SplitCase{"PromptAfterTheEcho", kMuteOn, "\r*mute=on#\r>\0*MUTE=ON#\r\n"sv, "", kMuteOn,
                  ">\0*MUTE=ON#\r\n"sv, true},
        SplitCase{"OnlyTheEcho", kMuteOn, "\r>\0*mute=on#\r"sv, "", "\r>\0*mute=on#\r"sv, "", true},
        SplitCase{"PartOfTheEcho", kMuteOn, "\r>\0*mute"sv, "", "\r>\0*mute"sv, "", false},
        SplitCase{"NothingYet", kMuteOn, "", "", "", "", false},
        // An earlier command's answer (its CR LF included) before the echo.
        SplitCase{"LateAnswerFirst", "\r*mute=off#\r",
                  "*MUTE=ON#\r\n\r>\0*mute=off#\r*MUTE=OFF#\r\n"sv, "*MUTE=ON#\r\n",
                  "\r>\0*mute=off#\r"sv, "*MUTE=OFF#\r\n", true},
        // A late prompt: before the echo began it is late, not skipped.
        SplitCase{"LatePrompt", kMuteOn, ">\0\r*mute=on#\r*MUTE=ON#\r\n"sv, kPrompt, kMuteOn,
                  "*MUTE=ON#\r\n", true},
        // Late bytes that begin as the echo and part from it.
        SplitCase{"FalseStart", kMuteOn, "\r*mu\r*mute=on#\rOK", "\r*mu", kMuteOn, "OK", true},
        SplitCase{"FalseStartWithPrompt", kMuteOn, "\r>\0*mx\r*mute=on#\rOK"sv, "\r>\0*mx"sv,
                  kMuteOn, "OK", true},
        // No echo at all: nothing settles as the answer here (PeerEcho
        // tells when the whole reply is the answer).
        SplitCase{"NoEcho", kMuteOn, "*MUTE=ON#\r\n", "*MUTE=ON#\r\n", "", "", false},
        SplitCase{"CrLfReply", kMuteOn, "\r\n", "\r\n", "", "", false},
        // A lone CR: its echo, then the prompt as its answer.
        SplitCase{"CrAlone", "\r", "\r>\0"sv, "", "\r", kPrompt, true},
        SplitCase{"CrAloneLate", "\r", "x\r>\0"sv, "x", "\r", kPrompt, true},
        // A command with the prompt's bytes in it is looked for as it is.
        SplitCase{"CommandHoldsPrompt", "\r>\0\r"sv, "\r>\0\r>\0"sv, "", "\r>\0\r"sv, kPrompt,
                  true},
        // 3E not followed by 00 is a plain byte, in the echo and before it.
        SplitCase{"GreaterThanInCommand", "\r*a>b#\r", "\r*a>b#\rOK", "", "\r*a>b#\r", "OK", true},
        SplitCase{"GreaterThanLate", kMuteOn, ">x\r*mute=on#\r", ">x", kMuteOn, "", true},
        SplitCase{"HeldGreaterThan", kMuteOn, "\r*mute>", "", "\r*mute>", "", false},
        // Prompts doubled inside the echo are skipped too.
        SplitCase{"TwoPrompts", "\r\r*a#\r", "\r>\0\r>\0*a#\rA"sv, "", "\r>\0\r>\0*a#\r"sv, "A",
                  true},
        // Overlapping beginnings: the search does not lose the real start.
        SplitCase{"OverlappingStart", "\r\r\rA", "\r\r\r\rAz", "\r", "\r\r\rA", "z", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AnswerReaderTest, TakesABigFloodInTimeInProportion) {
    // A long command and a flood of its first byte: each byte costs a few
    // steps, whatever the command's length (a naive search would take
    // length times flood).
    const std::string sent(60000, 'A');
    cli::AnswerReader reader(sent + "B");
    const std::string flood(2'000'000, 'A');
    std::uint64_t late = 0;
    for (int i = 0; i < 4; ++i) late += reader.Feed(flood).late.size();
    EXPECT_EQ(late, 4 * flood.size() - sent.size());
    EXPECT_FALSE(reader.EchoComplete());
    EXPECT_TRUE(reader.Feed("B").late.empty());
    EXPECT_TRUE(reader.EchoComplete());
}

struct PeerCase {
    const char* name;
    std::string_view first;     // the port's first command
    std::string_view received;  // what the port received since
    bool echoCame;              // a later reply held its echo
    bool echoes;
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class PeerEchoTest : public testing::TestWithParam<PeerCase> {};

TEST_P(PeerEchoTest, LearnsFromTheFirstBytes) {
    const PeerCase& c = GetParam();
    cli::PeerEcho peer;
    EXPECT_TRUE(peer.Echoes()) << "before any command";
    peer.FirstCommand(c.first);
    for (const char ch : c.received) peer.Received(std::string_view(&ch, 1));
    if (c.echoCame) peer.EchoCame();
    EXPECT_EQ(peer.Echoes(), c.echoes);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerEchoTest,
    testing::Values(PeerCase{"NothingCame", kMuteOn, "", false, true},
                    PeerCase{"EchoBegun", kMuteOn, "\r>\0*mu"sv, false, true},
                    PeerCase{"EchoThenAnything", kMuteOn, "\r*mute=on#\rjunk\r\n", false, true},
                    // The first command got no reply in time and its echo
                    // came during the next command: still its echo.
                    PeerCase{"FirstEchoCameLater", kMuteOn, "\r*mute=on#\r*MUTE=ON#\r\n\r*pow=?#\r",
                             false, true},
                    PeerCase{"AnswerWithoutEcho", kMuteOn, "*MUTE=ON#\r\n", false, false},
                    PeerCase{"CrLfFirst", kMuteOn, "\r\n*MUTE=ON#", false, false},
                    PeerCase{"NoiseFirstThenAnEcho", kMuteOn, "\xFF\r*mute=on#\r", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
