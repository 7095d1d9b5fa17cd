// Start-up paths, the port probe, reopening on a port that cannot be opened,
// the status timer and the close.
#include <algorithm>

#if !defined(_WIN32)
#include <termios.h>
#endif

#include "tests/console/fixture.h"

namespace consoletest {
namespace {

const std::string kStartupText =
    "Тестовый запросчик-монитор проектора Mitsubishielectric EW270U\nАвтор: Тервалд";
const std::string kOpenError = "Ошибка открытия порта";

std::vector<std::string> Items(const TComboBox* box) {
    std::vector<std::string> items;
    for (int i = 0; i < box->Items().Count(); ++i) items.push_back(box->Items().Strings(i));
    return items;
}

// The title of every box: the test program's name.
std::string ProgramTitle() { return Forms::ProgramName(); }

// Start-up with real dialogs: the start-up message and the error box.
class StartupTest : public ::testing::Test {
protected:
    void TearDown() override { form.reset(); }
    std::unique_ptr<TForm1> form;
};

TEST_F(StartupTest, PortsPresentAreListedAndTheFirstOpened) {
    struct Case {
        std::vector<int> ports;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        {{1, 3}, {"COM1", "COM3"}},
        {{2, 12}, {"COM2", "\\\\.\\COM12"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.items.front());
        std::vector<std::unique_ptr<testutil::Pty>> peers;
        std::map<int, std::string> map;
        for (int n : c.ports) {
            peers.push_back(std::make_unique<testutil::Pty>());
            map[n] = peers.back()->SlavePath();
        }
        SetPortMap(map);
        std::vector<std::string> items;
        for (std::size_t i = 0; i < c.ports.size(); ++i)
            items.push_back(PortName(c.ports[i], *peers[i]));
#if defined(_WIN32)
        // The peer service picks the numbers: the probe lists them in
        // ascending order.
        auto number = [](const std::string& name) {
            return std::stoi(name.substr(name.rfind('M') + 1));
        };
        std::vector<std::size_t> order(peers.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return number(items[a]) < number(items[b]);
        });
        std::vector<std::string> sorted;
        std::vector<std::unique_ptr<testutil::Pty>> sortedPeers;
        for (std::size_t i : order) {
            sorted.push_back(items[i]);
            sortedPeers.push_back(std::move(peers[i]));
        }
        items = sorted;
        peers = std::move(sortedPeers);
#else
        EXPECT_EQ(items, c.items);  // the names as the probe builds them
#endif
        TBoxCloser dismisser;
        form = std::make_unique<TForm1>();
        EXPECT_EQ(Items(form->lcom), items);
        EXPECT_EQ(form->lcom->Text(), items.front());
        EXPECT_TRUE(PortOpened);
        // The start-up message alone, before the window is shown.
        ASSERT_EQ(dismisser.Boxes.size(), 1u);
        const auto& box = dismisser.Boxes[0];
        EXPECT_EQ(box.Text, kStartupText);
        EXPECT_EQ(box.Title, ProgramTitle());
        EXPECT_TRUE(box.NoIcon);
        EXPECT_EQ(box.Buttons, 1);
        EXPECT_FALSE(box.MainFormVisible);
        EXPECT_NE(StatusTimerId, 0u);
        // The first port is the open one.
        ASSERT_TRUE(WaitLinkReady());
        FormsTest::Click(*form->Button5);
        EXPECT_EQ(peers.front()->Read(10, 3s), "\r*pow=on#\r");
        form.reset();
        EXPECT_EQ(Comm, nullptr);
        EXPECT_EQ(StatusTimerId, 0u);
    }
}

TEST_F(StartupTest, PortHeldByAnotherIsNotListed) {
    testutil::Pty held, free;
    SetPortMap({{1, held.SlavePath()}, {2, free.SlavePath()}});
    HANDLE holder =
        CreateFileA(PortName(1, held).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    TBoxCloser dismisser;
    form = std::make_unique<TForm1>();
    CloseHandle(holder);
    EXPECT_EQ(Items(form->lcom), (std::vector<std::string>{PortName(2, free)}));
    EXPECT_TRUE(PortOpened);
}

// No port: the error box replaces the start-up message; the status timer
// runs all the same and the window comes up usable.
TEST_F(StartupTest, NoPortShowsTheErrorAndStillRunsTheTimer) {
    SetPortMap({});
    TBoxCloser dismisser;
    form = std::make_unique<TForm1>();
    ASSERT_EQ(dismisser.Boxes.size(), 1u);
    EXPECT_EQ(dismisser.Boxes[0].Text, kOpenError + "\n" + console::kNoPortFound);
    EXPECT_EQ(dismisser.Boxes[0].Title, ProgramTitle());
    EXPECT_TRUE(dismisser.Boxes[0].ErrorIcon);
    EXPECT_EQ(dismisser.Boxes[0].Buttons, 1);
    EXPECT_EQ(form->lcom->Items().Count(), 0);
    EXPECT_EQ(form->lcom->Text(), "");
    EXPECT_FALSE(PortOpened);
    ASSERT_NE(Comm, nullptr);
    EXPECT_NE(StatusTimerId, 0u);
    form->Show();
    EXPECT_TRUE(
        ProcessUntil([&] { return form->StatusBar1->PanelText(0) == "not connected..."; }, 4s));

    // The operator then opens a working port: the status follows.
    testutil::Pty peer;
    SetPortMap({{5, peer.SlavePath()}});
    TypePortName(form->lcom, PortName(5, peer));
    EXPECT_TRUE(PortOpened);
    EXPECT_TRUE(ProcessUntil([&] { return form->StatusBar1->PanelText(0) == "connected!"; }, 4s));
    EXPECT_EQ(dismisser.Boxes.size(), 1u);
}

class LinkStatusTest : public ConsoleTest {};

TEST_F(LinkStatusTest, PanelsFollowTheTicks) {
    form->Show();
    EXPECT_TRUE(ProcessUntil([&] { return form->StatusBar1->PanelText(0) == "connected!"; }, 4s));
    // A button's notice and the command box's alike: the next tick clears
    // it.
    for (TButton* button : {form->Button17, form->cb}) {
        SCOPED_TRACE(button->Name());
        FormsTest::Click(*button);
        EXPECT_EQ(form->StatusBar1->PanelText(1), "запрос отослан...");
        EXPECT_TRUE(ProcessUntil([&] { return form->StatusBar1->PanelText(1).empty(); }, 4s));
        EXPECT_FALSE(RequestSent);
    }
}

// A lost line (the peer hangs up): the link is closed, panel 0 reads "not
// connected..." from the next tick, the replies shown stay, a request is not
// reported as sent; Enter in the port box opens it again.
TEST_F(LinkStatusTest, LostLineClosesTheLinkAndEnterReopens) {
    form->Show();
    EXPECT_TRUE(ProcessUntil([&] { return form->StatusBar1->PanelText(0) == "connected!"; }, 4s));
    peer.Write("late\r");
    ASSERT_TRUE(ProcessUntil([&] { return Lines(form->txt1).size() == 2; }));
    const auto shown = Lines(form->txt1);

    peer.CloseMaster();
    EXPECT_TRUE(ProcessUntil([] { return !PortOpened; }, 5s));
    EXPECT_TRUE(
        ProcessUntil([&] { return form->StatusBar1->PanelText(0) == "not connected..."; }, 4s));
    EXPECT_EQ(Lines(form->txt1), shown);
    FormsTest::Click(*form->Button5);
    EXPECT_EQ(form->StatusBar1->PanelText(1), "запрос не отослан!");
    EXPECT_TRUE(errors.empty());

    // The port is back (the same name on Linux): Enter in the box opens it.
    testutil::Pty back;
    SetPortMap({{1, back.SlavePath()}});
    form->lcom->SetText(PortName(1, back));
    ASSERT_TRUE(FormsTest::Activate(*form));
    form->lcom->SetFocus();
    ASSERT_TRUE(ProcessUntil([&] { return form->lcom->Focused(); }));
    FormsTest::PressKey(FormsTest::TKey::Return);
    EXPECT_TRUE(PortOpened);
    ASSERT_TRUE(WaitLinkReady());
    FormsTest::Click(*form->Button5);
    EXPECT_EQ(back.Read(10, 3s), "\r*pow=on#\r");
    EXPECT_TRUE(ProcessUntil([&] { return form->StatusBar1->PanelText(0) == "connected!"; }, 4s));
    EXPECT_TRUE(errors.empty());
}

// A hang-up the closed port's threads posted before a reopen is about that
// port: the port opened next stays open.
TEST_F(LinkStatusTest, HangupOfAClosedPortLeavesTheNextOneOpen) {
    testutil::Pty second;
    SetPortMap({{1, peer.SlavePath()}, {2, second.SlavePath()}});
    peer.CloseMaster();
    // The read thread posts its hang-up; nothing handles it before the
    // change of port (the box's handler called as the box calls it).
    std::this_thread::sleep_for(1s);
    form->lcom->SetText(PortName(2, second));
    form->lcomChange(form->lcom);
    EXPECT_TRUE(PortOpened);
    ProcessFor(1500ms);
    EXPECT_TRUE(PortOpened);
    ASSERT_TRUE(WaitLinkReady());
    FormsTest::Click(*form->Button1);
    EXPECT_EQ(second.Read(6, 3s), "\r*up#\r");
}

// A tick's steps wait for the main thread: while it is busy, nothing changes.
TEST_F(LinkStatusTest, TicksRunOnTheMainThread) {
    form->StatusBar1->SetPanelText(0, "busy");
    form->StatusBar1->SetPanelText(1, "busy");
    RequestSent = true;
    std::this_thread::sleep_for(1500ms);  // a tick comes meanwhile
    EXPECT_EQ(form->StatusBar1->PanelText(0), "busy");
    EXPECT_EQ(form->StatusBar1->PanelText(1), "busy");
    EXPECT_TRUE(RequestSent);
    EXPECT_TRUE(ProcessUntil([&] {
        return form->StatusBar1->PanelText(0) == "connected!" &&
               form->StatusBar1->PanelText(1).empty();
    }));
    EXPECT_FALSE(RequestSent);
}

// A typed name that cannot be opened: the error box, PortOpened false, and
// from the next tick "not connected...".
TEST_F(LinkStatusTest, TypedPortThatCannotBeOpened) {
    Forms::SetExceptionHandler(nullptr);  // the real error box
    form->Show();
    EXPECT_TRUE(ProcessUntil([&] { return form->StatusBar1->PanelText(0) == "connected!"; }, 4s));
    peer.Write("late\r");
    ASSERT_TRUE(ProcessUntil([&] { return Lines(form->txt1).size() == 2; }));
    TBoxCloser dismisser;
    Retype(form->lcom, "COM", "9");
    ASSERT_EQ(dismisser.Boxes.size(), 1u);
    EXPECT_EQ(dismisser.Boxes[0].Text.rfind(kOpenError + "\n", 0), 0u) << dismisser.Boxes[0].Text;
    EXPECT_EQ(dismisser.Boxes[0].Title, ProgramTitle());
    EXPECT_TRUE(dismisser.Boxes[0].ErrorIcon);
    EXPECT_FALSE(PortOpened);
    EXPECT_EQ(form->txt1->Text(), "");
    EXPECT_TRUE(
        ProcessUntil([&] { return form->StatusBar1->PanelText(0) == "not connected..."; }, 4s));
    // The program goes on: the port typed next opens.
    // (Typed, not cut with Backspace: the native box selects its whole text
    // when it takes the focus, and an empty name is no error.)
    ASSERT_TRUE(FormsTest::Activate(*form));
    form->lcom->SetFocus();
    ASSERT_TRUE(ProcessUntil([&] { return form->lcom->Focused(); }));
    Retype(form->lcom, "CO", "M");
    ASSERT_EQ(dismisser.Boxes.size(), 2u);  // "COM" cannot be opened either
    TypePortName(form->lcom, PortName(1, peer));
    ASSERT_EQ(dismisser.Boxes.size(), 2u);
    EXPECT_TRUE(PortOpened);
    EXPECT_TRUE(ProcessUntil([&] { return form->StatusBar1->PanelText(0) == "connected!"; }, 4s));
}

// The error box says why the port did not open, on a second line, in the
// words of the port list (on Windows with the system's own text).
TEST_F(LinkStatusTest, OpenErrorSaysWhy) {
    form->Show();
    testutil::Pty held;
    SetPortMap({{1, peer.SlavePath()}, {2, held.SlavePath()}});
    const std::string heldName = PortName(2, held);
    HANDLE holder =
        CreateFileA(heldName.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    struct Case {
        std::string name;
        std::string reasonStart;
        std::string reasonEnd;
    };
    std::vector<Case> cases;
#if defined(_WIN32)
    // (A held port is not refused under Wine, see tests/wine/differences.txt:
    // the busy case is Linux's here.)
    cases.push_back({"\\\\.\\COM31", "missing (no such device): ", " (error 2)"});
#else
    cases.push_back({heldName, "busy (", ")"});
    cases.push_back({"/nonexistent/ttyQ", "missing (no such device)", ")"});
    cases.push_back({"/tmp", "not a serial port (a directory)", ")"});
    cases.push_back({"zz", "not a port name (COMn, \\\\.\\COMn or an absolute path)", ")"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errors.clear();
        TypePortName(form->lcom, c.name);
        ASSERT_EQ(errors.size(), 1u);
        const std::string& text = errors[0];
        const std::size_t lf = text.find('\n');
        ASSERT_NE(lf, std::string::npos) << text;
        EXPECT_EQ(text.substr(0, lf), kOpenError);
        const std::string reason = text.substr(lf + 1);
        EXPECT_EQ(reason.rfind(c.reasonStart, 0), 0u) << reason;
        EXPECT_TRUE(reason.size() >= c.reasonEnd.size() &&
                    reason.compare(reason.size() - c.reasonEnd.size(), c.reasonEnd.size(),
                                   c.reasonEnd) == 0)
            << reason;
        EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
        EXPECT_FALSE(PortOpened);
    }
    CloseHandle(holder);
}

// Clearing the port box closes the link and opens nothing: no error box, and
// from the next tick "not connected...". A name typed next opens.
TEST_F(LinkStatusTest, EmptyPortBoxIsNoError) {
    Forms::SetExceptionHandler(nullptr);  // the real error box
    form->Show();
    EXPECT_TRUE(ProcessUntil([&] { return form->StatusBar1->PanelText(0) == "connected!"; }, 4s));
    TBoxCloser dismisser;
    ASSERT_TRUE(FormsTest::Activate(*form));
    form->lcom->SetFocus();
    ASSERT_TRUE(ProcessUntil([&] { return form->lcom->Focused(); }));
    form->lcom->SetText("");
    FormsTest::TypeText(*form->lcom, "C");
    FormsTest::PressKey(FormsTest::TKey::Backspace);
    ASSERT_EQ(form->lcom->Text(), "");
    ASSERT_TRUE(WaitTyped(form->lcom));
    EXPECT_FALSE(PortOpened);
    EXPECT_TRUE(
        ProcessUntil([&] { return form->StatusBar1->PanelText(0) == "not connected..."; }, 4s));
    // Enter on the empty box: nothing either.
    FormsTest::PressKey(FormsTest::TKey::Return);
    ProcessFor(1000ms);
    EXPECT_TRUE(dismisser.Boxes.empty()) << dismisser.Boxes.front().Text;
    TypePortName(form->lcom, PortName(1, peer));
    EXPECT_TRUE(PortOpened);
    EXPECT_TRUE(dismisser.Boxes.empty());
}

// Each reopen gives the component the line settings again, whatever it held.
// (A pseudo-terminal always keeps 8 data bits, so those are read back from
// the component.)
TEST_F(LinkStatusTest, ReopenSetsTheLineSettings) {
    auto expectSettings = [&] {
#if !defined(_WIN32)
        termios line{};
        ASSERT_EQ(tcgetattr(peer.MasterFd(), &line), 0);
        EXPECT_EQ(cfgetospeed(&line), speed_t(B115200));
        EXPECT_EQ(line.c_cflag & CSTOPB, 0u);
#endif
        EXPECT_EQ(Comm->BaudRate(), 115200u);
        EXPECT_EQ(Comm->Bits(), 8u);
        EXPECT_EQ(Comm->StopBits(), 1u);
    };
    expectSettings();
    Comm->SetBaudRate(9600);
    Comm->SetBits(7);
    Comm->SetStopBits(2);
    FormsTest::PickItem(*form->lcom, 0);
    ASSERT_TRUE(PortOpened);
    expectSettings();
}

TEST_F(LinkStatusTest, ClosingStopsTheTimer) {
    form->Show();
    EXPECT_TRUE(form->Close());
    EXPECT_EQ(StatusTimerId, 0u);
    form->StatusBar1->SetPanelText(0, "");
    ProcessFor(1500ms);
    EXPECT_EQ(form->StatusBar1->PanelText(0), "");
}

}  // namespace
}  // namespace consoletest
