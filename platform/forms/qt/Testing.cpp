// The test hands and eyes on Qt: QTest input, widget facts, a timer that
// closes modal boxes.
#include "platform/forms/Testing.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRawFont>
#include <QScreen>
#include <QStyle>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QWheelEvent>
#include <QtTest/QTest>
#include <chrono>
#include <thread>

#include "platform/forms/qt/Native.h"

namespace FormsTest {

namespace {
std::string S(const QString& Text) { return Text.toUtf8().toStdString(); }
QWidget* W(const TControl& Control) { return static_cast<QWidget*>(Control.Handle()); }
QComboBox* Box(const TComboBox& Control) { return static_cast<QComboBox*>(Control.Handle()); }
QWidget* W(const TForm& Form) { return static_cast<QWidget*>(Form.Handle()); }

// Done is tested before the clock, so a condition that already holds returns true at once without
// pumping. Otherwise both queues are pumped until it holds or five seconds have passed, with a
// short sleep that keeps the loop from spinning.
bool WaitFor(const std::function<bool()>& Done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!Done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        ProcessMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
}  // namespace

// Qt's events come first, for at most 10 ms, then the messages waiting in the thread's Win32
// queue.
void ProcessMessages() {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    FormsQt::PumpMessages();
}

void Click(TButton& Button) { QTest::mouseClick(W(Button), Qt::LeftButton); }

// The keys go to the box's inner editor, so the box must be editable: lineEdit() is null
// otherwise.
void TypeText(TComboBox& Box_, const std::string& Text) {
    QTest::keyClicks(Box(Box_)->lineEdit(), QString::fromUtf8(Text));
}

void TypeText(TMemo& Memo, int Line, const std::string& Text) {
    auto* edit = static_cast<QPlainTextEdit*>(W(Memo));
    QTextCursor cursor(edit->document());
    // Line counts text blocks from 0, not wrapped rows. The text goes in at the start of that
    // line, or at the end of the document when there is no such line.
    const QTextBlock block = edit->document()->findBlockByNumber(Line);
    if (block.isValid())
        cursor.setPosition(block.position());
    else
        cursor.movePosition(QTextCursor::End);
    edit->setTextCursor(cursor);
    // "ab\ncd" types ab, Return, cd; a trailing line feed leaves an empty last piece, so its
    // Return is still pressed.
    const QStringList pieces = QString::fromUtf8(Text).split(QChar('\n'));
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        if (i > 0) QTest::keyClick(edit, Qt::Key_Return);
        QTest::keyClicks(edit, pieces[i]);
    }
}

void PressKey(TKey Key) {
    QWidget* focus = QApplication::focusWidget();
    if (!focus) return;
    // Indexed by the numeric value of TKey, so the order here must follow the enumerators.
    const Qt::Key keys[] = {Qt::Key_Return, Qt::Key_Tab, Qt::Key_Backspace, Qt::Key_Down};
    QTest::keyClick(focus, keys[static_cast<int>(Key)]);
}

void PickItem(TComboBox& Control, int Index) {
    QComboBox* box = Box(Control);
    box->showPopup();
    WaitFor([&] { return box->view()->isVisible(); });
    box->view()->setCurrentIndex(box->model()->index(Index, 0));
    // Return in the open list makes the choice as a user would; moving the view's current row
    // alone does not change the box's item.
    QTest::keyClick(box->view(), Qt::Key_Return);
}

void Wheel(TComboBox& Control, int Notches) {
    QComboBox* box = Box(Control);
    const QPoint at = box->rect().center();
    // Qt counts 120 units to a wheel notch, so Notches = -2 gives -240; a positive count turns the
    // wheel away from the user.
    QWheelEvent event(at, box->mapToGlobal(at), QPoint(), QPoint(0, 120 * Notches), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(box, &event);
}

TControl* FocusedControl(TForm& Form) {
    for (TControl* control : Form.Controls())
        if (control->Focused()) return control;
    return nullptr;
}

bool Activate(TForm& Form) {
    W(Form)->show();
    W(Form)->activateWindow();
    // Activation is asynchronous, and keys need a focus widget in an active window, so this waits
    // and returns false on a timeout.
    return QTest::qWaitForWindowActive(W(Form));
}

TWindowFacts WindowFacts(TForm& Form) {
    QWidget* w = W(Form);
    TWindowFacts facts;
    const QRect client(w->mapToGlobal(QPoint(0, 0)), w->size());
    facts.Client = {client.x(), client.y(), client.width(), client.height()};
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    facts.WorkArea = {area.x(), area.y(), area.width(), area.height()};
    const Qt::WindowFlags flags = w->windowFlags();
    // Window types share bits (a splash screen has all those of a tool window), so the masked type
    // is compared whole.
    facts.ToolWindow = (flags & Qt::WindowType_Mask) == Qt::Tool;
    facts.StayOnTop = flags.testFlag(Qt::WindowStaysOnTopHint);
    // A fixed size shows as equal minimum and maximum.
    facts.Resizable = w->minimumSize() != w->maximumSize();
    facts.MinimizeBox = flags.testFlag(Qt::WindowMinimizeButtonHint);
    facts.MaximizeBox = flags.testFlag(Qt::WindowMaximizeButtonHint);
    facts.HasIcon = !w->windowIcon().isNull();
    return facts;
}

std::string HintOf(TControl& Control) { return S(W(Control)->toolTip()); }
std::string HintOf(TForm& Form) { return S(W(Form)->toolTip()); }

TFontFacts FontOf(TControl& Control) {
    const QFont font = W(Control)->font();
    // The size is in points, the height in pixels.
    return {S(font.family()), font.pointSizeF(), QFontMetrics(font).height()};
}

TFontFacts SystemStatusBarFont() {
    const QFont font = QApplication::font("QStatusBar");
    return {S(font.family()), font.pointSizeF(), QFontMetrics(font).height()};
}

int CaptionWidth(TButton& Button) {
    auto* button = static_cast<QPushButton*>(W(Button));
    return QFontMetrics(button->font()).horizontalAdvance(button->text());
}

int CaptionRoom(TButton& Button) {
    QWidget* button = W(Button);
    // A button 100 wide with a frame of 2 leaves 100 - 4 - 2 = 94 pixels to compare with
    // CaptionWidth.
    return button->width() - 2 * button->style()->pixelMetric(QStyle::PM_DefaultFrameWidth) - 2;
}

int ShownItemHeight(TComboBox& Control) { return Box(Control)->view()->sizeHintForRow(0); }

bool HasVerticalScrollBar(TMemo& Memo) {
    // Reads the policy, not whether a bar is on screen now.
    return static_cast<QPlainTextEdit*>(W(Memo))->verticalScrollBarPolicy() ==
           Qt::ScrollBarAlwaysOn;
}

// Works on whole code points, so a character beyond the 16-bit range is tested once, not as two
// surrogates. A missing character is listed as often as it occurs.
std::string MissingGlyphs(TControl& Control, const std::string& Text) {
    // The face the control's font resolves to, without the fallback faces
    // that Qt would otherwise try for a missing character.
    const QRawFont font = QRawFont::fromFont(W(Control)->font());
    std::string missing;
    for (char32_t c : QString::fromUtf8(Text).toUcs4())
        if (!font.supportsCharacter(c)) missing += S(QString::fromUcs4(&c, 1));
    return missing;
}

struct TBoxCloser::TNative {
    QTimer Timer;
};

TBoxCloser::TBoxCloser() : FNative(new TNative) {
    // The timer fires inside the modal box's own event loop, while the code that opened the box is
    // still blocked. The lambda holds this, and the connection ends with the timer, which the
    // destructor deletes.
    QObject::connect(&FNative->Timer, &QTimer::timeout, [this] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        bool formVisible = false;
        // TFormWidget has no Q_OBJECT macro, so only dynamic_cast can tell it from other widgets.
        for (QWidget* top : QApplication::topLevelWidgets())
            formVisible = formVisible || (dynamic_cast<TFormWidget*>(top) && top->isVisible());
        Boxes.push_back({S(box->windowTitle()), S(box->text()),
                         box->icon() == QMessageBox::Critical, box->icon() == QMessageBox::NoIcon,
                         static_cast<int>(box->buttons().size()), formVisible});
        // Ends the box as if OK were pressed, after its facts are recorded. The hidden box then
        // fails the visibility test above, so it is not recorded twice.
        box->done(QMessageBox::Ok);
    });
    // Repeats every 5 ms, so boxes shown one after another are each caught.
    FNative->Timer.start(5);
}

TBoxCloser::~TBoxCloser() { delete FNative; }

}  // namespace FormsTest
