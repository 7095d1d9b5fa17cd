// The test hands and eyes on the native controls: input as window messages
// through the program's own loop (the dialog keys included), facts read back
// from the windows, and a thread timer that closes message boxes, which fires
// inside their modal loops too.
#include "platform/forms/Testing.h"

// clang-format off
#include <windows.h>
#include <commctrl.h>  // after windows.h, which it needs
// clang-format on

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "platform/forms/win32/Native.h"

using namespace FormsWin32;

namespace FormsTest {

namespace {

HWND W(const TControl& Control) { return static_cast<HWND>(Control.Handle()); }
HWND W(const TForm& Form) { return static_cast<HWND>(Form.Handle()); }

std::wstring ClassOf(HWND Window) {
    wchar_t name[64] = {};
    GetClassNameW(Window, name, 64);
    return name;
}

// Posted, not sent, so that the key passes through the message loop, where dialog keys are
// handled; draining the queue afterwards means its effect has happened on return. The LPARAM holds
// repeat count 1 and the scan code from bit 16; the release adds bits 30 (was down) and 31 (going
// up). Return, scan code 0x1C, gives 0x001C0001 and then 0xC01C0001.
void Key(HWND Target, UINT VirtualKey) {
    const UINT scan = MapVirtualKeyW(VirtualKey, MAPVK_VK_TO_VSC);
    PostMessageW(Target, WM_KEYDOWN, VirtualKey, 1 | (static_cast<LPARAM>(scan) << 16));
    PostMessageW(Target, WM_KEYUP, VirtualKey,
                 1 | (static_cast<LPARAM>(scan) << 16) | (1u << 30) | (1u << 31));
    ProcessMessages();
}

}  // namespace

void ProcessMessages() {
    if (Application) {
        Application->ProcessMessages();
        return;
    }
    // Without an Application the queue is drained here, each message still going through
    // HandleMessage; an empty queue ends the loop at once.
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) HandleMessage(msg);
}

void Click(TButton& Button) {
    // The button's own click: pressed and released with the mouse on it.
    HWND button = W(Button);
    // Sent straight to the window procedure, so the click's handler runs before this returns. If
    // it opens a message box, the call stays inside the box's modal loop until something closes
    // it, which is the work of TBoxCloser.
    SendMessageW(button, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(2, 2));
    SendMessageW(button, WM_LBUTTONUP, 0, MAKELPARAM(2, 2));
}

void TypeText(TComboBox& Box, const std::string& Text) {
    HWND edit = Box.Native()->Edit;
    // Typed at the end of the text.
    const int end = GetWindowTextLengthW(edit);
    // Equal start and end place the caret without selecting, so the characters are added and
    // replace nothing.
    SendMessageW(edit, EM_SETSEL, end, end);
    for (wchar_t c : Wide(Text)) SendMessageW(edit, WM_CHAR, c, 1);
}

void TypeText(TMemo& Memo, int Line, const std::string& Text) {
    HWND edit = W(Memo);
    // The start of line Line in the control's text, whose lines end in CR LF.
    const std::wstring text = WindowText(edit);
    std::size_t at = 0;
    for (int i = 0; i < Line && at != std::wstring::npos; ++i) {
        at = text.find(L"\r\n", at);
        if (at != std::wstring::npos) at += 2;
    }
    if (at == std::wstring::npos) at = text.size();
    SendMessageW(edit, EM_SETSEL, at, at);
    for (wchar_t c : Wide(Text)) {
        // A line feed becomes a real Return key press through the loop. Key drains the queue
        // before it returns, so the characters sent after it land on the new line.
        if (c == L'\n')
            Key(edit, VK_RETURN);
        else
            SendMessageW(edit, WM_CHAR, c, 1);
    }
}

void PressKey(TKey Key_) {
    // GetFocus knows only windows of the calling thread; with no focus there, the key is dropped
    // silently.
    HWND focus = GetFocus();
    if (!focus) return;
    // Indexed by the value of TKey, so the order here must match the enumerators, and a new one
    // needs its entry at the same position.
    const UINT keys[] = {VK_RETURN, VK_TAB, VK_BACK, VK_DOWN};
    Key(focus, keys[static_cast<int>(Key_)]);
}

