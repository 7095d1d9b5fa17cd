// The visual components of the component library that the console uses: the
// application object and its loop, a form, buttons, editable drop-down combo
// boxes, a multi-line memo, a status bar with panels, the message box and the
// error box. Declared once; the build picks one backend: Qt 6 Widgets
// (platform/forms/qt) or the native Win32 controls (platform/forms/win32).
//
// Texts are UTF-8. Every control is owned by its form and placed in it; the
// tab order is the order in which the controls are created (a status bar
// takes no focus). Handlers run inside Forms::Guarded: an exception that
// leaves one goes to the application's error box and the program goes on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/vcl/vcl.h"

class TForm;

struct TRect {
    int Left = 0, Top = 0, Width = 0, Height = 0;
    bool operator==(const TRect&) const = default;
};

using TCloseQueryEvent = std::function<void(TObject* Sender, bool& CanClose)>;

// A list of texts shown by a control (the items of a combo box, the lines of
// a memo). Reads and writes go to the control itself.
class TStrings {
public:
    virtual ~TStrings() = default;
    virtual int Count() const = 0;
    virtual std::string Strings(int Index) const = 0;
    virtual void Add(const std::string& S) = 0;
    virtual void Delete(int Index) = 0;
    virtual void Clear() = 0;
    int IndexOf(const std::string& S) const;
};

// A control of a form. Its native window belongs to the form's window and
// goes with it.
class TControl : public TComponent {
public:
    ~TControl() override;

    const std::string& Name() const { return FName; }
    void SetName(std::string Value);
    void SetBounds(int Left, int Top, int Width, int Height);
    // The place the toolkit gives the control, relative to the form's client
    // area.
    TRect BoundsRect() const;
    void SetFocus();
    bool Focused() const;
    TForm* Form() const { return FForm; }
    // The native control: a QWidget* or an HWND.
    void* Handle() const;

    struct TNative;
    TNative* Native() const { return FNative.get(); }

protected:
    explicit TControl(TForm* AOwner);
    std::unique_ptr<TNative> FNative;

private:
    friend class TForm;
    TForm* FForm;
    std::string FName;
};

class TButton : public TControl {
public:
    explicit TButton(TForm* AOwner);
    std::string Caption() const;
    void SetCaption(const std::string& Value);
    void SetOnClick(TNotifyEvent Value) { FOnClick = std::move(Value); }
    // Runs OnClick (guarded), as a click does.
    void Click();

private:
    TNotifyEvent FOnClick;
};

// An editable drop-down combo box. OnChange fires when the operator types in
// it or picks an item (also the item already shown), never when the program
// sets its text or items. With a typing delay, typing fires it only once the
// operator has typed nothing for that long, or at once on Enter in the box
// (Enter there fires it also when nothing was typed); a pick still fires at
// once and drops the typing's change, and so does a text the program sets. The wheel changes the
// item only while the box has the focus.
class TComboBox : public TControl {
public:
    explicit TComboBox(TForm* AOwner);
    ~TComboBox() override;
    TStrings& Items() { return *FItems; }
    const TStrings& Items() const { return *FItems; }
    std::string Text() const;
    void SetText(const std::string& Value);
    int ItemIndex() const;
    void SetItemIndex(int Value);
    // Height of the items of the drop-down list, in pixels.
    void SetItemHeight(int Value);
    int ItemHeight() const;
    void SetOnChange(TNotifyEvent Value) { FOnChange = std::move(Value); }
    // The typing delay in milliseconds; 0 (the default) fires at every
    // keystroke.
    void SetTypingDelay(int Milliseconds) { FTypingDelay = Milliseconds; }
    int TypingDelay() const { return FTypingDelay; }
    // True while a typed change waits for the typing delay.
    bool TypingPending() const;
    // Drops the typed change that waits, if any.
    void CancelTyping();
    // Runs OnChange (guarded); the backends call it for the operator's changes.
    void Change();

private:
    std::unique_ptr<TStrings> FItems;
    TNotifyEvent FOnChange;
    int FTypingDelay = 0;
};

// A multi-line memo with a vertical scroll bar; an added line scrolls it to
// the end.
class TMemo : public TControl {
public:
    explicit TMemo(TForm* AOwner);
    ~TMemo() override;
    TStrings& Lines() { return *FLines; }
    const TStrings& Lines() const { return *FLines; }
    void Clear() { FLines->Clear(); }
    // The whole text, lines joined by LF.
    std::string Text() const;
    void SetText(const std::string& Value);

private:
    std::unique_ptr<TStrings> FLines;
};

// A status bar of panels: each panel but the last has its own width, the
// last reaches to the right end of the bar.
class TStatusBar : public TControl {
public:
    explicit TStatusBar(TForm* AOwner);
    void AddPanel(int Width);
    int PanelCount() const { return static_cast<int>(FWidths.size()); }
    std::string PanelText(int Index) const;
    void SetPanelText(int Index, const std::string& Text);
    // Where the toolkit shows the panel, relative to the bar.
    TRect PanelRect(int Index) const;

private:
    std::vector<int> FWidths;
};

