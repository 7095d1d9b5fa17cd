// Requests and replies: the bytes each button and the
// command box put on the line, the status notice, and the reply lines.
#ifdef _WIN32
#define PSAPI_VERSION 2  // GetProcessMemoryInfo from kernel32
#include <windows.h>

// After windows.h, which it needs.
#include <psapi.h>
#endif

#include <algorithm>
#include <atomic>

#include "protocol/HexText.h"
#include "tests/console/fixture.h"

namespace consoletest {
namespace {

using namespace std::string_literals;

class RequestTest : public ConsoleTest {};

// Feeds one block to the window's receive handler, as the component does.
void ShowBlock(TForm1& form, const std::string& bytes) {
    std::string buffer = bytes + '\0';  // as the receive thread hands it on
    form.ShowReply(nullptr, buffer.data(), static_cast<Word>(bytes.size()));
}

// Each catalogue button sends exactly its row's bytes and sets RequestSent.
TEST_F(RequestTest, EveryButtonSendsItsRequest) {
    const std::pair<const char*, const char*> catalogue[] = {
        {"Button1", "*up#"},        {"Button2", "*left#"},        {"Button3", "*right#"},
        {"Button4", "*down#"},      {"Button5", "*pow=on#"},      {"Button6", "*pow=off#"},
        {"Button7", "*enter#"},     {"Button8", "*zoomI#"},       {"Button9", "*zoomO#"},
        {"Button10", "*menu#"},     {"Button11", "*lampm=lnor#"}, {"Button12", "*lampm=eco#"},
        {"Button13", "*vol=+#"},    {"Button14", "*vol=-#"},      {"Button15", "*mute=on#"},
        {"Button16", "*mute=off#"}, {"Button17", "*bri=+#"},      {"Button18", "*bri=-#"},
    };
    for (const auto& [name, command] : catalogue) {
        SCOPED_TRACE(name);
        auto* button = Find<TButton>(*form, name);
        ASSERT_NE(button, nullptr);
        RequestSent = false;
        FormsTest::Click(*button);
        EXPECT_TRUE(RequestSent);
        EXPECT_EQ(form->StatusBar1->PanelText(1), "запрос отослан...");
        const std::string expected = std::string("\r") + command + "\r";
        EXPECT_EQ(ReadLine(expected.size()), expected);
        // Nothing more than the row's bytes.
        EXPECT_EQ(peer.ReadUntilQuiet(50ms, 200ms), "");
        // The command box offers the same command.
        EXPECT_NE(form->cmb->Items().IndexOf(command), -1);
    }
    EXPECT_TRUE(errors.empty());
}

// The command box sends its text framed by CR and sets RequestSent, as a
// button does.
TEST_F(RequestTest, CommandBoxSendsItsTextFramedByCr) {
    const std::pair<std::string, std::string> cases[] = {
        {"*pow=?#", "\r*pow=?#\r"},
        {"", "\r\r"},
        // Latin-1: one byte per character; beyond it "?".
        {"*x=é#", "\r*x=\xE9#\r"},
        {"*ж#", "\r*?#\r"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        form->cmb->SetText(text);
        RequestSent = false;
        FormsTest::Click(*form->cb);
        EXPECT_TRUE(RequestSent);
        EXPECT_EQ(form->StatusBar1->PanelText(1), "запрос отослан...");
        EXPECT_EQ(ReadLine(expected.size()), expected);
    }
}

TEST_F(RequestTest, BadTokenSendsZeroInItsPlace) {
    SendRequest("0D ZZ 0D", true);
    EXPECT_EQ(ReadLine(3), Bytes({13, 0, 13}));
    // Runs of blanks and control characters separate tokens; 1234 sends 34.
    SendRequest("  0D\t1234  2A \r\n", true);
    EXPECT_EQ(ReadLine(3), Bytes({13, 0x34, 0x2A}));
}

TEST_F(RequestTest, RepliesShowHexAndTextLines) {
    struct Case {
        std::string bytes;
        std::string hex;
        std::string text;
    };
    const Case cases[] = {
        {"OK\r", "4F 4B 0D ", "OK"},
        {"\r\n", "0D 0A ", ""},
        {std::string("A\0B", 3), "41 00 42 ", "A"},
        {"   ", "20 20 20 ", ""},
        {"\t x y\x01", "09 20 78 20 79 01 ", "x y"},
        {"\xC0\xE9", "C0 E9 ", "Àé"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        form->txt1->Clear();
        peer.Write(c.bytes);
        ASSERT_TRUE(ProcessUntil([&] { return Lines(form->txt1).size() >= 2; }));
        ProcessFor(100ms);  // nothing else follows
        EXPECT_EQ(Lines(form->txt1), (std::vector<std::string>{c.hex, c.text}));
    }
    // Blocks add their lines below the earlier ones.
    peer.Write("1\r");
    ASSERT_TRUE(ProcessUntil([&] { return Lines(form->txt1).size() >= 4; }));
    EXPECT_EQ(Lines(form->txt1)[2], "31 0D ");
    EXPECT_EQ(Lines(form->txt1)[3], "1");
}

// One block, two lines: a CR or LF inside the text shows as a mark instead
// of starting a line, so hex and text lines stay paired.
TEST_F(RequestTest, LineBreaksInsideABlockKeepItToTwoLines) {
    const std::pair<std::string, std::string> cases[] = {
        {"*pow=?#\r*POW=ON#\r\n", "*pow=?#\u2039CR\u203A*POW=ON#"},
        {"\r>\0*pow=?#\r"s, ">"},
        {"a\nb\n\rc\r\n", "a\u2039LF\u203Ab\u2039LF\u203A\u2039CR\u203Ac"},
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(text);
        form->txt1->Clear();
        peer.Write(bytes);
        ASSERT_TRUE(ProcessUntil([&] { return Lines(form->txt1).size() >= 2; }));
        ProcessFor(100ms);
        EXPECT_EQ(Lines(form->txt1), (std::vector<std::string>{Hex(bytes), text}));
    }
}

// The marks of CR and LF are drawn by the reply area's own font: each has a
// glyph there.
TEST_F(RequestTest, LineBreakMarksHaveGlyphsInTheReplyAreasFont) {
    ShowBlock(*form, "a\rb\nc");
    const auto lines = Lines(form->txt1);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(protocol::kCarriageReturnMark), std::string::npos);
    EXPECT_NE(lines[1].find(protocol::kLineFeedMark), std::string::npos);
    EXPECT_EQ(FormsTest::MissingGlyphs(*form->txt1, lines[1]), "")
        << FormsTest::FontOf(*form->txt1).Family;
}

// What the memo shows is its lines, one below the other: the blocks of an
// "on" exchange (the echoed CR, the prompt with the echoed request, the
// answer) read back as the control's whole text, empty text lines included.
TEST_F(RequestTest, ShownTextHoldsEveryLineOfEveryBlock) {
    const std::string blocks[] = {"\r", ">\0*pow=on#\r"s, "*POW=ON#\r\n"};
    std::size_t count = 0;
    for (const std::string& block : blocks) {
        peer.Write(block);
        count += 2;
        ASSERT_TRUE(ProcessUntil([&] { return Lines(form->txt1).size() >= count; })) << count;
    }
    ProcessFor(100ms);
    const std::vector<std::string> lines{
        "0D ",     "", "3E 00 2A 70 6F 77 3D 6F 6E 23 0D ", ">", "2A 50 4F 57 3D 4F 4E 23 0D 0A ",
        "*POW=ON#"};
    EXPECT_EQ(Lines(form->txt1), lines);
    std::string shown;
    for (std::size_t i = 0; i < lines.size(); ++i) shown += (i ? "\n" : "") + lines[i];
    EXPECT_EQ(form->txt1->Text(), shown);
}

// The operator may type into the reply area (Enter makes a line break): a
// reply after that still starts a line of its own, and the lines read back
// are the ones shown.
TEST_F(RequestTest, RepliesAfterTypingInTheReplyAreaKeepTheirLines) {
    struct Case {
        const char* what;
        bool replyBefore;  // the reply "1" is shown before the typing
        int line;          // where the typing goes; 99 is the end
        std::string typed;
        std::vector<std::string> lines;  // after the typing and the reply "OK"
    };
    const Case cases[] = {
        {"into the empty area", false, 0, "abcd", {"abcd", "4F 4B ", "OK"}},
        {"Enter in the empty area", false, 0, "\n", {"", "", "4F 4B ", "OK"}},
        {"a line of its own", true, 99, "\nnote", {"31 ", "1", "note", "4F 4B ", "OK"}},
        {"at the end of the last line", true, 99, "xy", {"31 ", "1xy", "4F 4B ", "OK"}},
        {"Enter at the end", true, 99, "\n", {"31 ", "1", "", "4F 4B ", "OK"}},
        {"a line before the first", true, 0, "ab\n", {"ab", "31 ", "1", "4F 4B ", "OK"}},
        {"inside the first line", true, 0, "ab", {"ab31 ", "1", "4F 4B ", "OK"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        form->txt1->Clear();
        if (c.replyBefore) ShowBlock(*form, "1");
        FormsTest::TypeText(*form->txt1, c.line, c.typed);
        ShowBlock(*form, "OK");
        EXPECT_EQ(Lines(form->txt1), c.lines);
        std::string shown;
        for (std::size_t i = 0; i < c.lines.size(); ++i) shown += (i ? "\n" : "") + c.lines[i];
        EXPECT_EQ(form->txt1->Text(), shown);
    }
}

// The reply area keeps at most ReplyAreaLimit bytes of text: past it the
// oldest pairs go, each whole, and the newest pair always stays.
class ReplyAreaBoundTest : public RequestTest {
protected:
    void SetUp() override {
        RequestTest::SetUp();
        // Nine pairs of the blocks below (13 bytes each with their line
        // ends) fit, ten do not.
        console::ReplyAreaLimit = 118;
    }
    void TearDown() override {
        console::ReplyAreaLimit = console::kReplyAreaLimit;
        RequestTest::TearDown();
    }
    void Show(const std::string& bytes) { ShowBlock(*form, bytes); }
    // The text with a line end per line, as the bound counts it.
    static std::size_t Size(const std::vector<std::string>& lines) {
        std::size_t n = 0;
        for (const std::string& l : lines) n += l.size() + 1;
        return n;
    }
};

TEST_F(ReplyAreaBoundTest, OldestPairsGoWholeAndTheAreaStaysBounded) {
    // Each block "nn\r" makes "3n 3n 0D " (9) and "nn" (2): 11 characters,
    // 13 bytes with the line ends.
    for (int i = 10; i < 60; ++i) {
        Show(std::to_string(i) + "\r");
        const auto lines = Lines(form->txt1);
        ASSERT_EQ(lines.size() % 2, 0u) << i;
        EXPECT_LE(Size(lines), 118u) << i;
        // The newest block is last; the first line is the hex line of the
        // text line after it.
        EXPECT_EQ(lines.back(), std::to_string(i));
        EXPECT_EQ(lines[0], Hex(lines[1] + "\r"));
    }
    // 9 pairs of 13 bytes fit in 118.
    const auto lines = Lines(form->txt1);
    ASSERT_EQ(lines.size(), 18u);
    EXPECT_EQ(lines[1], "51");
    // A block larger than the bound stays alone; the next one replaces it.
    Show(std::string(200, 'x'));
    EXPECT_EQ(Lines(form->txt1).size(), 2u);
    EXPECT_EQ(Lines(form->txt1)[1], std::string(200, 'x'));
    Show("ok");
    EXPECT_EQ(Lines(form->txt1), (std::vector<std::string>{"6F 6B ", "ok"}));
    // A reopen empties the area and its count: the bound starts afresh.
    FormsTest::PickItem(*form->lcom, 0);
    ASSERT_TRUE(PortOpened);
    for (int i = 10; i < 19; ++i) Show(std::to_string(i) + "\r");
    EXPECT_EQ(Lines(form->txt1).size(), 18u);
    EXPECT_EQ(Lines(form->txt1)[1], "10");
}

// Typing inside the oldest line: the bound takes that line as it is shown,
// and the lines left are whole pairs.
TEST_F(ReplyAreaBoundTest, TypingInTheOldestLineLeavesWholeLines) {
    for (int i = 10; i < 19; ++i) Show(std::to_string(i) + "\r");
    FormsTest::TypeText(*form->txt1, 0, "ab");
    ASSERT_EQ(Lines(form->txt1)[0], "ab31 30 0D ");
    Show("19\r");
    const auto lines = Lines(form->txt1);
    ASSERT_EQ(lines.size(), 18u);
    for (std::size_t i = 0; i < lines.size(); i += 2) {
        EXPECT_EQ(lines[i + 1], std::to_string(11 + i / 2)) << i;
        EXPECT_EQ(lines[i], Hex(lines[i + 1] + "\r")) << i;
    }
}

#ifdef _WIN32
// A block on a full reply area: the memo adds a line at the end and drops the
// oldest, and takes no memory in the size of its whole text for it. Without
// a word-break procedure of its own, Wine's edit control worked out the word
// breaks of the whole text after every change: for a full area some 16 MB
// at every block, the process's peak far above its usual size.
TEST_F(ReplyAreaBoundTest, BlocksOnAFullAreaTakeNoMemoryInTheSizeOfItsText) {
    // 30,000 lines of 96 characters, as a long run of noise leaves them.
    std::string line;
    for (int i = 0; i < 8; ++i) line += "00 FF 7E 00 ";
    std::string text;
    for (int i = 0; i < 30000; ++i) text += (i ? "\n" : "") + line;
    form->txt1->SetText(text);
    // Past the bound (118) each block adds two lines and drops the two
    // oldest; the text shrinks, so the control never needs a larger buffer.
    for (int i = 0; i < 20; ++i) Show("\x00\xFF\x7E\x00"s);
    const int lines = form->txt1->Lines().Count();
    // The working set, sampled by a thread of its own while blocks come.
    const auto workingSet = [] {
        PROCESS_MEMORY_COUNTERS counters{};
        counters.cb = sizeof counters;
        return GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)
                   ? counters.WorkingSetSize
                   : SIZE_T(0);
    };
    const SIZE_T start = workingSet();
    ASSERT_GT(start, 0u);
    std::atomic<bool> stop{false};
    std::atomic<int> samples{0};
    std::atomic<SIZE_T> highest{start};
    std::thread sampler([&] {
        while (!stop) {
            highest = std::max<SIZE_T>(highest, workingSet());
            ++samples;
            Sleep(1);
        }
    });
    while (samples < 10) Sleep(1);
    const int before = samples;
    for (int i = 0; i < 40; ++i) Show("\x00\xFF\x7E\x00"s);
    const int during = samples - before;
    stop = true;
    sampler.join();
    // As many lines as before the blocks; the newest block's pair is last.
    ASSERT_EQ(form->txt1->Lines().Count(), lines);
    EXPECT_EQ(form->txt1->Lines().Strings(lines - 2), "00 FF 7E 00 ");
    EXPECT_GT(during, 20) << "the sampler hardly ran";
    EXPECT_LT(highest - start, SIZE_T(3) << 20)
        << "working set " << start / 1024 << " kB before the blocks, up to " << highest / 1024
        << " kB while they came";
}
#endif

// The byte FF arrives as one byte (a tty that marks line errors doubles it
// on the way in).
TEST_F(RequestTest, ReplyByteFFArrivesOnce) {
    peer.Write(
        "\xFF"
        "A\xFF");
    ASSERT_TRUE(ProcessUntil([&] { return Lines(form->txt1).size() >= 2; }));
    ProcessFor(100ms);
    EXPECT_EQ(Lines(form->txt1), (std::vector<std::string>{"FF 41 FF ", "ÿAÿ"}));
}

// A request that cannot be handed on is not reported as sent.
TEST_F(RequestTest, RequestNotHandedOnIsReportedAsNotSent) {
    Comm->ClosePort();
    FormsTest::Click(*form->Button5);
    EXPECT_EQ(form->StatusBar1->PanelText(1), "запрос не отослан!");
    EXPECT_TRUE(RequestSent);
    FormsTest::Click(*form->cb);
    EXPECT_EQ(form->StatusBar1->PanelText(1), "запрос не отослан!");
    EXPECT_EQ(peer.ReadUntilQuiet(100ms, 300ms), "");
    // The next tick clears the notice of a button request.
    EXPECT_TRUE(ProcessUntil([&] { return form->StatusBar1->PanelText(1).empty(); }, 4s));
}

}  // namespace
}  // namespace consoletest
