#include "console/Unit1.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyledItemDelegate>
#include <QTextBlock>
#include <QTextCursor>
#include <QWheelEvent>

#include "console/Guard.h"
#include "protocol/HexText.h"

// ---- Unit-wide state ---------------------------------------------------------

TForm1* Form1 = nullptr;
TComm32* Comm = nullptr;
std::atomic<bool> PortOpened{false};
std::atomic<bool> RequestSent{false};
UINT StatusTimerId = 0;
const Cardinal DefaultBaudRate = 115200;
std::size_t console::ReplyAreaLimit = console::kReplyAreaLimit;

namespace console {

const char* const kCaption = "  kelm_Test projector Mitsubishielectric EW270U";
const char* const kHint = "посылка жестко забита";
const char* const kStartupMessage =
    "Тестовый запросчик-монитор проектора Mitsubishielectric EW270U\nАвтор: Тервалд";
const char* const kRequestSent = "запрос отослан...";
const char* const kRequestNotSent = "запрос не отослан!";
const char* const kConnected = "connected!";
const char* const kNotConnected = "not connected...";

const char* const kCommands[45] = {
    "*pow=on#",     "*pow=off#",   "*pow=?#",     "*sour=RGB#",   "*sour=RGB2#",
    "*sour=hdmi#",  "*sour=vid#",  "*sour=svid#", "*sour=?#",     "*mute=on#",
    "*mute=off#",   "*mute=?#",    "*vol=+#",     "*vol=-#",      "*vol=?#",
    "*con=+#",      "*con=-#",     "*con=?#",     "*bri=+#",      "*bri=-#",
    "*bri=?#",      "*asp=4:3#",   "*asp=16:9#",  "*asp=AUTO#",   "*asp=REAL#",
    "*asp=FULL#",   "*ltim=?#",    "*lampm=lnor#", "*lampm=eco#", "*lampm=?#",
    "*blank=on#",   "*blank=off#", "*blank=?#",   "*freeze=on#",  "*freeze=off#",
    "*freeze=?#",   "*menu#",      "*up#",        "*down#",       "*right#",
    "*left#",       "*enter#",     "*auto#",      "*zoomI#",      "*zoomO#",
};

}  // namespace console

namespace {

using console::Guarded;

// Text of the toolkit -> bytes of the line: Latin-1, one byte per
// character; a typed character beyond U+00FF has no byte and is sent as "?",
// as the single-byte code page conversion would do.
std::string TextToBytes(const QString& Text) {
    return Text.toLatin1().toStdString();
}

// List items of a fixed height.
class TFixedHeightDelegate : public QStyledItemDelegate {
public:
    TFixedHeightDelegate(int Height, QObject* Parent)
        : QStyledItemDelegate(Parent), FHeight(Height) {}
    QSize sizeHint(const QStyleOptionViewItem& Option, const QModelIndex& Index) const override {
        QSize size = QStyledItemDelegate::sizeHint(Option, Index);
        size.setHeight(FHeight);
        return size;
    }

private:
    int FHeight;
};

// Lets wheel events reach a combo box only while it (or its edit) has the
// focus.
class TWheelOnlyWithFocus : public QObject {
public:
    explicit TWheelOnlyWithFocus(QComboBox* Box) : QObject(Box), FBox(Box) {}
    bool eventFilter(QObject* Watched, QEvent* Event) override {
        if (Watched == FBox && Event->type() == QEvent::Wheel && !FBox->hasFocus() &&
            !(FBox->lineEdit() && FBox->lineEdit()->hasFocus())) {
            Event->ignore();
            return true;
        }
        return false;
    }

private:
    QComboBox* FBox;
};

// Tahoma where installed, else the first of a few sans faces of similar
// width; 8 points, made smaller only if a caption would not fit its button.
QFont WindowFont(const QWidget& Sample, const QStringList& Captions, QSize ButtonSize) {
    const QStringList installed = QFontDatabase::families();
    QString family = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    for (const char* wanted : {"Tahoma", "DejaVu Sans Condensed", "Nimbus Sans", "Liberation Sans",
                               "Arial", "DejaVu Sans"}) {
        if (installed.contains(QString::fromLatin1(wanted))) {
            family = QString::fromLatin1(wanted);
            break;
        }
    }
    QFont font(family);
    QStyle* style = Sample.style();
    const int margin = style->pixelMetric(QStyle::PM_ButtonMargin) +
                       2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth);
    for (double points = 8.0; points >= 6.0; points -= 0.5) {
        font.setPointSizeF(points);
        QFontMetrics metrics(font);
        bool fits = metrics.height() <= ButtonSize.height();
        for (const QString& caption : Captions)
            fits = fits && metrics.horizontalAdvance(caption) + margin <= ButtonSize.width();
        if (fits) break;
    }
    return font;
}

}  // namespace

