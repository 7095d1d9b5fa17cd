// TReadThread: the receive side of TComm32. One overlapped read and one
// overlapped wait for line errors (EV_ERR) are kept pending on the port; each
// completion is posted to the component's notification window.
#include "comm/ReadThread.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "comm/Messages.h"

namespace {

constexpr DWORD kReadBufferSize = 2048;
constexpr DWORD kCloseCheckMs = 10;
constexpr DWORD kLastDataWaitMs = 100;

// A read that its total time-out ended with nothing: a success with no bytes
// on Windows; Wine fails it with a time-out error instead.
bool IsTimedOutRead(DWORD Error) { return Error == ERROR_TIMEOUT || Error == WAIT_TIMEOUT; }

// What the pending read and comm-event wait refer to.
struct TReadRecords {
    OVERLAPPED Read{};
    OVERLAPPED CommEvent{};
    DWORD EventMask = 0;
    char InBuffer[kReadBufferSize]{};
};

// The words of a line-error report, in a fixed order, joined by " and ".
std::string LineErrorWords(DWORD Errors) {
    std::string words;
    auto add = [&words](const char* word) {
        if (!words.empty()) words += " and ";
        words += word;
    };
    if (Errors == 0) add("NULL Error");
    if (Errors & CE_FRAME) add("CE_FRAME");
    if (Errors & CE_OVERRUN) add("CE_OVERRUN");
    if (Errors & CE_RXPARITY) add("CE_RXPARITY");
    if (Errors & ~DWORD(CE_OVERRUN | CE_RXPARITY | CE_FRAME)) add("EV_ERR Unknown EvtMask");
    return words;
}

}  // namespace

void TReadThread::Execute() {
    // Records, mask and buffer live together on the heap: every pending
    // operation that refers to them is ended before Execute returns, or,
    // when one does not end after its cancel, they are kept for it.
    const auto Records = std::make_shared<TReadRecords>();
    OVERLAPPED& OverlappedRead = Records->Read;
    OVERLAPPED& OverlappedCommEvent = Records->CommEvent;
    DWORD& EventMask = Records->EventMask;
    char* const InBuffer = Records->InBuffer;
    DWORD BytesRead = 0;
    HANDLE HandlesToWaitFor[3];
    bool ReadArmed = false;  // a read is pending on OverlappedRead, not yet handled
    // Every hang-up request of the thread comes after the bytes the port
    // received before the link failed: the shutdown empties the receive queue.
    auto HangUp = [&] {
        DeliverLastData(OverlappedRead, InBuffer, kReadBufferSize, ReadArmed);
        ReadArmed = false;
        PostHangupRequest();
    };

    OverlappedRead.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    if (OverlappedRead.hEvent)
        OverlappedCommEvent.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    if (!OverlappedRead.hEvent || !OverlappedCommEvent.hEvent) {
        TraceLastError(GetLastError(), "Unable to CreateEvent: ");
        HangUp();
        goto EndThread;
    }

    HandlesToWaitFor[0] = FCloseEvent;
    HandlesToWaitFor[1] = OverlappedCommEvent.hEvent;
    HandlesToWaitFor[2] = OverlappedRead.hEvent;

    if (!SetCommMask(FCommHandle, EV_ERR)) {
        TraceLastError(GetLastError(), "Unable to SetCommMask: ");
        HangUp();
        goto EndThread;
    }
    if (!SetupCommEvent(OverlappedCommEvent, EventMask)) {
        TraceLastError(GetLastError(), "Unable to SetupCommEvent1: ");
        HangUp();
        goto EndThread;
    }
    {
        COMMTIMEOUTS Timeouts{};
        FReadsTimeOut =
            GetCommTimeouts(FCommHandle, &Timeouts) &&
            (Timeouts.ReadTotalTimeoutConstant != 0 || Timeouts.ReadTotalTimeoutMultiplier != 0);
    }
    ReadArmed = SetupReadEvent(OverlappedRead, InBuffer, kReadBufferSize, BytesRead, kCloseCheckMs);
    if (!ReadArmed) {
        TraceLastError(GetLastError(), "Unable to SetupReadEvent: ");
        HangUp();
        goto EndThread;
    }
    if (FArmed) SetEvent(FArmed.get());

    for (;;) {
        const DWORD Result = WaitForMultipleObjects(3, HandlesToWaitFor, FALSE, INFINITE);
        switch (Result) {
        case WAIT_OBJECT_0:  // the close event
            OutputDebugStringA("Time to Exit");
            goto EndThread;

        case WAIT_OBJECT_0 + 1:  // the comm-event wait completed
            if (!HandleCommEvent(&OverlappedCommEvent, EventMask, true)) {
                HangUp();
                TraceLastError(GetLastError(), "Unable HandleCommEvent: ");
                goto EndThread;
            }
            if (!SetupCommEvent(OverlappedCommEvent, EventMask)) {
                HangUp();
                TraceLastError(GetLastError(), "Unable to SetupCommEvent2: ");
                goto EndThread;
            }
            break;

        case WAIT_OBJECT_0 + 2: {  // the read completed
            ReadArmed = false;
            bool Empty = false;
            if (!HandleReadEvent(OverlappedRead, InBuffer, BytesRead, Empty)) {
                HangUp();
                TraceLastError(GetLastError(), "Unable to HandleReadEvent: ");
                goto EndThread;
            }
            // After an empty read the next one is made at once: bytes that
            // come meanwhile would otherwise wait for the close check.
            ReadArmed = SetupReadEvent(OverlappedRead, InBuffer, kReadBufferSize, BytesRead,
                                       Empty ? 0 : kCloseCheckMs);
            if (!ReadArmed) {
                HangUp();
                goto EndThread;
            }
            break;
        }

        case WAIT_FAILED:
            TraceLastError(GetLastError(), "Read WAIT_FAILED: ");
            HangUp();
            goto EndThread;

        default:
            WriteTraceLine(("Unexpected Wait return value " + std::to_string(Result)).c_str());
            HangUp();
            goto EndThread;
        }
    }

EndThread:
    WriteTraceLine("Read thread shutting down");
    // Ends the pending read and empties the receive queue.
    PurgeComm(FCommHandle, PURGE_RXABORT | PURGE_RXCLEAR);
    // A new mask ends the pending comm-event wait.
    SetCommMask(FCommHandle, 0);
    // Nothing may refer to the records, the mask, the buffer or the events
    // once they are released.
    const bool ReadEnded = EndPendingIo(OverlappedRead);
    const bool WaitEnded = EndPendingIo(OverlappedCommEvent);
    if (!ReadEnded || !WaitEnded) {
        KeepForPendingIo(Records);  // with both events, which stay open
        return;
    }
    if (OverlappedRead.hEvent) CloseHandle(OverlappedRead.hEvent);
    if (OverlappedCommEvent.hEvent) CloseHandle(OverlappedCommEvent.hEvent);
}

