// The components on Qt 6 Widgets.
#include <QCloseEvent>
#include <QComboBox>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTextBlock>
#include <QTextCursor>
#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/forms/qt/Native.h"
#include "platform/win32/win32.h"
#include "platform/win32/win32ext.h"

namespace {

QString Q(const std::string& Text) { return QString::fromUtf8(Text); }
std::string S(const QString& Text) { return Text.toUtf8().toStdString(); }

template <class W>
W* WidgetOf(const TControl* Control) {
    return static_cast<W*>(Control->Native()->Widget.data());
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
    void SetHeight(int Height) { FHeight = Height; }
    int Height() const { return FHeight; }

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

// The wanted face where installed, else the first of a few sans faces of
// similar width; the wanted size, made smaller (to 6 points) only if a
// caption would not fit its button.
QFont FormFont(const QWidget& Form, const std::string& Wanted, int Points) {
    const QStringList installed = QFontDatabase::families();
    QString family = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    const QString wanted = Q(Wanted);
    for (const QString& face : {wanted, QStringLiteral("DejaVu Sans Condensed"),
                                QStringLiteral("Nimbus Sans"), QStringLiteral("Liberation Sans"),
                                QStringLiteral("Arial"), QStringLiteral("DejaVu Sans")}) {
        if (installed.contains(face)) {
            family = face;
            break;
        }
    }
    QFont font(family);
    QStyle* style = Form.style();
    const int margin = style->pixelMetric(QStyle::PM_ButtonMargin) +
                       2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth);
    const auto buttons = Form.findChildren<QPushButton*>();
    for (double points = Points; points >= 6.0; points -= 0.5) {
        font.setPointSizeF(points);
        QFontMetrics metrics(font);
        bool fits = true;
        for (const QPushButton* button : buttons)
            fits = fits && metrics.height() <= button->height() &&
                   metrics.horizontalAdvance(button->text()) + margin <= button->width();
        if (fits) break;
    }
    return font;
}

// The items of a combo box.
class TComboItems : public TStrings {
public:
    explicit TComboItems(QComboBox* Box) : FBox(Box) {}
    int Count() const override { return FBox->count(); }
    std::string Strings(int Index) const override { return S(FBox->itemText(Index)); }
    void Add(const std::string& Item) override { FBox->addItem(Q(Item)); }
    void Delete(int Index) override { FBox->removeItem(Index); }
    void Clear() override { FBox->clear(); }

private:
    QComboBox* FBox;
};

// The lines of a memo: one text block each.
class TMemoLines : public TStrings {
public:
    explicit TMemoLines(QPlainTextEdit* Edit) : FEdit(Edit) {}
    int Count() const override {
        return FEdit->document()->isEmpty() ? 0 : FEdit->document()->blockCount();
    }
    std::string Strings(int Index) const override {
        return S(FEdit->document()->findBlockByNumber(Index).text());
    }
    void Add(const std::string& Line) override { FEdit->appendPlainText(Q(Line)); }
    void Delete(int Index) override {
        const QTextBlock block = FEdit->document()->findBlockByNumber(Index);
        if (!block.isValid()) return;
        QTextCursor cursor(block);
        if (block.next().isValid()) {
            cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
        } else {
            // The last line: its text and the line end before it.
            cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
            if (block.previous().isValid()) {
                cursor.setPosition(block.previous().position() + block.previous().length() - 1);
                cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
            }
        }
        cursor.removeSelectedText();
    }
    void Clear() override { FEdit->clear(); }

private:
    QPlainTextEdit* FEdit;
};

// The status bar: fixed panels laid out on every resize.
class TStatusBarWidget : public QWidget {
public:
    explicit TStatusBarWidget(QWidget* Parent) : QWidget(Parent) {}
    void AddPanel(int Width) {
        auto* panel = new QLabel(this);
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        panel->setIndent(2);
        panel->setTextFormat(Qt::PlainText);
        FPanels.push_back(panel);
        FWidths.push_back(Width);
        LayOutPanels();
    }
    QLabel* Panel(int Index) const { return FPanels.at(static_cast<std::size_t>(Index)); }
    void LayOutPanels() {
        int left = 0;
        for (std::size_t i = 0; i < FPanels.size(); ++i) {
            const bool last = i + 1 == FPanels.size();
            const int width = last ? std::max(0, this->width() - left) : FWidths[i];
            FPanels[i]->setGeometry(left, 0, width, height());
            left += width;
        }
    }

protected:
    void resizeEvent(QResizeEvent*) override { LayOutPanels(); }

private:
    std::vector<QLabel*> FPanels;
    std::vector<int> FWidths;
};

QWidget* FormWidget(TForm* Form) { return Form->Native()->Widget.get(); }

}  // namespace