// ---- TStatusBar --------------------------------------------------------------

TStatusBar::TStatusBar(QWidget* Parent, std::initializer_list<int> PanelWidths)
    : QWidget(Parent), FWidths(PanelWidths) {
    for (std::size_t i = 0; i < FWidths.size(); ++i) {
        auto* panel = new QLabel(this);
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        panel->setIndent(2);
        panel->setTextFormat(Qt::PlainText);
        FPanels.push_back(panel);
    }
    LayOutPanels();
}

QString TStatusBar::PanelText(int Index) const { return Panel(Index)->text(); }

void TStatusBar::SetPanelText(int Index, const QString& Text) { Panel(Index)->setText(Text); }

void TStatusBar::resizeEvent(QResizeEvent*) { LayOutPanels(); }

void TStatusBar::LayOutPanels() {
    int left = 0;
    for (std::size_t i = 0; i < FPanels.size(); ++i) {
        const bool last = i + 1 == FPanels.size();
        const int width = last ? std::max(0, this->width() - left) : FWidths[i];
        FPanels[i]->setGeometry(left, 0, width, height());
        left += width;
    }
}

// ---- TForm1: construction ----------------------------------------------------

TForm1::TForm1(QWidget* Parent)
    : QWidget(Parent, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
    // The global names the window from the start, before FormCreate runs.
    Form1 = this;

    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QString::fromUtf8(console::kCaption));
    setFixedSize(369, 171);
    setToolTip(QString::fromUtf8(console::kHint));

    // Controls in tab order.
    txt1 = new QPlainTextEdit(this);
    txt1->setObjectName(QStringLiteral("txt1"));
    txt1->setGeometry(8, 8, 193, 92);
    txt1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Tab moves on to the next control, it types no tab character.
    txt1->setTabChangesFocus(true);
    // Lines leave only to bound the memory; no undo history keeps them.
    txt1->setUndoRedoEnabled(false);
    txt1->setPlainText(QString::fromUtf8("тут ответ..."));

    Button1 = MakeButton("Button1", "up", 260, 8, 50, 20, &TForm1::Button1Click);

    lcom = MakeComboBox("lcom", 8, 106, 193, 21);
    lcom->setEditText(QStringLiteral("COM1"));

    StatusBar1 = new TStatusBar(this, {200, 50});
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setGeometry(0, 152, 369, 19);
    StatusBar1->LayOutPanels();

    Button2 = MakeButton("Button2", "left", 207, 32, 50, 20, &TForm1::Button2Click);
    Button3 = MakeButton("Button3", "right", 313, 32, 50, 20, &TForm1::Button3Click);
    Button4 = MakeButton("Button4", "down", 260, 56, 50, 20, &TForm1::Button4Click);
    Button5 = MakeButton("Button5", "on", 206, 104, 50, 20, &TForm1::Button5Click);
    Button6 = MakeButton("Button6", "off", 206, 128, 50, 20, &TForm1::Button6Click);
    cb = MakeButton("cb", "send command", 103, 128, 97, 20, &TForm1::cbClick);

    cmb = MakeComboBox("cmb", 8, 128, 89, 21);
    for (const char* command : console::kCommands) cmb->addItem(QString::fromLatin1(command));
    cmb->setCurrentIndex(0);

    Button7 = MakeButton("Button7", "enter", 260, 32, 50, 20, &TForm1::Button7Click);
    Button8 = MakeButton("Button8", "zoom+", 207, 56, 50, 20, &TForm1::Button8Click);
    Button9 = MakeButton("Button9", "zoom-", 313, 56, 50, 20, &TForm1::Button9Click);
    Button10 = MakeButton("Button10", "menu on", 207, 8, 50, 20, &TForm1::Button10Click);
    Button11 = MakeButton("Button11", "lamp n", 207, 80, 50, 20, &TForm1::Button11Click);
    Button12 = MakeButton("Button12", "lamp eco", 260, 80, 50, 20, &TForm1::Button12Click);
    Button13 = MakeButton("Button13", "vol+", 260, 104, 50, 20, &TForm1::Button13Click);
    Button14 = MakeButton("Button14", "vol-", 260, 128, 50, 20, &TForm1::Button14Click);
    Button15 = MakeButton("Button15", "mute on", 313, 104, 50, 20, &TForm1::Button15Click);
    Button16 = MakeButton("Button16", "mute off", 313, 128, 50, 20, &TForm1::Button16Click);
    Button17 = MakeButton("Button17", "bri+", 313, 8, 50, 20, &TForm1::Button17Click);
    Button18 = MakeButton("Button18", "bri-", 313, 80, 50, 20, &TForm1::Button18Click);

    QWidget* const tabOrder[] = {txt1,    Button1, lcom,     Button2,  Button3,  Button4,
                                 Button5, Button6, cb,       cmb,      Button7,  Button8,
                                 Button9, Button10, Button11, Button12, Button13, Button14,
                                 Button15, Button16, Button17, Button18};
    for (std::size_t i = 1; i < std::size(tabOrder); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);

    QStringList captions;
    for (QPushButton* button : findChildren<QPushButton*>())
        if (button->width() == 50) captions << button->text();
    setFont(WindowFont(*this, captions, QSize(50, 20)));

    for (QWidget* child : findChildren<QWidget*>()) child->setToolTip(toolTip());

    // Centred on the screen when first shown.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    Guarded([this] { FormCreate(this); });
}

