// The components on the native Win32 controls: BUTTON, COMBOBOX, EDIT and the
// status bar of the common controls, a tool-tip control for the hints, the
// dialog font, MessageBoxW for the boxes. Texts cross to the system as UTF-16
// (the wide services), so the Russian texts show whatever the code page.
// clang-format off
#include <windows.h>
#include <commctrl.h>  // after windows.h, which it needs
// clang-format on

#include <algorithm>
#include <memory>
#include <numeric>
#include <utility>

#include "platform/forms/win32/Native.h"

using namespace FormsWin32;

namespace {

constexpr wchar_t kControlProp[] = L"TControl";
constexpr wchar_t kOldProcProp[] = L"TControlOldProc";
constexpr wchar_t kQueueClass[] = L"TApplicationQueue";
constexpr UINT WM_QUEUED_PROC = WM_APP + 1;

HINSTANCE Instance() { return GetModuleHandleW(nullptr); }

TForm* FormOf(HWND Window) {
    return reinterpret_cast<TForm*>(GetWindowLongPtrW(Window, GWLP_USERDATA));
}

// Replaces the window procedure of a control, keeping the old one.
void Subclass(HWND Window, WNDPROC Proc) {
    const auto old = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(Window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(Proc)));
    SetPropW(Window, kOldProcProp, reinterpret_cast<HANDLE>(old));
}

LRESULT CallOld(HWND Window, UINT Msg, WPARAM wParam, LPARAM lParam) {
    const auto old = reinterpret_cast<WNDPROC>(GetPropW(Window, kOldProcProp));
    return old ? CallWindowProcW(old, Window, Msg, wParam, lParam)
               : DefWindowProcW(Window, Msg, wParam, lParam);
}

// The timer of a combo box's typing delay.
constexpr UINT_PTR kTypingTimer = 0x7459;

}  // namespace

void FormsWin32::StopTyping(TControl& Box) {
    TControl::TNative& native = *Box.Native();
    if (!native.TypingPending) return;
    native.TypingPending = false;
    KillTimer(native.Window, kTypingTimer);
}

namespace {

// Sends the typed change that waits, if any.
bool SendTyping(TComboBox& Box) {
    if (!Box.Native()->TypingPending) return false;
    StopTyping(Box);
    Box.Change();
    return true;
}

// Enter in a box with a typing delay sends its text at once, also when
// nothing was typed since the last change; with the list dropped down, Enter
// is the list's.
bool TakesReturn(TComboBox& Box) {
    return Box.TypingDelay() > 0 &&
           !SendMessageW(static_cast<HWND>(Box.Handle()), CB_GETDROPPEDSTATE, 0, 0);
}

bool IsReturnDown(const MSG* Msg) {
    return Msg && Msg->message == WM_KEYDOWN && Msg->wParam == VK_RETURN;
}

// A combo box (or its edit) takes the wheel only while it has the focus;
// the edit hands it on to the box, which steps its item. The box's typing
// delay ends in its timer or in Enter in the edit, which the dialog keys
// then leave to the edit.
LRESULT CALLBACK ComboProc(HWND Window, UINT Msg, WPARAM wParam, LPARAM lParam) {
    auto* box = dynamic_cast<TComboBox*>(ControlOf(Window));
    switch (Msg) {
    case WM_MOUSEWHEEL:
        if (box && !box->Focused()) return 0;
        if (box && Window != box->Handle())
            return SendMessageW(static_cast<HWND>(box->Handle()), Msg, wParam, lParam);
        break;
    case WM_TIMER:
        if (box && wParam == kTypingTimer) {
            SendTyping(*box);
            return 0;
        }
        break;
    case WM_GETDLGCODE:
        if (box && TakesReturn(*box) && IsReturnDown(reinterpret_cast<MSG*>(lParam)))
            return CallOld(Window, Msg, wParam, lParam) | DLGC_WANTALLKEYS;
        break;
    case WM_KEYDOWN:
        if (box && wParam == VK_RETURN && TakesReturn(*box)) {
            StopTyping(*box);
            box->Native()->SwallowReturnChar = true;
            box->Change();
            return 0;
        }
        break;
    case WM_CHAR:
        if (box && wParam == L'\r' && box->Native()->SwallowReturnChar) {
            box->Native()->SwallowReturnChar = false;
            return 0;
        }
        break;
    default:
        break;
    }
    return CallOld(Window, Msg, wParam, lParam);
}

// The rows of a combo box's drop-down list.
constexpr int kDropDownCount = 8;

// The memo passes Tab on to the dialog keys instead of typing a tab.
LRESULT CALLBACK MemoProc(HWND Window, UINT Msg, WPARAM wParam, LPARAM lParam) {
    LRESULT result = CallOld(Window, Msg, wParam, lParam);
    if (Msg == WM_GETDLGCODE) {
        result &= ~DLGC_WANTTAB;
        const auto* msg = reinterpret_cast<const MSG*>(lParam);
        if (msg && msg->message == WM_KEYDOWN && msg->wParam == VK_TAB) result &= ~DLGC_WANTALLKEYS;
    }
    return result;
}

// The memo's word breaks for wrapping: at blanks, tabs and line ends, as the
// control's classic rule. Given, the control asks it about the line being
// wrapped only; without it Wine's control works out the word breaks of the
// whole text afresh after every change, some 16 MB at a time for a full reply
// area, which the process's memory showed as a peak at every block.
int CALLBACK MemoWordBreak(LPWSTR Text, int Current, int Length, int Code) {
    const auto blank = [&](int i) {
        return Text[i] == L' ' || Text[i] == L'\t' || Text[i] == L'\r' || Text[i] == L'\n';
    };
    switch (Code) {
    case WB_ISDELIMITER:
        return Current >= 0 && Current < Length && blank(Current);
    case WB_LEFT: {
        // The start of the word before Current.
        int i = std::min(Current, Length);
        while (i > 0 && blank(i - 1)) --i;
        while (i > 0 && !blank(i - 1)) --i;
        return i;
    }
    case WB_RIGHT: {
        // The start of the word after Current.
        int i = std::max(Current, 0);
        while (i < Length && !blank(i)) ++i;
        while (i < Length && blank(i)) ++i;
        return i;
    }
    default:
        return 0;
    }
}

HWND CreateChild(TForm* Form, const wchar_t* Class, DWORD Style, DWORD ExStyle, int Id) {
    HWND window =
        CreateWindowExW(ExStyle, Class, L"", WS_CHILD | WS_VISIBLE | Style, 0, 0, 0, 0,
                        static_cast<HWND>(Form->Handle()),
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(Id)), Instance(), nullptr);
    if (!window) throw Exception("Cannot create a control window");
    return window;
}

