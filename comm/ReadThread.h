// TReadThread: the receive side of TComm32.
#pragma once

#include <memory>

#include "comm/CommThread.h"

// Keeps one overlapped read and one overlapped wait for line errors (EV_ERR)
// pending on the port and posts each completion to the notification window.
class TReadThread : public TCommThread {
public:
    using TCommThread::TCommThread;

    // Signalled once the thread's first read is pending on the port, from
    // when no reply waits for the thread to arm it. Null when the event
    // could not be made.
    HANDLE Armed() const { return FArmed.get(); }

protected:
    void Execute() override;

private:
    bool SetupCommEvent(OVERLAPPED& Overlapped, DWORD& EventMask);
    bool HandleCommEvent(OVERLAPPED* Overlapped, DWORD& EventMask, bool FetchFirst);
    // CloseCheckMs: how long the close check before each read waits.
    bool SetupReadEvent(OVERLAPPED& Overlapped, char* Buffer, DWORD Size, DWORD& BytesRead,
                        DWORD CloseCheckMs);
    // CloseCheckMs gets the close check before the next read.
    bool HandleReadEvent(OVERLAPPED& Overlapped, char* Buffer, DWORD& BytesRead,
                         DWORD& CloseCheckMs);
    bool DeliverReadData(const char* Buffer, DWORD Count);
    // Before a hang-up request: hands on the bytes of the armed read (when
    // ReadArmed) and those still queued in the driver. Keeps the last error.
    void DeliverLastData(OVERLAPPED& Overlapped, char* Buffer, DWORD Size, bool ReadArmed);
    bool PostReceivedData(char* Buffer, DWORD Count, WPARAM Flags = 0);

    // With a total time-out on the port's reads, one that ends with no bytes
    // only says the time passed, not that the link failed. The thread then
    // keeps the port's own time-outs only while a block is under way: between
    // blocks it reads one byte with no total time-out, so a quiet line costs
    // no wake-up each total time.
    void ApplyReadTimeouts();
    // A read of a port with a total time-out has ended with BytesRead: the
    // one byte of a quiet line is carried to the next read, which hands it
    // on with its own; false when handing on failed.
    bool TakeTimedRead(char* Buffer, DWORD BytesRead, DWORD& CloseCheckMs);
    bool FReadsTimeOut = false;
    bool FLineQuiet = true;      // no block is under way
    bool FQuietApplied = false;  // the time-outs of a quiet line are set
    DWORD FCarried = 0;          // bytes at the buffer's start not yet handed on
    COMMTIMEOUTS FTimeouts{};    // the port's own

    struct HandleCloser {
        void operator()(HANDLE Handle) const { CloseHandle(Handle); }
    };
    // Lives with the object, which is destroyed only after the thread ended.
    std::unique_ptr<void, HandleCloser> FArmed{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
};