QPushButton* TForm1::MakeButton(const char* Name, const char* Caption, int Left, int Top,
                                int Width, int Height, void (TForm1::*Click)(QObject*)) {
    auto* button = new QPushButton(QString::fromLatin1(Caption), this);
    button->setObjectName(QString::fromLatin1(Name));
    button->setGeometry(Left, Top, Width, Height);
    button->setAutoDefault(false);
    connect(button, &QPushButton::clicked, this,
            [this, button, Click] { Guarded([&] { (this->*Click)(button); }); });
    return button;
}

QComboBox* TForm1::MakeComboBox(const char* Name, int Left, int Top, int Width, int Height) {
    auto* box = new QComboBox(this);
    box->setObjectName(QString::fromLatin1(Name));
    box->setEditable(true);
    // The text is exactly what was typed: no completion, no items added.
    box->setCompleter(nullptr);
    box->setInsertPolicy(QComboBox::NoInsert);
    box->setItemDelegate(new TFixedHeightDelegate(console::kComboItemHeight, box));
    box->setGeometry(Left, Top, Width, Height);
    // The wheel changes the item only of the box that has the focus: a
    // wheel turned over another box neither takes the focus nor picks.
    box->setFocusPolicy(Qt::StrongFocus);
    box->installEventFilter(new TWheelOnlyWithFocus(box));
    // OnChange: the operator's typing and picking only (also picking the item
    // already shown); texts set by the program fire nothing.
    // Qt also activates the item whose text the edit holds when Enter is
    // pressed or the focus leaves the box; that is neither typing nor
    // picking, so those two links of the box are cut.
    disconnect(box->lineEdit(), &QLineEdit::returnPressed, box, nullptr);
    disconnect(box->lineEdit(), &QLineEdit::editingFinished, box, nullptr);
    connect(box->lineEdit(), &QLineEdit::textEdited, this,
            [this, box] { Guarded([&] { lcomChange(box); }); });
    connect(box, &QComboBox::activated, this,
            [this, box] { Guarded([&] { lcomChange(box); }); });
    return box;
}

