// TComm32: opens the port, runs the receive and transmit threads, and brings
// their messages back to the creating thread through a hidden window.
#include "comm/Comm32.h"

#include <cstring>
#include <memory>
#include <utility>

namespace {

constexpr DWORD kThreadStopWaitMs = 100;
// The longest OpenPort waits for the transmit thread to make its queue and
// the receive thread to arm its first read.
constexpr DWORD kStartWaitMs = 2000;

// Owns a buffer that came with a message; released with LocalFree.
struct LocalDeleter {
    void operator()(void* p) const { LocalFree(p); }
};
using LocalBuffer = std::unique_ptr<void, LocalDeleter>;

// The trace log for a component's trace file name: its own, or the unit-wide
// one for an empty name.
std::shared_ptr<TTraceLog> TraceLogFor(const std::string& TraceFile) {
    return TraceFile.empty() ? TTraceLog::UnitWideShared() : std::make_shared<TTraceLog>(TraceFile);
}

}  // namespace

TComm32::TComm32(TComponent* AOwner) : TComponent(AOwner) {
    FCommPort = "COM2";
    // Empties the stored name and the unit-wide TraceFileName: this stops
    // the trace lines of every component until a name is written again.
    SetCommsLogFileName("");
    FReadThread.reset();
    FWriteThread.reset();
    FCommHandle = nullptr;
    if (!Designing()) FNotifyWindow = AllocateHWnd([this](TMessage& Msg) { NotifyWndProc(Msg); });
    FReadInterval = 25;
}

TComm32::~TComm32() {
    // The owner closes the port before destroying the component. If it did
    // not, the port stays open and the threads go on running: their objects
    // are let go, since releasing one waits for a thread that only the close
    // event ends.
    if (FCommHandle) {
        static_cast<void>(FReadThread.release());
        static_cast<void>(FWriteThread.release());
    }
    if (FNotifyWindow) {
        // Received blocks still queued for the window would be lost with it:
        // release their buffers first.
        MSG Msg;
        while (PeekMessageA(&Msg, FNotifyWindow, WM_COMM_RECEIVE, WM_COMM_RECEIVE, PM_REMOVE))
            LocalFree(reinterpret_cast<HLOCAL>(Msg.lParam));
        DeallocateHWnd(FNotifyWindow);
        FNotifyWindow = nullptr;
    }
}

template <class Thread>
std::unique_ptr<Thread> TComm32::StartThread(const char* Failure, int Priority) {
    std::unique_ptr<Thread> Started;
    try {
        Started = std::make_unique<Thread>(FCommHandle, FCloseEvent, FNotifyWindow, FTrace);
    } catch (...) {
        TraceLastError(GetLastError(), Failure);
        throw ECommsError(Failure);
    }
    Started->Resume();
    Started->SetPriority(Priority);
    return Started;
}

bool TComm32::OpenPort() {
    if (FCommHandle) throw ECommsError("Порт уже открыт");

    // A trace file that cannot be made stops the open before the device is
    // touched. The component's own file is emptied only once the port has
    // opened, so a busy or missing port leaves it as it was.
    FTrace = TraceLogFor(FTraceFile);
    if (OwnTrace())
        FTrace->OpenKeeping(FTraceFile);
    else if (!FCommsLogFileName.empty())
        OpenTraceFile(FCommsLogFileName);

    HANDLE Handle = CreateFileA(FCommPort.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (Handle == INVALID_HANDLE_VALUE) throw ECommsError("Ошибка открытия порта");

    if (GetFileType(Handle) != FILE_TYPE_CHAR) {
        CloseHandle(Handle);
        throw ECommsError("Неверный указатель. ");
    }
    FCommHandle = Handle;
    if (OwnTrace()) FTrace->Empty();

    // Line settings. Their results are not looked at: a refused setting
    // leaves the driver's earlier one in force.
    DCB Dcb;
    std::memset(&Dcb, 0, sizeof Dcb);
    Dcb.DCBlength = sizeof Dcb;
    const bool HaveState = GetCommState(FCommHandle, &Dcb) != FALSE;

    COMMTIMEOUTS Timeouts;
    Timeouts.ReadIntervalTimeout = static_cast<DWORD>(FReadInterval);
    Timeouts.ReadTotalTimeoutMultiplier = 0;
    Timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(FReadTotalTimeout);
    Timeouts.WriteTotalTimeoutMultiplier = 0;
    Timeouts.WriteTotalTimeoutConstant = 0;
    SetCommTimeouts(FCommHandle, &Timeouts);

    // Without the port's own control block, applying one would overwrite
    // parity, flow control and handshake with values nobody chose.
    if (HaveState) {
        Dcb.BaudRate = FBaudRate;
        Dcb.ByteSize = static_cast<BYTE>(FBits & 0xFF);
        Dcb.StopBits = ONESTOPBIT;
        SetCommState(FCommHandle, &Dcb);
    }

    FCloseEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!FCloseEvent) {
        TraceLastError(GetLastError(), "Unable to CreateEvent: ");
        CloseHandle(FCommHandle);
        FCommHandle = nullptr;
        return false;
    }

    FReadThread = StartThread<TReadThread>("Unable to create Read thread", THREAD_PRIORITY_HIGHEST);
    FWriteThread =
        StartThread<TWriteThread>("Unable to create Write thread", THREAD_PRIORITY_ABOVE_NORMAL);

    // A send right after the open is handed on, and its reply finds the read
    // armed: wait until the transmit thread has its message queue and the
    // receive thread its first read pending, or either has ended early, or
    // the bound passes.
    const DWORD Since = GetTickCount();
    auto WaitStarted = [Since](HANDLE Ready, HANDLE Thread) {
        const DWORD Spent = GetTickCount() - Since;
        if (!Ready || Spent >= kStartWaitMs) return;
        const HANDLE Started[2] = {Ready, Thread};
        WaitForMultipleObjects(2, Started, FALSE, kStartWaitMs - Spent);
    };
    WaitStarted(FWriteThread->QueueReady(), FWriteThread->Handle());
    WaitStarted(FReadThread->Armed(), FReadThread->Handle());

    return true;
}

