// The whole program end to end: the console's window, its serial link and the
// Win32 layer against the projector-sim program on a pseudo-terminal, COM1
// (and COM2 for a second simulator) mapped through SERIAL_PORT_MAP.
//
// The simulators run with --delay-ms 300, so each answer comes in a block of
// its own: the console then shows, per request, the echo of the first CR, the
// prompt with the echo of the command, and the answer.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "protocol/HexText.h"
#include "tests/console/fixture.h"
#include "tests/util/process.h"

namespace {

using namespace consoletest;
using namespace std::string_literals;

struct Sim {
    explicit Sim(const std::vector<std::string>& args)
        : process(PROJECTOR_SIM_PATH, args), path(process.ReadyLine()) {}
    testutil::Process process;
    std::string path;
};

const std::vector<std::string> kSlow{"--delay-ms", "300"};

std::vector<std::string> With(std::vector<std::string> args) {
    args.insert(args.end(), kSlow.begin(), kSlow.end());
    return args;
}

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = Forms::SetExceptionHandler(
            [this](const std::string& message) { errors.push_back(message); });
    }
    void TearDown() override {
        form.reset();
        Forms::SetExceptionHandler(previous_);
    }

    // Builds the window on the given ports (the start-up message dismissed).
    void Open(const std::map<int, std::string>& ports) {
        for (const auto& [n, path] : ports) ASSERT_FALSE(path.empty()) << "COM" << n;
        SetPortMap(ports);
        {
            TBoxCloser closer;
            form = std::make_unique<TForm1>();
        }
        ASSERT_TRUE(PortOpened);
        ASSERT_TRUE(WaitLinkReady());
    }

    // Sends text through the command box and its button.
    void Command(const std::string& text) {
        form->cmb->SetText(text);
        FormsTest::Click(*form->cb);
    }

    bool HasPair(const std::string& hex, const std::string& text) const {
        const auto lines = Lines(form->txt1);
        for (std::size_t i = 0; i + 1 < lines.size(); ++i)
            if (lines[i] == hex && lines[i + 1] == text) return true;
        return false;
    }
    // Waits until the reply area shows bytes as a hex line followed by text.
    ::testing::AssertionResult WaitForReply(const std::string& bytes, const std::string& text) {
        if (ProcessUntil([&] { return HasPair(Hex(bytes), text); }, 10s))
            return ::testing::AssertionSuccess();
        std::string all;
        for (const std::string& l : Lines(form->txt1)) all += "[" + l + "]\n";
        return ::testing::AssertionFailure() << "no reply " << Hex(bytes) << "/" << text << " in:\n"
                                             << all;
    }

    // Picks port n the way the operator types it into the port box.
    void PickPort(int n) {
        Retype(form->lcom, "COM", std::to_string(n));
        EXPECT_EQ(form->lcom->Text(), "COM" + std::to_string(n));
    }

    // The status timer still ticks and a request still goes through its
    // steps: its notice (sent, or not sent on a dead link) is shown, and a
    // command-box notice stays until a button's.
    // Buttons and the status still answer; the status reads one of the
    // given texts (a lost line reads "not connected...").
    void ExpectWindowWorking(std::vector<std::string> status = {console::kConnected}) {
        EXPECT_TRUE(ProcessUntil([&] {
            const std::string shown = form->StatusBar1->PanelText(0);
            return std::find(status.begin(), status.end(), shown) != status.end();
        })) << form->StatusBar1->PanelText(0);
        form->StatusBar1->SetPanelText(1, "");
        Command("*pow=?#");
        const std::string notice = form->StatusBar1->PanelText(1);
        EXPECT_TRUE(notice == console::kRequestSent || notice == console::kRequestNotSent)
            << notice;
    }

    std::unique_ptr<TForm1> form;
    std::vector<std::string> errors;

private:
    Forms::TExceptionHandler previous_;
};

TEST_F(EndToEndTest, OnWarmsUpQueryShowsStateOffWhileWarmingIsBlocked) {
    Sim sim(With({"--warmup-ms", "60000"}));
    Open({{1, sim.path}});

    FormsTest::Click(*form->Button5);  // "on"
    ASSERT_TRUE(WaitForReply("*POW=ON#\r\n", "*POW=ON#"));

    // The query through the command box: every block as two lines.
    form->txt1->Clear();
    Command("*pow=?#");
    ASSERT_TRUE(WaitForReply("*POW=ON#\r\n", "*POW=ON#"));
    EXPECT_EQ(Lines(form->txt1),
              (std::vector<std::string>{"0D ", "", Hex(">\0*pow=?#\r"s), ">",
                                        "2A 50 4F 57 3D 4F 4E 23 0D 0A ", "*POW=ON#"}));

    // Still warming up: "off" is refused, and so is anything else.
    FormsTest::Click(*form->Button6);  // "off"
    ASSERT_TRUE(WaitForReply("Block item\r\n", "Block item"));
    form->txt1->Clear();
    FormsTest::Click(*form->Button13);  // "vol+"
    EXPECT_TRUE(WaitForReply("Block item\r\n", "Block item"));
    EXPECT_TRUE(errors.empty());
}