bool TReadThread::SetupReadEvent(OVERLAPPED& Overlapped, char* Buffer, DWORD Size, DWORD& BytesRead,
                                 DWORD CloseCheckMs) {
    for (;;) {
        if (WaitForSingleObject(FCloseEvent, CloseCheckMs) != WAIT_TIMEOUT) return false;
        CloseCheckMs = kCloseCheckMs;

        if (ReadFile(FCommHandle, Buffer, Size, &BytesRead, &Overlapped)) {
            if (BytesRead == 0 && FReadsTimeOut) continue;  // its time passed with nothing
            WriteTraceLine("Data waiting for ReadFile: ");
            if (!DeliverReadData(Buffer, BytesRead)) return false;
            continue;  // re-arm at once after the next close check
        }

        const DWORD Error = GetLastError();
        if (Error == ERROR_IO_PENDING) {
            WriteTraceLine("Waiting for data from comm connection.");
            return true;
        }
        if (FReadsTimeOut && IsTimedOutRead(Error)) continue;
        if (TraceFailedCall(Error, "Unexpected ReadFile error: ")) {
            DeliverLastData(Overlapped, Buffer, Size, false);
            PostHangupRequest();
        }
        return false;
    }
}

bool TReadThread::HandleReadEvent(OVERLAPPED& Overlapped, char* Buffer, DWORD& BytesRead,
                                  bool& Empty) {
    if (GetOverlappedResult(FCommHandle, &Overlapped, &BytesRead, FALSE)) {
        Empty = BytesRead == 0 && FReadsTimeOut;
        return Empty || DeliverReadData(Buffer, BytesRead);
    }
    if (FReadsTimeOut && IsTimedOutRead(GetLastError())) return Empty = true;

    if (TraceFailedCall(GetLastError(), "Unexpected GetOverlappedResult Read Error: ")) {
        DeliverLastData(Overlapped, Buffer, kReadBufferSize, false);
        PostHangupRequest();
    }
    return false;
}

