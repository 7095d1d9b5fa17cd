// What the receive and transmit threads of TComm32 share: the port, close
// event and notification window they are made with, the trace log their
// lines go to, and the steps both take.
#pragma once

#include <memory>

#include "comm/TraceLog.h"
#include "platform/vcl/vcl.h"
#include "platform/win32/win32.h"

// The line of a port handle that has become invalid.
inline constexpr const char* kPortClosedLine =
    "ERROR_INVALID_HANDLE, Likely that the Service Provider has closed the port.";
// The line of a notification queue that stays full.
inline constexpr const char* kQueueFullLine = "Notification queue full: waiting for room.";
// The line of a cancelled request that has not ended within the bound.
inline constexpr const char* kCancelNotEndedLine =
    "Cancelled I/O has not ended within 1 s: its record and buffer are left to it.";

class TCommThread : public TThread {
public:
    // Made suspended, with the component's port, close event and window,
    // which the thread uses and never closes. Its lines go to Trace, or to
    // the unit-wide trace log when Trace is null.
    TCommThread(HANDLE CommHandle, HANDLE CloseEvent, HWND NotifyWindow,
                std::shared_ptr<TTraceLog> Trace = nullptr);

    const HANDLE FCommHandle;
    const HANDLE FCloseEvent;
    const HWND FNotifyWindow;

protected:
    // The lines of this thread, to its trace log.
    void WriteTraceLine(const char* Text) const;
    void TraceLastError(DWORD ErrorCode, const char* Prefix) const;
    // Traces the error of a failed call: the closed-port line for
    // ERROR_INVALID_HANDLE, otherwise a TraceLastError line with Prefix. True
    // for the latter, an unexpected error, which the caller may have to
    // follow with a hang-up request.
    bool TraceFailedCall(DWORD Error, const char* Prefix) const;

    // Cancels what may still be pending on Overlapped and waits until it has
    // ended. On Windows a cancelled request can complete after the cancelling
    // call has returned (PurgeComm, SetCommMask, even CancelIoEx), so only
    // then may its record and buffer go. A driver that never completes it
    // (an adapter pulled in the middle of a read) must not hold the close
    // for ever: after 1 s this traces kCancelNotEndedLine and gives false,
    // and the caller then hands the record, its event and its buffer to
    // KeepForPendingIo instead of releasing them.
    bool EndPendingIo(OVERLAPPED& Overlapped) const;

    // Keeps Memory alive until the process ends: what a request that never
    // ended may still write to (never released, never closed).
    static void KeepForPendingIo(std::shared_ptr<void> Memory);

    // PostMessageA to FNotifyWindow that waits while the queue is full
    // (ERROR_NOT_ENOUGH_QUOTA) until there is room or the close event is set.
    bool PostToNotifyWindow(UINT Msg, WPARAM WParam, LPARAM LParam) const;
    // WM_COMM_HANGUP to the notification window, by the waiting post; its
    // result is not looked at.
    void PostHangupRequest() const;

private:
    std::shared_ptr<TTraceLog> FTrace;
};