// ---- TControl ----------------------------------------------------------------

TControl::TControl(TForm* AOwner)
    : TComponent(AOwner), FNative(std::make_unique<TNative>()), FForm(AOwner) {
    FForm->FControls.push_back(this);
}

// The widget belongs to the form's window, which deletes it.
TControl::~TControl() {
    if (FForm) {
        auto& controls = FForm->FControls;
        controls.erase(std::remove(controls.begin(), controls.end(), this), controls.end());
    }
}

void TControl::SetBounds(int Left, int Top, int Width, int Height) {
    FNative->Widget->setGeometry(Left, Top, Width, Height);
    if (auto* bar = dynamic_cast<TStatusBarWidget*>(FNative->Widget.data())) bar->LayOutPanels();
}

TRect TControl::BoundsRect() const {
    const QRect r = FNative->Widget->geometry();
    return {r.x(), r.y(), r.width(), r.height()};
}

void TControl::SetFocus() { FNative->Widget->setFocus(Qt::OtherFocusReason); }

bool TControl::Focused() const {
    QWidget* focus = QApplication::focusWidget();
    return focus && (focus == FNative->Widget || FNative->Widget->isAncestorOf(focus));
}

void* TControl::Handle() const { return FNative->Widget.data(); }

// ---- TButton -----------------------------------------------------------------

TButton::TButton(TForm* AOwner) : TControl(AOwner) {
    auto* button = new QPushButton(FormWidget(AOwner));
    button->setAutoDefault(false);
    QObject::connect(button, &QPushButton::clicked, [this] { Click(); });
    FNative->Widget = button;
}

std::string TButton::Caption() const { return S(WidgetOf<QPushButton>(this)->text()); }
void TButton::SetCaption(const std::string& Value) {
    WidgetOf<QPushButton>(this)->setText(Q(Value));
}

// ---- TComboBox ---------------------------------------------------------------

TComboBox::TComboBox(TForm* AOwner) : TControl(AOwner) {
    auto* box = new QComboBox(FormWidget(AOwner));
    box->setEditable(true);
    // The text is exactly what was typed: no completion, no items added.
    box->setCompleter(nullptr);
    box->setInsertPolicy(QComboBox::NoInsert);
    box->setItemDelegate(new TFixedHeightDelegate(0, box));
    // The wheel changes the item only of the box that has the focus: a
    // wheel turned over another box neither takes the focus nor picks.
    box->setFocusPolicy(Qt::StrongFocus);
    box->installEventFilter(new TWheelOnlyWithFocus(box));
    // OnChange: the operator's typing and picking only (also picking the item
    // already shown); texts set by the program fire nothing.
    // Qt also activates the item whose text the edit holds when Enter is
    // pressed or the focus leaves the box; that is neither typing nor
    // picking, so those two links of the box are cut.
    QObject::disconnect(box->lineEdit(), &QLineEdit::returnPressed, box, nullptr);
    QObject::disconnect(box->lineEdit(), &QLineEdit::editingFinished, box, nullptr);
    auto* typing = new QTimer(box);
    typing->setSingleShot(true);
    QObject::connect(typing, &QTimer::timeout, [this] { Change(); });
    QObject::connect(box->lineEdit(), &QLineEdit::textEdited, [this, typing] {
        if (FTypingDelay > 0)
            typing->start(FTypingDelay);
        else
            Change();
    });
    // Enter in a box with a typing delay sends its text at once, also when
    // nothing was typed since the last change (the operator asks again).
    QObject::connect(box->lineEdit(), &QLineEdit::returnPressed, [this, typing] {
        if (FTypingDelay <= 0) return;
        typing->stop();
        Change();
    });
    QObject::connect(box, &QComboBox::activated, [this, typing] {
        typing->stop();
        Change();
    });
    FNative->Widget = box;
    FNative->Typing = typing;
    FItems = std::make_unique<TComboItems>(box);
}

TComboBox::~TComboBox() = default;

std::string TComboBox::Text() const { return S(WidgetOf<QComboBox>(this)->currentText()); }
void TComboBox::SetText(const std::string& Value) {
    FNative->Typing->stop();
    WidgetOf<QComboBox>(this)->setEditText(Q(Value));
}
bool TComboBox::TypingPending() const { return FNative->Typing->isActive(); }
void TComboBox::CancelTyping() { FNative->Typing->stop(); }
int TComboBox::ItemIndex() const { return WidgetOf<QComboBox>(this)->currentIndex(); }
void TComboBox::SetItemIndex(int Value) {
    FNative->Typing->stop();
    WidgetOf<QComboBox>(this)->setCurrentIndex(Value);
}
void TComboBox::SetItemHeight(int Value) {
    static_cast<TFixedHeightDelegate*>(WidgetOf<QComboBox>(this)->itemDelegate())->SetHeight(Value);
}
int TComboBox::ItemHeight() const {
    return static_cast<TFixedHeightDelegate*>(WidgetOf<QComboBox>(this)->itemDelegate())->Height();
}