enum TFormBorderStyle { bsSizeable, bsToolWindow };
enum TFormStyle { fsNormal, fsStayOnTop };
enum TPosition { poDesigned, poScreenCenter };

// A top-level window of a fixed client size. The derived form creates its
// controls in its constructor and then calls DoCreate, which applies the
// hint, font and position and runs OnCreate.
class TForm : public TComponent {
public:
    explicit TForm(TComponent* AOwner);
    ~TForm() override;

    void SetName(std::string Value);
    const std::string& Name() const { return FName; }
    std::string Caption() const;
    void SetCaption(const std::string& Value);
    void SetClientSize(int Width, int Height);
    void SetBorderStyle(TFormBorderStyle Value);
    void SetFormStyle(TFormStyle Value);
    void SetPosition(TPosition Value) { FPosition = Value; }
    // The form's font: the face wanted and its size in points.
    void SetFont(const std::string& Name, int Points);
    // The hint of the form; with ShowHint every control shows it too.
    void SetHint(const std::string& Value) { FHint = Value; }
    const std::string& Hint() const { return FHint; }
    void SetShowHint(bool Value) { FShowHint = Value; }
    // The icon of the window's title bar (and of the desktop's task list):
    // an image in PNG. An image that cannot be read leaves the icon as it was.
    void SetIcon(const std::string& Png);
    void SetOnCreate(TNotifyEvent Value) { FOnCreate = std::move(Value); }
    void SetOnCloseQuery(TCloseQueryEvent Value) { FOnCloseQuery = std::move(Value); }

    void Show();
    void Hide();
    bool Visible() const;
    // Asks the form to close, as the close button does: OnCloseQuery decides.
    // True when the form closed.
    bool Close();

    const std::vector<TControl*>& Controls() const { return FControls; }
    void* Handle() const;

    struct TNative;
    TNative* Native() const { return FNative.get(); }

    // Backend use: OnCloseQuery's answer (guarded; true when it may close).
    bool CloseQuery();
    // Backend use, first in the destructor: the controls (destroyed after the
    // form's own parts, as components it owns) no longer refer to it.
    void ReleaseControls();

protected:
    // Applies the hint, the font and the position, then runs OnCreate
    // (guarded).
    void DoCreate();

private:
    friend class TControl;
    std::unique_ptr<TNative> FNative;
    std::vector<TControl*> FControls;
    std::string FName;
    std::string FHint;
    std::string FFontName = "Tahoma";
    int FFontPoints = 8;
    bool FShowHint = false;
    TPosition FPosition = poDesigned;
    TNotifyEvent FOnCreate;
    TCloseQueryEvent FOnCloseQuery;
};

// The application object: the toolkit's start, the loop that also dispatches
// the thread's Win32 messages, the main form and the error box.
class TApplication {
public:
    TApplication(int& argc, char** argv);
    ~TApplication();
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    // Creates the main form (its OnCreate runs inside).
    template <class T>
    void CreateForm() {
        SetMainForm(std::make_unique<T>(nullptr));
    }
    // Shows the main form and runs the loop until it closes; then destroys
    // the form.
    int Run();
    // Handles what is pending now and returns.
    void ProcessMessages();
    // Shows Message in the error box; the program goes on.
    void ShowException(const std::string& Message);
    TForm* MainForm() const { return FMainForm.get(); }

    struct TNative;

private:
    void SetMainForm(std::unique_ptr<TForm> Form);
    std::unique_ptr<TNative> FNative;
    std::unique_ptr<TForm> FMainForm;
};

// The application object of the program (null while there is none).
extern TApplication* Application;

// A modal message box with the text, one OK button and no icon, titled with
// the program's name.
void ShowMessage(const std::string& Text);

namespace Forms {

// Receives the message of an exception that left a handler. Installed by the
// application object; must not throw.
using TExceptionHandler = std::function<void(const std::string& Message)>;
// Installs Handler (an empty one restores the error box); returns the one
// installed before.
TExceptionHandler SetExceptionHandler(TExceptionHandler Handler);
// Reports one exception through the installed handler.
void HandleException(const std::string& Message) noexcept;
// The error box: error icon, one OK button, the program's name as title,
// modal over the main form when it is shown.
void ShowErrorBox(const std::string& Message);
// The program file's name without its extension: the title of every box.
std::string ProgramName();
// Runs Proc on the main thread, from the loop, in the order of the calls.
// Callable from any thread.
void Queue(std::function<void()> Proc);

// Runs Handler and catches whatever leaves it.
template <class F>
void Guarded(F&& Handler) noexcept {
    try {
        std::forward<F>(Handler)();
    } catch (const std::exception& e) {
        HandleException(e.what());
    } catch (...) {
        HandleException("Unknown exception.");
    }
}

}  // namespace Forms
