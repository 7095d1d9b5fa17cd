// The window: geometry, texts, hints, tab order, font, combo boxes and the
// events of the two boxes.
#include "tests/console/fixture.h"

namespace consoletest {
namespace {

using FormsTest::TKey;

class WindowTest : public ConsoleTest {};

TEST_F(WindowTest, WindowSettings) {
    EXPECT_EQ(form->Caption(), "  kelm_Test projector Mitsubishielectric EW270U");
    const FormsTest::TWindowFacts facts = FormsTest::WindowFacts(*form);
    EXPECT_EQ(facts.Client.Width, 369);
    EXPECT_EQ(facts.Client.Height, 171);
    EXPECT_TRUE(facts.ToolWindow);
    EXPECT_TRUE(facts.StayOnTop);
    EXPECT_FALSE(facts.Resizable);
    EXPECT_FALSE(facts.MinimizeBox);
    EXPECT_FALSE(facts.MaximizeBox);
#if !defined(_WIN32)
    // The program's, in the title bar. (A tool window's caption shows no icon
    // on Windows, and under Wine the icon made from the PNG is not kept.)
    EXPECT_TRUE(facts.HasIcon);
#endif
    const std::string hint = "посылка жестко забита";
    EXPECT_EQ(FormsTest::HintOf(*form), hint);
    for (TControl* control : form->Controls())
        EXPECT_EQ(FormsTest::HintOf(*control), hint) << control->Name();
    // Centred on the screen.
    const int dx = facts.Client.Left + facts.Client.Width / 2 -
                   (facts.WorkArea.Left + facts.WorkArea.Width / 2);
    const int dy = facts.Client.Top + facts.Client.Height / 2 -
                   (facts.WorkArea.Top + facts.WorkArea.Height / 2);
    EXPECT_LE(std::abs(dx) + std::abs(dy), 40) << dx << "," << dy;
}

TEST_F(WindowTest, ControlsAtTheirPlacesWithTheirTexts) {
    struct Control {
        const char* name;
        TRect rect;
        const char* text;
    };
    const Control controls[] = {
        {"txt1", {8, 8, 193, 92}, nullptr},           {"Button1", {260, 8, 50, 20}, "up"},
        {"lcom", {8, 106, 193, 21}, nullptr},         {"StatusBar1", {0, 152, 369, 19}, nullptr},
        {"Button2", {207, 32, 50, 20}, "left"},       {"Button3", {313, 32, 50, 20}, "right"},
        {"Button4", {260, 56, 50, 20}, "down"},       {"Button5", {206, 104, 50, 20}, "on"},
        {"Button6", {206, 128, 50, 20}, "off"},       {"cb", {103, 128, 97, 20}, "send command"},
        {"cmb", {8, 128, 89, 21}, nullptr},           {"Button7", {260, 32, 50, 20}, "enter"},
        {"Button8", {207, 56, 50, 20}, "zoom+"},      {"Button9", {313, 56, 50, 20}, "zoom-"},
        {"Button10", {207, 8, 50, 20}, "menu on"},    {"Button11", {207, 80, 50, 20}, "lamp n"},
        {"Button12", {260, 80, 50, 20}, "lamp eco"},  {"Button13", {260, 104, 50, 20}, "vol+"},
        {"Button14", {260, 128, 50, 20}, "vol-"},     {"Button15", {313, 104, 50, 20}, "mute on"},
        {"Button16", {313, 128, 50, 20}, "mute off"}, {"Button17", {313, 8, 50, 20}, "bri+"},
        {"Button18", {313, 80, 50, 20}, "bri-"},
    };
    ASSERT_EQ(form->Controls().size(), std::size(controls));
    std::vector<TControl*> tabOrder;
    for (const Control& c : controls) {
        SCOPED_TRACE(c.name);
        auto* control = Find<TControl>(*form, c.name);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->BoundsRect(), c.rect);
        if (c.text) {
            auto* button = dynamic_cast<TButton*>(control);
            ASSERT_NE(button, nullptr);
            EXPECT_EQ(button->Caption(), c.text);
        }
        if (control != form->StatusBar1) tabOrder.push_back(control);
    }
    // Tab order: the Tab key walks the table's order (the reply area passes
    // it on), the status bar takes no focus.
    ASSERT_TRUE(FormsTest::Activate(*form));
    form->txt1->SetFocus();
    ASSERT_TRUE(ProcessUntil([&] { return form->txt1->Focused(); }));
    std::vector<TControl*> chain;
    for (std::size_t i = 0; i <= tabOrder.size(); ++i) {
        TControl* focus = FormsTest::FocusedControl(*form);
        ASSERT_NE(focus, nullptr) << i;
        chain.push_back(focus);
        FormsTest::PressKey(TKey::Tab);
        FormsTest::ProcessMessages();
    }
    tabOrder.push_back(form->txt1);  // and round again
    std::vector<std::string> names, expected;
    for (TControl* c : chain) names.push_back(c->Name());
    for (TControl* c : tabOrder) expected.push_back(c->Name());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(form->txt1->Text(), "");
}

TEST_F(WindowTest, CaptionsFitTheirButtons) {
    for (TControl* control : form->Controls()) {
        auto* button = dynamic_cast<TButton*>(control);
        if (!button) continue;
        SCOPED_TRACE(button->Caption());
        EXPECT_LE(FormsTest::CaptionWidth(*button), FormsTest::CaptionRoom(*button));
        EXPECT_LE(FormsTest::FontOf(*button).Height, button->BoundsRect().Height);
    }
    // 8 points, smaller only where the face in use would not fit.
    const FormsTest::TFontFacts font = FormsTest::FontOf(*form->Button1);
    EXPECT_LE(font.Points, 8.0);
    EXPECT_GE(font.Points, 6.0);
}

TEST_F(WindowTest, StatusBarPanelsAndInitialTexts) {
    ASSERT_EQ(form->StatusBar1->PanelCount(), 2);
    EXPECT_EQ(form->StatusBar1->PanelRect(0).Width, 200);
    EXPECT_EQ(form->StatusBar1->PanelRect(1).Left, 200);
    // The last panel reaches to the right end (a size grip may take the
    // corner).
    EXPECT_GE(form->StatusBar1->PanelRect(1).Left + form->StatusBar1->PanelRect(1).Width, 350);
    // Before the first tick both panels are empty, and so is the reply area.
    EXPECT_EQ(form->StatusBar1->PanelText(0), "");
    EXPECT_EQ(form->StatusBar1->PanelText(1), "");
    EXPECT_EQ(form->txt1->Text(), "");
    EXPECT_TRUE(FormsTest::HasVerticalScrollBar(*form->txt1));
    // The status bar keeps the system's status-bar font, not the form's.
    const FormsTest::TFontFacts bar = FormsTest::FontOf(*form->StatusBar1);
    const FormsTest::TFontFacts system = FormsTest::SystemStatusBarFont();
    EXPECT_EQ(bar.Family, system.Family);
    EXPECT_NEAR(bar.Points, system.Points, 0.5);
}

TEST_F(WindowTest, CommandList) {
    ASSERT_EQ(form->cmb->Items().Count(), 45);
    EXPECT_EQ(form->cmb->Text(), "*pow=on#");
    EXPECT_EQ(form->cmb->Items().Strings(0), "*pow=on#");
    EXPECT_EQ(form->cmb->Items().Strings(21), "*asp=4:3#");
    EXPECT_EQ(form->cmb->Items().Strings(44), "*zoomO#");
}

TEST_F(WindowTest, ComboListItemHeight) {
    for (TComboBox* box : {form->cmb, form->lcom})
        EXPECT_EQ(FormsTest::ShownItemHeight(*box), 13) << box->Name();
}

// OnChange of the port box: typing and picking reopen the link and empty
// txt1; setting the text from the program does nothing. The command box
// changes what is sent, never the link or the replies.
TEST_F(WindowTest, BoxesReopenOnlyForTheOperator) {
    testutil::Pty second;
    SetPortMap({{1, peer.SlavePath()}, {3, second.SlavePath()}});
    auto marked = [&] { form->txt1->SetText("mark"); };
    const std::string com1 = PortName(1, peer), com3 = PortName(3, second);

    marked();
    form->cmb->SetItemIndex(3);
    form->cmb->SetText("*menu#");
    form->lcom->SetText(com3);
    form->lcom->Items().Add(com3);
    form->lcom->SetItemIndex(1);
    ProcessFor(50ms);
    EXPECT_EQ(form->txt1->Text(), "mark");
    // Nor does leaving a box whose text is another item's, nor Enter in the
    // command box (Enter in the port box opens its name, as typing does).
    ASSERT_TRUE(FormsTest::Activate(*form));
    for (TComboBox* box : {form->lcom, form->cmb}) {
        SCOPED_TRACE(box->Name());
        box->SetFocus();
        ASSERT_TRUE(ProcessUntil([&] { return box->Focused(); }));
        if (box == form->cmb) FormsTest::PressKey(TKey::Return);
        FormsTest::PressKey(TKey::Tab);
        ProcessFor(20ms);
        EXPECT_FALSE(box->Focused());
        EXPECT_EQ(form->txt1->Text(), "mark");
    }
    // Still on COM1: the program's text change opened nothing.
    FormsTest::Click(*form->Button1);
    EXPECT_EQ(ReadLine(6), "\r*up#\r");

    // Picking the item shown (COM3) reopens on it.
    marked();
    FormsTest::PickItem(*form->lcom, 1);
    EXPECT_EQ(form->txt1->Text(), "");
    EXPECT_TRUE(PortOpened);
    ASSERT_TRUE(WaitLinkReady());
    FormsTest::Click(*form->Button1);
    EXPECT_EQ(second.Read(6, 3s), "\r*up#\r");

    // Picking or typing a command keeps the replies and the link.
    marked();
    FormsTest::PickItem(*form->cmb, 4);
    EXPECT_EQ(form->cmb->Text(), "*sour=RGB2#");
    FormsTest::TypeText(*form->cmb, "x");
    EXPECT_EQ(form->cmb->Text(), "*sour=RGB2#x");
    ProcessFor(50ms);
    EXPECT_EQ(form->txt1->Text(), "mark");
    EXPECT_TRUE(PortOpened);

    // Typing in lcom reopens, once the typing pauses, with the typed text as
    // the port name.
    form->lcom->SetText(com1.substr(0, com1.size() - 1));
    marked();
    FormsTest::TypeText(*form->lcom, com1.substr(com1.size() - 1));
    ASSERT_TRUE(WaitTyped(form->lcom));
    EXPECT_EQ(form->txt1->Text(), "");
    EXPECT_TRUE(PortOpened);
    ASSERT_TRUE(WaitLinkReady());
    FormsTest::Click(*form->Button2);
    EXPECT_EQ(ReadLine(8), "\r*left#\r");
    EXPECT_TRUE(errors.empty());
}

// A name typed into the port box opens once, when the typing pauses or on
// Enter, never with each partial name: one typed name gives at most one
// open and one error. A pick opens at once and drops the typed change.
TEST_F(WindowTest, TypedPortNameOpensOnceTheTypingPauses) {
    auto marked = [&] { form->txt1->SetText("mark"); };
    const std::string com1 = PortName(1, peer);
    EXPECT_EQ(form->lcom->TypingDelay(), console::kPortTypingDelay);

    // Typed names, a port and no port: nothing happens while typing, then
    // one open of the whole name.
    const std::pair<std::string, bool> names[] = {{"/nonexistent/ttyX", false}, {com1, true}};
    for (const auto& [name, opens] : names) {
        SCOPED_TRACE(name);
        errors.clear();
        form->lcom->SetText("");
        marked();
        FormsTest::TypeText(*form->lcom, name);
        EXPECT_TRUE(form->lcom->TypingPending());
        EXPECT_EQ(form->txt1->Text(), "mark");
        EXPECT_TRUE(errors.empty());
        ASSERT_TRUE(WaitTyped(form->lcom));
        EXPECT_EQ(form->txt1->Text(), "");
        EXPECT_EQ(PortOpened, opens);
        EXPECT_EQ(errors.size(), opens ? 0u : 1u);
        if (!errors.empty()) {
            EXPECT_EQ(errors[0].rfind("Ошибка открытия порта", 0), 0u) << errors[0];
        }
        // And nothing after it.
        marked();
        ProcessFor(1500ms);
        EXPECT_EQ(form->txt1->Text(), "mark");
        EXPECT_EQ(errors.size(), opens ? 0u : 1u);
    }
    ASSERT_TRUE(WaitLinkReady());
    FormsTest::Click(*form->Button1);
    EXPECT_EQ(ReadLine(6), "\r*up#\r");

    // Enter opens the typed name at once, however long the delay; with
    // nothing typed it opens the name shown again.
    form->lcom->SetTypingDelay(600000);
    ASSERT_TRUE(FormsTest::Activate(*form));
    form->lcom->SetFocus();
    ASSERT_TRUE(ProcessUntil([&] { return form->lcom->Focused(); }));
    form->lcom->SetText(com1.substr(0, com1.size() - 1));
    marked();
    FormsTest::TypeText(*form->lcom, com1.substr(com1.size() - 1));
    ProcessFor(50ms);
    EXPECT_EQ(form->txt1->Text(), "mark");
    FormsTest::PressKey(TKey::Return);
    EXPECT_FALSE(form->lcom->TypingPending());
    EXPECT_EQ(form->txt1->Text(), "");
    EXPECT_TRUE(PortOpened);
    EXPECT_EQ(form->lcom->Text(), com1);  // Enter typed nothing into it
    marked();
    FormsTest::PressKey(TKey::Return);
    EXPECT_EQ(form->txt1->Text(), "");
    EXPECT_TRUE(PortOpened);
    ASSERT_TRUE(WaitLinkReady());
    FormsTest::Click(*form->Button4);
    EXPECT_EQ(ReadLine(8), "\r*down#\r");

    // A pick while typed text waits: the pick opens, the typing never does.
    form->lcom->SetTypingDelay(console::kPortTypingDelay);
    FormsTest::TypeText(*form->lcom, "zz");
    ASSERT_TRUE(form->lcom->TypingPending());
    marked();
    FormsTest::PickItem(*form->lcom, 0);
    EXPECT_FALSE(form->lcom->TypingPending());
    EXPECT_EQ(form->lcom->Text(), com1);
    EXPECT_EQ(form->txt1->Text(), "");
    EXPECT_TRUE(PortOpened);
    marked();
    ProcessFor(1500ms);
    EXPECT_EQ(form->txt1->Text(), "mark");
    EXPECT_TRUE(PortOpened);
    EXPECT_TRUE(errors.empty());

    // A change of the command box while a typed name waits leaves that name
    // waiting: it opens once, after the pause.
    form->lcom->SetText("");
    FormsTest::TypeText(*form->lcom, "/nonexistent/ttyY");
    ASSERT_TRUE(form->lcom->TypingPending());
    FormsTest::TypeText(*form->cmb, "x");
    EXPECT_TRUE(errors.empty());
    ASSERT_TRUE(WaitTyped(form->lcom));
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_FALSE(PortOpened);
    ProcessFor(1500ms);
    EXPECT_EQ(errors.size(), 1u);
}

// Typing a command to compare replies: every keystroke and pick in the
// command box leaves the replies shown and the open link as they are, and
// what was typed is sent.
TEST_F(WindowTest, TypingACommandKeepsTheReplies) {
    peer.Write("*LAMPM=ECO#\r");
    ASSERT_TRUE(ProcessUntil([&] { return Lines(form->txt1).size() == 2; }));
    const auto shown = Lines(form->txt1);
    form->cmb->SetText("");
    FormsTest::TypeText(*form->cmb, "*lampm=?#");
    FormsTest::PickItem(*form->cmb, 29);
    EXPECT_EQ(form->cmb->Text(), "*lampm=?#");
    ProcessFor(100ms);
    EXPECT_EQ(Lines(form->txt1), shown);
    FormsTest::Click(*form->cb);
    EXPECT_EQ(ReadLine(11), "\r*lampm=?#\r");
    peer.Write("*LAMPM=NORMAL#\r");
    ASSERT_TRUE(ProcessUntil([&] { return Lines(form->txt1).size() == 4; }));
    EXPECT_EQ(Lines(form->txt1)[1], shown[1]);
    EXPECT_EQ(Lines(form->txt1)[3], "*LAMPM=NORMAL#");
    EXPECT_TRUE(errors.empty());
}

// The wheel over a box without the focus changes nothing (no pick, so no
// reopen); over the box with the focus it picks as usual.
TEST_F(WindowTest, WheelPicksOnlyInTheFocusedBox) {
    ASSERT_TRUE(FormsTest::Activate(*form));
    form->Button1->SetFocus();
    ASSERT_TRUE(ProcessUntil([&] { return form->Button1->Focused(); }));
    form->txt1->SetText("mark");
    for (TComboBox* box : {form->cmb, form->lcom}) {
        SCOPED_TRACE(box->Name());
        const std::string before = box->Text();
        FormsTest::Wheel(*box, -1);
        ProcessFor(50ms);
        EXPECT_EQ(box->Text(), before);
        EXPECT_FALSE(box->Focused());
        EXPECT_EQ(form->txt1->Text(), "mark");
    }
    form->cmb->SetFocus();
    ASSERT_TRUE(ProcessUntil([&] { return form->cmb->Focused(); }));
    FormsTest::Wheel(*form->cmb, -1);
    ProcessFor(50ms);
    EXPECT_EQ(form->cmb->Text(), "*pow=off#");
    EXPECT_EQ(form->txt1->Text(), "mark");  // a command, not a reopen
    EXPECT_TRUE(PortOpened);
    EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace consoletest