// ---- TMemo -------------------------------------------------------------------

TMemo::TMemo(TForm* AOwner) : TControl(AOwner) {
    auto* edit = new QPlainTextEdit(FormWidget(AOwner));
    edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Tab moves on to the next control, it types no tab character.
    edit->setTabChangesFocus(true);
    // Lines leave only when the program deletes them; no undo history keeps
    // them.
    edit->setUndoRedoEnabled(false);
    FNative->Widget = edit;
    FLines = std::make_unique<TMemoLines>(edit);
}

TMemo::~TMemo() = default;

std::string TMemo::Text() const { return S(WidgetOf<QPlainTextEdit>(this)->toPlainText()); }
void TMemo::SetText(const std::string& Value) {
    WidgetOf<QPlainTextEdit>(this)->setPlainText(Q(Value));
}

// ---- TStatusBar --------------------------------------------------------------

TStatusBar::TStatusBar(TForm* AOwner) : TControl(AOwner) {
    FNative->Widget = new TStatusBarWidget(FormWidget(AOwner));
}

void TStatusBar::AddPanel(int Width) {
    FWidths.push_back(Width);
    WidgetOf<TStatusBarWidget>(this)->AddPanel(Width);
}

std::string TStatusBar::PanelText(int Index) const {
    return S(WidgetOf<TStatusBarWidget>(this)->Panel(Index)->text());
}

void TStatusBar::SetPanelText(int Index, const std::string& Text) {
    WidgetOf<TStatusBarWidget>(this)->Panel(Index)->setText(Q(Text));
}

TRect TStatusBar::PanelRect(int Index) const {
    const QRect r = WidgetOf<TStatusBarWidget>(this)->Panel(Index)->geometry();
    return {r.x(), r.y(), r.width(), r.height()};
}

// ---- TForm -------------------------------------------------------------------

void TFormWidget::closeEvent(QCloseEvent* Event) {
    if (FForm->CloseQuery())
        Event->accept();
    else
        Event->ignore();
}

namespace {
void ApplyFlags(TForm::TNative& Native) {
    Qt::WindowFlags flags = Qt::Window;
    if (Native.ToolWindow)
        flags =
            Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
    if (Native.StayOnTop) flags |= Qt::WindowStaysOnTopHint;
    Native.Widget->setWindowFlags(flags);
}
}  // namespace

TForm::TForm(TComponent* AOwner) : TComponent(AOwner), FNative(std::make_unique<TNative>()) {
    FNative->Widget = std::make_unique<TFormWidget>(this);
}

TForm::~TForm() {
    ReleaseControls();
    // The window and every control's widget go together.
    FNative->Widget.reset();
}

void TForm::SetName(std::string Value) {
    FName = std::move(Value);
    FNative->Widget->setObjectName(Q(FName));
}

void TForm::SetIcon(const std::string& Png) {
    QPixmap image;
    if (!image.loadFromData(reinterpret_cast<const uchar*>(Png.data()),
                            static_cast<uint>(Png.size()), "PNG"))
        return;
    FNative->Widget->setWindowIcon(QIcon(image));
}

std::string TForm::Caption() const { return S(FNative->Widget->windowTitle()); }
void TForm::SetCaption(const std::string& Value) { FNative->Widget->setWindowTitle(Q(Value)); }

void TForm::SetClientSize(int Width, int Height) {
    if (FNative->ToolWindow)
        FNative->Widget->setFixedSize(Width, Height);
    else
        FNative->Widget->resize(Width, Height);
}

void TForm::SetBorderStyle(TFormBorderStyle Value) {
    FNative->ToolWindow = Value == bsToolWindow;
    ApplyFlags(*FNative);
    if (FNative->ToolWindow) FNative->Widget->setFixedSize(FNative->Widget->size());
}

void TForm::SetFormStyle(TFormStyle Value) {
    FNative->StayOnTop = Value == fsStayOnTop;
    ApplyFlags(*FNative);
}

void TForm::SetFont(const std::string& Name, int Points) {
    FFontName = Name;
    FFontPoints = Points;
}

