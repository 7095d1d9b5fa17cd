// TCommThread: the part that the receive and transmit threads share.
#include "comm/CommThread.h"

#include <mutex>
#include <vector>

#include "comm/Messages.h"

namespace {

// A full notification queue is back-pressure: the post is tried again this
// often, in a wait on the close event (Win32 tells nobody when the queue has
// room again), and reported once when it stays full this long.
constexpr DWORD kQueueRoomRetryMs = 10;
constexpr DWORD kQueueFullReportMs = 1000;
// How long a cancelled request is given to end (kCancelNotEndedLine).
constexpr DWORD kCancelledIoEndMs = 1000;

}  // namespace

TCommThread::TCommThread(HANDLE CommHandle, HANDLE CloseEvent, HWND NotifyWindow,
                         std::shared_ptr<TTraceLog> Trace)
    : TThread(true),
      FCommHandle(CommHandle),
      FCloseEvent(CloseEvent),
      FNotifyWindow(NotifyWindow),
      FTrace(Trace ? std::move(Trace) : TTraceLog::UnitWideShared()) {}

void TCommThread::WriteTraceLine(const char* Text) const { FTrace->WriteLine(Text); }

void TCommThread::TraceLastError(DWORD ErrorCode, const char* Prefix) const {
    FTrace->WriteLastError(ErrorCode, Prefix);
}

bool TCommThread::TraceFailedCall(DWORD Error, const char* Prefix) const {
    if (Error == ERROR_INVALID_HANDLE) {
        WriteTraceLine(kPortClosedLine);
        return false;
    }
    TraceLastError(Error, Prefix);
    return true;
}

bool TCommThread::EndPendingIo(OVERLAPPED& Overlapped) const {
    if (!Overlapped.hEvent) return true;
    CancelIoEx(FCommHandle, &Overlapped);  // ERROR_NOT_FOUND when it has ended already
    // The record's event is set when its request ends (and was made set, for
    // a record that never had one), as GetOverlappedResult's own wait sees it.
    if (WaitForSingleObject(Overlapped.hEvent, kCancelledIoEndMs) != WAIT_OBJECT_0) {
        WriteTraceLine(kCancelNotEndedLine);
        return false;
    }
    DWORD Scratch = 0;
    GetOverlappedResult(FCommHandle, &Overlapped, &Scratch, FALSE);
    return true;
}

void TCommThread::KeepForPendingIo(std::shared_ptr<void> Memory) {
    // Never destroyed, not even at the process's end, where a late
    // completion could still come.
    static auto* const Lock = new std::mutex;
    static auto* const Kept = new std::vector<std::shared_ptr<void>>;
    std::lock_guard<std::mutex> Guard(*Lock);
    Kept->push_back(std::move(Memory));
}

bool TCommThread::PostToNotifyWindow(UINT Msg, WPARAM WParam, LPARAM LParam) const {
    DWORD WaitedMs = 0;
    bool Reported = false;
    for (;;) {
        if (PostMessageA(FNotifyWindow, Msg, WParam, LParam)) return true;
        // Any failure but a full queue (the window is gone) is final.
        if (GetLastError() != ERROR_NOT_ENOUGH_QUOTA) return false;
        // The main thread is behind: wait for it, unless the link closes.
        if (WaitForSingleObject(FCloseEvent, kQueueRoomRetryMs) != WAIT_TIMEOUT) {
            SetLastError(ERROR_NOT_ENOUGH_QUOTA);
            return false;
        }
        WaitedMs += kQueueRoomRetryMs;
        if (!Reported && WaitedMs >= kQueueFullReportMs) {
            Reported = true;
            WriteTraceLine(kQueueFullLine);
        }
    }
}

void TCommThread::PostHangupRequest() const { PostToNotifyWindow(WM_COMM_HANGUP, 0, 0); }