void PickItem(TComboBox& Box, int Index) {
    // The list's choice as the combo box reports it: the selection, then its
    // notification to the form.
    HWND box = W(Box);
    SendMessageW(box, CB_SETCURSEL, Index, 0);
    // Windows sends no CBN_SELCHANGE for a selection made by CB_SETCURSEL, so the parent would not
    // hear of the choice without this message.
    SendMessageW(GetParent(box), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(box), CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(box));
}

void Wheel(TComboBox& Box, int Notches) {
    // Delivered to the window under the mouse: the box's edit part.
    HWND target = Box.Native()->Edit ? Box.Native()->Edit : W(Box);
    RECT r{};
    GetWindowRect(target, &r);
    // The distance is a signed value in the high word: one notch down is -120, stored as 0xFF88.
    // The position is in screen coordinates, unlike that of the button messages, hence
    // GetWindowRect.
    SendMessageW(target, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(WHEEL_DELTA * Notches)),
                 MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2));
}

TControl* FocusedControl(TForm& Form) {
    for (TControl* control : Form.Controls())
        if (control->Focused()) return control;
    return nullptr;
}

// Activation may take effect only after messages are handled, so the loop pumps them and looks
// again every millisecond or so, and gives up with false after five seconds.
bool Activate(TForm& Form) {
    if (!Form.Visible()) Form.Show();
    SetForegroundWindow(W(Form));
    SetActiveWindow(W(Form));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (GetActiveWindow() != W(Form)) {
        if (std::chrono::steady_clock::now() > end) return false;
        ProcessMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TWindowFacts WindowFacts(TForm& Form) {
    HWND form = W(Form);
    TWindowFacts facts;
    RECT client{};
    GetClientRect(form, &client);
    // A client rectangle starts at 0,0, so its right and bottom already are width and height; only
    // the origin needs converting to the screen. The work area below comes as edges and is
    // subtracted instead: top 40 and bottom 1080 make a height of 1040.
    POINT origin{0, 0};
    ClientToScreen(form, &origin);
    facts.Client = {origin.x, origin.y, client.right, client.bottom};
    RECT area{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    facts.WorkArea = {area.left, area.top, area.right - area.left, area.bottom - area.top};
    // Read from the window itself, so the facts show what Windows applies and not what the form's
    // properties claim.
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(form, GWL_STYLE));
    const auto exStyle = static_cast<DWORD>(GetWindowLongPtrW(form, GWL_EXSTYLE));
    facts.ToolWindow = (exStyle & WS_EX_TOOLWINDOW) != 0;
    facts.StayOnTop = (exStyle & WS_EX_TOPMOST) != 0;
    facts.Resizable = (style & WS_THICKFRAME) != 0;
    facts.MinimizeBox = (style & WS_MINIMIZEBOX) != 0;
    facts.MaximizeBox = (style & WS_MAXIMIZEBOX) != 0;
    facts.PixelsPerInch = Form.Native()->PixelsPerInch;
    facts.HasIcon = SendMessageW(form, WM_GETICON, ICON_SMALL, 0) != 0;
    return facts;
}

namespace {
std::string HintFor(TForm& Form, HWND Window) {
    HWND tip = Form.Native()->ToolTip;
    if (!tip) return {};
    wchar_t text[512] = {};
    TOOLINFOW tool{};
    // The structure size without the field added for version 6 of the common controls; older
    // versions reject the longer one.
    tool.cbSize = TTTOOLINFOW_V2_SIZE;
    tool.hwnd = W(Form);
    // The tooltip finds a tool by the pair of hwnd and uId, so both must equal what was
    // registered. For an unknown tool the zeroed buffer stays empty, and so does the hint.
    tool.uId = reinterpret_cast<UINT_PTR>(Window);
    tool.lpszText = text;
    SendMessageW(tip, TTM_GETTEXTW, 512, reinterpret_cast<LPARAM>(&tool));
    return Utf8(text, lstrlenW(text));
}
}  // namespace

std::string HintOf(TControl& Control) { return HintFor(*Control.Form(), W(Control)); }
std::string HintOf(TForm& Form) { return HintFor(Form, W(Form)); }

TFontFacts FontOf(TControl& Control) {
    TFontFacts facts;
    auto font = reinterpret_cast<HFONT>(SendMessageW(W(Control), WM_GETFONT, 0, 0));
    if (!font) font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    LOGFONTW log{};
    GetObjectW(font, sizeof(log), &log);
    facts.Family = Utf8(log.lfFaceName, lstrlenW(log.lfFaceName));
    HDC dc = GetDC(W(Control));
    HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    facts.Height = metrics.tmHeight;
    // Point size counts the em height, which is the cell height less the internal leading: 15 - 3
    // = 12 pixels at 96 dpi is 72 * 12 / 96 = 9 points.
    facts.Points =
        72.0 * (metrics.tmHeight - metrics.tmInternalLeading) / GetDeviceCaps(dc, LOGPIXELSY);
    // The old font goes back before the DC is released; the control's font is not ours to delete.
    SelectObject(dc, old);
    ReleaseDC(W(Control), dc);
    return facts;
}

int CaptionWidth(TButton& Button) {
    auto font = reinterpret_cast<HFONT>(SendMessageW(W(Button), WM_GETFONT, 0, 0));
    HDC dc = GetDC(W(Button));
    HGDIOBJ old = SelectObject(dc, font);
    const std::wstring caption = Wide(Button.Caption());
    SIZE size{};
    GetTextExtentPoint32W(dc, caption.c_str(), static_cast<int>(caption.size()), &size);
    SelectObject(dc, old);
    ReleaseDC(W(Button), dc);
    return size.cx;
}

// The width left for the text after both 3D edges and one more pixel a side: 75 wide with edges of
// 2 leaves 69. Comparable with CaptionWidth, also in pixels.
int CaptionRoom(TButton& Button) {
    return Button.BoundsRect().Width - 2 * GetSystemMetrics(SM_CXEDGE) - 2;
}

int ShownItemHeight(TComboBox& Box) {
    return static_cast<int>(SendMessageW(W(Box), CB_GETITEMHEIGHT, 0, 0));
}

TFontFacts SystemStatusBarFont() {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof(metrics);
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0);
    const LOGFONTW& log = metrics.lfStatusFont;
    HDC dc = GetDC(nullptr);
    const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
    ReleaseDC(nullptr, dc);
    TFontFacts facts;
    facts.Family = Utf8(log.lfFaceName, lstrlenW(log.lfFaceName));
    // The sign of lfHeight only says how the height is meant, so it is dropped: -12 at 96 dpi
    // gives 9 points. Height stays unset here.
    facts.Points = 72.0 * (log.lfHeight < 0 ? -log.lfHeight : log.lfHeight) / dpi;
    return facts;
}

bool HasVerticalScrollBar(TMemo& Memo) {
    return (GetWindowLongPtrW(W(Memo), GWL_STYLE) & WS_VSCROLL) != 0;
}

std::string MissingGlyphs(TControl& Control, const std::string& Text) {
    auto font = reinterpret_cast<HFONT>(SendMessageW(W(Control), WM_GETFONT, 0, 0));
    if (!font) font = static_cast<HFONT>(GetStockObject(SYSTEM_FONT));
    HDC dc = GetDC(W(Control));
    HGDIOBJ old = SelectObject(dc, font);
    const std::wstring text = Wide(Text);
    std::vector<WORD> glyphs(text.size());
    const DWORD done = GetGlyphIndicesW(dc, text.c_str(), static_cast<int>(text.size()),
                                        glyphs.data(), GGI_MARK_NONEXISTING_GLYPHS);
    SelectObject(dc, old);
    ReleaseDC(W(Control), dc);
    // If the lookup fails, the whole text counts as missing, so a failure cannot pass for full
    // coverage.
    if (done == GDI_ERROR) return Text;
    std::string missing;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (glyphs[i] == 0xFFFF) missing += Utf8(text.substr(i, 1));
    return missing;
}

// ---- TBoxCloser ----------------------------------------------------------------

struct TBoxCloser::TNative {
    UINT_PTR Timer = 0;
    // Boxes already recorded and closed, until their windows are gone.
    std::vector<HWND> Handled;
};

namespace {

// A thread timer's callback gets only the timer's id; this map leads from it to the closer that
// owns the timer.
std::map<UINT_PTR, TBoxCloser*>& Closers() {
    static std::map<UINT_PTR, TBoxCloser*> closers;
    return closers;
}

// The visible windows of one class.
struct TFind {
    explicit TFind(std::wstring Name) : Class(std::move(Name)) {}
    std::wstring Class;
    std::vector<HWND> Found;
};

// Serves both the thread's windows and a box's children; TRUE keeps the enumeration going to the
// end.
BOOL CALLBACK CollectWindow(HWND Window, LPARAM Param) {
    auto& find = *reinterpret_cast<TFind*>(Param);
    if (IsWindowVisible(Window) && ClassOf(Window) == find.Class) find.Found.push_back(Window);
    return TRUE;
}

void CALLBACK CloseBoxes(HWND, UINT, UINT_PTR Timer, DWORD) {
    auto it = Closers().find(Timer);
    // A tick already queued when the timer was killed can still arrive; its closer is gone from
    // the map by then.
    if (it == Closers().end()) return;
    auto& handled = it->second->FNative->Handled;
    // Windows reuses handle values, so a closed box must be forgotten, or a later box with the
    // same handle would be skipped.
    std::erase_if(handled, [](HWND w) { return !IsWindow(w) || !IsWindowVisible(w); });
    // The system's dialog class, which message boxes use.
    TFind boxes(L"#32770");
    EnumThreadWindows(GetCurrentThreadId(), CollectWindow, reinterpret_cast<LPARAM>(&boxes));
    for (HWND box : boxes.Found) {
        if (std::find(handled.begin(), handled.end(), box) != handled.end()) continue;
        // Noted before the box is told to close, so a tick that comes while it is still up does
        // not record it twice.
        handled.push_back(box);
        TBox record;
        record.Title = Utf8(WindowText(box));
        TFind statics(L"Static"), buttons(L"Button");
        EnumChildWindows(box, CollectWindow, reinterpret_cast<LPARAM>(&statics));
        EnumChildWindows(box, CollectWindow, reinterpret_cast<LPARAM>(&buttons));
        record.NoIcon = true;
        for (HWND s : statics.Found) {
            const auto style = GetWindowLongPtrW(s, GWL_STYLE);
            if ((style & SS_TYPEMASK) == SS_ICON) {
                if (SendMessageW(s, STM_GETICON, 0, 0)) {
                    record.NoIcon = false;
                    record.ErrorIcon = true;  // the boxes show no other icon
                }
            } else if (const std::string text = Utf8(WindowText(s));
                       text.size() > record.Text.size()) {
                // Of the statics that are not icons, the longest text is taken as the message.
                record.Text = text;
            }
        }
        // The box joins its lines with CR LF for the static; the text was LF.
        std::string text;
        for (char c : record.Text)
            if (c != '\r') text += c;
        record.Text = text;
        record.Buttons = static_cast<int>(buttons.Found.size());
        TFind forms(kFormClass);
        EnumThreadWindows(GetCurrentThreadId(), CollectWindow, reinterpret_cast<LPARAM>(&forms));
        record.MainFormVisible = !forms.Found.empty();
        it->second->Boxes.push_back(record);
        // The same command the OK button sends, which ends the box's modal loop.
        SendMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    }
}

}  // namespace

TBoxCloser::TBoxCloser() : FNative(new TNative) {
    FNative->Timer = SetTimer(nullptr, 0, 5, CloseBoxes);
    // The id is known only after SetTimer. No tick can come in between, as it needs this thread to
    // dispatch messages.
    Closers()[FNative->Timer] = this;
}

TBoxCloser::~TBoxCloser() {
    KillTimer(nullptr, FNative->Timer);
    // Taken off the map before FNative is freed, so a late tick finds no closer instead of a dead
    // one.
    Closers().erase(FNative->Timer);
    delete FNative;
}

}  // namespace FormsTest