// A combo box's dropped list as wide as its longest item in the box's font
// (with the list's frame, its scroll bar and the items' margins), and never
// narrower than the box: so no item is cut, at any density.
void FitDroppedWidth(HWND Box) {
    const int count = static_cast<int>(SendMessageW(Box, CB_GETCOUNT, 0, 0));
    HDC dc = GetDC(Box);
    if (!dc) return;
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(Box, WM_GETFONT, 0, 0)));
    int widest = 0;
    for (int i = 0; i < count; ++i) {
        const auto length = SendMessageW(Box, CB_GETLBTEXTLEN, i, 0);
        if (length == CB_ERR || length <= 0) continue;
        std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
        SendMessageW(Box, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text.data()));
        SIZE size{};
        GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(length), &size);
        widest = std::max(widest, static_cast<int>(size.cx));
    }
    SelectObject(dc, old);
    ReleaseDC(Box, dc);
    RECT box{};
    GetWindowRect(Box, &box);
    const int needed = widest + 2 * GetSystemMetrics(SM_CXEDGE) + GetSystemMetrics(SM_CXVSCROLL) +
                       2 * GetSystemMetrics(SM_CXBORDER) + 6;
    // Down to the box's width first: some boxes (Wine's) take a new width
    // only when it is no less than the one set before, and a font made
    // smaller to fit the captions narrows the list.
    SendMessageW(Box, CB_SETDROPPEDWIDTH, 1, 0);
    SendMessageW(Box, CB_SETDROPPEDWIDTH, std::max<int>(needed, box.right - box.left), 0);
}

// On a screen of another density (defined with the form below).
void Rescale(TForm& Form, int PixelsPerInch, const RECT& Suggested);

