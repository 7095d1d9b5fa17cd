// TWriteThread: the transmit side of TComm32.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "comm/CommThread.h"

// Takes WM_COMM_WRITE messages from its own queue and writes each buffer with
// overlapped I/O.
class TWriteThread : public TCommThread {
public:
    using TCommThread::TCommThread;

    // Posts WM_COMM_WRITE to the thread. Fails as a post to an ended thread
    // does (ERROR_INVALID_THREAD_ID) once the thread has stopped taking
    // requests, which it does before it releases those left in its queue and
    // ends: no accepted request is then lost with the queue.
    bool PostWriteRequest(WPARAM Count, LPARAM Buffer);

    // Signalled once the thread has its message queue (after its first
    // PeekMessageA): from then on a post to it is taken. Null when the event
    // could not be made.
    HANDLE QueueReady() const { return FQueueReady.get(); }

    // The bytes the port has taken from every write so far, for a caller
    // that waits for its bytes to go out. Read from any thread.
    std::uint64_t BytesWritten() const { return FBytesWritten.load(std::memory_order_relaxed); }

protected:
    void Execute() override;

private:
    struct HandleCloser {
        void operator()(HANDLE Handle) const { CloseHandle(Handle); }
    };

    bool WritePortData(OVERLAPPED& Overlapped, const char* Buffer, DWORD Count);
    void StopTakingRequests();

    std::mutex FRequestLock;  // held for each post and for the stop
    bool FTakesRequests = true;
    std::atomic<std::uint64_t> FBytesWritten{0};
    // Lives with the object, so the thread never sets a closed handle: the
    // object is destroyed only after the thread has ended.
    std::unique_ptr<void, HandleCloser> FQueueReady{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
};
