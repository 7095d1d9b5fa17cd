// The serial port component: trace log, receive and transmit threads, and
// TComm32, which brings received bytes back to the thread that created it.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/vcl/vcl.h"
#include "platform/win32/win32.h"

// ---- Trace log ---------------------------------------------------------------

class ECommsError : public Exception {
public:
    using Exception::Exception;
};

// The unit-wide trace file name, shared by every component and both worker
// threads. Empty: tracing is off. The worker threads read it while the main
// thread may set it, so every access goes through the trace log's lock; it is
// used like a string (assign, empty, compare, convert).
class TTraceFileName {
public:
    TTraceFileName& operator=(const std::string& Value);
    TTraceFileName& operator=(const char* Value);
    void clear();
    bool empty() const;
    std::string str() const;
    operator std::string() const { return str(); }
    friend bool operator==(const TTraceFileName& Name, std::string_view Value) {
        return Name.str() == Value;
    }
    friend std::ostream& operator<<(std::ostream& out, const TTraceFileName& Name);
};
extern TTraceFileName TraceFileName;

// Appends Text and CR LF to the trace file; never fails towards the caller.
void WriteTraceLine(const char* Text);
// Appends Prefix, "GetLastError returned: \"", the system's text for
// ErrorCode and a closing double quote (cut to 1023 characters).
void TraceLastError(DWORD ErrorCode, const char* Prefix);

// ---- Messages ----------------------------------------------------------------

inline constexpr UINT WM_COMM_RECEIVE = WM_USER + 1;  // to the notification window
inline constexpr UINT WM_COMM_HANGUP = WM_USER + 2;   // to the notification window
inline constexpr UINT WM_COMM_WRITE = WM_USER + 1;    // thread message to TWriteThread

// Set above the low 16 bits of a WM_COMM_RECEIVE wParam when the buffer holds
// a line-error report of the receive thread rather than received bytes.
inline constexpr WPARAM COMM_RECEIVE_LINE_ERROR = WPARAM(1) << 16;

// ---- Callbacks ---------------------------------------------------------------

using TReceiveDataEvent = std::function<void(TObject* Sender, void* Buffer, Word BufferLength)>;

// ---- Worker threads ----------------------------------------------------------

class TReadThread : public TThread {
public:
    using TThread::TThread;
    HANDLE FCommHandle = nullptr;
    HANDLE FCloseEvent = nullptr;
    HWND FNotifyWindow = nullptr;

protected:
    void Execute() override;

private:
    bool SetupCommEvent(OVERLAPPED& Overlapped, DWORD& EventMask);
    bool HandleCommEvent(OVERLAPPED* Overlapped, DWORD& EventMask, bool FetchFirst);
    bool SetupReadEvent(OVERLAPPED& Overlapped, char* Buffer, DWORD Size, DWORD& BytesRead);
    bool HandleReadEvent(OVERLAPPED& Overlapped, char* Buffer, DWORD& BytesRead);
    bool DeliverReadData(const char* Buffer, DWORD Count);
    bool PostReceivedData(char* Buffer, DWORD Count, WPARAM Flags = 0);
    void PostHangupRequest();
    // PostMessageA to FNotifyWindow that waits while the queue is full
    // (ERROR_NOT_ENOUGH_QUOTA) until there is room or the close event is set.
    bool PostToNotifyWindow(UINT Msg, WPARAM WParam, LPARAM LParam);
};

class TWriteThread : public TThread {
public:
    using TThread::TThread;
    HANDLE FCommHandle = nullptr;
    HANDLE FCloseEvent = nullptr;
    HWND FNotifyWindow = nullptr;

    // Posts WM_COMM_WRITE to the thread. Fails as a post to an ended thread
    // does (ERROR_INVALID_THREAD_ID) once the thread has stopped taking
    // requests, which it does before it releases those left in its queue and
    // ends: no accepted request is then lost with the queue.
    bool PostWriteRequest(WPARAM Count, LPARAM Buffer);

