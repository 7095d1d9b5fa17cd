// Internal to the layer: an open serial port. Its driver keeps the receive
// queue, completes overlapped reads by the COMMTIMEOUTS rules and overlapped
// writes, and reports comm events, line errors, purges and a hang-up.
//
// What callers can rely on:
// - One read, one write and one WaitCommEvent may be pending at a time; a
//   second one of the same kind fails with ERROR_INVALID_PARAMETER.
// - A read completes at once when the queue can satisfy it, or when
//   ReadIntervalTimeout is MAXDWORD with both totals 0 (then with what is
//   queued, possibly nothing). Otherwise it completes when the buffer is full,
//   when the interval time-out passes after a byte, or when the total
//   time-out (multiplier * count + constant) passes; the time-outs are
//   successes with the bytes received so far. A total beyond the clock's
//   range (some 290 years) never passes. MAXDWORD interval with a
//   MAXDWORD multiplier and a constant between 0 and MAXDWORD ends on the
//   first byte or after the constant.
// - A write takes what the tty takes at once and completes pending later; a
//   write total time-out ends it short but successfully.
// - Comm events: EV_RXCHAR on received bytes, EV_ERR on a line error
//   (CE_FRAME, CE_OVERRUN, CE_RXPARITY, CE_RXOVER), EV_BREAK on a break,
//   which is no line-status error and so alone fires no EV_ERR; the other
//   EV_ bits are accepted and never fire. Events are recorded only while
//   they are in the mask; SetCommMask clears them and completes a pending
//   wait with mask 0.
// - Line errors: marked bytes (PARMRK; not on a pty, which has no line
//   errors) and, where the driver has them (UARTs and USB adapters such as
//   ftdi_sio; a pty keeps none), the error counters (TIOCGICOUNT). Without
//   counters a marked byte 0 counts as a break, another marked byte as a parity error when parity
//   is on, else as a framing error. The marked byte itself is delivered as data.
// - Hang-up (poll reports POLLHUP/POLLERR and read gives 0 or EIO, or a write
//   gives EIO): the driver stops watching the tty. A pending read with bytes
//   completes with them; every other pending and later read, write and wait
//   fails with ERROR_DEVICE_NOT_CONNECTED, as do GetCommState and
//   SetCommState. Bytes still queued are delivered first.
// - PURGE_RXABORT/PURGE_TXABORT complete the pending read/write with
//   ERROR_OPERATION_ABORTED (the count says how far it got). PURGE_RXCLEAR
//   empties the receive queue and the tty's input; PURGE_TXCLEAR drops the
//   tty's unsent output (a pending write itself goes on unless aborted).
// - Test seams: InjectLineError raises line errors, FailNextCall makes the
//   next ReadFile, WriteFile, GetOverlappedResult, WaitCommEvent or
//   ClearCommError fail (or a write go short), as win32ext.h describes;
//   HoldCancelledCalls keeps cancelled operations pending until the close.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/win32/src/byte_queue.h"
#include "platform/win32/src/event_object.h"
#include "platform/win32/src/file_object.h"
#include "platform/win32/src/mark_decoder.h"
#include "platform/win32/win32.h"
#include "platform/win32/win32ext.h"

namespace win32impl {

// An open terminal device. Its driver runs on the layer's one poller thread,
// which watches every open port's tty, command eventfd and timer with epoll
// and sleeps without a time-out while nothing is pending. Every access to a caller's OVERLAPPED
// record, buffer or mask variable happens under mutex_, and a cancelled operation is removed under
// it, so once a cancelling call returns that memory is never touched again.
//
// A pending overlapped read is also a WaitSource of its event: a thread
// waiting on that event polls the tty itself and takes the bytes straight
// into the read's buffer, and while it does, the driver leaves the tty to it.
// Time-outs, cancellation and the other operations stay with the driver.
class SerialPort : public FileObject, public WaitSource {
public:
    // Takes ownership of fd (an open, locked, exclusive, raw-mode tty) and
    // starts the driver. markedErrors: the tty marks line errors in the data
    // (PARMRK), which then has to be decoded. Gives nullptr and sets the last
    // error on failure (fd released). make builds the object (a port whose
    // line is not the tty itself derives from SerialPort; net_port.h).
    using Maker = std::shared_ptr<SerialPort> (*)(int fd, int commandFd, int timerFd,
                                                  bool overlapped, bool markedErrors);
    static std::shared_ptr<SerialPort> Open(int fd, bool overlapped, bool markedErrors,
                                            Maker make = nullptr);
    ~SerialPort() override;
    void OnClose() override;