// The items of a combo box.
class TComboItems : public TStrings {
public:
    explicit TComboItems(TControl::TNative& Native) : FNative(Native) {}
    int Count() const override {
        return static_cast<int>(SendMessageW(FNative.Window, CB_GETCOUNT, 0, 0));
    }
    std::string Strings(int Index) const override {
        const auto length = SendMessageW(FNative.Window, CB_GETLBTEXTLEN, Index, 0);
        if (length == CB_ERR) return {};
        std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
        SendMessageW(FNative.Window, CB_GETLBTEXT, Index, reinterpret_cast<LPARAM>(text.data()));
        text.resize(static_cast<std::size_t>(length));
        return Utf8(text);
    }
    void Add(const std::string& S) override {
        const std::wstring text = Wide(S);
        Set([&] {
            SendMessageW(FNative.Window, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
        });
    }
    void Delete(int Index) override {
        Set([&] { SendMessageW(FNative.Window, CB_DELETESTRING, Index, 0); });
    }
    void Clear() override {
        Set([&] { SendMessageW(FNative.Window, CB_RESETCONTENT, 0, 0); });
    }

private:
    template <class F>
    void Set(F Change) {
        FNative.Setting = true;
        Change();
        FNative.Setting = false;
        FitDroppedWidth(FNative.Window);
    }
    TControl::TNative& FNative;
};

// The lines of a memo. The edit control joins them with CR LF and counts
// wrapped rows as lines, so the line lengths are kept here, taken afresh from
// the control's text after every change that is not the program's own (the
// operator's typing, reported by EN_CHANGE).
class TMemoLines : public TStrings {
public:
    explicit TMemoLines(HWND Edit) : FEdit(Edit) {}
    int Count() const override {
        Resync();
        return static_cast<int>(FLengths.size());
    }
    std::string Strings(int Index) const override {
        if (Index < 0 || Index >= Count()) return {};
        const std::wstring text = WindowText(FEdit);
        const std::size_t start = Offset(Index);
        return Utf8(text.substr(start, FLengths[static_cast<std::size_t>(Index)]));
    }
    void Add(const std::string& S) override {
        Resync();
        std::wstring line = Wide(S);
        const std::size_t length = line.size();
        if (!FLengths.empty()) line.insert(0, L"\r\n");
        const int end = GetWindowTextLengthW(FEdit);
        Set([&] {
            SendMessageW(FEdit, EM_SETSEL, end, end);
            SendMessageW(FEdit, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(line.c_str()));
            SendMessageW(FEdit, EM_SCROLLCARET, 0, 0);
        });
        FLengths.push_back(length);
    }
    void Delete(int Index) override {
        if (Index < 0 || Index >= Count()) return;
        const auto i = static_cast<std::size_t>(Index);
        std::size_t start = Offset(Index);
        std::size_t end = start + FLengths[i];
        if (i + 1 < FLengths.size())
            end += 2;  // and the line end after it
        else if (i > 0)
            start -= 2;  // the last line: the line end before it
        Set([&] {
            SendMessageW(FEdit, EM_SETSEL, static_cast<WPARAM>(start), static_cast<LPARAM>(end));
            SendMessageW(FEdit, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(L""));
        });
        FLengths.erase(FLengths.begin() + Index);
    }
    void Clear() override {
        Set([&] { SetWindowTextW(FEdit, L""); });
        FLengths.clear();
        FStale = false;
    }
    // Text with its lines joined by LF.
    void SetText(const std::string& Text) {
        std::wstring wide;
        for (wchar_t c : Wide(Text)) {
            if (c == L'\n') wide += L'\r';
            wide += c;
        }
        Set([&] { SetWindowTextW(FEdit, wide.c_str()); });
        FStale = true;
    }
    // The control's text changed: the operator's edit unless the program is
    // changing it.
    void Changed() {
        if (!FSetting) FStale = true;
    }

private:
    template <class F>
    void Set(F Change) {
        FSetting = true;
        Change();
        FSetting = false;
    }
    // The lengths of the lines of the control's text, after a change that did
    // not go through Add, Delete or Clear.
    void Resync() const {
        if (!FStale) return;
        FStale = false;
        FLengths.clear();
        const std::wstring text = WindowText(FEdit);
        if (text.empty()) return;
        std::size_t start = 0;
        while (true) {
            const std::size_t end = text.find(L"\r\n", start);
            FLengths.push_back((end == std::wstring::npos ? text.size() : end) - start);
            if (end == std::wstring::npos) break;
            start = end + 2;
        }
    }
    std::size_t Offset(int Index) const {
        std::size_t offset = 0;
        for (int i = 0; i < Index; ++i) offset += FLengths[static_cast<std::size_t>(i)] + 2;
        return offset;
    }
    HWND FEdit;
    mutable std::deque<std::size_t> FLengths;
    mutable bool FStale = false;
    bool FSetting = false;
};

LRESULT CALLBACK FormProc(HWND Window, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (Msg == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(Window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    TForm* form = FormOf(Window);
    switch (Msg) {
    case WM_COMMAND: {
        TControl* control = ControlOf(reinterpret_cast<HWND>(lParam));
        const WORD code = HIWORD(wParam);
        if (auto* button = dynamic_cast<TButton*>(control); button && code == BN_CLICKED) {
            button->Click();
            return 0;
        }
        if (auto* memo = dynamic_cast<TMemo*>(control); memo && code == EN_CHANGE) {
            static_cast<TMemoLines&>(memo->Lines()).Changed();
            return 0;
        }
        if (auto* box = dynamic_cast<TComboBox*>(control); box && !box->Native()->Setting) {
            if (code == CBN_EDITCHANGE) {
                if (box->TypingDelay() > 0) {
                    box->Native()->TypingPending = true;
                    SetTimer(box->Native()->Window, kTypingTimer,
                             static_cast<UINT>(box->TypingDelay()), nullptr);
                } else {
                    box->Change();
                }
                return 0;
            }
            if (code == CBN_SELCHANGE) {
                StopTyping(*box);
                // The edit shows the picked item only after this
                // notification: put it there first, as OnChange reads it.
                const int index = box->ItemIndex();
                if (index >= 0) {
                    box->Native()->Setting = true;
                    SetWindowTextW(box->Native()->Window,
                                   Wide(box->Items().Strings(index)).c_str());
                    box->Native()->Setting = false;
                }
                box->Change();
                return 0;
            }
        }
        break;
    }
    case WM_CLOSE:
        if (form) form->Close();
        return 0;
    case WM_DPICHANGED:
        if (form) {
            Rescale(*form, LOWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
            return 0;
        }
        break;
    default:
        break;
    }
    return DefWindowProcW(Window, Msg, wParam, lParam);
}

LRESULT CALLBACK QueueProc(HWND Window, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (Msg == WM_QUEUED_PROC) {
        std::unique_ptr<std::function<void()>> proc(
            reinterpret_cast<std::function<void()>*>(lParam));
        Forms::Guarded(*proc);
        return 0;
    }
    return DefWindowProcW(Window, Msg, wParam, lParam);
}

// The queue window of the application, readable from any thread.
std::atomic<HWND> QueueWindow{nullptr};

void RegisterClasses() {
    static const bool registered = [] {
        INITCOMMONCONTROLSEX controls{sizeof(controls),
                                      ICC_BAR_CLASSES | ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES};
        InitCommonControlsEx(&controls);
        WNDCLASSEXW form{};
        form.cbSize = sizeof(form);
        form.lpfnWndProc = FormProc;
        form.hInstance = Instance();
        form.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the arrow
        form.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));      // the application icon
        form.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        form.lpszClassName = kFormClass;
        RegisterClassExW(&form);
        WNDCLASSEXW queue{};
        queue.cbSize = sizeof(queue);
        queue.lpfnWndProc = QueueProc;
        queue.hInstance = Instance();
        queue.lpszClassName = kQueueClass;
        RegisterClassExW(&queue);
        return true;
    }();
    (void)registered;
}

HWND FormWindow(TForm* Form) { return static_cast<HWND>(Form->Handle()); }

}  // namespace

// ---- Texts -------------------------------------------------------------------

std::wstring FormsWin32::Wide(const std::string& Text) {
    if (Text.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), wide.data(), n);
    return wide;
}

