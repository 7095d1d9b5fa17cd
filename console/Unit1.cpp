#include "console/Unit1.h"

#include "console/PortProbe.h"
#include "console/ProgramIcon.h"
#include "platform/ports/PortState.h"
#include "protocol/HexText.h"

// ---- Unit-wide state ---------------------------------------------------------

TForm1* Form1 = nullptr;
TComm32* Comm = nullptr;
std::atomic<bool> PortOpened{false};
std::atomic<bool> RequestSent{false};
UINT StatusTimerId = 0;
const Cardinal DefaultBaudRate = 115200;

namespace console {

const char* const kCaption = "  kelm_Test projector Mitsubishielectric EW270U";
const char* const kHint = "посылка жестко забита";
const char* const kStartupMessage =
    "Тестовый запросчик-монитор проектора Mitsubishielectric EW270U\nАвтор: Тервалд";
const char* const kRequestSent = "запрос отослан...";
const char* const kRequestNotSent = "запрос не отослан!";
const char* const kConnected = "connected!";
const char* const kNotConnected = "not connected...";
const char* const kOpenFailure = "Ошибка открытия порта";
const char* const kNoPortFound = "no serial port found (COM1 to COM32 were looked at)";

}  // namespace console

using Forms::Guarded;

// ---- TForm1: construction ----------------------------------------------------

TForm1::TForm1(TComponent* Owner) : TForm(Owner) {
    // The global names the window from the start, before FormCreate runs.
    Form1 = this;

    SetName("Form1");
    SetBorderStyle(bsToolWindow);
    SetFormStyle(fsStayOnTop);
    SetPosition(poScreenCenter);
    SetCaption(console::kCaption);
    SetClientSize(369, 171);
    SetFont("Tahoma", 8);
    SetHint(console::kHint);
    SetShowHint(true);
    SetIcon(std::string(console::ProgramIcon()));
    SetOnCreate([this](TObject* Sender) { FormCreate(Sender); });
    SetOnCloseQuery([this](TObject* Sender, bool& CanClose) { FormCloseQuery(Sender, CanClose); });

    // Controls in tab order; the request buttons from their catalogue rows.
    txt1 = new TMemo(this);
    txt1->SetName("txt1");
    txt1->SetBounds(8, 8, 193, 92);
    txt1->Lines().Add("тут ответ...");

    MakeRequestButtons(1, 1);

    lcom = MakeComboBox("lcom", 8, 106, 193, 21);
    lcom->SetText("COM1");
    // A typed port name opens once the typing pauses (or on Enter), not at
    // every keystroke with each partial name; a pick opens at once.
    lcom->SetTypingDelay(console::kPortTypingDelay);

    StatusBar1 = new TStatusBar(this);
    StatusBar1->SetName("StatusBar1");
    StatusBar1->SetBounds(0, 152, 369, 19);
    StatusBar1->AddPanel(200);
    StatusBar1->AddPanel(50);

    MakeRequestButtons(2, 6);
    cb = MakeButton("cb", "send command", 103, 128, 97, 20, &TForm1::cbClick);

    cmb = MakeComboBox("cmb", 8, 128, 89, 21);
    // Editing or picking a command only changes what "send command" sends:
    // the link and the replies shown stay as they are.
    cmb->SetOnChange(nullptr);
    for (const char* command : console::kCommands) cmb->Items().Add(command);
    cmb->SetItemIndex(0);

    MakeRequestButtons(7, 18);

    // Hint, font and place, then FormCreate.
    DoCreate();
}

TButton* TForm1::MakeButton(const char* Name, const char* Caption, int Left, int Top, int Width,
                            int Height, void (TForm1::*Click)(TObject*)) {
    auto* button = new TButton(this);
    button->SetName(Name);
    button->SetCaption(Caption);
    button->SetBounds(Left, Top, Width, Height);
    button->SetOnClick([this, Click](TObject* Sender) { (this->*Click)(Sender); });
    return button;
}

