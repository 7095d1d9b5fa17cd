// TWriteThread: the transmit side of TComm32. Takes WM_COMM_WRITE messages
// from its own queue and writes each buffer with overlapped I/O.
#include "comm/WriteThread.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "comm/Messages.h"

namespace {

constexpr DWORD kCloseCheckMs = 10;
// A pending piece may take the time its bytes need on the line, and this
// much more, before the line counts as stuck.
constexpr DWORD kWriteWaitMs = 100;

// A write request that will never be processed: its buffer is ours to free.
void ReleaseUnprocessed(const MSG& Msg) {
    if (Msg.hwnd == nullptr && Msg.message == WM_COMM_WRITE && Msg.lParam != 0)
        LocalFree(reinterpret_cast<HLOCAL>(Msg.lParam));
}

// Milliseconds that Count bytes take on the line at the port's speed and
// frame (start bit, data bits, parity bit, stop bits), rounded up. Zero when
// the port's settings are not known.
DWORD LineTimeMs(const DCB& Dcb, bool HaveState, DWORD Count) {
    if (!HaveState || Dcb.BaudRate == 0) return 0;
    const unsigned DataBits = Dcb.ByteSize >= 5 && Dcb.ByteSize <= 8 ? Dcb.ByteSize : 8;
    const unsigned ParityBits = Dcb.Parity != NOPARITY ? 1 : 0;
    // In half bits, for the one and a half stop bits.
    const unsigned StopHalfBits = Dcb.StopBits == TWOSTOPBITS    ? 4
                                  : Dcb.StopBits == ONE5STOPBITS ? 3
                                                                 : 2;
    const std::uint64_t FrameHalfBits = 2 * (1 + DataBits + ParityBits) + StopHalfBits;
    const std::uint64_t HalfBitsPerSecond = 2 * std::uint64_t(Dcb.BaudRate);
    const std::uint64_t Ms =
        (std::uint64_t(Count) * FrameHalfBits * 1000 + HalfBitsPerSecond - 1) / HalfBitsPerSecond;
    return Ms > INFINITE - 1 - kWriteWaitMs ? INFINITE - 1 - kWriteWaitMs : static_cast<DWORD>(Ms);
}

}  // namespace

void TWriteThread::Execute() {
    // On the heap: kept, with its event, for a write that does not end after
    // its cancel (FWriteLeft).
    const auto Record = std::make_shared<OVERLAPPED>();
    OVERLAPPED& Overlapped = *Record;
    std::memset(&Overlapped, 0, sizeof Overlapped);
    MSG Msg;
    std::memset(&Msg, 0, sizeof Msg);

    Overlapped.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    if (!Overlapped.hEvent) {
        TraceLastError(GetLastError(), "Unable to CreateEvent: ");
        PostHangupRequest();
        goto EndThread;
    }

    for (bool QueueMade = false;;) {
        // The first PeekMessageA gives this thread its message queue; the
        // component waits for that before its open returns. The message is
        // looked at first and taken after the close check, which so ends as
        // soon as the close event is set or the queue holds a message: a
        // request waits for no time-out before it is written. A message
        // left in the queue by the close is dropped with the others there.
        const BOOL Waiting = PeekMessageA(&Msg, nullptr, 0, 0, PM_NOREMOVE);
        if (!QueueMade) {
            QueueMade = true;
            if (FQueueReady) SetEvent(FQueueReady.get());
        }
        if (Waiting) {
            const DWORD Check = MsgWaitForMultipleObjectsEx(1, &FCloseEvent, kCloseCheckMs,
                                                            QS_ALLINPUT, MWMO_INPUTAVAILABLE);
            if (Check != WAIT_OBJECT_0 + 1 && Check != WAIT_TIMEOUT) goto EndThread;
            if (!PeekMessageA(&Msg, nullptr, 0, 0, PM_REMOVE)) continue;
            if (Msg.hwnd != nullptr) {
                TranslateMessage(&Msg);
                DispatchMessageA(&Msg);
                continue;
            }
            if (Msg.message == WM_COMM_WRITE) {
                WriteTraceLine("Writing to comm port");
                const bool Written =
                    WritePortData(Overlapped, reinterpret_cast<const char*>(Msg.lParam),
                                  static_cast<DWORD>(Msg.wParam));
                // WritePortData leaves no write pending, so the buffer is
                // free; unless a cancelled write never ended, which may still
                // read it.
                if (FWriteLeft) {
                    KeepForPendingIo(
                        std::shared_ptr<void>(reinterpret_cast<HLOCAL>(Msg.lParam), [](void*) {}));
                    goto EndThread;
                }
                LocalFree(reinterpret_cast<HLOCAL>(Msg.lParam));
                if (!Written) goto EndThread;
                continue;
            }
            WriteTraceLine(
                ("Unexpected message posted to Write thread: " + std::to_string(Msg.message))
                    .c_str());
            continue;
        }

        const DWORD Result =
            MsgWaitForMultipleObjects(1, &FCloseEvent, FALSE, INFINITE, QS_ALLINPUT);
        switch (Result) {
        case WAIT_OBJECT_0:  // the close event
            goto EndThread;
        case WAIT_OBJECT_0 + 1:  // a message is waiting
            break;
        case WAIT_FAILED:
            TraceLastError(GetLastError(), "Write WAIT_FAILED: ");
            PostHangupRequest();
            goto EndThread;
        default:
            WriteTraceLine(("Unexpected Wait return value " + std::to_string(Result)).c_str());
            PostHangupRequest();
            goto EndThread;
        }
    }

EndThread:
    WriteTraceLine("Write thread shutting down");
    PurgeComm(FCommHandle, PURGE_TXABORT | PURGE_TXCLEAR);
    if (FWriteLeft)
        KeepForPendingIo(Record);  // with its event, which stays open
    else if (Overlapped.hEvent)
        CloseHandle(Overlapped.hEvent);
    // Requests still queued are never written; release their buffers. No new
    // one can arrive after the stop, so none is left in the queue at the end.
    StopTakingRequests();
    while (PeekMessageA(&Msg, nullptr, 0, 0, PM_REMOVE)) ReleaseUnprocessed(Msg);
}

