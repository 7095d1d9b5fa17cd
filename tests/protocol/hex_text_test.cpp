// The line texts: token values, hex request texts, framing, and the two
// display lines of a received block.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "protocol/HexText.h"

namespace {

using namespace std::string_literals;

TEST(HexTokenValueTest, ValuesOfTokens) {
    struct Case {
        const char* token;
        std::int64_t value;
    };
    const Case cases[] = {
        {"0D", 13},
        {"0d", 13},
        {"0DH", 13},
        {"0dh", 13},
        {"H", 0},
        {"HH", 0},
        {"1G", 0},
        {"G1", 0},
        // One trailing H goes, no more; an H elsewhere is a bad character.
        {"0DHH", 0},
        {"1H2", 0},
        {"FF", 255},
        {"1234", 4660},
        {"7fffffffffffffff", INT64_MAX},
        // 17 digits: the first is shifted out of the 64 bits.
        {"123456789ABCDEF01", static_cast<std::int64_t>(0x23456789ABCDEF01ULL)},
        {"FFFFFFFFFFFFFFFF", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(protocol::HexTokenValue(c.token), c.value) << c.token;
}

TEST(HexTextBytesTest, OneBytePerTokenSplitAtBlanksAndControls) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    const Case cases[] = {
        {"0D 2A 70 6F 77 3D 6F 6E 23 0D", "\r*pow=on#\r"},
        {"", ""},
        {"   \t ", ""},
        {"\t0d\n\n2ah\r", "\r*"},
        // Bad tokens are worth 0; a large value keeps its low byte.
        {"0D ZZ 0D", "\r\0\r"s},
        {"1FF 100", "\xFF\0"s},
        // Bytes above 0x7F are not separators.
        {"41\xA0"
         "42",
         "\0"s},
    };
    for (const Case& c : cases) EXPECT_EQ(protocol::HexTextBytes(c.text), c.bytes) << c.text;
}

TEST(FramedCommandTest, CrOnBothSides) {
    EXPECT_EQ(protocol::FramedCommand("*pow=?#"), "\r*pow=?#\r");
    EXPECT_EQ(protocol::FramedCommand(""), "\r\r");
    EXPECT_EQ(protocol::FramedCommand("a\0b"s), "\ra\0b\r"s);
}

TEST(ReplyLinesTest, HexLineAndTrimmedText) {
    struct Case {
        std::string block;
        const char* hex;
        std::string text;
    };
    const Case cases[] = {
        {"\r*POW=ON#\r\n", "0D 2A 50 4F 57 3D 4F 4E 23 0D 0A ", "*POW=ON#"},
        {"\x3E\0"s, "3E 00 ", ">"},
        {"", "", ""},
        {" \t\r\n", "20 09 0D 0A ", ""},
        // The text ends at the first 0 byte; the hex line shows every byte.
        {"ab\0cd"s, "61 62 00 63 64 ", "ab"},
        {"\0ab"s, "00 61 62 ", ""},
        // Only 1..32 are trimmed: DEL and bytes above 0x7F stay.
        {"\x7F x\xFF ", "7F 20 78 FF 20 ", "\x7F x\xFF"},
        {" a b ", "20 61 20 62 20 ", "a b"},
    };
    for (const Case& c : cases) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(c.block.data());
        EXPECT_EQ(protocol::HexLine(bytes, c.block.size()), c.hex);
        EXPECT_EQ(std::string(protocol::ReplyText(bytes, c.block.size())), c.text);
    }
}

}  // namespace

namespace {

// The text line as shown: trimmed as ReplyText, Latin-1 in UTF-8, and a CR or
// LF inside it shown as a mark, so one block never gives more than one line.
TEST(ReplyTextLineTest, TrimmedLatin1WithLineBreaksMarked) {
    struct Case {
        std::string block;
        std::string line;
    };
    const Case cases[] = {
        // Echo and answer in one block, as the simulator sends them at once.
        {"*pow=?#\r*POW=ON#\r\n", "*pow=?#\u2039CR\u203A*POW=ON#"},
        {">\0*pow=?#\r"s, ">"},
        {"\r\n", ""},
        {"a\n\rb\r\r", "a\u2039LF\u203A\u2039CR\u203Ab"},
        {"\xC0\xE9\xFF", "\u00C0\u00E9\u00FF"},
        {"\t x y\x01", "x y"},
        {"x\0\ry"s, "x"},
    };
    for (const Case& c : cases) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(c.block.data());
        EXPECT_EQ(protocol::ReplyTextLine(bytes, c.block.size()), c.line) << c.block;
    }
    // Every byte but CR and LF keeps its own character: the marks cannot be
    // confused with a received byte.
    for (int b = 33; b < 256; ++b) {
        const std::string block = {'a', static_cast<char>(b), 'a'};
        const std::string line =
            protocol::ReplyTextLine(reinterpret_cast<const unsigned char*>(block.data()), 3);
        EXPECT_EQ(line, "a" + protocol::Latin1ToUtf8(block.substr(1, 1)) + "a") << b;
        EXPECT_EQ(line.find("\u2039"), std::string::npos);
        EXPECT_EQ(line.find("\u203A"), std::string::npos);
    }
}

TEST(Latin1Test, BytesRoundTripAndWideCharactersBecomeQuestionMarks) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    EXPECT_EQ(protocol::Utf8ToLatin1(protocol::Latin1ToUtf8(all)), all);
    struct Case {
        std::string text;
        std::string bytes;
    };
    const Case cases[] = {
        {"*x=\u00E9#", "*x=\xE9#"},
        {"*\u0436#", "*?#"},
        {"\u20AC\U0001F600", "??"},
        // Malformed: each bad byte is one "?".
        {"a\xC3", "a?"},
        {"\xC0\xAF", "??"},
        {"\xED\xA0\x80", "???"},
        {"\xFF"
         "b",
         "?b"},
    };
    for (const Case& c : cases) EXPECT_EQ(protocol::Utf8ToLatin1(c.text), c.bytes) << c.text;
}

}  // namespace
