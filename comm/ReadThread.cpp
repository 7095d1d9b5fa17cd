// TReadThread: the receive side of TComm32. One overlapped read and one
// overlapped wait for line errors (EV_ERR) are kept pending on the port; each
// completion is posted to the component's notification window.
#include "comm/ReadThread.h"

#include <cstring>
#include <memory>
#include <string>

#include "comm/Messages.h"

namespace {

constexpr DWORD kReadBufferSize = 2048;
constexpr DWORD kCloseCheckMs = 10;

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

    OverlappedRead.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    if (OverlappedRead.hEvent)
        OverlappedCommEvent.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    if (!OverlappedRead.hEvent || !OverlappedCommEvent.hEvent) {
        TraceLastError(GetLastError(), "Unable to CreateEvent: ");
        PostHangupRequest();
        goto EndThread;
    }

    HandlesToWaitFor[0] = FCloseEvent;
    HandlesToWaitFor[1] = OverlappedCommEvent.hEvent;
    HandlesToWaitFor[2] = OverlappedRead.hEvent;

    if (!SetCommMask(FCommHandle, EV_ERR)) {
        TraceLastError(GetLastError(), "Unable to SetCommMask: ");
        PostHangupRequest();
        goto EndThread;
    }
    if (!SetupCommEvent(OverlappedCommEvent, EventMask)) {
        TraceLastError(GetLastError(), "Unable to SetupCommEvent1: ");
        PostHangupRequest();
        goto EndThread;
    }
    if (!SetupReadEvent(OverlappedRead, InBuffer, kReadBufferSize, BytesRead)) {
        TraceLastError(GetLastError(), "Unable to SetupReadEvent: ");
        PostHangupRequest();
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
                PostHangupRequest();
                TraceLastError(GetLastError(), "Unable HandleCommEvent: ");
                goto EndThread;
            }
            if (!SetupCommEvent(OverlappedCommEvent, EventMask)) {
                PostHangupRequest();
                TraceLastError(GetLastError(), "Unable to SetupCommEvent2: ");
                goto EndThread;
            }
            break;

        case WAIT_OBJECT_0 + 2:  // the read completed
            if (!HandleReadEvent(OverlappedRead, InBuffer, BytesRead)) {
                PostHangupRequest();
                TraceLastError(GetLastError(), "Unable to HandleReadEvent: ");
                goto EndThread;
            }
            if (!SetupReadEvent(OverlappedRead, InBuffer, kReadBufferSize, BytesRead)) {
                PostHangupRequest();
                goto EndThread;
            }
            break;

        case WAIT_FAILED:
            TraceLastError(GetLastError(), "Read WAIT_FAILED: ");
            PostHangupRequest();
            goto EndThread;

        default:
            WriteTraceLine(("Unexpected Wait return value " + std::to_string(Result)).c_str());
            PostHangupRequest();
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

bool TReadThread::SetupReadEvent(OVERLAPPED& Overlapped, char* Buffer, DWORD Size,
                                 DWORD& BytesRead) {
    for (;;) {
        if (WaitForSingleObject(FCloseEvent, kCloseCheckMs) != WAIT_TIMEOUT) return false;

        if (ReadFile(FCommHandle, Buffer, Size, &BytesRead, &Overlapped)) {
            WriteTraceLine("Data waiting for ReadFile: ");
            if (!DeliverReadData(Buffer, BytesRead)) return false;
            continue;  // re-arm at once after the next close check
        }

        const DWORD Error = GetLastError();
        if (Error == ERROR_IO_PENDING) {
            WriteTraceLine("Waiting for data from comm connection.");
            return true;
        }
        if (TraceFailedCall(Error, "Unexpected ReadFile error: ")) PostHangupRequest();
        return false;
    }
}

bool TReadThread::HandleReadEvent(OVERLAPPED& Overlapped, char* Buffer, DWORD& BytesRead) {
    if (GetOverlappedResult(FCommHandle, &Overlapped, &BytesRead, FALSE))
        return DeliverReadData(Buffer, BytesRead);

    if (TraceFailedCall(GetLastError(), "Unexpected GetOverlappedResult Read Error: "))
        PostHangupRequest();
    return false;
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
