// The projector's state as data: an answer read into an item's value, the
// lines and the JSON object of a reading, its status; the queries from the
// console's command list.
#include "tools/projector-cli/State.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "protocol/Commands.h"

using cli::ItemValue;
using namespace std::string_literals;

namespace {

// The reference points into protocol::kStateItems itself, found by a linear search on the name, so
// a test row can name its item as a plain string and still hand ReadItemValue the real table
// entry.
const protocol::StateItem& Item(std::string_view name) {
    for (const protocol::StateItem& item : protocol::kStateItems)
        if (item.name == name) return item;
    // A misspelt name in a test row ends here, and GoogleTest reports the exception as a failure
    // of the running test.
    throw std::runtime_error("no item " + std::string(name));
}

// Fixes the order of the items as well as their names. The StateReading tests below set values by
// position (0 is power, 9 lamp mode, 10 lamp hours), so an item inserted or moved in the table
// means changing those indices too.
TEST(StateItems, ReadTheProjectorWithTheConsolesQueries) {
    const char* const names[] = {"power",  "source",    "volume",    "mute",
                                 "blank",  "freeze",    "contrast",  "brightness",
                                 "aspect", "lamp mode", "lamp hours"};
    // An ASSERT, since the loop below indexes kStateItems by the number of names and would read
    // past the end of a shorter table.
    ASSERT_EQ(protocol::kStateItems.size(), std::size(names));
    for (std::size_t i = 0; i < std::size(names); ++i) {
        const protocol::StateItem& item = protocol::kStateItems[i];
        EXPECT_EQ(item.name, names[i]);
        EXPECT_TRUE(item.query.starts_with("*") && item.query.ends_with("=?#")) << item.query;
        // The command list has no aspect query; every other one is listed.
        EXPECT_EQ(protocol::IsListed(item.query), item.name != "aspect") << item.query;
    }
}

// One answer and what must come of it. The item is looked up by name through Item(), and the
// case's name also becomes part of the test's name.
struct AnswerCase {
    const char* name;
    const char* item;
    // nullopt stands for no answer at all and "" for an empty one; both are expected to read as
    // NoReply. A std::string keeps zero bytes inside an answer, provided the literal carries the s
    // suffix.
    std::optional<std::string> answer;
    ItemValue::Kind kind;
    // For a Value this is the value in lower case, so "*SOUR=RGB2#\r\n" gives "rgb2". For
    // Unreadable it is the whole answer unchanged, line end included, and for the other kinds it
    // is empty.
    std::string text;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in place
// of a dump of the struct.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class ItemValueTest : public testing::TestWithParam<AnswerCase> {};

// An answer that the reply's echo did not set apart is read only when it is
// nothing but the answer: other bytes in it may be another command's.
TEST(ItemValueExact, ReadsOnlyABareAnswer) {
    // The third argument, true, asks for the exact reading. ItemValueTest below leaves it out and
    // so tests the tolerant one.
    const auto read = [](const char* item, std::string answer) {
        return cli::ReadItemValue(Item(item), answer, true);
    };
    EXPECT_EQ(read("power", "*POW=ON#\r\n").text, "on");
    // A prompt and a zero byte ahead of the answer are still accepted as bare. Without the s
    // suffix the literal would end at the zero and the answer would be lost.
    EXPECT_EQ(read("power", "\x3E\0*POW=OFF#\r\n"s).text, "off");
    EXPECT_EQ(read("source", "Block item\r\n").kind, ItemValue::Kind::Blocked);
    EXPECT_EQ(read("aspect", "Unsupported item\r\n").kind, ItemValue::Kind::Unsupported);
    // Another command's late echo and answer are no answer of this item.
    EXPECT_EQ(read("power", ">\0*mute=?#\rBlock item\r\n"s).kind, ItemValue::Kind::Unreadable);
    // The item's own answer is complete here, yet the other command's answer before it is enough
    // to refuse the whole.
    EXPECT_EQ(read("power", "*MUTE=ON#\r\n*POW=ON#\r\n").kind, ItemValue::Kind::Unreadable);
    // Nothing received stays NoReply in the exact reading too; Unreadable needs at least some
    // bytes.
    EXPECT_EQ(read("power", "").kind, ItemValue::Kind::NoReply);
    // A late answer followed by the first byte of this query's echo.
    EXPECT_EQ(read("power", "Block item\r\n\r").kind, ItemValue::Kind::Unreadable);
    // The closing \r\n belongs to a bare answer, so one that stops at the # is refused.
    EXPECT_EQ(read("power", "*POW=ON#").kind, ItemValue::Kind::Unreadable);
}

// Runs the tolerant reading, where noise and the query's own echo may surround the answer. A block
// message next to a value yields the value, while two different values, such as ON and then OFF,
// yield Unreadable.
TEST_P(ItemValueTest, ReadsTheAnswer) {
    const AnswerCase& c = GetParam();
    const ItemValue value = cli::ReadItemValue(Item(c.item), c.answer);
    EXPECT_EQ(value.kind, c.kind);
    EXPECT_EQ(value.text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    State, ItemValueTest,
    testing::Values(
        AnswerCase{"Switch", "power", "*POW=ON#\r\n", ItemValue::Kind::Value, "on"},
        AnswerCase{"LowerCaseAnswer", "power", "*pow=off#\r\n", ItemValue::Kind::Value, "off"},
        AnswerCase{"Choice", "source", "*SOUR=RGB2#\r\n", ItemValue::Kind::Value, "rgb2"},
        AnswerCase{"AspectWithColon", "aspect", "*ASP=16:9#\r\n", ItemValue::Kind::Value, "16:9"},
        AnswerCase{"Number", "lamp hours", "*LTIM=1234#\r\n", ItemValue::Kind::Value, "1234"},
        AnswerCase{"PromptAround", "volume", "\x3E\0*VOL=10#\r\n"s, ItemValue::Kind::Value, "10"},
        AnswerCase{"Blocked", "source", "Block item\r\n", ItemValue::Kind::Blocked, ""},
        AnswerCase{"Unsupported", "aspect", "Unsupported item\r\n", ItemValue::Kind::Unsupported,
                   ""},
        AnswerCase{"NoAnswer", "power", std::nullopt, ItemValue::Kind::NoReply, ""},
        AnswerCase{"EmptyAnswer", "power", "", ItemValue::Kind::NoReply, ""},
        // Another item's answer, a number that is not one, or another text
        // tells nothing of this item.
        AnswerCase{"AnotherItemsAnswer", "power", "*SOUR=RGB#\r\n", ItemValue::Kind::Unreadable,
                   "*SOUR=RGB#\r\n"},
        AnswerCase{"WordThatOnlyBeginsAlike", "power", "*POWER=ON#\r\n",
                   ItemValue::Kind::Unreadable, "*POWER=ON#\r\n"},
        AnswerCase{"NumberWithALetter", "volume", "*VOL=1O#\r\n", ItemValue::Kind::Unreadable,
                   "*VOL=1O#\r\n"},
        AnswerCase{"EmptyValue", "power", "*POW=#\r\n", ItemValue::Kind::Unreadable, "*POW=#\r\n"},
        AnswerCase{"IllegalFormat", "mute", "Illegal format\r\n", ItemValue::Kind::Unreadable,
                   "Illegal format\r\n"},
        AnswerCase{"BlockedInText", "mute", "Block items\r\n", ItemValue::Kind::Unreadable,
                   "Block items\r\n"},
        AnswerCase{"BlockedInAWord", "mute", "No Block item\r\n", ItemValue::Kind::Unreadable,
                   "No Block item\r\n"},
        // Noise around the answer (a noisy line, or a peer taken to have no
        // echo, whose whole reply is the answer) does not hide it; the echo
        // of the query itself is no value.
        AnswerCase{"NoiseAround", "power", "\0\xFF~\0*pow=?#\r*POW=OFF#\r\n\0\xFF~\0"s,
                   ItemValue::Kind::Value, "off"},
        AnswerCase{"BlockedAmidNoise", "source", "\0\xFF~\0*sour=?#\rBlock item\r\n\0\xFF"s,
                   ItemValue::Kind::Blocked, ""},
        AnswerCase{"OnlyTheQuerysEcho", "power", "\r*pow=?#\r", ItemValue::Kind::Unreadable,
                   "\r*pow=?#\r"},
        AnswerCase{"TwoDifferentValues", "power", "*POW=ON#\r\n*POW=OFF#\r\n",
                   ItemValue::Kind::Unreadable, "*POW=ON#\r\n*POW=OFF#\r\n"},
        AnswerCase{"ABlockAndAValue", "power", "Block item\r\n*POW=ON#\r\n", ItemValue::Kind::Value,
                   "on"}),
    [](const auto& info) { return std::string(info.param.name); });

// The port and time are fixed so that the tests can compare whole output strings. The values are
// matched to items by position, in the order of kStateItems.
cli::StateReading Reading(std::vector<ItemValue> values) {
    cli::StateReading reading;
    reading.port = "COM1";
    reading.readAt = 1'800'000'000;  // 2027-01-15T08:00:00Z
    reading.values = std::move(values);
    return reading;
}

// A reading that counts as fully answered: power, lamp mode and lamp hours have values and the
// rest are blocked. Tests take a copy and overwrite single positions to bring in one deviation at
// a time.
std::vector<ItemValue> OffValues() {
    // The size follows the table, but the fixed positions below need at least eleven items.
    std::vector<ItemValue> values(protocol::kStateItems.size(), {ItemValue::Kind::Blocked, ""});
    values[0] = {ItemValue::Kind::Value, "off"};
    values[9] = {ItemValue::Kind::Value, "lnor"};
    values[10] = {ItemValue::Kind::Value, "1234"};
    return values;
}

TEST(StateReading, LinesNameEachItemInOrder) {
    auto values = OffValues();
    values[2] = {ItemValue::Kind::Unsupported, ""};
    values[3] = {ItemValue::Kind::NoReply, ""};
    // The text holds a real CR and LF. The expected output shows them as backslash escapes, so an
    // odd answer cannot break the one line per item.
    values[4] = {ItemValue::Kind::Unreadable, "Illegal format\r\n"};
    EXPECT_EQ(cli::StateLines(Reading(values)),
              "power: off\nsource: blocked\nvolume: unsupported\nmute: no reply\n"
              "blank: unreadable answer \"Illegal format\\r\\n\"\nfreeze: blocked\n"
              "contrast: blocked\nbrightness: blocked\naspect: blocked\nlamp mode: lnor\n"
              "lamp hours: 1234\n");
}

TEST(StateReading, JsonHasNumbersAsNumbersAndUnderscoresInNames) {
    auto values = OffValues();
    values[2] = {ItemValue::Kind::Value, "10"};
    values[3] = {ItemValue::Kind::NoReply, ""};
    // A quote and a control byte test the JSON escaping. An unreadable answer becomes an object,
    // so its text cannot be mistaken for a value or for a word such as "blocked".
    values[4] = {ItemValue::Kind::Unreadable, "x\"\x01"};
    auto reading = Reading(values);
    reading.port = "/dev/pts/\"1\"";
    EXPECT_EQ(cli::StateJson(reading),
              "{\"port\":\"/dev/pts/\\\"1\\\"\",\"read_at\":\"2027-01-15T08:00:00Z\","
              "\"power\":\"off\",\"source\":\"blocked\",\"volume\":10,\"mute\":\"no reply\","
              "\"blank\":{\"unreadable\":\"x\\\"\\u0001\"},\"freeze\":\"blocked\","
              "\"contrast\":\"blocked\",\"brightness\":\"blocked\",\"aspect\":\"blocked\","
              "\"lamp_mode\":\"lnor\",\"lamp_hours\":1234}");
}

// Blocked counts as an answer: OffValues holds eight blocked items and still gives status 0 and an
// empty problem text.
TEST(StateReading, StatusIsZeroOnlyWhenEveryItemWasAnswered) {
    EXPECT_EQ(cli::StateStatus(Reading(OffValues())), 0);
    EXPECT_EQ(cli::StateProblem(Reading(OffValues())), "");
    // Default-made values give status 3, so an item that was never filled in cannot pass as
    // answered.
    std::vector<ItemValue> none(protocol::kStateItems.size());
    EXPECT_EQ(cli::StateStatus(Reading(none)), 3);
    // One item without an answer is no success either.
    auto one = OffValues();
    one[5] = {ItemValue::Kind::NoReply, ""};
    EXPECT_EQ(cli::StateStatus(Reading(one)), 3);
    EXPECT_EQ(cli::StateProblem(Reading(one)), "no reply for freeze");
    auto odd = OffValues();
    // Positions 1 and 7 are source and brightness; the problem text joins them with a comma in
    // table order. Unreadable answers give 4, apart from the 3 for missing ones.
    odd[1] = {ItemValue::Kind::Unreadable, "?"};
    odd[7] = {ItemValue::Kind::Unreadable, "?"};
    EXPECT_EQ(cli::StateStatus(Reading(odd)), 4);
    EXPECT_EQ(cli::StateProblem(Reading(odd)), "unreadable answer for source, brightness");
    // A reading with no values at all holds no failed item, but it must not come out as success.
    EXPECT_EQ(cli::StateStatus(Reading({})), 3);
}

}  // namespace