std::string FormsWin32::Utf8(const wchar_t* Text, int Length) {
    if (Length <= 0) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, Text, Length, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, Text, Length, text.data(), n, nullptr, nullptr);
    return text;
}

std::string FormsWin32::Utf8(const std::wstring& Text) {
    return Utf8(Text.data(), static_cast<int>(Text.size()));
}

std::wstring FormsWin32::WindowText(HWND Window) {
    const int length = GetWindowTextLengthW(Window);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const int got = GetWindowTextW(Window, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(std::max(0, got)));
    return text;
}

int FormsWin32::Scaled(const TForm* Form, int Value) {
    if (!Form) return Value;
    return MulDiv(Value, Form->Native()->PixelsPerInch, kDesignPixelsPerInch);
}

TControl* FormsWin32::ControlOf(HWND Window) {
    return Window ? static_cast<TControl*>(GetPropW(Window, kControlProp)) : nullptr;
}

void FormsWin32::HandleMessage(MSG& Msg) {
    HWND root = Msg.hwnd ? GetAncestor(Msg.hwnd, GA_ROOT) : nullptr;
    wchar_t name[32] = {};
    if (root && GetClassNameW(root, name, 32) && lstrcmpW(name, kFormClass) == 0 &&
        IsDialogMessageW(root, &Msg))
        return;
    TranslateMessage(&Msg);
    DispatchMessageW(&Msg);
}

// ---- TControl ----------------------------------------------------------------

TControl::TControl(TForm* AOwner)
    : TComponent(AOwner), FNative(std::make_unique<TNative>()), FForm(AOwner) {
    FForm->FControls.push_back(this);
    FNative->Id = 100 + static_cast<int>(FForm->FControls.size());
}

// The native window belongs to the form's window, which destroys it.
TControl::~TControl() {
    if (FForm) {
        auto& controls = FForm->FControls;
        controls.erase(std::remove(controls.begin(), controls.end(), this), controls.end());
    }
}

void TControl::SetBounds(int Left, int Top, int Width, int Height) {
    // The design's place, scaled to the screen: each edge from its own
    // design value, so that controls that meet in the design still meet.
    FNative->Design = {Left, Top, Width, Height};
    FNative->Placed = true;
    const int left = Scaled(FForm, Left), top = Scaled(FForm, Top);
    const int width = Scaled(FForm, Left + Width) - left;
    const int height = Scaled(FForm, Top + Height) - top;
    if (FNative->Edit) {
        // A combo box's window height includes its dropped list.
        FNative->ClosedHeight = height;
        const int item = FNative->ItemHeight > 0 ? FNative->ItemHeight : height;
        MoveWindow(FNative->Window, left, top, width, height + kDropDownCount * item + 2, TRUE);
        return;
    }
    MoveWindow(FNative->Window, left, top, width, height, TRUE);
}