TEST_F(EndToEndTest, WarmupEndsAndButtonsWork) {
    Sim sim(With({"--warmup-ms", "500"}));
    Open({{1, sim.path}});
    FormsTest::Click(*form->Button5);
    ASSERT_TRUE(WaitForReply("*POW=ON#\r\n", "*POW=ON#"));
    // Once warm, "vol+" steps the volume.
    bool stepped = false;
    for (int i = 0; i < 40 && !stepped; ++i) {
        form->txt1->Clear();
        FormsTest::Click(*form->Button13);
        ProcessUntil(
            [&] {
                return HasPair(Hex("Block item\r\n"), "Block item") ||
                       HasPair(Hex("*VOL=11#\r\n"), "*VOL=11#");
            },
            10s);
        stepped = HasPair(Hex("*VOL=11#\r\n"), "*VOL=11#");
    }
    EXPECT_TRUE(stepped);
    FormsTest::Click(*form->Button10);  // "menu on"
    ASSERT_TRUE(WaitForReply("*MENU#\r\n", "*MENU#"));
    FormsTest::Click(*form->Button1);  // "up", in the open menu
    EXPECT_TRUE(WaitForReply("*UP#\r\n", "*UP#"));
    EXPECT_TRUE(errors.empty());
}

TEST_F(EndToEndTest, StalledSimulatorLeavesConsoleWorkingAndNewPickRecovers) {
    Sim stalled(With({"--stall-after", "1"}));
    Sim fresh(kSlow);
    Open({{1, stalled.path}, {2, fresh.path}});

    Command("*pow=?#");
    ASSERT_TRUE(WaitForReply("*POW=OFF#\r\n", "*POW=OFF#"));

    // The simulator reads no more: far more than the line holds piles up.
    const auto start = std::chrono::steady_clock::now();
    form->cmb->SetText(std::string(60000, 'x'));
    for (int i = 0; i < 4; ++i) FormsTest::Click(*form->cb);
    FormsTest::Click(*form->Button10);
    ProcessFor(1s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // nothing hung
    // A write that stops moving may count as a lost line.
    ExpectWindowWorking({console::kConnected, console::kNotConnected});

    // Picking another port closes the stuck link and talks to the new one.
    PickPort(2);
    EXPECT_TRUE(PortOpened);
    EXPECT_TRUE(Lines(form->txt1).empty());
    ASSERT_TRUE(WaitLinkReady());
    Command("*pow=?#");
    EXPECT_TRUE(WaitForReply("*POW=OFF#\r\n", "*POW=OFF#"));
    EXPECT_TRUE(errors.empty()) << errors.front();
    stalled.process.Signal(SIGTERM);
    EXPECT_EQ(stalled.process.Wait(), 0);
}

TEST_F(EndToEndTest, HangupLeavesConsoleWorkingAndNewPickRecovers) {
    Sim hangup(With({"--hangup-after", "1"}));
    Sim fresh(kSlow);
    Open({{1, hangup.path}, {2, fresh.path}});

    Command("*pow=?#");
    ASSERT_TRUE(WaitForReply("*POW=OFF#\r\n", "*POW=OFF#"));
    EXPECT_EQ(hangup.process.Wait(), 0);  // it closed the line and ended

    // The lost line closes the link: "not connected...", and a request is
    // not reported as sent; the replies shown stay; the window carries on.
    const auto shown = Lines(form->txt1);
    ASSERT_TRUE(ProcessUntil([] { return !PortOpened; }));
    FormsTest::Click(*form->Button5);
    EXPECT_EQ(form->StatusBar1->PanelText(1), console::kRequestNotSent);
    EXPECT_EQ(Lines(form->txt1), shown);
    ExpectWindowWorking({console::kNotConnected});

    PickPort(2);
    EXPECT_TRUE(PortOpened);
    ASSERT_TRUE(WaitLinkReady());
    Command("*pow=?#");
    EXPECT_TRUE(WaitForReply("*POW=OFF#\r\n", "*POW=OFF#"));
    EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_F(EndToEndTest, NoiseWithZeroBytesIsShownAsReplyLines) {
    Sim noisy(With({"--noise"}));
    Open({{1, noisy.path}});

    Command("*pow=?#");
    ASSERT_TRUE(WaitForReply("*POW=OFF#\r\n\0\xFF~\0"s, "*POW=OFF#"));
    // The hex line has every byte; the text line ends at the first 0 byte.
    EXPECT_EQ(
        Lines(form->txt1),
        (std::vector<std::string>{"0D ", "", "3E 00 00 FF 7E 00 2A 70 6F 77 3D 3F 23 0D ", ">",
                                  "2A 50 4F 57 3D 4F 46 46 23 0D 0A 00 FF 7E 00 ", "*POW=OFF#"}));
    EXPECT_TRUE(errors.empty());
}

// Without a delay the simulator's echo and answer come in one block (with
// the prompt: "\r>\0*pow=?#\r*POW=OFF#\r\n"): still two lines per block, each
// text line the one its hex line gives, a CR or LF inside shown as a mark.
TEST_F(EndToEndTest, BlocksWithoutDelayKeepTheirTwoLines) {
    Sim quick({});
    Open({{1, quick.path}});
    Command("*pow=?#");
    ASSERT_TRUE(ProcessUntil(
        [&] {
            for (const std::string& l : Lines(form->txt1))
                if (l.find("50 4F 57 3D") != std::string::npos) return true;
            return false;
        },
        10s))
        << Lines(form->txt1).size();
    ProcessFor(300ms);
    const auto lines = Lines(form->txt1);
    ASSERT_EQ(lines.size() % 2, 0u);
    bool merged = false;
    for (std::size_t i = 0; i < lines.size(); i += 2) {
        const std::string bytes = protocol::HexTextBytes(lines[i]);
        EXPECT_EQ(lines[i], Hex(bytes));
        EXPECT_EQ(lines[i + 1],
                  protocol::ReplyTextLine(reinterpret_cast<const unsigned char*>(bytes.data()),
                                          bytes.size()));
        merged =
            merged || lines[i].find("23 0D 2A 50 4F 57 3D 4F 46 46 23 0D 0A ") != std::string::npos;
    }
    // Whichever way the read split them, answer and echo were together.
    EXPECT_TRUE(merged) << lines.size();
    EXPECT_TRUE(errors.empty());
}

}  // namespace
