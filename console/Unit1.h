// The operator console: the main window TForm1 with its controls and
// handlers, the request catalogue, the port probe and the status timer.
#pragma once

#include <QWidget>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "comm/Comm32.h"
#include "platform/win32/win32.h"

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

// A status bar of fixed panels: each panel but the last has its own width,
// the last reaches to the right end of the bar.
class TStatusBar : public QWidget {
public:
    TStatusBar(QWidget* Parent, std::initializer_list<int> PanelWidths);

    int PanelCount() const { return static_cast<int>(FPanels.size()); }
    QLabel* Panel(int Index) const { return FPanels.at(Index); }
    QString PanelText(int Index) const;
    void SetPanelText(int Index, const QString& Text);
    // Places the panels in the bar's present size (a hidden widget gets no
    // resize events, so the owner calls it after giving the bar its place).
    void LayOutPanels();

protected:
    void resizeEvent(QResizeEvent* Event) override;

private:

    std::vector<QLabel*> FPanels;
    std::vector<int> FWidths;
};

class TForm1 : public QWidget {
public:
    // Builds the window and its controls, then runs FormCreate (guarded):
    // the probe, the component, the first open, the start-up message and
    // the status timer all happen before the window is first shown.
    explicit TForm1(QWidget* Parent = nullptr);
    // Stops the timer if still running, closes the port and destroys Comm.
    ~TForm1() override;

    QPlainTextEdit* txt1;
    QPushButton* Button1;
    QComboBox* lcom;
    TStatusBar* StatusBar1;
    QPushButton* Button2;
    QPushButton* Button3;
    QPushButton* Button4;
    QPushButton* Button5;
    QPushButton* Button6;
    QPushButton* cb;
    QComboBox* cmb;
    QPushButton* Button7;
    QPushButton* Button8;
    QPushButton* Button9;
    QPushButton* Button10;
    QPushButton* Button11;
    QPushButton* Button12;
    QPushButton* Button13;
    QPushButton* Button14;
    QPushButton* Button15;
    QPushButton* Button16;
    QPushButton* Button17;
    QPushButton* Button18;

    void FormCreate(QObject* Sender);
    void FormCloseQuery(QObject* Sender, bool& CanClose);
    void lcomChange(QObject* Sender);
    void ShowReply(TObject* Sender, void* Buffer, Word BufferLength);
    void Button1Click(QObject* Sender);
    void Button2Click(QObject* Sender);
    void Button3Click(QObject* Sender);
    void Button4Click(QObject* Sender);
    void Button5Click(QObject* Sender);
    void Button6Click(QObject* Sender);
    void Button7Click(QObject* Sender);
    void Button8Click(QObject* Sender);
    void Button9Click(QObject* Sender);
    void Button10Click(QObject* Sender);
    void Button11Click(QObject* Sender);
    void Button12Click(QObject* Sender);
    void Button13Click(QObject* Sender);
    void Button14Click(QObject* Sender);
    void Button15Click(QObject* Sender);
    void Button16Click(QObject* Sender);
    void Button17Click(QObject* Sender);
    void Button18Click(QObject* Sender);
    void cbClick(QObject* Sender);

protected:
    void closeEvent(QCloseEvent* Event) override;

private:
    QPushButton* MakeButton(const char* Name, const char* Caption, int Left, int Top, int Width,
                            int Height, void (TForm1::*Click)(QObject*));
    QComboBox* MakeComboBox(const char* Name, int Left, int Top, int Width, int Height);
    void StartStatusTimer();

    // The reply pairs now in txt1, oldest first: characters of each pair.
    std::deque<std::size_t> FReplyPairs;
    std::size_t FReplyChars = 0;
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
// The 45 commands of cmb, in list order.
extern const char* const kCommands[45];
// The fixed item height of both combo box lists.
inline constexpr int kComboItemHeight = 13;
// The bound of the reply area, in characters: past it the oldest block pairs
// (hex line and text line) are dropped whole. A block of 2,048 bytes makes a
// pair of at most 8,192 characters; 4 Mi characters keep the area's memory
// (text, blocks and layouts, about 2.5 bytes per character) near 10 MB, well
// under 64 MB whatever arrives.
inline constexpr std::size_t kReplyAreaLimit = 4 * 1024 * 1024;
// The bound in use: kReplyAreaLimit, smaller in tests.
extern std::size_t ReplyAreaLimit;
}  // namespace console
