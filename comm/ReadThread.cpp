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
    FReadsTimeOut =
        GetCommTimeouts(FCommHandle, &FTimeouts) &&
        (FTimeouts.ReadTotalTimeoutConstant != 0 || FTimeouts.ReadTotalTimeoutMultiplier != 0);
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
            DWORD CloseCheckMs = kCloseCheckMs;
            if (!HandleReadEvent(OverlappedRead, InBuffer, BytesRead, CloseCheckMs)) {
                HangUp();
                TraceLastError(GetLastError(), "Unable to HandleReadEvent: ");
                goto EndThread;
            }
            ReadArmed =
                SetupReadEvent(OverlappedRead, InBuffer, kReadBufferSize, BytesRead, CloseCheckMs);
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
        // On a quiet line one byte is read, which ends the read as it comes;
        // the next read goes on after it.
        DWORD Count = Size;
        char* Into = Buffer;
        if (FReadsTimeOut) {
            ApplyReadTimeouts();
            Count = FQuietApplied ? 1 : Size - FCarried;
            if (!FQuietApplied) Into = Buffer + FCarried;
        }

        if (ReadFile(FCommHandle, Into, Count, &BytesRead, &Overlapped)) {
            if (FReadsTimeOut) {
                if (!TakeTimedRead(Buffer, BytesRead, CloseCheckMs)) return false;
                continue;
            }
            WriteTraceLine("Data waiting for ReadFile: ");
            if (!DeliverReadData(Buffer, BytesRead)) return false;
            continue;  // re-arm at once after the next close check
        }

        const DWORD Error = GetLastError();
        if (Error == ERROR_IO_PENDING) {
            WriteTraceLine("Waiting for data from comm connection.");
            return true;
        }
        if (FReadsTimeOut && IsTimedOutRead(Error)) {
            if (!TakeTimedRead(Buffer, 0, CloseCheckMs)) return false;
            continue;
        }
        if (TraceFailedCall(Error, "Unexpected ReadFile error: ")) {
            DeliverLastData(Overlapped, Buffer, Size, false);
            PostHangupRequest();
        }
        return false;
    }
}

bool TReadThread::HandleReadEvent(OVERLAPPED& Overlapped, char* Buffer, DWORD& BytesRead,
                                  DWORD& CloseCheckMs) {
    if (GetOverlappedResult(FCommHandle, &Overlapped, &BytesRead, FALSE)) {
        if (FReadsTimeOut) return TakeTimedRead(Buffer, BytesRead, CloseCheckMs);
        return DeliverReadData(Buffer, BytesRead);
    }
    if (FReadsTimeOut && IsTimedOutRead(GetLastError()))
        return TakeTimedRead(Buffer, 0, CloseCheckMs);

    if (TraceFailedCall(GetLastError(), "Unexpected GetOverlappedResult Read Error: ")) {
        DeliverLastData(Overlapped, Buffer, kReadBufferSize, false);
        PostHangupRequest();
    }
    return false;
}

bool TReadThread::TakeTimedRead(char* Buffer, DWORD BytesRead, DWORD& CloseCheckMs) {
    // The next read is made at once: the rest of a block that has begun,
    // or bytes that come after an empty read, would otherwise wait for the
    // close check.
    CloseCheckMs = 0;
    if (FQuietApplied) {  // the one-byte read of a quiet line
        if (BytesRead > 0) FCarried = 1;
        FLineQuiet = BytesRead == 0;
        return true;
    }
    // Whether it ended on the interval or on its total time, the next read
    // is the one-byte read again: on a line that goes on it ends at once.
    const DWORD Count = FCarried + BytesRead;
    FCarried = 0;
    FLineQuiet = true;
    if (Count == 0) return true;
    if (BytesRead > 0) CloseCheckMs = kCloseCheckMs;
    return DeliverReadData(Buffer, Count);
}

void TReadThread::ApplyReadTimeouts() {
    if (FLineQuiet == FQuietApplied) return;
    COMMTIMEOUTS Timeouts = FTimeouts;
    if (FLineQuiet) {
        // With no total time-out, the one-byte read waits as long as the
        // line stays quiet.
        Timeouts.ReadTotalTimeoutMultiplier = 0;
        Timeouts.ReadTotalTimeoutConstant = 0;
    }
    // A refused setting leaves the other one in force: reads then only end
    // more often, or later, never with bytes lost.
    if (SetCommTimeouts(FCommHandle, &Timeouts)) FQuietApplied = FLineQuiet;
}

void TReadThread::DeliverLastData(OVERLAPPED& Overlapped, char* Buffer, DWORD Size,
                                  bool ReadArmed) {
    // The caller traces the error that ended the link after this.
    const DWORD Error = GetLastError();
    if (!Overlapped.hEvent) return;  // the events could not be made
    DWORD Count = 0;
    if (ReadArmed) {
        // The armed read ends with what it has got: it may have completed
        // with bytes at the moment the line-error wait failed. A byte the
        // thread carried for it comes first.
        CancelIoEx(FCommHandle, &Overlapped);
        GetOverlappedResult(FCommHandle, &Overlapped, &Count, TRUE);
        if (FQuietApplied)
            Count = std::min<DWORD>(Count, 1) + FCarried;
        else
            Count += FCarried;
        FCarried = 0;
        if (Count > 0) DeliverReadData(Buffer, Count);
    } else if (FCarried > 0) {
        FCarried = 0;
        DeliverReadData(Buffer, 1);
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