TForm1::~TForm1() {
    if (StatusTimerId != 0) {
        timeKillEvent(StatusTimerId);
        StatusTimerId = 0;
    }
    if (Comm) {
        Comm->SetOnReceiveData(nullptr);
        Guarded([] { Comm->ClosePort(); });
        // Release what the closed port's threads posted and nobody took yet.
        if (HWND window = Comm->NotifyWindow()) {
            MSG msg;
            while (PeekMessageA(&msg, window, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
        }
        delete Comm;
        Comm = nullptr;
    }
    PortOpened = false;
    RequestSent = false;
    if (Form1 == this) Form1 = nullptr;
}

void TForm1::closeEvent(QCloseEvent* Event) {
    bool canClose = true;
    Guarded([&] { FormCloseQuery(this, canClose); });
    if (canClose)
        Event->accept();
    else
        Event->ignore();
}

// ---- Start-up and close ------------------------------------------------------

void TForm1::FormCreate(QObject*) {
    // 1. The port probe.
    lcom->clear();
    lcom->clearEditText();
    for (int n = 1; n <= 32; ++n) {
        const std::string name = (n <= 8 ? "COM" : "\\\\.\\COM") + std::to_string(n);
        HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                                    nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            lcom->addItem(QString::fromLatin1(name));
            CloseHandle(handle);
        }
    }
    // 2, 3. The component, bound to this window.
    Comm = new TComm32(nullptr);
    Comm->SetOnReceiveData([this](TObject* Sender, void* Buffer, Word BufferLength) {
        Guarded([&] { ShowReply(Sender, Buffer, BufferLength); });
    });
    // 4. The first port found, or nothing.
    if (lcom->count() > 0)
        lcom->setCurrentIndex(0);
    else
        lcom->setEditText(QString());
    // 5. The first open. When it fails the error goes on to the error box in
    // place of the start-up message, but the status timer still starts, so
    // the status bar follows a port the operator opens later.
    try {
        lcomChange(nullptr);
    } catch (...) {
        StartStatusTimer();
        throw;
    }
    // 6. The start-up message.
    QMessageBox message(QMessageBox::NoIcon, console::ProgramName(),
                        QString::fromUtf8(console::kStartupMessage), QMessageBox::Ok);
    message.setTextFormat(Qt::PlainText);
    message.exec();
    // 7. The status timer.
    StartStatusTimer();
}

void TForm1::StartStatusTimer() {
    StatusTimerId = timeSetEvent(1000, 0, StatusTimerProc, 0, TIME_PERIODIC);
}

void TForm1::FormCloseQuery(QObject*, bool& CanClose) {
    timeKillEvent(StatusTimerId);
    StatusTimerId = 0;
    CanClose = true;
}

// ---- Port selection and link status ------------------------------------------

void TForm1::lcomChange(QObject*) {
    Comm->ClosePort();
    txt1->clear();
    FReplyPairs.clear();
    FReplyChars = 0;
    // The port name goes to the open call in the file system's encoding.
    Comm->SetCommPort(QFile::encodeName(lcom->currentText()).toStdString());
    Comm->SetBaudRate(DefaultBaudRate);
    Comm->SetStopBits(1);
    Comm->SetBits(8);
    try {
        PortOpened = Comm->OpenPort();
    } catch (...) {
        PortOpened = false;
        throw;
    }
    if (!PortOpened) Comm->ClosePort();
}

void CALLBACK StatusTimerProc(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
    // Runs on the timer's thread: the two steps go to the main thread, which
    // owns the status bar, in one queued call so their order is kept.
    TForm1* form = Form1;
    if (!form) return;
    QMetaObject::invokeMethod(
        form,
        [form] {
            Guarded([form] {
                form->StatusBar1->SetPanelText(
                    0, QString::fromLatin1(PortOpened ? console::kConnected
                                                      : console::kNotConnected));
                if (RequestSent) {
                    RequestSent = false;
                    form->StatusBar1->SetPanelText(1, QString());
                }
            });
        },
        Qt::QueuedConnection);
}

// ---- Requests and replies ----------------------------------------------------

std::int64_t HexTokenValue(const std::string& Token) { return protocol::HexTokenValue(Token); }

void SendRequest(const std::string& Request, bool HexMode) {
    const std::string bytes =
        HexMode ? protocol::HexTextBytes(Request) : protocol::FramedCommand(Request);
    // The count travels as 16 bits: a longer request is not sent at all
    // rather than cut.
    const bool sent = bytes.size() <= 0xFFFF &&
                      Comm->SendData(bytes.data(), static_cast<Word>(bytes.size()));
    // Tell "sent" only when the bytes were handed on.
    Form1->StatusBar1->SetPanelText(
        1, QString::fromUtf8(sent ? console::kRequestSent : console::kRequestNotSent));
}

void TForm1::ShowReply(TObject*, void* Buffer, Word BufferLength) {
    // Exactly two lines per block: the hex line, and the text line with any
    // CR or LF inside it shown as a mark.
    const auto* bytes = static_cast<const unsigned char*>(Buffer);
    const QString hex = QString::fromLatin1(protocol::HexLine(bytes, BufferLength));
    const QString text = QString::fromUtf8(protocol::ReplyTextLine(bytes, BufferLength));
    txt1->appendPlainText(hex);
    txt1->appendPlainText(text);
    // Past the bound the oldest pairs go, each whole; the newest stays.
    FReplyPairs.push_back(static_cast<std::size_t>(hex.size() + text.size()));
    FReplyChars += FReplyPairs.back();
    while (FReplyChars > console::ReplyAreaLimit && FReplyPairs.size() > 1) {
        QTextCursor cursor(txt1->document());
        cursor.movePosition(QTextCursor::Start);
        cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, 2);
        cursor.removeSelectedText();
        FReplyChars -= FReplyPairs.front();
        FReplyPairs.pop_front();
    }
}