    // Signalled once the thread has its message queue (after its first
    // PeekMessageA): from then on a post to it is taken. Null when the event
    // could not be made.
    HANDLE QueueReady() const { return FQueueReady.get(); }

protected:
    void Execute() override;

private:
    struct HandleCloser {
        void operator()(HANDLE Handle) const { CloseHandle(Handle); }
    };

    bool WritePortData(OVERLAPPED& Overlapped, const char* Buffer, DWORD Count);
    void PostHangupRequest();
    void StopTakingRequests();

    std::mutex FRequestLock;  // held for each post and for the stop
    bool FTakesRequests = true;
    // Lives with the object, so the thread never sets a closed handle: the
    // object is destroyed only after the thread has ended.
    std::unique_ptr<void, HandleCloser> FQueueReady{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
};

// ---- The component -----------------------------------------------------------

class TComm32 : public TComponent {
public:
    explicit TComm32(TComponent* AOwner);
    // Does not close the port: the owner calls ClosePort first. An open port
    // stays open and its threads keep running.
    ~TComm32() override;

    // Published properties.
    Cardinal BaudRate() const { return FBaudRate; }
    void SetBaudRate(Cardinal Value) { FBaudRate = Value; }
    Cardinal Bits() const { return FBits; }
    void SetBits(Cardinal Value) { FBits = Value; }
    Cardinal StopBits() const { return FStopBits; }
    void SetStopBits(Cardinal Value) { FStopBits = Value; }
    const std::string& CommPort() const { return FCommPort; }
    void SetCommPort(const std::string& Value) { FCommPort = Value; }
    const std::string& CommsLogFileName() const { return FCommsLogFileName; }
    void SetCommsLogFileName(const std::string& Value);
    TReceiveDataEvent OnReceiveData() const { return FOnReceiveData; }
    void SetOnReceiveData(TReceiveDataEvent Value) { FOnReceiveData = std::move(Value); }
    TNotifyEvent OnRequestHangup() const { return FOnRequestHangup; }
    void SetOnRequestHangup(TNotifyEvent Value) { FOnRequestHangup = std::move(Value); }
    Integer ReadInterval() const { return FReadInterval; }
    void SetReadInterval(Integer Value) { FReadInterval = Value; }

    // Opens CommPort; True when open with both threads running, False when the
    // close event could not be made; raises ECommsError or EInOutError.
    bool OpenPort();
    // Stops both threads and closes the port; does nothing when none is open.
    void ClosePort();
    // Hands a copy of the bytes to the transmit thread; does not wait.
    bool SendData(const void* Buffer, Word BufferLength);

    // The hidden notification window (for message loops and tests).
    HWND NotifyWindow() const { return FNotifyWindow; }
    // The open port, 0 while closed (for diagnostics and tests).
    HANDLE CommHandle() const { return FCommHandle; }

private:
    void StopReadThread();
    void StopWriteThread();
    void NotifyWndProc(TMessage& Msg);
    // LineError: the buffer is a line-error report of the receive thread
    // (COMM_RECEIVE_LINE_ERROR was set), not received bytes.
    void DoReceiveData(void* Buffer, Word BufferLength, bool LineError);
    void DoRequestHangup();

    std::unique_ptr<TReadThread> FReadThread;
    std::unique_ptr<TWriteThread> FWriteThread;
    std::string FCommsLogFileName;
    std::string FCommPort;
    HANDLE FCloseEvent = nullptr;
    TReceiveDataEvent FOnReceiveData;
    TNotifyEvent FOnRequestHangup;
    HWND FNotifyWindow = nullptr;
    Cardinal FBaudRate = 0;
    Cardinal FBits = 0;
    Cardinal FStopBits = 0;
    Integer FReadInterval = 25;
    HANDLE FCommHandle = nullptr;
};