void TComm32::ClosePort() {
    if (!FCommHandle) return;

    WriteTraceLine("Stopping the Comm");
    StopReadThread();
    StopWriteThread();

    CloseHandle(FCloseEvent);
    FCloseEvent = nullptr;
    CloseHandle(FCommHandle);
    FCommHandle = nullptr;

    // Last, so that the threads' final lines are in the file. The next lines
    // go to the log of the trace file name now set.
    const bool Own = OwnTrace();
    const std::shared_ptr<TTraceLog> Used = std::exchange(FTrace, TraceLogFor(FTraceFile));
    if (Own)
        Used->Close();
    else if (!FCommsLogFileName.empty())
        CloseTraceFile();
}

void TComm32::StopReadThread() {
    if (!FReadThread) return;
    WriteTraceLine("Closing Read Thread ");
    SetEvent(FCloseEvent);
    PurgeComm(FCommHandle, PURGE_RXABORT | PURGE_RXCLEAR);
    if (WaitForSingleObject(FReadThread->Handle(), kThreadStopWaitMs) == WAIT_TIMEOUT) {
        WriteTraceLine("Read thread not exiting.  Terminating it.");
        FReadThread->Terminate();
    }
    FReadThread.reset();  // waits for the thread's end
}

void TComm32::StopWriteThread() {
    if (!FWriteThread) return;
    WriteTraceLine("Closing Write Thread");
    SetEvent(FCloseEvent);
    PurgeComm(FCommHandle, PURGE_TXABORT | PURGE_TXCLEAR);
    if (WaitForSingleObject(FWriteThread->Handle(), kThreadStopWaitMs) == WAIT_TIMEOUT) {
        WriteTraceLine("Write thread not exiting.  Terminating it.");
        FWriteThread->Terminate();
    }
    FWriteThread.reset();  // waits for the thread's end
}

bool TComm32::SendData(const void* Buffer, Word BufferLength) {
    if (!FWriteThread) {
        WriteTraceLine("Write thread not created");
        return false;
    }

    char* Copy = static_cast<char*>(LocalAlloc(LPTR, SIZE_T(BufferLength) + 1));
    if (!Copy) {
        TraceLastError(GetLastError(), "LocalAlloc: ");
        return false;
    }
    if (BufferLength) std::memcpy(Copy, Buffer, BufferLength);

    // PostThreadMessageA, refused once the thread has stopped taking requests.
    if (FWriteThread->PostWriteRequest(BufferLength, reinterpret_cast<LPARAM>(Copy)))
        return true;  // the copy is the transmit thread's now

    WriteTraceLine("Failed to Post to Write thread. ");
    LocalFree(Copy);
    return false;
}

void TComm32::NotifyWndProc(TMessage& Msg) {
    switch (Msg.Msg) {
    case WM_COMM_RECEIVE: {
        // Released after the handler, also when it raises.
        LocalBuffer Buffer(reinterpret_cast<void*>(Msg.LParam));
        DoReceiveData(Buffer.get(), static_cast<Word>(Msg.WParam & 0xFFFF),
                      (Msg.WParam & COMM_RECEIVE_LINE_ERROR) != 0);
        break;
    }
    case WM_COMM_HANGUP:
        DoRequestHangup();
        break;
    default:
        Msg.Result = DefWindowProcA(FNotifyWindow, Msg.Msg, Msg.WParam, Msg.LParam);
        break;
    }
}

void TComm32::DoReceiveData(void* Buffer, Word BufferLength, bool LineError) {
    // The receive thread's line-error reports are marked out of band and go
    // no further; every block of received bytes reaches the handler, whatever
    // its text.
    if (LineError) return;
    // A copy, so that a handler may replace itself while it runs.
    const TReceiveDataEvent Handler = FOnReceiveData;
    if (Handler) Handler(this, Buffer, BufferLength);
}

void TComm32::SetCommsLogFileName(const std::string& Value) {
    TraceFileName = Value;
    FCommsLogFileName = Value;
}

void TComm32::SetReadTotalTimeout(Integer Value) {
    FReadTotalTimeout = Value;
    COMMTIMEOUTS Timeouts;
    if (FCommHandle == nullptr || !GetCommTimeouts(FCommHandle, &Timeouts)) return;
    // Only from one time-out to another while open.
    if ((Timeouts.ReadTotalTimeoutConstant != 0) != (Value != 0)) return;
    Timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(Value);
    SetCommTimeouts(FCommHandle, &Timeouts);
}

void TComm32::SetTraceFile(const std::string& Value) {
    FTraceFile = Value;
    // An open port keeps the log it was opened with until it closes.
    if (!FCommHandle) FTrace = TraceLogFor(FTraceFile);
}

bool TComm32::OwnTrace() const { return FTrace.get() != &TTraceLog::UnitWide(); }

void TComm32::WriteTraceLine(const char* Text) const { FTrace->WriteLine(Text); }

void TComm32::TraceLastError(DWORD ErrorCode, const char* Prefix) const {
    FTrace->WriteLastError(ErrorCode, Prefix);
}

void TComm32::DoRequestHangup() {
    const TNotifyEvent Handler = FOnRequestHangup;
    if (Handler) Handler(this);
}