void TForm1::cbClick(QObject*) { SendRequest(TextToBytes(cmb->currentText()), false); }

// ---- The request catalogue ---------------------------------------------------

void TForm1::Button1Click(QObject*) {
    SendRequest("0D 2A 75 70 23 0D", true);
    RequestSent = true;
}
void TForm1::Button2Click(QObject*) {
    SendRequest("0D 2A 6C 65 66 74 23 0D", true);
    RequestSent = true;
}
void TForm1::Button3Click(QObject*) {
    SendRequest("0D 2A 72 69 67 68 74 23 0D", true);
    RequestSent = true;
}
void TForm1::Button4Click(QObject*) {
    SendRequest("0D 2A 64 6F 77 6E 23 0D", true);
    RequestSent = true;
}
void TForm1::Button5Click(QObject*) {
    SendRequest("0D 2A 70 6F 77 3D 6F 6E 23 0D", true);
    RequestSent = true;
}
void TForm1::Button6Click(QObject*) {
    SendRequest("0D 2A 70 6F 77 3D 6F 66 66 23 0D", true);
    RequestSent = true;
}
void TForm1::Button7Click(QObject*) {
    SendRequest("0D 2A 65 6E 74 65 72 23 0D", true);
    RequestSent = true;
}
void TForm1::Button8Click(QObject*) {
    SendRequest("0D 2A 7A 6F 6F 6D 49 23 0D", true);
    RequestSent = true;
}
void TForm1::Button9Click(QObject*) {
    SendRequest("0D 2A 7A 6F 6F 6D 4F 23 0D", true);
    RequestSent = true;
}
void TForm1::Button10Click(QObject*) {
    SendRequest("0D 2A 6D 65 6E 75 23 0D", true);
    RequestSent = true;
}
void TForm1::Button11Click(QObject*) {
    SendRequest("0D 2A 6C 61 6D 70 6D 3D 6C 6E 6F 72 23 0D", true);
    RequestSent = true;
}
void TForm1::Button12Click(QObject*) {
    SendRequest("0D 2A 6C 61 6D 70 6D 3D 65 63 6F 23 0D", true);
    RequestSent = true;
}
void TForm1::Button13Click(QObject*) {
    SendRequest("0D 2A 76 6F 6C 3D 2B 23 0D", true);
    RequestSent = true;
}
void TForm1::Button14Click(QObject*) {
    SendRequest("0D 2A 76 6F 6C 3D 2D 23 0D", true);
    RequestSent = true;
}
void TForm1::Button15Click(QObject*) {
    SendRequest("0D 2A 6D 75 74 65 3D 6F 6E 23 0D", true);
    RequestSent = true;
}
void TForm1::Button16Click(QObject*) {
    SendRequest("0D 2A 6D 75 74 65 3D 6F 66 66 23 0D", true);
    RequestSent = true;
}
void TForm1::Button17Click(QObject*) {
    SendRequest("0D 2A 62 72 69 3D 2B 23 0D", true);
    RequestSent = true;
}
void TForm1::Button18Click(QObject*) {
    SendRequest("0D 2A 62 72 69 3D 2D 23 0D", true);
    RequestSent = true;
}