TRect TControl::BoundsRect() const {
    RECT r{};
    GetWindowRect(FNative->Window, &r);
    MapWindowPoints(nullptr, FormWindow(FForm), reinterpret_cast<POINT*>(&r), 2);
    return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

void TControl::SetFocus() { ::SetFocus(FNative->Window); }

bool TControl::Focused() const {
    HWND focus = GetFocus();
    return focus && (focus == FNative->Window || IsChild(FNative->Window, focus));
}

void* TControl::Handle() const { return FNative->Window; }

// ---- TButton -----------------------------------------------------------------

TButton::TButton(TForm* AOwner) : TControl(AOwner) {
    FNative->Window = CreateChild(AOwner, L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 0, FNative->Id);
    SetPropW(FNative->Window, kControlProp, this);
}

std::string TButton::Caption() const { return Utf8(WindowText(FNative->Window)); }
void TButton::SetCaption(const std::string& Value) {
    SetWindowTextW(FNative->Window, Wide(Value).c_str());
}

// ---- TComboBox ---------------------------------------------------------------

TComboBox::TComboBox(TForm* AOwner) : TControl(AOwner) {
    FNative->Window =
        CreateChild(AOwner, L"COMBOBOX", CBS_DROPDOWN | CBS_AUTOHSCROLL | WS_VSCROLL | WS_TABSTOP,
                    0, FNative->Id);
    SetPropW(FNative->Window, kControlProp, this);
    Subclass(FNative->Window, ComboProc);
    COMBOBOXINFO info{};
    info.cbSize = sizeof(info);
    if (GetComboBoxInfo(FNative->Window, &info) && info.hwndItem) {
        FNative->Edit = info.hwndItem;
        SetPropW(FNative->Edit, kControlProp, this);
        Subclass(FNative->Edit, ComboProc);
    }
    FItems = std::make_unique<TComboItems>(*FNative);
}

TComboBox::~TComboBox() = default;

std::string TComboBox::Text() const { return Utf8(WindowText(FNative->Window)); }

void TComboBox::SetText(const std::string& Value) {
    StopTyping(*this);
    FNative->Setting = true;
    SetWindowTextW(FNative->Window, Wide(Value).c_str());
    FNative->Setting = false;
}

bool TComboBox::TypingPending() const { return FNative->TypingPending; }
void TComboBox::CancelTyping() { StopTyping(*this); }

int TComboBox::ItemIndex() const {
    return static_cast<int>(SendMessageW(FNative->Window, CB_GETCURSEL, 0, 0));
}

void TComboBox::SetItemIndex(int Value) {
    StopTyping(*this);
    FNative->Setting = true;
    SendMessageW(FNative->Window, CB_SETCURSEL, Value, 0);
    FNative->Setting = false;
}

void TComboBox::SetItemHeight(int Value) {
    FNative->DesignItemHeight = Value;
    FNative->ItemHeight = Scaled(Form(), Value);
    SendMessageW(FNative->Window, CB_SETITEMHEIGHT, 0, FNative->ItemHeight);
}

int TComboBox::ItemHeight() const {
    return static_cast<int>(SendMessageW(FNative->Window, CB_GETITEMHEIGHT, 0, 0));
}

// ---- TMemo -------------------------------------------------------------------

TMemo::TMemo(TForm* AOwner) : TControl(AOwner) {
    FNative->Window = CreateChild(
        AOwner, L"EDIT", ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | WS_VSCROLL | WS_TABSTOP,
        WS_EX_CLIENTEDGE, FNative->Id);
    SetPropW(FNative->Window, kControlProp, this);
    // ES_WANTRETURN: Enter types a line break, also under the dialog keys.
    // No limit but memory (the default is 30,000 characters); the console
    // bounds what it keeps itself.
    SendMessageW(FNative->Window, EM_SETLIMITTEXT, 0, 0);
    Subclass(FNative->Window, MemoProc);
    SendMessageW(FNative->Window, EM_SETWORDBREAKPROC, 0, reinterpret_cast<LPARAM>(MemoWordBreak));
    FLines = std::make_unique<TMemoLines>(FNative->Window);
}

TMemo::~TMemo() = default;

std::string TMemo::Text() const {
    std::string text = Utf8(WindowText(FNative->Window));
    std::string joined;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) joined += text[i];
    return joined;
}

void TMemo::SetText(const std::string& Value) { static_cast<TMemoLines&>(*FLines).SetText(Value); }

// ---- TStatusBar --------------------------------------------------------------

TStatusBar::TStatusBar(TForm* AOwner) : TControl(AOwner) {
    FNative->Window = CreateChild(AOwner, STATUSCLASSNAMEW,
                                  CCS_NOPARENTALIGN | CCS_NORESIZE | CCS_NODIVIDER, 0, FNative->Id);
    SetPropW(FNative->Window, kControlProp, this);
}

// The panels' edges at the form's density; the widths are the design's.
static void ApplyPanels(TStatusBar& Bar) {
    const std::vector<int>& widths = Bar.Native()->PanelWidths;
    std::vector<int> edges;
    int right = 0;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        right += Scaled(Bar.Form(), widths[i]);
        edges.push_back(i + 1 == widths.size() ? -1 : right);
    }
    SendMessageW(Bar.Native()->Window, SB_SETPARTS, edges.size(),
                 reinterpret_cast<LPARAM>(edges.data()));
}

void TStatusBar::AddPanel(int Width) {
    FWidths.push_back(Width);
    FNative->PanelWidths.push_back(Width);
    ApplyPanels(*this);
}