    DWORD Type() const override { return FILE_TYPE_CHAR; }
    BOOL Read(void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov) override;
    BOOL Write(const void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov) override;
    BOOL GetResult(OVERLAPPED* ov, DWORD* count, BOOL wait) override;
    BOOL Cancel(const OVERLAPPED* ov, DWORD thread) override;
    // Virtual for a port whose line settings live elsewhere (net_port.h).
    virtual BOOL GetState(DCB* dcb);
    virtual BOOL SetState(const DCB* dcb);
    BOOL GetTimeouts(COMMTIMEOUTS* timeouts);
    BOOL SetTimeouts(const COMMTIMEOUTS* timeouts);
    BOOL SetMask(DWORD mask);
    BOOL GetMask(DWORD* mask);
    BOOL WaitEvent(DWORD* mask, OVERLAPPED* ov);
    BOOL ClearError(DWORD* errors, COMSTAT* stat);
    // The bytes the driver has taken from the tty since the open: a port
    // whose line is not the tty itself (net_port.h) ends the tty only once
    // all it wrote there has been taken, since a pty drops what is unread.
    std::uint64_t TtyBytesRead();
    virtual BOOL Purge(DWORD flags);
    BOOL InjectError(DWORD flags);
    BOOL InjectCallFault(win32ext::PortCall call, DWORD error, DWORD count);
    BOOL HoldCancelled(bool hold);

    int BeginFeed(TimePoint& due) override;
    bool Feed(short revents, TimePoint& due) override;
    void EndFeed() override;

    SerialPort(int fd, int commandFd, int timerFd, bool overlapped, bool markedErrors);

private:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::time_point kNever = Clock::time_point::max();

    struct PendingRead {
        OVERLAPPED* ov;
        std::uint8_t* buffer;
        DWORD size;
        DWORD got;
        DWORD interval;       // ms between bytes; 0 = not used
        bool endOnFirstByte;  // the MAXDWORD/MAXDWORD/constant form
        Clock::time_point intervalDeadline;
        Clock::time_point totalDeadline;
        DWORD issuer = GetCurrentThreadId();  // whose end cancels it
    };
    struct PendingWrite {
        OVERLAPPED* ov;
        const std::uint8_t* buffer;
        DWORD size;
        DWORD done;
        Clock::time_point deadline;
        DWORD issuer = GetCurrentThreadId();
    };
    // A cancelled operation, completed by the driver a little later, as a
    // Windows driver may do after the cancelling call has returned.
    struct Cancelled {
        OVERLAPPED* ov;
        DWORD status;
        DWORD count;
        DWORD* mask;  // a wait's mask variable, set to 0 at completion
        Clock::time_point due;
    };
    struct PendingWait {
        OVERLAPPED* ov;
        DWORD* mask;
        DWORD issuer = GetCurrentThreadId();
    };
    // A fault a test set for the next call of one service (FailNextCall).
    struct CallFault {
        DWORD error;
        DWORD count;
    };
    static constexpr int kPortCalls = 5;

    // Takes the fault set for call, if any.
    std::optional<CallFault> TakeFaultLocked(win32ext::PortCall call);