void TForm::DoCreate() {
    QWidget& form = *FNative->Widget;
    // Tab order: the order of creation.
    QWidget* previous = nullptr;
    for (TControl* control : FControls) {
        if (dynamic_cast<TStatusBar*>(control)) continue;
        QWidget* widget = static_cast<QWidget*>(control->Handle());
        if (!control->Name().empty()) widget->setObjectName(Q(control->Name()));
        if (previous) QWidget::setTabOrder(previous, widget);
        previous = widget;
    }
    form.setFont(FormFont(form, FFontName, FFontPoints));
    // The status bar keeps the system's status-bar font, whatever the form's.
    QFont barFont = QApplication::font("QStatusBar");
    barFont.setResolveMask(QFont::AllPropertiesResolved);
    for (TControl* control : FControls)
        if (dynamic_cast<TStatusBar*>(control))
            static_cast<QWidget*>(control->Handle())->setFont(barFont);
    if (FShowHint) {
        form.setToolTip(Q(FHint));
        for (QWidget* child : form.findChildren<QWidget*>()) child->setToolTip(form.toolTip());
    }
    // The client area's centre on the work area's centre: setGeometry places
    // the client area, where move would place the frame's corner.
    if (FPosition == poScreenCenter)
        if (QScreen* screen = QGuiApplication::primaryScreen())
            form.setGeometry(
                QRect(screen->availableGeometry().center() - form.rect().center(), form.size()));
    if (FOnCreate) Forms::Guarded([&] { FOnCreate(this); });
}

void TForm::Show() { FNative->Widget->show(); }
void TForm::Hide() { FNative->Widget->hide(); }
bool TForm::Visible() const { return FNative->Widget->isVisible(); }
bool TForm::Close() { return FNative->Widget->close(); }
void* TForm::Handle() const { return FNative->Widget.get(); }

// ---- TApplication ------------------------------------------------------------

bool TQtApplication::notify(QObject* Receiver, QEvent* Event) {
    bool result = false;
    Forms::Guarded([&] { result = QApplication::notify(Receiver, Event); });
    if (Event->type() == QEvent::Close && Event->isAccepted() && ::Application &&
        ::Application->MainForm() && Receiver == ::Application->MainForm()->Handle())
        quit();
    return result;
}

void FormsQt::PumpMessages() {
    constexpr int kMessagesPerRound = 256;
    MSG msg;
    for (int i = 0; i < kMessagesPerRound && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE); ++i)
        Forms::Guarded([&] { DispatchMessageA(&msg); });
}

TApplication::TApplication(int& argc, char** argv) : FNative(std::make_unique<TNative>()) {
#if defined(__GLIBC__)
    // A memo's text lives in one buffer that grows by doubling and is
    // rebuilt once deleted text fills it: megabytes at a time. Mapped on
    // their own, such buffers go back to the system when freed and grow in
    // place; left to the heap (glibc raises its mapping threshold after the
    // first such free), each rebuild leaves the heap at its high-water mark.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
    FNative->App = std::make_unique<TQtApplication>(argc, argv);
    // The thread's Win32 queue is readable as a file descriptor: its
    // messages are dispatched from Qt's loop.
    FNative->Pump =
        std::make_unique<QSocketNotifier>(win32ext::MessageQueueFd(), QSocketNotifier::Read);
    QObject::connect(FNative->Pump.get(), &QSocketNotifier::activated,
                     [] { FormsQt::PumpMessages(); });
    Application = this;
}

TApplication::~TApplication() {
    FMainForm.reset();
    FNative->Pump.reset();
    if (Application == this) Application = nullptr;
    FNative->App.reset();
}

void TApplication::SetMainForm(std::unique_ptr<TForm> Form) { FMainForm = std::move(Form); }

int TApplication::Run() {
    int result = 0;
    if (FMainForm) {
        FMainForm->Show();
        result = FNative->App->exec();
    }
    FMainForm.reset();
    return result;
}

void TApplication::ProcessMessages() {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    FormsQt::PumpMessages();
}

void TApplication::ShowException(const std::string& Message) { Forms::ShowErrorBox(Message); }

// ---- Boxes -------------------------------------------------------------------

namespace {
void ShowBox(QMessageBox::Icon Icon, const std::string& Text, QWidget* Parent) {
    QMessageBox box(Icon, Q(Forms::ProgramName()), Q(Text), QMessageBox::Ok, Parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}
}  // namespace

void ShowMessage(const std::string& Text) { ShowBox(QMessageBox::NoIcon, Text, nullptr); }

namespace Forms {

void ShowErrorBox(const std::string& Message) {
    QWidget* parent = QApplication::activeWindow();
    if (Application && Application->MainForm() && Application->MainForm()->Visible())
        parent = static_cast<QWidget*>(Application->MainForm()->Handle());
    ShowBox(QMessageBox::Critical, Message, parent);
}

std::string ProgramName() {
    return S(QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
}

void Queue(std::function<void()> Proc) {
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app, [Proc = std::move(Proc)] { Guarded(Proc); }, Qt::QueuedConnection);
}

}  // namespace Forms
