// TComm32, the serial port component: it opens the port, runs the receive and
// transmit threads, and brings received bytes back to the thread that created
// it. Includes the units it is made of (trace log, messages, both threads).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "comm/Messages.h"
#include "comm/ReadThread.h"
#include "comm/TraceLog.h"
#include "comm/WriteThread.h"
#include "platform/vcl/vcl.h"
#include "platform/win32/win32.h"

using TReceiveDataEvent = std::function<void(TObject* Sender, void* Buffer, Word BufferLength)>;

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
    // The component's own trace file. Empty (the default): its lines, and
    // those of its threads, go to the unit-wide trace (TraceFileName,
    // CommsLogFileName). Otherwise they go to this file alone, and neither
    // TraceFileName nor another component touches it: OpenPort makes it
    // before it opens the device (raising EInOutError as for the unit-wide
    // file) and empties it once the port has opened, so a busy or missing
    // port leaves an existing file as it was; ClosePort closes it last. Read
    // by OpenPort: a change while the port is open counts from the next open.
    const std::string& TraceFile() const { return FTraceFile; }
    void SetTraceFile(const std::string& Value);
    TReceiveDataEvent OnReceiveData() const { return FOnReceiveData; }
    void SetOnReceiveData(TReceiveDataEvent Value) { FOnReceiveData = std::move(Value); }
    TNotifyEvent OnRequestHangup() const { return FOnRequestHangup; }
    void SetOnRequestHangup(TNotifyEvent Value) { FOnRequestHangup = std::move(Value); }
    Integer ReadInterval() const { return FReadInterval; }
    void SetReadInterval(Integer Value) { FReadInterval = Value; }
    // When not 0, a read ends at the latest this many milliseconds after it
    // was made, with what it has got, so the bytes of a line that never goes
    // quiet are still handed on; 0 (the default) ends reads only on the
    // interval. Set by OpenPort; changed while the port is open from one
    // time-out to another, it holds for the reads made from then on (from
    // or to 0 only at the next open: the receive thread tells an empty read
    // from a hang-up by whether reads time out).
    Integer ReadTotalTimeout() const { return FReadTotalTimeout; }
    void SetReadTotalTimeout(Integer Value);

    // Opens CommPort; True when open with both threads running, False when the
    // close event could not be made; raises ECommsError or EInOutError.
    bool OpenPort();
    // Stops both threads and closes the port; does nothing when none is open.
    void ClosePort();
    // Hands a copy of the bytes to the transmit thread; does not wait.
    bool SendData(const void* Buffer, Word BufferLength);
    // The bytes the port has taken from the writes since the open (0 while
    // closed): a caller sees its request written once this has grown by
    // its length.
    std::uint64_t BytesWritten() const { return FWriteThread ? FWriteThread->BytesWritten() : 0; }

    // The hidden notification window (for message loops and tests).
    HWND NotifyWindow() const { return FNotifyWindow; }
    // The open port, 0 while closed (for diagnostics and tests).
    HANDLE CommHandle() const { return FCommHandle; }
    // The receive thread of the open port has ended by itself (the link
    // failed), so every block it read has been posted: a hang-up request of
    // the transmit thread can come before them.
    bool ReceiveEnded() const {
        return FReadThread && WaitForSingleObject(FReadThread->Handle(), 0) == WAIT_OBJECT_0;
    }

private:
    // Makes a thread on the open port, starts it and sets its priority;
    // raises ECommsError with Failure when it cannot be made.
    template <class Thread>
    std::unique_ptr<Thread> StartThread(const char* Failure, int Priority);
    void StopReadThread();
    void StopWriteThread();
    void NotifyWndProc(TMessage& Msg);
    // LineError: the buffer is a line-error report of the receive thread
    // (COMM_RECEIVE_LINE_ERROR was set), not received bytes.
    void DoReceiveData(void* Buffer, Word BufferLength, bool LineError);
    void DoRequestHangup();
    // The lines of the component, to its trace log.
    void WriteTraceLine(const char* Text) const;
    void TraceLastError(DWORD ErrorCode, const char* Prefix) const;
    // Whether FTrace is the component's own log rather than the unit-wide one.
    bool OwnTrace() const;

    std::unique_ptr<TReadThread> FReadThread;
    std::unique_ptr<TWriteThread> FWriteThread;
    std::string FCommsLogFileName;
    std::string FCommPort;
    std::string FTraceFile;
    // The trace log of this component and its threads: its own log while it
    // has a trace file, otherwise the unit-wide one. Shared with the threads,
    // which may outlive the component when it is destroyed open.
    std::shared_ptr<TTraceLog> FTrace = TTraceLog::UnitWideShared();
    HANDLE FCloseEvent = nullptr;
    TReceiveDataEvent FOnReceiveData;
    TNotifyEvent FOnRequestHangup;
    HWND FNotifyWindow = nullptr;
    Cardinal FBaudRate = 0;
    Cardinal FBits = 0;
    Cardinal FStopBits = 0;
    Integer FReadInterval = 25;
    Integer FReadTotalTimeout = 0;
    HANDLE FCommHandle = nullptr;
};