    friend class DriverPoller;
    // One pass of the driver, on the poller thread: takes what the command
    // fd, the timer and the tty reported (revents), acts on the time-outs
    // and the write, and sets what it must be woken for next.
    void Service(bool command, bool timer, short revents);
    // Arms the tty's watch for events (0: disarmed); false when it failed.
    bool WatchTtyLocked(short events);
    void Kick();
    // toFillQueue: input is wanted for the queue too, not only for a read.
    void KickIfNeededLocked(bool toFillQueue = true);
    // The tty events the driver must poll for now.
    short WantedEventsLocked(bool toFillQueue = true) const;
    // Makes the pending read's event point waiters to this port.
    void OfferReadLocked(const OVERLAPPED* ov);
    // The earliest time-out the driver must act on; a pending read's are
    // the feeding waiters' while there are any.
    Clock::time_point DeadlineLocked() const;
    Clock::time_point ReadDeadlineLocked() const;
    // Brings the timer forward to deadline (never puts it back).
    void ArmTimerLocked(Clock::time_point deadline);
    // Puts the timer back to DeadlineLocked() when it was set earlier.
    void RetimeLocked();
    bool ReadOnceLocked(std::uint8_t* dst, std::size_t room, std::size_t& decoded, bool hupHint);
    void ReceiveLocked(bool hupHint);
    void AfterReceiveLocked(std::size_t decoded, unsigned errorMarks, unsigned breakMarks);
    void ExpireReadLocked(Clock::time_point now);
    void PushWriteLocked(Clock::time_point now, bool pollOutReported);
    // Writes from the pending or a new write; -1 with errno on a hard error.
    long WriteSomeLocked(const std::uint8_t* data, std::size_t n);
    void HangUpLocked();
    void RaiseErrorsLocked(DWORD ceFlags);
    void FireEventsLocked(DWORD events);
    // Records the result in ov and sets its event, or, while deferSignals_,
    // leaves the event for UnlockAndSignal.
    void CompleteLocked(OVERLAPPED* ov, DWORD status, DWORD count);
    void UnlockAndSignal(std::unique_lock<std::mutex>& lock);
    // StartOverlapped, after any setting of ov's event still under way.
    void StartLocked(OVERLAPPED* ov);
    void CancelLocked(OVERLAPPED* ov, DWORD status, DWORD count, DWORD* mask = nullptr);
    // Completes the cancelled operations due by until (kNever: all of them);
    // with ov given, only the one on ov, whenever it is due.
    void FinishCancelledLocked(Clock::time_point until, const OVERLAPPED* ov = nullptr);
    bool IsPendingLocked(const OVERLAPPED* ov) const;
    // For a handle opened without FILE_FLAG_OVERLAPPED: waits for ov.
    BOOL FinishSyncLocked(std::unique_lock<std::mutex>& lock, OVERLAPPED* ov, DWORD* done);
    void ReadCountersLocked(DWORD& newErrors);
    void StopDriver();

    std::mutex mutex_;
    std::condition_variable completed_;
    int fd_;
    int commandFd_;
    int timerFd_;  // fires at the earliest time-out the driver must act on
    const bool overlapped_;
    const bool markedErrors_;
    bool closed_ = false;
    bool stopping_ = false;
    bool hungUp_ = false;
    bool writeStalled_ = false;

    COMMTIMEOUTS timeouts_{};
    DWORD mask_ = 0;
    DWORD events_ = 0;
    DWORD errors_ = 0;

    ByteQueue queue_;
    MarkDecoder decoder_;
    bool countersSupported_ = true;
    std::uint64_t counters_[5] = {};  // frame, overrun, parity, brk, buf_overrun

    std::optional<PendingRead> read_;
    std::optional<PendingWrite> write_;
    std::optional<PendingWait> wait_;
    std::optional<CallFault> faults_[kPortCalls];
    std::vector<Cancelled> cancelled_;
    // Cancelled operations stay pending until the close (HoldCancelled).
    bool holdCancelled_ = false;

    // The tty events the poller's one-shot watch is armed for, for the
    // decision whether a new operation must arm it; the poller lowers it
    // without the lock when a report disarms the watch. timerArmed_: when
    // the timer fires (kNever: not armed).
    std::atomic<short> pollEvents_{0};
    // The port's key with the poller (0: not registered).
    std::uint64_t driverId_ = 0;
    Clock::time_point timerArmed_ = kNever;
    // The last read ended with bytes by a time-out, not a full buffer: a
    // reply whose line went quiet, no input streaming in.
    bool lastReplyEndedQuiet_ = false;
    // Waiters polling the tty for the pending read (BeginFeed to EndFeed).
    std::atomic<int> feeders_{0};
    // Counts the reads that went pending; fedRead_ is the one whose
    // time-outs the feeding waiters were last given.
    std::uint64_t readSerial_ = 0;
    std::uint64_t ttyBytesRead_ = 0;
    std::uint64_t fedRead_ = 0;
    Clock::time_point fedDue_ = kNever;  // the time-out they were given
    std::weak_ptr<SerialPort> self_;
    // The event of the last read offered to waiters, so that a loop reusing
    // one OVERLAPPED does not look its handle up every time.
    HANDLE offeredHandle_ = nullptr;
    std::weak_ptr<EventObject> offeredEvent_;

    // Events of completions to set once the lock is released: used by the
    // driver and by a feeding waiter, which hold the lock with deferSignals_.
    bool deferSignals_ = false;
    struct Signal {
        HANDLE handle;
        std::shared_ptr<EventObject> event;  // when known, else looked up
    };
    std::vector<Signal> signals_;
    std::mutex signalMutex_;
    std::vector<Signal> signalling_;  // under signalMutex_
};

}  // namespace win32impl
