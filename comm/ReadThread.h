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
    // Empty is set when the read ended on its total time-out with nothing.
    bool HandleReadEvent(OVERLAPPED& Overlapped, char* Buffer, DWORD& BytesRead, bool& Empty);
    bool DeliverReadData(const char* Buffer, DWORD Count);
    // Before a hang-up request: hands on the bytes of the armed read (when
    // ReadArmed) and those still queued in the driver. Keeps the last error.
    void DeliverLastData(OVERLAPPED& Overlapped, char* Buffer, DWORD Size, bool ReadArmed);
    bool PostReceivedData(char* Buffer, DWORD Count, WPARAM Flags = 0);

    // The port's reads have a total time-out: one that ends with no bytes
    // only says the time passed, not that the link failed.
    bool FReadsTimeOut = false;

    struct HandleCloser {
        void operator()(HANDLE Handle) const { CloseHandle(Handle); }
    };
    // Lives with the object, which is destroyed only after the thread ended.
    std::unique_ptr<void, HandleCloser> FArmed{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
};
