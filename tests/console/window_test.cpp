// The window: geometry, texts, hints, tab order, font, combo boxes and the
// events of the two boxes.
#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QWheelEvent>
#include <QtTest/QTest>

#include "tests/console/fixture.h"

namespace consoletest {
namespace {

class WindowTest : public ConsoleTest {};

TEST_F(WindowTest, WindowSettings) {
    EXPECT_EQ(form->windowTitle().toStdString(), "  kelm_Test projector Mitsubishielectric EW270U");
    EXPECT_EQ(form->size(), QSize(369, 171));
    EXPECT_EQ(form->minimumSize(), QSize(369, 171));
    EXPECT_EQ(form->maximumSize(), QSize(369, 171));
    const Qt::WindowFlags flags = form->windowFlags();
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    const QString hint = QString::fromUtf8("посылка жестко забита");
    EXPECT_EQ(form->toolTip(), hint);
    for (QWidget* child : form->findChildren<QWidget*>())
        EXPECT_EQ(child->toolTip(), hint) << child->objectName().toStdString();
    // Centred on the screen.
    const QPoint centre = QGuiApplication::primaryScreen()->availableGeometry().center();
    EXPECT_LE((form->geometry().center() - centre).manhattanLength(), 40);
}

TEST_F(WindowTest, ControlsAtTheirPlacesWithTheirTexts) {
    struct Control {
        const char* name;
        QRect rect;
        const char* text;
    };
    const Control controls[] = {
        {"txt1", {8, 8, 193, 92}, nullptr},          {"Button1", {260, 8, 50, 20}, "up"},
        {"lcom", {8, 106, 193, 21}, nullptr},        {"StatusBar1", {0, 152, 369, 19}, nullptr},
        {"Button2", {207, 32, 50, 20}, "left"},      {"Button3", {313, 32, 50, 20}, "right"},
        {"Button4", {260, 56, 50, 20}, "down"},      {"Button5", {206, 104, 50, 20}, "on"},
        {"Button6", {206, 128, 50, 20}, "off"},      {"cb", {103, 128, 97, 20}, "send command"},
        {"cmb", {8, 128, 89, 21}, nullptr},          {"Button7", {260, 32, 50, 20}, "enter"},
        {"Button8", {207, 56, 50, 20}, "zoom+"},     {"Button9", {313, 56, 50, 20}, "zoom-"},
        {"Button10", {207, 8, 50, 20}, "menu on"},   {"Button11", {207, 80, 50, 20}, "lamp n"},
        {"Button12", {260, 80, 50, 20}, "lamp eco"}, {"Button13", {260, 104, 50, 20}, "vol+"},
        {"Button14", {260, 128, 50, 20}, "vol-"},    {"Button15", {313, 104, 50, 20}, "mute on"},
        {"Button16", {313, 128, 50, 20}, "mute off"}, {"Button17", {313, 8, 50, 20}, "bri+"},
        {"Button18", {313, 80, 50, 20}, "bri-"},
    };
    std::vector<QWidget*> tabOrder;
    for (const Control& c : controls) {
        SCOPED_TRACE(c.name);
        auto* widget = form->findChild<QWidget*>(c.name);
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->parentWidget(), form.get());
        EXPECT_EQ(widget->geometry(), c.rect);
        if (c.text) {
            auto* button = qobject_cast<QPushButton*>(widget);
            ASSERT_NE(button, nullptr);
            EXPECT_EQ(button->text().toStdString(), c.text);
        }
        if (widget != form->StatusBar1) tabOrder.push_back(widget);
    }
    // Tab order: the Tab key walks the table's order (the reply area passes
    // it on), the status bar takes no focus.
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    form->txt1->setFocus();
    ASSERT_TRUE(ProcessUntil([&] { return form->txt1->hasFocus(); }));
    std::vector<QWidget*> chain;
    for (std::size_t i = 0; i <= tabOrder.size(); ++i) {
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        if (auto* box = qobject_cast<QComboBox*>(focus->parentWidget())) focus = box;
        chain.push_back(focus);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    tabOrder.push_back(form->txt1);  // and round again
    EXPECT_EQ(chain, tabOrder);
    EXPECT_EQ(form->txt1->toPlainText(), "");
}

TEST_F(WindowTest, CaptionsFitTheirButtons) {
    for (QPushButton* button : form->findChildren<QPushButton*>()) {
        SCOPED_TRACE(button->text().toStdString());
        const QFontMetrics metrics(button->font());
        const int frame = button->style()->pixelMetric(QStyle::PM_DefaultFrameWidth);
        EXPECT_LE(metrics.horizontalAdvance(button->text()) + 2 * frame + 2, button->width());
        EXPECT_LE(metrics.height(), button->height());
    }
    // 8 points, smaller only where the face in use would not fit.
    EXPECT_LE(form->font().pointSizeF(), 8.0);
    EXPECT_GE(form->font().pointSizeF(), 6.0);
}

TEST_F(WindowTest, StatusBarPanelsAndInitialTexts) {
    ASSERT_EQ(form->StatusBar1->PanelCount(), 2);
    EXPECT_EQ(form->StatusBar1->Panel(0)->geometry(), QRect(0, 0, 200, 19));
    EXPECT_EQ(form->StatusBar1->Panel(1)->geometry(), QRect(200, 0, 169, 19));
    // Before the first tick both panels are empty, and so is the reply area.
    EXPECT_EQ(form->StatusBar1->PanelText(0), "");
    EXPECT_EQ(form->StatusBar1->PanelText(1), "");
    EXPECT_EQ(form->txt1->toPlainText(), "");
    EXPECT_EQ(form->txt1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
}

TEST_F(WindowTest, CommandListAndItemHeight) {
    ASSERT_EQ(form->cmb->count(), 45);
    EXPECT_EQ(form->cmb->currentText(), "*pow=on#");
    EXPECT_EQ(form->cmb->itemText(0), "*pow=on#");
    EXPECT_EQ(form->cmb->itemText(21), "*asp=4:3#");
    EXPECT_EQ(form->cmb->itemText(44), "*zoomO#");
    for (QComboBox* box : {form->cmb, form->lcom}) {
        EXPECT_TRUE(box->isEditable());
        EXPECT_EQ(box->view()->sizeHintForRow(0), 13);
    }
}

// OnChange: typing and picking reopen the link and empty txt1; setting the
// text from the program does nothing.
TEST_F(WindowTest, BoxesReopenOnlyForTheOperator) {
    testutil::Pty second;
    SetPortMap({{1, peer.SlavePath()}, {3, second.SlavePath()}});
    auto marked = [&] {
        form->txt1->setPlainText("mark");
        return true;
    };

    marked();
    form->cmb->setCurrentIndex(3);
    form->cmb->setEditText("*menu#");
    form->lcom->setEditText("COM3");
    form->lcom->addItem("COM3");
    form->lcom->setCurrentIndex(1);
    ProcessFor(50ms);
    EXPECT_EQ(form->txt1->toPlainText(), "mark");
    // Nor do Enter and leaving a box whose text is another item's.
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    for (QComboBox* box : {form->lcom, form->cmb}) {
        SCOPED_TRACE(box->objectName().toStdString());
        box->lineEdit()->setFocus();
        ASSERT_TRUE(ProcessUntil([&] { return box->lineEdit()->hasFocus(); }));
        QTest::keyClick(box->lineEdit(), Qt::Key_Return);
        QTest::keyClick(box->lineEdit(), Qt::Key_Tab);
        EXPECT_FALSE(box->lineEdit()->hasFocus());
        EXPECT_EQ(form->txt1->toPlainText(), "mark");
    }
    // Still on COM1: the program's text change opened nothing.
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    EXPECT_EQ(ReadLine(6), "\r*up#\r");

    // Picking the item shown (COM3) reopens on it.
    marked();
    form->lcom->showPopup();
    ASSERT_TRUE(ProcessUntil([&] { return form->lcom->view()->isVisible(); }));
    QTest::keyClick(form->lcom->view(), Qt::Key_Return);
    EXPECT_EQ(form->txt1->toPlainText(), "");
    EXPECT_TRUE(PortOpened);
    ASSERT_TRUE(WaitLinkReady());
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    EXPECT_EQ(second.Read(6, 3s), "\r*up#\r");

    // Picking a command reopens the port named by lcom.
    marked();
    form->cmb->showPopup();
    ASSERT_TRUE(ProcessUntil([&] { return form->cmb->view()->isVisible(); }));
    QTest::keyClick(form->cmb->view(), Qt::Key_Down);
    QTest::keyClick(form->cmb->view(), Qt::Key_Return);
    EXPECT_EQ(form->cmb->currentText(), "*sour=RGB2#");  // the item after index 3
    EXPECT_EQ(form->txt1->toPlainText(), "");
    EXPECT_TRUE(PortOpened);

    // Typing in cmb reopens after each keystroke.
    marked();
    QTest::keyClicks(form->cmb->lineEdit(), "x");
    EXPECT_EQ(form->txt1->toPlainText(), "");
    EXPECT_TRUE(PortOpened);

    // Typing in lcom reopens with the typed text as the port name.
    form->lcom->setEditText("COM");
    marked();
    QTest::keyClicks(form->lcom->lineEdit(), "1");
    EXPECT_EQ(form->txt1->toPlainText(), "");
    EXPECT_TRUE(PortOpened);
    ASSERT_TRUE(WaitLinkReady());
    QTest::mouseClick(form->Button2, Qt::LeftButton);
    EXPECT_EQ(ReadLine(8), "\r*left#\r");
    EXPECT_TRUE(errors.empty());
}

// The wheel over a box without the focus changes nothing (no pick, so no
// reopen); over the box with the focus it picks as usual.
TEST_F(WindowTest, WheelPicksOnlyInTheFocusedBox) {
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    auto wheel = [](QComboBox* box) {
        const QPoint at = box->rect().center();
        QWheelEvent event(at, box->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(box, &event);
    };
    form->Button1->setFocus();
    ASSERT_TRUE(ProcessUntil([&] { return form->Button1->hasFocus(); }));
    form->txt1->setPlainText("mark");
    for (QComboBox* box : {form->cmb, form->lcom}) {
        SCOPED_TRACE(box->objectName().toStdString());
        const QString before = box->currentText();
        wheel(box);
        ProcessFor(50ms);
        EXPECT_EQ(box->currentText(), before);
        EXPECT_FALSE(box->lineEdit()->hasFocus());
        EXPECT_EQ(form->txt1->toPlainText(), "mark");
    }
    form->cmb->lineEdit()->setFocus();
    ASSERT_TRUE(ProcessUntil([&] { return form->cmb->lineEdit()->hasFocus(); }));
    wheel(form->cmb);
    EXPECT_EQ(form->cmb->currentText(), "*pow=off#");
    EXPECT_EQ(form->txt1->toPlainText(), "");
    EXPECT_TRUE(PortOpened);
    EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace consoletest