std::string TStatusBar::PanelText(int Index) const {
    const auto length = LOWORD(SendMessageW(FNative->Window, SB_GETTEXTLENGTHW, Index, 0));
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    SendMessageW(FNative->Window, SB_GETTEXTW, Index, reinterpret_cast<LPARAM>(text.data()));
    text.resize(length);
    return Utf8(text);
}

void TStatusBar::SetPanelText(int Index, const std::string& Text) {
    const std::wstring text = Wide(Text);
    SendMessageW(FNative->Window, SB_SETTEXTW, Index, reinterpret_cast<LPARAM>(text.c_str()));
}

TRect TStatusBar::PanelRect(int Index) const {
    RECT r{};
    SendMessageW(FNative->Window, SB_GETRECT, Index, reinterpret_cast<LPARAM>(&r));
    // The part rectangles leave out the bar's borders; the panel's place is
    // from its left edge to the next one's.
    int left = 0;
    for (int i = 0; i < Index; ++i) left += Scaled(Form(), FWidths[static_cast<std::size_t>(i)]);
    RECT bar{};
    GetClientRect(FNative->Window, &bar);
    const bool last = Index + 1 == PanelCount();
    const int width =
        last ? bar.right - left : Scaled(Form(), FWidths[static_cast<std::size_t>(Index)]);
    return {left, 0, width, r.bottom + r.top};
}

// ---- TForm -------------------------------------------------------------------

