// The Win32 backend's side of the components: the native window of each
// one, and the conversions between the layer's UTF-8 and the wide texts of
// the system.
#pragma once

#include <windows.h>

#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif

#include <deque>
#include <string>
#include <vector>

#include "platform/forms/Forms.h"

struct TControl::TNative {
    HWND Window = nullptr;
    int Id = 0;
    // A combo box's edit part, the height it was given closed and the height
    // of its list's items (both kept over a font change).
    HWND Edit = nullptr;
    int ClosedHeight = 0;
    int ItemHeight = 0;
    // Set while the program itself changes a combo box, whose notifications
    // are then not the operator's.
    bool Setting = false;
    // A typed change of a combo box waits for its typing delay (a timer of
    // the box's window); Enter sends it at once and its character is not
    // typed.
    bool TypingPending = false;
    bool SwallowReturnChar = false;
    // The place, list item height and status-bar panel widths of the
    // design (at 96 pixels per inch), for a move to a screen of another
    // density.
    TRect Design{};
    bool Placed = false;
    int DesignItemHeight = 0;
    std::vector<int> PanelWidths;
};

struct TForm::TNative {
    HWND Window = nullptr;
    HWND ToolTip = nullptr;
    HFONT Font = nullptr;
    HICON Icon = nullptr;  // the title bar's, owned by the form
    DWORD Style = WS_OVERLAPPEDWINDOW;
    DWORD ExStyle = 0;
    int ClientWidth = 0;
    int ClientHeight = 0;
    // The pixels per inch of the form's screen: the system's at the
    // creation, then each new screen's (WM_DPICHANGED; the process is aware
    // of each monitor's density).
    int PixelsPerInch = 96;
    // The client size and font of the design, for a new density.
    int DesignWidth = 0;
    int DesignHeight = 0;
    std::string FontName = "Tahoma";
    int FontPoints = 8;
};

struct TApplication::TNative {
    HWND QueueWindow = nullptr;
};

namespace FormsWin32 {

// A form is designed at 96 pixels per inch. On a screen of another density
// the positions and sizes given in the design scale by the screen's pixels
// per inch over 96, and the font keeps its size in points, so the form looks
// the same, only larger or smaller.
inline constexpr int kDesignPixelsPerInch = 96;

// A length of the design (at 96 pixels per inch) on the form's screen.
int Scaled(const TForm* Form, int Value);

// The window class of every form.
inline constexpr wchar_t kFormClass[] = L"TFormWindow";

std::wstring Wide(const std::string& Text);
std::string Utf8(const std::wstring& Text);
std::string Utf8(const wchar_t* Text, int Length);
std::wstring WindowText(HWND Window);

// Handles one message the way the loop does: the dialog keys (Tab, Enter)
// for the form it belongs to, else translated and dispatched.
void HandleMessage(MSG& Msg);

// The component of a native window (a control, or a combo box for its edit
// part), or null.
TControl* ControlOf(HWND Window);

// Drops a combo box's typed change that waits for its typing delay.
void StopTyping(TControl& Box);

}  // namespace FormsWin32