bool TWriteThread::PostWriteRequest(WPARAM Count, LPARAM Buffer) {
    std::lock_guard<std::mutex> Lock(FRequestLock);
    if (!FTakesRequests) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return false;
    }
    return PostThreadMessageA(ThreadID(), WM_COMM_WRITE, Count, Buffer) != FALSE;
}

void TWriteThread::StopTakingRequests() {
    std::lock_guard<std::mutex> Lock(FRequestLock);
    FTakesRequests = false;
}

bool TWriteThread::WritePortData(OVERLAPPED& Overlapped, const char* Buffer, DWORD Count) {
    DWORD Offset = 0;
    DWORD Remaining = Count;
    const HANDLE HandlesToWaitFor[2] = {FCloseEvent, Overlapped.hEvent};

    // Gives up on a write that is still pending, and waits until it has
    // ended: only then does the port no longer touch the buffer or record.
    // One that does not end is left the buffer and record (FWriteLeft).
    auto AbandonPendingWrite = [this, &Overlapped] {
        PurgeComm(FCommHandle, PURGE_TXABORT);
        if (!EndPendingIo(Overlapped)) FWriteLeft = true;
    };

    // The port's speed and frame, for the time a pending piece may take:
    // asked once the first piece goes pending, so a write the port takes at
    // once costs no settings look-up.
    DCB Dcb;
    std::memset(&Dcb, 0, sizeof Dcb);
    Dcb.DCBlength = sizeof Dcb;
    bool HaveState = false;
    bool AskedState = false;

    for (;;) {
        DWORD Written = 0;
        if (!WriteFile(FCommHandle, Buffer + Offset, Remaining, &Written, &Overlapped)) {
            const DWORD Error = GetLastError();
            if (Error != ERROR_IO_PENDING) {
                if (TraceFailedCall(Error, "Error to writing to CommFile")) {
                    WriteTraceLine("Closing TAPI");
                    PostHangupRequest();
                }
                return false;
            }

            // A long piece that is moving is not a hang-up; one that stops is.
            if (!AskedState) {
                AskedState = true;
                HaveState = GetCommState(FCommHandle, &Dcb) != FALSE;
            }
            const DWORD WaitMs = kWriteWaitMs + LineTimeMs(Dcb, HaveState, Remaining);
            const DWORD Result = WaitForMultipleObjects(2, HandlesToWaitFor, FALSE, WaitMs);
            switch (Result) {
            case WAIT_FAILED:
                TraceLastError(GetLastError(), "Write WAIT_FAILED: ");
                PostHangupRequest();
                AbandonPendingWrite();
                return false;
            case WAIT_OBJECT_0:  // the close event
                AbandonPendingWrite();
                return false;
            case WAIT_OBJECT_0 + 1:  // the write has completed
                if (!GetOverlappedResult(FCommHandle, &Overlapped, &Written, TRUE)) {
                    if (TraceFailedCall(GetLastError(),
                                        "Error writing to CommFile while waiting")) {
                        WriteTraceLine("Closing TAPI");
                        PostHangupRequest();
                    }
                    return false;
                }
                break;
            default:  // WAIT_TIMEOUT among them
                WriteTraceLine(("Unexpected Wait return value " + std::to_string(Result)).c_str());
                PostHangupRequest();
                AbandonPendingWrite();
                return false;
            }
        }

        // A short write goes on from the first byte not yet written.
        if (Written > Remaining) Written = Remaining;
        Remaining -= Written;
        Offset += Written;
        FBytesWritten.fetch_add(Written, std::memory_order_relaxed);
        if (Remaining == 0) return true;
    }
}
