// The application object as the program's main() runs it: the start-up
// message or the error box before the window, the error box of a handler,
// and the way out when the window is closed (timer stopped, port closed,
// component gone; the leak check of the sanitizer build covers the rest).
#include "tests/console/fixture.h"

namespace {

using namespace consoletest;

struct Outcome {
    std::vector<FormsTest::TBox> boxes;
    bool shown = false;           // the window came up
    bool openWhenShown = false;   // PortOpened then
    bool timerWhenShown = false;  // the status timer ran then
    int result = -1;
};

// Runs the program as main() does. Once the window is shown, Operate runs
// (a modal box it raises is closed by the dismisser), then the window is
// closed as the operator closes it.
template <class F>
Outcome RunProgram(F Operate) {
    static int argc = 1;
    static char name[] = "application_tests";
    static char* argv[] = {name, nullptr};
    Outcome outcome;
    {
        TApplication application(argc, argv);
        TBoxCloser dismisser;
        Application->CreateForm<TForm1>();
        // Runs from the loop once the window is up: a polling tick on the
        // main thread.
        std::function<void()> poll;
        poll = [&] {
            if (outcome.shown) return;
            if (!Form1 || !Form1->Visible()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                Forms::Queue(poll);
                return;
            }
            outcome.shown = true;
            outcome.openWhenShown = PortOpened;
            outcome.timerWhenShown = StatusTimerId != 0;
            Operate();
            Form1->Close();
        };
        Forms::Queue(poll);
        outcome.result = Application->Run();
        outcome.boxes = dismisser.Boxes;
    }
    return outcome;
}

TEST(ApplicationTest, ClosingTheWindowEndsTheProgramAndReleasesTheLink) {
    testutil::Pty peer;
    SetPortMap({{1, peer.SlavePath()}});
    const Outcome outcome = RunProgram([&] {
        // Traffic both ways right before the close: a reply may still wait
        // in the queue when the window goes.
        ASSERT_TRUE(WaitLinkReady());
        FormsTest::Click(*Form1->Button5);
        peer.Write("OK\r");
        EXPECT_EQ(peer.Read(10, std::chrono::seconds(3)), "\r*pow=on#\r");
    });
    EXPECT_EQ(outcome.result, 0);
    EXPECT_TRUE(outcome.shown);
    EXPECT_TRUE(outcome.openWhenShown);
    EXPECT_TRUE(outcome.timerWhenShown);
    // The start-up message alone, before the window; no dialog at the close.
    ASSERT_EQ(outcome.boxes.size(), 1u);
    EXPECT_TRUE(outcome.boxes[0].NoIcon);
    EXPECT_FALSE(outcome.boxes[0].MainFormVisible);
    EXPECT_EQ(StatusTimerId, 0u);
    EXPECT_EQ(Comm, nullptr);
    EXPECT_EQ(Form1, nullptr);
    EXPECT_FALSE(PortOpened);
}

// Errors of FormCreate and of a handler: the error box titled with the
// program's name, and the program goes on.
TEST(ApplicationTest, ErrorsAreShownAndTheProgramGoesOn) {
    SetPortMap({});
    const Outcome outcome = RunProgram([] { Retype(Form1->lcom, "COM", "7"); });
    EXPECT_EQ(outcome.result, 0);
    EXPECT_TRUE(outcome.shown);
    EXPECT_FALSE(outcome.openWhenShown);
    EXPECT_TRUE(outcome.timerWhenShown);
    ASSERT_EQ(outcome.boxes.size(), 2u);
    for (const auto& box : outcome.boxes) {
        EXPECT_EQ(box.Title, "application_tests");
        // The link's message, then why.
        EXPECT_EQ(box.Text.rfind("Ошибка открытия порта\n", 0), 0u) << box.Text;
        EXPECT_TRUE(box.ErrorIcon);
        EXPECT_EQ(box.Buttons, 1);
    }
    EXPECT_FALSE(outcome.boxes[0].MainFormVisible);  // from FormCreate, in place of the message
    EXPECT_TRUE(outcome.boxes[1].MainFormVisible);   // from the handler
    EXPECT_EQ(Comm, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
#if !defined(_WIN32)
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