void TReadThread::DeliverLastData(OVERLAPPED& Overlapped, char* Buffer, DWORD Size,
                                  bool ReadArmed) {
    // The caller traces the error that ended the link after this.
    const DWORD Error = GetLastError();
    if (!Overlapped.hEvent) return;  // the events could not be made
    DWORD Count = 0;
    if (ReadArmed) {
        // The armed read ends with what it has got: it may have completed
        // with bytes at the moment the line-error wait failed.
        CancelIoEx(FCommHandle, &Overlapped);
        GetOverlappedResult(FCommHandle, &Overlapped, &Count, TRUE);
        if (Count > 0) DeliverReadData(Buffer, Count);
    }
    // Then what the driver still holds, as counted now; nothing that comes
    // later is waited for.
    DWORD Errors = 0;
    COMSTAT Stat{};
    DWORD Left = ClearCommError(FCommHandle, &Errors, &Stat) ? Stat.cbInQue : 0;
    while (Left > 0 && WaitForSingleObject(FCloseEvent, 0) == WAIT_TIMEOUT) {
        Count = 0;
        if (!ReadFile(FCommHandle, Buffer, std::min(Left, Size), &Count, &Overlapped)) {
            if (GetLastError() != ERROR_IO_PENDING) break;
            // Queued bytes complete a read at once; a driver that holds it
            // back is not waited for long.
            if (WaitForSingleObject(Overlapped.hEvent, kLastDataWaitMs) != WAIT_OBJECT_0)
                CancelIoEx(FCommHandle, &Overlapped);
            GetOverlappedResult(FCommHandle, &Overlapped, &Count, TRUE);
        }
        if (Count == 0 || !DeliverReadData(Buffer, Count)) break;
        Left -= std::min(Left, Count);
    }
    SetLastError(Error);
}

bool TReadThread::DeliverReadData(const char* Buffer, DWORD Count) {
    if (Count == 0) return false;

    WriteTraceLine("Got something from Comm port!!!");
    char* Copy = static_cast<char*>(LocalAlloc(LPTR, Count + 1));
    if (!Copy) {
        TraceLastError(GetLastError(), "LocalAlloc: ");
        return false;
    }
    std::memcpy(Copy, Buffer, Count);
    Copy[Count] = 0;

    if (PostReceivedData(Copy, Count)) return true;
    LocalFree(Copy);
    return false;
}

bool TReadThread::SetupCommEvent(OVERLAPPED& Overlapped, DWORD& EventMask) {
    for (;;) {
        if (WaitForSingleObject(FCloseEvent, kCloseCheckMs) != WAIT_TIMEOUT) return false;

        if (WaitCommEvent(FCommHandle, &EventMask, &Overlapped)) {
            WriteTraceLine("Event (Error) waiting before WaitCommEvent.");
            if (!HandleCommEvent(nullptr, EventMask, false)) return false;
            continue;
        }

        const DWORD Error = GetLastError();
        if (Error == ERROR_IO_PENDING) {
            WriteTraceLine("Waiting for a CommEvent (Error) to occur.");
            return true;
        }
        TraceFailedCall(Error, "Unexpected WaitCommEvent error: ");
        return false;
    }
}

bool TReadThread::HandleCommEvent(OVERLAPPED* Overlapped, DWORD& EventMask, bool FetchFirst) {
    char* Message = static_cast<char*>(LocalAlloc(LPTR, 256));
    if (!Message) {
        TraceLastError(GetLastError(), "LocalAlloc: ");
        return false;
    }

    if (FetchFirst) {
        DWORD Scratch = 0;
        if (!GetOverlappedResult(FCommHandle, Overlapped, &Scratch, FALSE)) {
            TraceFailedCall(GetLastError(), "Unexpected GetOverlappedResult for WaitCommEvent: ");
            LocalFree(Message);
            return false;
        }
    }

    if ((EventMask & EV_ERR) == 0) {
        WriteTraceLine(("Unexpected comm event " + std::to_string(EventMask)).c_str());
        LocalFree(Message);
        return false;
    }

    DWORD Errors = 0;
    if (!ClearCommError(FCommHandle, &Errors, nullptr)) {
        TraceFailedCall(GetLastError(), "ClearCommError: ");
        LocalFree(Message);
        return false;
    }

    // At most 12 + 66 + 12 + 10 characters: fits the 256-byte buffer.
    const std::string Text =
        "Comm Event: " + LineErrorWords(Errors) + ", EvtMask = " + std::to_string(Errors);
    std::memcpy(Message, Text.c_str(), Text.size() + 1);

    // Marked as a line-error report, so the component never mistakes it for
    // received bytes (nor received bytes for it).
    if (!PostReceivedData(Message, static_cast<DWORD>(Text.size()), COMM_RECEIVE_LINE_ERROR))
        LocalFree(Message);
    return true;
}

bool TReadThread::PostReceivedData(char* Buffer, DWORD Count, WPARAM Flags) {
    return PostToNotifyWindow(WM_COMM_RECEIVE, WPARAM(Count) | Flags,
                              reinterpret_cast<LPARAM>(Buffer));
}
