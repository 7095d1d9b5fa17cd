// The operator's hands and eyes for tests of forms: input that goes the way
// the toolkit delivers it (clicks, keys, the wheel, picking from a list),
// what the toolkit shows (window styles, hints, fonts, item heights), and a
// watcher that records and closes every modal box. Implemented by each
// backend, so the same tests run against both.
#pragma once

#include <string>
#include <vector>

#include "platform/forms/Forms.h"

namespace FormsTest {

enum class TKey { Return, Tab, Backspace, Down };

// Handles what is pending now (the thread's Win32 messages included).
void ProcessMessages();
// A click with the mouse on the button. Like the other input but PressKey,
// it is handled before the call returns, and nothing else is (a queued tick
// of the status timer waits).
void Click(TButton& Button);
// Types Text into the box's edit, one character after the other.
void TypeText(TComboBox& Box, const std::string& Text);
// Types Text into the memo at the start of line Line (at the end of the text
// when Line is past the last line), one character after the other; a LF in
// Text is the Return key, which goes through the loop like PressKey.
void TypeText(TMemo& Memo, int Line, const std::string& Text);
// Presses Key in the control that has the focus.
void PressKey(TKey Key);
// Picks item Index from the box's drop-down list, as the operator does.
void PickItem(TComboBox& Box, int Index);
// One notch of the mouse wheel (down when Notches is negative) over the box.
void Wheel(TComboBox& Box, int Notches);
// The control that has the focus (a box also when its edit has it), or null.
TControl* FocusedControl(TForm& Form);
// Brings the form to the front and gives it the focus; true once it has it.
bool Activate(TForm& Form);

struct TWindowFacts {
    TRect Client;    // client area on the screen
    TRect WorkArea;  // the screen's work area
    bool ToolWindow = false;
    bool StayOnTop = false;
    bool Resizable = true;
    bool MinimizeBox = true;
    bool MaximizeBox = true;
    bool HasIcon = false;  // the window has an icon of its own
    // The pixels per inch of the coordinates the toolkit reports: a form is
    // designed at 96, and measures in proportion where this differs (the
    // native controls on a denser screen; Qt keeps 96, scaling by itself).
    int PixelsPerInch = 96;
};
TWindowFacts WindowFacts(TForm& Form);

// The tool tip the toolkit shows over the control (or the form).
std::string HintOf(TControl& Control);
std::string HintOf(TForm& Form);

struct TFontFacts {
    std::string Family;
    double Points = 0;
    int Height = 0;  // line height in pixels
};
TFontFacts FontOf(TControl& Control);
// The system's font for status bars (the desktop's choice, not a form's).
TFontFacts SystemStatusBarFont();
// Width in pixels of the button's caption in its font, and the room the
// button leaves for it inside its frame.
int CaptionWidth(TButton& Button);
int CaptionRoom(TButton& Button);
// Height of the items of the box's list as shown.
int ShownItemHeight(TComboBox& Box);
bool HasVerticalScrollBar(TMemo& Memo);
// The characters of Text (UTF-8) that the control's own font has no glyph
// for, in order; empty when it draws them all.
std::string MissingGlyphs(TControl& Control, const std::string& Text);

// A modal box as shown.
struct TBox {
    std::string Title;
    std::string Text;
    bool ErrorIcon = false;
    bool NoIcon = false;
    int Buttons = 0;
    bool MainFormVisible = false;  // the main form was shown then
};

// Records and closes (OK) every modal box that shows while it lives.
class TBoxCloser {
public:
    TBoxCloser();
    ~TBoxCloser();
    TBoxCloser(const TBoxCloser&) = delete;
    TBoxCloser& operator=(const TBoxCloser&) = delete;
    std::vector<TBox> Boxes;

    // The backend's side.
    struct TNative;
    TNative* FNative;
};

}  // namespace FormsTest