TComboBox* TForm1::MakeComboBox(const char* Name, int Left, int Top, int Width, int Height) {
    auto* box = new TComboBox(this);
    box->SetName(Name);
    box->SetBounds(Left, Top, Width, Height);
    box->SetItemHeight(console::kComboItemHeight);
    box->SetOnChange([this](TObject* Sender) { lcomChange(Sender); });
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

// ---- Start-up and close ------------------------------------------------------

void TForm1::FormCreate(TObject*) {
    // 1. The port probe.
    lcom->Items().Clear();
    lcom->SetText("");
    for (const std::string& name : console::ProbePorts()) lcom->Items().Add(name);
    // 2, 3. The component, bound to this window.
    Comm = new TComm32(nullptr);
    Comm->SetOnReceiveData([this](TObject* Sender, void* Buffer, Word BufferLength) {
        Guarded([&] { ShowReply(Sender, Buffer, BufferLength); });
    });
    Comm->SetOnRequestHangup([this](TObject* Sender) { Guarded([&] { CommHangup(Sender); }); });
    // 4. The first port found, or nothing.
    if (lcom->Items().Count() > 0)
        lcom->SetItemIndex(0);
    else
        lcom->SetText("");
    // 5. The first open. When it fails the error goes on to the error box in
    // place of the start-up message, but the status timer still starts, so
    // the status bar follows a port the operator opens later.
    try {
        lcomChange(nullptr);
        // No port found: the empty name opened nothing; the error box says so.
        if (lcom->Text().empty())
            throw ECommsError(std::string(console::kOpenFailure) + "\n" + console::kNoPortFound);
    } catch (...) {
        StartStatusTimer();
        throw;
    }
    // 6. The start-up message.
    ShowMessage(console::kStartupMessage);
    // 7. The status timer.
    StartStatusTimer();
}

void TForm1::StartStatusTimer() {
    // Synchronous kill: once timeKillEvent returns, no tick runs on a form
    // that is going away.
    StatusTimerId =
        timeSetEvent(1000, 0, StatusTimerProc, 0, TIME_PERIODIC | TIME_KILL_SYNCHRONOUS);
}

void TForm1::FormCloseQuery(TObject*, bool& CanClose) {
    timeKillEvent(StatusTimerId);
    StatusTimerId = 0;
    CanClose = true;
}

// ---- Port selection and link status ------------------------------------------

void TForm1::lcomChange(TObject*) {
    Comm->ClosePort();
    // Hang-ups the closed port's threads posted before they ended are about
    // that port, not the one opened next.
    DropHangups();
    txt1->Clear();
    FReplyArea.Clear();
    // The port name goes to the open call as typed (UTF-8, the file
    // system's encoding). Opened now, a name still waiting for the typing to
    // pause is not opened again after it.
    lcom->CancelTyping();
    const std::string name = lcom->Text();
    // An empty box names no port: nothing to open, nothing to report.
    if (name.empty()) {
        PortOpened = false;
        return;
    }
    Comm->SetCommPort(name);
    Comm->SetBaudRate(DefaultBaudRate);
    Comm->SetStopBits(1);
    Comm->SetBits(8);
    try {
        PortOpened = Comm->OpenPort();
    } catch (const ECommsError& e) {
        PortOpened = false;
        // The box's first line stays the link's message; the second says why.
        if (std::string(e.what()) == console::kOpenFailure)
            throw ECommsError(std::string(console::kOpenFailure) + "\n" +
                              ports::OpenFailureReason(name));
        throw;
    } catch (...) {
        PortOpened = false;
        throw;
    }
    if (!PortOpened) Comm->ClosePort();
}

void TForm1::CommHangup(TObject*) {
    // The line is lost (the adapter pulled, the server gone): the link is
    // closed, so the status and the next request tell the truth. The replies
    // shown stay; picking the port again, or Enter in the port box, reopens.
    Comm->ClosePort();
    DropHangups();
    PortOpened = false;
}

void TForm1::DropHangups() {
    // Called with the port closed: its threads have ended, so every hang-up
    // they posted is in the queue. A hang-up message carries no buffer.
    if (HWND window = Comm->NotifyWindow()) {
        MSG msg;
        while (PeekMessageA(&msg, window, WM_COMM_HANGUP, WM_COMM_HANGUP, PM_REMOVE)) {
        }
    }
}

void CALLBACK StatusTimerProc(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
    // Runs on the timer's thread: the two steps go to the main thread, which
    // owns the status bar, in one queued call so their order is kept.
    if (!Form1) return;
    Forms::Queue([] {
        TForm1* form = Form1;
        if (!form) return;
        form->StatusBar1->SetPanelText(0,
                                       PortOpened ? console::kConnected : console::kNotConnected);
        if (RequestSent) {
            RequestSent = false;
            form->StatusBar1->SetPanelText(1, "");
        }
    });
}

// ---- Requests and replies ----------------------------------------------------

std::int64_t HexTokenValue(const std::string& Token) { return protocol::HexTokenValue(Token); }

void SendRequest(const std::string& Request, bool HexMode) {
    const std::string bytes =
        HexMode ? protocol::HexTextBytes(Request) : protocol::FramedCommand(Request);
    // The count travels as 16 bits: a longer request is not sent at all
    // rather than cut.
    const bool sent =
        bytes.size() <= 0xFFFF && Comm->SendData(bytes.data(), static_cast<Word>(bytes.size()));
    // Tell "sent" only when the bytes were handed on.
    Form1->StatusBar1->SetPanelText(1, sent ? console::kRequestSent : console::kRequestNotSent);
}

void TForm1::ShowReply(TObject*, void* Buffer, Word BufferLength) {
    // Exactly two lines per block: the hex line, and the text line with any
    // CR or LF inside it shown as a mark.
    const auto* bytes = static_cast<const unsigned char*>(Buffer);
    const std::string hex = protocol::HexLine(bytes, BufferLength);
    const std::string text = protocol::ReplyTextLine(bytes, BufferLength);
    // Past the bound the oldest pairs go, each whole; the newest stays.
    FReplyArea.Append(txt1->Lines(), hex, text, console::ReplyAreaLimit);
}

void TForm1::cbClick(TObject*) {
    // The typed text goes on the line one byte per character (Latin-1); the
    // next tick clears the notice, as after a button.
    SendRequest(protocol::Utf8ToLatin1(cmb->Text()), false);
    RequestSent = true;
}

// ---- The request catalogue ---------------------------------------------------

struct TForm1::TRequestButton {
    TButton* TForm1::*Button;
    void (TForm1::*Click)(TObject*);
    const char* Name;
    const char* Caption;
    int Left, Top, Width, Height;
    const char* Request;
};

// Each button's request is a fixed hex text: CR, the command, CR.
const TForm1::TRequestButton TForm1::kRequestButtons[18] = {
    {&TForm1::Button1, &TForm1::Button1Click, "Button1", "up", 260, 8, 50, 20, "0D 2A 75 70 23 0D"},
    {&TForm1::Button2, &TForm1::Button2Click, "Button2", "left", 207, 32, 50, 20,
     "0D 2A 6C 65 66 74 23 0D"},
    {&TForm1::Button3, &TForm1::Button3Click, "Button3", "right", 313, 32, 50, 20,
     "0D 2A 72 69 67 68 74 23 0D"},
    {&TForm1::Button4, &TForm1::Button4Click, "Button4", "down", 260, 56, 50, 20,
     "0D 2A 64 6F 77 6E 23 0D"},
    {&TForm1::Button5, &TForm1::Button5Click, "Button5", "on", 206, 104, 50, 20,
     "0D 2A 70 6F 77 3D 6F 6E 23 0D"},
    {&TForm1::Button6, &TForm1::Button6Click, "Button6", "off", 206, 128, 50, 20,
     "0D 2A 70 6F 77 3D 6F 66 66 23 0D"},
    {&TForm1::Button7, &TForm1::Button7Click, "Button7", "enter", 260, 32, 50, 20,
     "0D 2A 65 6E 74 65 72 23 0D"},
    {&TForm1::Button8, &TForm1::Button8Click, "Button8", "zoom+", 207, 56, 50, 20,
     "0D 2A 7A 6F 6F 6D 49 23 0D"},
    {&TForm1::Button9, &TForm1::Button9Click, "Button9", "zoom-", 313, 56, 50, 20,
     "0D 2A 7A 6F 6F 6D 4F 23 0D"},
    {&TForm1::Button10, &TForm1::Button10Click, "Button10", "menu on", 207, 8, 50, 20,
     "0D 2A 6D 65 6E 75 23 0D"},
    {&TForm1::Button11, &TForm1::Button11Click, "Button11", "lamp n", 207, 80, 50, 20,
     "0D 2A 6C 61 6D 70 6D 3D 6C 6E 6F 72 23 0D"},
    {&TForm1::Button12, &TForm1::Button12Click, "Button12", "lamp eco", 260, 80, 50, 20,
     "0D 2A 6C 61 6D 70 6D 3D 65 63 6F 23 0D"},
    {&TForm1::Button13, &TForm1::Button13Click, "Button13", "vol+", 260, 104, 50, 20,
     "0D 2A 76 6F 6C 3D 2B 23 0D"},
    {&TForm1::Button14, &TForm1::Button14Click, "Button14", "vol-", 260, 128, 50, 20,
     "0D 2A 76 6F 6C 3D 2D 23 0D"},
    {&TForm1::Button15, &TForm1::Button15Click, "Button15", "mute on", 313, 104, 50, 20,
     "0D 2A 6D 75 74 65 3D 6F 6E 23 0D"},
    {&TForm1::Button16, &TForm1::Button16Click, "Button16", "mute off", 313, 128, 50, 20,
     "0D 2A 6D 75 74 65 3D 6F 66 66 23 0D"},
    {&TForm1::Button17, &TForm1::Button17Click, "Button17", "bri+", 313, 8, 50, 20,
     "0D 2A 62 72 69 3D 2B 23 0D"},
    {&TForm1::Button18, &TForm1::Button18Click, "Button18", "bri-", 313, 80, 50, 20,
     "0D 2A 62 72 69 3D 2D 23 0D"},
};

void TForm1::MakeRequestButtons(int First, int Last) {
    for (int n = First; n <= Last; ++n) {
        const TRequestButton& row = kRequestButtons[n - 1];
        this->*row.Button =
            MakeButton(row.Name, row.Caption, row.Left, row.Top, row.Width, row.Height, row.Click);
    }
}

// Button1Click to Button18Click: each sends its button's hex text from the
// request catalogue, then sets RequestSent.
void TForm1::SendCatalogueRequest(int Number) {
    SendRequest(kRequestButtons[Number - 1].Request, true);
    RequestSent = true;
}

void TForm1::Button1Click(TObject*) { SendCatalogueRequest(1); }
void TForm1::Button2Click(TObject*) { SendCatalogueRequest(2); }
void TForm1::Button3Click(TObject*) { SendCatalogueRequest(3); }
void TForm1::Button4Click(TObject*) { SendCatalogueRequest(4); }
void TForm1::Button5Click(TObject*) { SendCatalogueRequest(5); }
void TForm1::Button6Click(TObject*) { SendCatalogueRequest(6); }
void TForm1::Button7Click(TObject*) { SendCatalogueRequest(7); }
void TForm1::Button8Click(TObject*) { SendCatalogueRequest(8); }
void TForm1::Button9Click(TObject*) { SendCatalogueRequest(9); }
void TForm1::Button10Click(TObject*) { SendCatalogueRequest(10); }
void TForm1::Button11Click(TObject*) { SendCatalogueRequest(11); }
void TForm1::Button12Click(TObject*) { SendCatalogueRequest(12); }
void TForm1::Button13Click(TObject*) { SendCatalogueRequest(13); }
void TForm1::Button14Click(TObject*) { SendCatalogueRequest(14); }
void TForm1::Button15Click(TObject*) { SendCatalogueRequest(15); }
void TForm1::Button16Click(TObject*) { SendCatalogueRequest(16); }
void TForm1::Button17Click(TObject*) { SendCatalogueRequest(17); }
void TForm1::Button18Click(TObject*) { SendCatalogueRequest(18); }
