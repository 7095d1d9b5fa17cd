// The operator console: the main window TForm1 with its controls and
// handlers, the request catalogue and the status timer. The port probe
// (PortProbe.h) and the bound of the reply area (ReplyArea.h) are plain
// units of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "comm/Comm32.h"
#include "console/ReplyArea.h"
#include "platform/forms/Forms.h"
#include "platform/win32/win32.h"
#include "protocol/Commands.h"

class TForm1 : public TForm {
public:
    // Builds the window and its controls, then runs FormCreate (guarded):
    // the probe, the component, the first open, the start-up message and
    // the status timer all happen before the window is first shown.
    explicit TForm1(TComponent* Owner = nullptr);
    // Stops the timer if still running, closes the port and destroys Comm.
    ~TForm1() override;

    TMemo* txt1;
    TButton* Button1;
    TComboBox* lcom;
    TStatusBar* StatusBar1;
    TButton* Button2;
    TButton* Button3;
    TButton* Button4;
    TButton* Button5;
    TButton* Button6;
    TButton* cb;
    TComboBox* cmb;
    TButton* Button7;
    TButton* Button8;
    TButton* Button9;
    TButton* Button10;
    TButton* Button11;
    TButton* Button12;
    TButton* Button13;
    TButton* Button14;
    TButton* Button15;
    TButton* Button16;
    TButton* Button17;
    TButton* Button18;

    void FormCreate(TObject* Sender);
    void FormCloseQuery(TObject* Sender, bool& CanClose);
    void lcomChange(TObject* Sender);
    void ShowReply(TObject* Sender, void* Buffer, Word BufferLength);
    // The OnClick handlers of Button1 to Button18.
    void Button1Click(TObject* Sender);
    void Button2Click(TObject* Sender);
    void Button3Click(TObject* Sender);
    void Button4Click(TObject* Sender);
    void Button5Click(TObject* Sender);
    void Button6Click(TObject* Sender);
    void Button7Click(TObject* Sender);
    void Button8Click(TObject* Sender);
    void Button9Click(TObject* Sender);
    void Button10Click(TObject* Sender);
    void Button11Click(TObject* Sender);
    void Button12Click(TObject* Sender);
    void Button13Click(TObject* Sender);
    void Button14Click(TObject* Sender);
    void Button15Click(TObject* Sender);
    void Button16Click(TObject* Sender);
    void Button17Click(TObject* Sender);
    void Button18Click(TObject* Sender);
    void cbClick(TObject* Sender);

private:
    TButton* MakeButton(const char* Name, const char* Caption, int Left, int Top, int Width,
                        int Height, void (TForm1::*Click)(TObject*));
    TComboBox* MakeComboBox(const char* Name, int Left, int Top, int Width, int Height);
    // One row of the request catalogue: the field that holds the button,
    // its name, caption and place, and the hex text its click sends.
    struct TRequestButton;
    static const TRequestButton kRequestButtons[18];
    // Makes the buttons Button<First> to Button<Last> from their rows.
    void MakeRequestButtons(int First, int Last);
    // Sends catalogue row Number's hex text and sets RequestSent.
    void SendCatalogueRequest(int Number);
    void StartStatusTimer();
    // OnRequestHangup of Comm: the lost line's link is closed.
    void CommHangup(TObject* Sender);
    // Drops the hang-up requests still queued for Comm's window.
    void DropHangups();

    // The block pairs now in txt1.
    console::TReplyArea FReplyArea;
};

// Unit-wide state. PortOpened and RequestSent are the one-byte flags that the
// status timer reads; atomics keep each read and write indivisible.
extern TForm1* Form1;
extern TComm32* Comm;
extern std::atomic<bool> PortOpened;
extern std::atomic<bool> RequestSent;
extern UINT StatusTimerId;
extern const Cardinal DefaultBaudRate;

// Value of one hex token with an optional trailing "H"; 0 for anything that
// is not a hex number.
std::int64_t HexTokenValue(const std::string& Token);
// Builds the bytes of one request (hex text or a command framed by CR),
// hands them to Comm and tells the outcome in panel 1 of the status bar.
void SendRequest(const std::string& Request, bool HexMode);
// The multimedia timer's callback: hands the tick's steps to the main thread.
void CALLBACK StatusTimerProc(UINT uTimerID, UINT uMsg, DWORD_PTR dwUser, DWORD_PTR dw1,
                              DWORD_PTR dw2);

// Texts of the window.
namespace console {
extern const char* const kCaption;
extern const char* const kHint;
extern const char* const kStartupMessage;
extern const char* const kRequestSent;
extern const char* const kRequestNotSent;
extern const char* const kConnected;
extern const char* const kNotConnected;
// The link's message for a port that cannot be opened, the error box's first
// line.
extern const char* const kOpenFailure;
// The error box's second line at start-up when the probe found no port.
extern const char* const kNoPortFound;
// The 45 commands of cmb, in list order.
inline constexpr const auto& kCommands = protocol::kCommands;
// How long typing in the port box pauses before the typed name opens, in
// milliseconds.
inline constexpr int kPortTypingDelay = 700;
// The fixed item height of both combo box lists.
inline constexpr int kComboItemHeight = 13;
}  // namespace console
