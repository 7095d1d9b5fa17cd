// Start-up paths, the port probe, reopening on a port that cannot be opened,
// the status timer and the close.
#include <QCloseEvent>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest/QTest>

#include <termios.h>

#include "tests/console/fixture.h"

namespace consoletest {
namespace {

const QString kStartupText = QString::fromUtf8(
    "Тестовый запросчик-монитор проектора Mitsubishielectric EW270U\nАвтор: Тервалд");
const QString kOpenError = QString::fromUtf8("Ошибка открытия порта");

std::vector<QString> Items(const QComboBox* box) {
    std::vector<QString> items;
    for (int i = 0; i < box->count(); ++i) items.push_back(box->itemText(i));
    return items;
}

// Start-up with real dialogs: the start-up message and the error box.
class StartupTest : public ::testing::Test {
protected:
    void TearDown() override { form.reset(); }
    std::unique_ptr<TForm1> form;
};

TEST_F(StartupTest, PortsPresentAreListedAndTheFirstOpened) {
    struct Case {
        std::vector<int> ports;
        std::vector<QString> items;
    };
    const Case cases[] = {
        {{1, 3}, {"COM1", "COM3"}},
        {{2, 12}, {"COM2", "\\\\.\\COM12"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.items.front().toStdString());
        std::vector<std::unique_ptr<testutil::Pty>> peers;
        std::map<int, std::string> map;
        for (int n : c.ports) {
            peers.push_back(std::make_unique<testutil::Pty>());
            map[n] = peers.back()->SlavePath();
        }
        SetPortMap(map);
        ModalDismisser dismisser;
        form = std::make_unique<TForm1>();
        EXPECT_EQ(Items(form->lcom), c.items);
        EXPECT_EQ(form->lcom->currentText(), c.items.front());
        EXPECT_TRUE(PortOpened);
        // The start-up message alone, before the window is shown.
        ASSERT_EQ(dismisser.boxes.size(), 1u);
        const auto& box = dismisser.boxes[0];
        EXPECT_EQ(box.text, kStartupText);
        EXPECT_EQ(box.title, "console_tests");
        EXPECT_EQ(box.icon, QMessageBox::NoIcon);
        EXPECT_EQ(box.buttons, 1);
        EXPECT_FALSE(box.windowVisible);
        EXPECT_NE(StatusTimerId, 0u);
        // The first port is the open one.
        ASSERT_TRUE(WaitLinkReady());
        QTest::mouseClick(form->Button5, Qt::LeftButton);
        EXPECT_EQ(peers.front()->Read(10, 3s), "\r*pow=on#\r");
        form.reset();
        EXPECT_EQ(Comm, nullptr);
        EXPECT_EQ(StatusTimerId, 0u);
    }
}

TEST_F(StartupTest, PortHeldByAnotherIsNotListed) {
    testutil::Pty held, free;
    SetPortMap({{1, held.SlavePath()}, {2, free.SlavePath()}});
    HANDLE holder = CreateFileA("COM1", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    ModalDismisser dismisser;
    form = std::make_unique<TForm1>();
    CloseHandle(holder);
    EXPECT_EQ(Items(form->lcom), (std::vector<QString>{"COM2"}));
    EXPECT_TRUE(PortOpened);
}

// No port: the error box replaces the start-up message; the status timer
// runs all the same and the window comes up usable.
TEST_F(StartupTest, NoPortShowsTheErrorAndStillRunsTheTimer) {
    SetPortMap({});
    ModalDismisser dismisser;
    form = std::make_unique<TForm1>();
    ASSERT_EQ(dismisser.boxes.size(), 1u);
    EXPECT_EQ(dismisser.boxes[0].text, kOpenError);
    EXPECT_EQ(dismisser.boxes[0].title, "console_tests");
    EXPECT_EQ(dismisser.boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(dismisser.boxes[0].buttons, 1);
    EXPECT_EQ(form->lcom->count(), 0);
    EXPECT_EQ(form->lcom->currentText(), "");
    EXPECT_FALSE(PortOpened);
    ASSERT_NE(Comm, nullptr);
    EXPECT_NE(StatusTimerId, 0u);
    form->show();
    EXPECT_TRUE(ProcessUntil(
        [&] { return form->StatusBar1->PanelText(0) == "not connected..."; }, 4s));

    // The operator then opens a working port: the status follows.
    testutil::Pty peer;
    SetPortMap({{5, peer.SlavePath()}});
    form->lcom->setEditText("COM");
    QTest::keyClicks(form->lcom->lineEdit(), "5");
    EXPECT_TRUE(PortOpened);
    EXPECT_TRUE(ProcessUntil([&] { return form->StatusBar1->PanelText(0) == "connected!"; }, 4s));
    EXPECT_EQ(dismisser.boxes.size(), 1u);
}

class LinkStatusTest : public ConsoleTest {};

TEST_F(LinkStatusTest, PanelsFollowTheTicks) {
    form->show();
    EXPECT_TRUE(ProcessUntil([&] { return form->StatusBar1->PanelText(0) == "connected!"; }, 4s));
    QTest::mouseClick(form->Button17, Qt::LeftButton);
    EXPECT_EQ(form->StatusBar1->PanelText(1).toStdString(), "запрос отослан...");
    EXPECT_TRUE(ProcessUntil([&] { return form->StatusBar1->PanelText(1).isEmpty(); }, 4s));
    EXPECT_FALSE(RequestSent);
    // A command-box request keeps its notice: no tick clears it.
    QTest::mouseClick(form->cb, Qt::LeftButton);
    ProcessFor(2500ms);
    EXPECT_EQ(form->StatusBar1->PanelText(1).toStdString(), "запрос отослан...");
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
               form->StatusBar1->PanelText(1).isEmpty();
    }));
    EXPECT_FALSE(RequestSent);
}

// A typed name that cannot be opened: the error box, PortOpened false, and
// from the next tick "not connected...".
TEST_F(LinkStatusTest, TypedPortThatCannotBeOpened) {
    console::SetExceptionHandler(nullptr);  // the real error box
    form->show();
    EXPECT_TRUE(ProcessUntil([&] { return form->StatusBar1->PanelText(0) == "connected!"; }, 4s));
    peer.Write("late\r");
    ASSERT_TRUE(ProcessUntil([&] { return Lines(form->txt1).size() == 2; }));
    ModalDismisser dismisser;
    form->lcom->setEditText("COM");
    QTest::keyClicks(form->lcom->lineEdit(), "9");
    ASSERT_EQ(dismisser.boxes.size(), 1u);
    EXPECT_EQ(dismisser.boxes[0].text, kOpenError);
    EXPECT_EQ(dismisser.boxes[0].title, "console_tests");
    EXPECT_EQ(dismisser.boxes[0].icon, QMessageBox::Critical);
    EXPECT_FALSE(PortOpened);
    EXPECT_EQ(form->txt1->toPlainText(), "");
    EXPECT_TRUE(
        ProcessUntil([&] { return form->StatusBar1->PanelText(0) == "not connected..."; }, 4s));
    // The program goes on: the port typed next opens.
    QTest::keyClick(form->lcom->lineEdit(), Qt::Key_Backspace);
    ASSERT_EQ(dismisser.boxes.size(), 2u);  // "COM" cannot be opened either
    QTest::keyClicks(form->lcom->lineEdit(), "1");
    EXPECT_TRUE(PortOpened);
    EXPECT_TRUE(ProcessUntil([&] { return form->StatusBar1->PanelText(0) == "connected!"; }, 4s));
}

// Each reopen gives the component the line settings again, whatever it held.
// (A pseudo-terminal always keeps 8 data bits, so those are read back from
// the component.)
TEST_F(LinkStatusTest, ReopenSetsTheLineSettings) {
    auto expectSettings = [&] {
        termios line{};
        ASSERT_EQ(tcgetattr(peer.MasterFd(), &line), 0);
        EXPECT_EQ(cfgetospeed(&line), speed_t(B115200));
        EXPECT_EQ(line.c_cflag & CSTOPB, 0u);
        EXPECT_EQ(Comm->Bits(), 8u);
        EXPECT_EQ(Comm->StopBits(), 1u);
    };
    expectSettings();
    Comm->SetBaudRate(9600);
    Comm->SetBits(7);
    Comm->SetStopBits(2);
    QTest::keyClicks(form->cmb->lineEdit(), "x");
    ASSERT_TRUE(PortOpened);
    expectSettings();
}

TEST_F(LinkStatusTest, ClosingStopsTheTimer) {
    form->show();
    EXPECT_TRUE(form->close());
    EXPECT_EQ(StatusTimerId, 0u);
    form->StatusBar1->SetPanelText(0, "");
    ProcessFor(1500ms);
    EXPECT_EQ(form->StatusBar1->PanelText(0), "");
}

}  // namespace
}  // namespace consoletest