namespace {
void ApplyFrame(TForm::TNative& Native) {
    SetWindowLongPtrW(Native.Window, GWL_STYLE, static_cast<LONG_PTR>(Native.Style));
    SetWindowLongPtrW(Native.Window, GWL_EXSTYLE,
                      static_cast<LONG_PTR>(Native.ExStyle & ~WS_EX_TOPMOST));
    RECT r{0, 0, Native.ClientWidth, Native.ClientHeight};
    AdjustWindowRectEx(&r, Native.Style, FALSE, Native.ExStyle);
    SetWindowPos(Native.Window, (Native.ExStyle & WS_EX_TOPMOST) ? HWND_TOPMOST : HWND_NOTOPMOST, 0,
                 0, r.right - r.left, r.bottom - r.top,
                 SWP_NOMOVE | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}
}  // namespace

TForm::TForm(TComponent* AOwner) : TComponent(AOwner), FNative(std::make_unique<TNative>()) {
    RegisterClasses();
    FNative->Style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
    FNative->ExStyle = WS_EX_CONTROLPARENT;
    HDC screen = GetDC(nullptr);
    if (const int dpi = GetDeviceCaps(screen, LOGPIXELSY); dpi > 0) FNative->PixelsPerInch = dpi;
    ReleaseDC(nullptr, screen);
    FNative->Window =
        CreateWindowExW(FNative->ExStyle, kFormClass, L"", FNative->Style, CW_USEDEFAULT,
                        CW_USEDEFAULT, 300, 200, nullptr, nullptr, Instance(), this);
    if (!FNative->Window) throw Exception("Cannot create the form's window");
}

TForm::~TForm() {
    ReleaseControls();
    if (FNative->Window) DestroyWindow(FNative->Window);
    if (FNative->Font) DeleteObject(FNative->Font);
    if (FNative->Icon) DestroyIcon(FNative->Icon);
}

void TForm::SetIcon(const std::string& Png) {
    // The system reads an icon image in PNG as it reads one from a resource.
    auto* bytes = reinterpret_cast<PBYTE>(const_cast<char*>(Png.data()));
    HICON icon = CreateIconFromResourceEx(bytes, static_cast<DWORD>(Png.size()), TRUE, 0x00030000,
                                          0, 0, LR_DEFAULTCOLOR);
    if (!icon) return;
    SendMessageW(FNative->Window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    SendMessageW(FNative->Window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    if (FNative->Icon) DestroyIcon(FNative->Icon);
    FNative->Icon = icon;
}

void TForm::SetName(std::string Value) { FName = std::move(Value); }

std::string TForm::Caption() const { return Utf8(WindowText(FNative->Window)); }
void TForm::SetCaption(const std::string& Value) {
    SetWindowTextW(FNative->Window, Wide(Value).c_str());
}

void TForm::SetClientSize(int Width, int Height) {
    FNative->DesignWidth = Width;
    FNative->DesignHeight = Height;
    FNative->ClientWidth = Scaled(this, Width);
    FNative->ClientHeight = Scaled(this, Height);
    ApplyFrame(*FNative);
}

void TForm::SetBorderStyle(TFormBorderStyle Value) {
    if (Value == bsToolWindow) {
        // Caption and close box, no sizing frame, no minimise or maximise
        // box; still a button on the task bar.
        FNative->Style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
        FNative->ExStyle |= WS_EX_TOOLWINDOW | WS_EX_APPWINDOW;
    } else {
        FNative->Style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
        FNative->ExStyle &= ~(WS_EX_TOOLWINDOW | WS_EX_APPWINDOW);
    }
    ApplyFrame(*FNative);
}

void TForm::SetFormStyle(TFormStyle Value) {
    if (Value == fsStayOnTop)
        FNative->ExStyle |= WS_EX_TOPMOST;
    else
        FNative->ExStyle &= ~WS_EX_TOPMOST;
    ApplyFrame(*FNative);
}

void TForm::SetFont(const std::string& Name, int Points) {
    FFontName = Name;
    FFontPoints = Points;
}

// The dialog font: the face wanted at its size in points (so its height
// in pixels follows the form's pixels per inch, as the controls' sizes do),
// made smaller (to 6 points) only if a caption would not fit its button, as
// where the face is a wider stand-in. Given to every control but the status
// bar; at the creation, and again when the form moves to a screen of
// another density.
static void FitFont(TForm::TNative& Native, const std::vector<TControl*>& Controls) {
    // The font in use goes only once every control has the new one.
    const HFONT previous = std::exchange(Native.Font, nullptr);
    HDC screen = GetDC(nullptr);
    const int dpi = Native.PixelsPerInch;
    for (double points = Native.FontPoints; points >= 6.0; points -= 0.5) {
        if (Native.Font) DeleteObject(Native.Font);
        Native.Font = CreateFontW(-static_cast<int>(points * dpi / 72.0 + 0.5), 0, 0, 0, FW_NORMAL,
                                  FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                                  CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                                  Wide(Native.FontName).c_str());
        HGDIOBJ old = SelectObject(screen, Native.Font);
        TEXTMETRICW metrics{};
        GetTextMetricsW(screen, &metrics);
        bool fits = true;
        for (TControl* control : Controls) {
            auto* button = dynamic_cast<TButton*>(control);
            if (!button) continue;
            const std::wstring caption = Wide(button->Caption());
            SIZE size{};
            GetTextExtentPoint32W(screen, caption.c_str(), static_cast<int>(caption.size()), &size);
            const TRect place = button->BoundsRect();
            fits = fits && metrics.tmHeight <= place.Height &&
                   size.cx + 2 * GetSystemMetrics(SM_CXEDGE) + 2 <= place.Width;
        }
        SelectObject(screen, old);
        if (fits) break;
    }
    ReleaseDC(nullptr, screen);
    for (TControl* control : Controls) {
        // The status bar keeps the system's status-bar font.
        if (dynamic_cast<TStatusBar*>(control)) continue;
        SendMessageW(static_cast<HWND>(control->Handle()), WM_SETFONT,
                     reinterpret_cast<WPARAM>(Native.Font), TRUE);
        // A combo box sizes itself by its font: it keeps the heights it was
        // given.
        if (auto* box = dynamic_cast<TComboBox*>(control)) {
            TControl::TNative& native = *box->Native();
            FitDroppedWidth(native.Window);  // in the font it now has
            if (native.ItemHeight > 0)
                SendMessageW(native.Window, CB_SETITEMHEIGHT, 0, native.ItemHeight);
            // The field's height by the difference seen (a few rounds: what
            // the box reads back may differ from what it was given).
            int request = static_cast<int>(SendMessageW(native.Window, CB_GETITEMHEIGHT, -1, 0));
            for (int round = 0; round < 3 && native.ClosedHeight > 0 && request > 0; ++round) {
                const int shown = box->BoundsRect().Height;
                if (shown == native.ClosedHeight) break;
                request += native.ClosedHeight - shown;
                SendMessageW(native.Window, CB_SETITEMHEIGHT, -1, request);
            }
        }
    }
    if (previous) DeleteObject(previous);
}

// The form on a screen of another density (WM_DPICHANGED): every length of
// the design scaled anew, as at the creation, and the font fitted again; the
// window goes where the system suggests.
namespace {
void Rescale(TForm& Form, int PixelsPerInch, const RECT& Suggested) {
    TForm::TNative& native = *Form.Native();
    if (PixelsPerInch <= 0 || PixelsPerInch == native.PixelsPerInch) return;
    native.PixelsPerInch = PixelsPerInch;
    for (TControl* control : Form.Controls()) {
        TControl::TNative& place = *control->Native();
        if (place.Edit && place.ItemHeight > 0)
            place.ItemHeight = MulDiv(place.DesignItemHeight, PixelsPerInch, kDesignPixelsPerInch);
        if (place.Placed)
            control->SetBounds(place.Design.Left, place.Design.Top, place.Design.Width,
                               place.Design.Height);
        if (auto* bar = dynamic_cast<TStatusBar*>(control)) ApplyPanels(*bar);
    }
    if (native.DesignWidth > 0) Form.SetClientSize(native.DesignWidth, native.DesignHeight);
    FitFont(native, Form.Controls());
    SetWindowPos(native.Window, nullptr, Suggested.left, Suggested.top, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}
}  // namespace

void TForm::DoCreate() {
    HWND form = FNative->Window;
    FNative->FontName = FFontName;
    FNative->FontPoints = FFontPoints;
    FitFont(*FNative, FControls);
    // The hint: one tool-tip control for the form and all its controls.
    if (FShowHint) {
        FNative->ToolTip =
            CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                            WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT, CW_USEDEFAULT,
                            CW_USEDEFAULT, CW_USEDEFAULT, form, nullptr, Instance(), nullptr);
        std::wstring hint = Wide(FHint);
        auto add = [&](HWND window) {
            TOOLINFOW tool{};
            tool.cbSize = TTTOOLINFOW_V2_SIZE;
            tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
            tool.hwnd = form;
            tool.uId = reinterpret_cast<UINT_PTR>(window);
            tool.lpszText = hint.data();
            SendMessageW(FNative->ToolTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
        };
        add(form);
        for (TControl* control : FControls) {
            add(static_cast<HWND>(control->Handle()));
            if (HWND edit = control->Native()->Edit) add(edit);
        }
    }
    if (FPosition == poScreenCenter) {
        RECT area{}, frame{};
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
        GetWindowRect(form, &frame);
        RECT client{};
        GetClientRect(form, &client);
        POINT origin{0, 0};
        ClientToScreen(form, &origin);
        // The client area's centre on the work area's centre.
        const int left =
            (area.left + area.right) / 2 - (client.right / 2) - (origin.x - frame.left);
        const int top = (area.top + area.bottom) / 2 - (client.bottom / 2) - (origin.y - frame.top);
        SetWindowPos(form, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    if (FOnCreate) Forms::Guarded([&] { FOnCreate(this); });
}

void TForm::Show() {
    ShowWindow(FNative->Window, SW_SHOW);
    SetForegroundWindow(FNative->Window);
    // The first control of the tab order takes the focus.
    if (HWND first = GetNextDlgTabItem(FNative->Window, nullptr, FALSE)) ::SetFocus(first);
}

void TForm::Hide() { ShowWindow(FNative->Window, SW_HIDE); }
bool TForm::Visible() const { return IsWindowVisible(FNative->Window) != FALSE; }

bool TForm::Close() {
    if (!CloseQuery()) return false;
    Hide();
    if (Application && Application->MainForm() == this) PostQuitMessage(0);
    return true;
}

void* TForm::Handle() const { return FNative->Window; }

// ---- TApplication ------------------------------------------------------------

TApplication::TApplication(int&, char**) : FNative(std::make_unique<TNative>()) {
    RegisterClasses();
    FNative->QueueWindow = CreateWindowExW(0, kQueueClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                           nullptr, Instance(), nullptr);
    QueueWindow = FNative->QueueWindow;
    Application = this;
}

TApplication::~TApplication() {
    FMainForm.reset();
    QueueWindow = nullptr;
    // Calls still queued are dropped with their messages.
    MSG msg;
    while (PeekMessageW(&msg, FNative->QueueWindow, WM_QUEUED_PROC, WM_QUEUED_PROC, PM_REMOVE))
        delete reinterpret_cast<std::function<void()>*>(msg.lParam);
    DestroyWindow(FNative->QueueWindow);
    if (Application == this) Application = nullptr;
}

void TApplication::SetMainForm(std::unique_ptr<TForm> Form) { FMainForm = std::move(Form); }

int TApplication::Run() {
    int result = 0;
    if (FMainForm) {
        FMainForm->Show();
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) HandleMessage(msg);
        if (msg.message == WM_QUIT) result = static_cast<int>(msg.wParam);
    }
    FMainForm.reset();
    return result;
}

void TApplication::ProcessMessages() {
    MSG msg;
    for (int i = 0; i < 256 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
        if (msg.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        HandleMessage(msg);
    }
}

void TApplication::ShowException(const std::string& Message) { Forms::ShowErrorBox(Message); }

// ---- Boxes -------------------------------------------------------------------

namespace {
void ShowBox(const std::string& Text, UINT Type, HWND Owner) {
    const std::wstring title = Wide(Forms::ProgramName());
    MessageBoxW(Owner, Wide(Text).c_str(), title.c_str(),
                Type | MB_OK | (Owner ? MB_APPLMODAL : MB_TASKMODAL));
}
}  // namespace

void ShowMessage(const std::string& Text) { ShowBox(Text, 0, GetActiveWindow()); }

namespace Forms {

void ShowErrorBox(const std::string& Message) {
    HWND owner = GetActiveWindow();
    if (Application && Application->MainForm() && Application->MainForm()->Visible())
        owner = static_cast<HWND>(Application->MainForm()->Handle());
    ShowBox(Message, MB_ICONERROR, owner);
}

std::string ProgramName() {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring name(path, n);
    const std::size_t slash = name.find_last_of(L"\\/");
    if (slash != std::wstring::npos) name.erase(0, slash + 1);
    const std::size_t dot = name.find_last_of(L'.');
    if (dot != std::wstring::npos && dot > 0) name.erase(dot);
    return Utf8(name);
}

void Queue(std::function<void()> Proc) {
    HWND window = QueueWindow;
    if (!window) return;
    auto* proc = new std::function<void()>(std::move(Proc));
    if (!PostMessageW(window, WM_QUEUED_PROC, 0, reinterpret_cast<LPARAM>(proc))) delete proc;
}

}  // namespace Forms
