// Internal to the layer: an open serial port and an open regular file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/win32/src/kernel.h"
#include "platform/win32/win32.h"
#include "platform/win32/win32ext.h"

namespace w32serial {

// OVERLAPPED.Internal while the operation runs; afterwards Internal holds the
// Win32 result code (0 for success) and InternalHigh the byte count.
inline constexpr ULONG_PTR kStatusPending = 0x103;

// Receive queue of a port: a fixed ring of bytes.
class ByteQueue {
public:
    explicit ByteQueue(std::size_t capacity) : data_(capacity) {}
    std::size_t Size() const { return size_; }
    std::size_t Free() const { return data_.size() - size_; }
    // The contiguous free area after the last byte; Commit(n) adds n bytes
    // written there.
    std::uint8_t* FreeArea(std::size_t& length);
    void Commit(std::size_t n) { size_ += n; }
    // Moves up to n bytes to out; gives the number moved.
    std::size_t Pop(std::uint8_t* out, std::size_t n);
    void Clear() { head_ = size_ = 0; }

private:
    std::vector<std::uint8_t> data_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// Undoes the marking of line errors that the tty does with PARMRK: 0xFF 0xFF
// is a data byte 0xFF, 0xFF 0x00 X is the byte X received with a parity or
// framing error (X = 0 also stands for a break). Sequences may be split over
// several reads.
class MarkDecoder {
public:
    // Decodes n bytes in place and gives the number of data bytes left.
    // errorMarks/breakMarks count the marked bytes seen.
    std::size_t Decode(std::uint8_t* data, std::size_t n, unsigned& errorMarks,
                       unsigned& breakMarks);
    void Reset() { state_ = 0; }

private:
    int state_ = 0;  // 0 plain, 1 after 0xFF, 2 after 0xFF 0x00
};

// A regular file opened with CreateFileA. Reads and writes are synchronous.
class FileObject : public w32k::KernelObject {
public:
    explicit FileObject(int fd) : fd_(fd) {}
    ~FileObject() override;
    void OnClose() override;
    BOOL Read(void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov);
    BOOL Write(const void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov);

private:
    std::mutex mutex_;
    int fd_;
};

// An open terminal device. A driver thread per port watches the tty and a
// command eventfd with poll(); it sleeps without a time-out while nothing is
// pending. Every access to a caller's OVERLAPPED record, buffer or mask
// variable happens under mutex_, and a cancelled operation is removed under
// it, so once a cancelling call returns that memory is never touched again.
class SerialPort : public w32k::KernelObject {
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

    BOOL Read(void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov);
    BOOL Write(const void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov);
    BOOL GetResult(OVERLAPPED* ov, DWORD* count, BOOL wait);
    // Virtual for a port whose line settings live elsewhere (net_port.h).
    virtual BOOL GetState(DCB* dcb);
    virtual BOOL SetState(const DCB* dcb);
    BOOL GetTimeouts(COMMTIMEOUTS* timeouts);
    BOOL SetTimeouts(const COMMTIMEOUTS* timeouts);
    BOOL SetMask(DWORD mask);
    BOOL GetMask(DWORD* mask);
    BOOL WaitEvent(DWORD* mask, OVERLAPPED* ov);
    BOOL ClearError(DWORD* errors, COMSTAT* stat);
    virtual BOOL Purge(DWORD flags);
    // Ends with ERROR_OPERATION_ABORTED the pending operations on ov (all
    // when null) that thread issued (any thread when 0); FALSE with
    // ERROR_NOT_FOUND when there was none.
    BOOL Cancel(const OVERLAPPED* ov, DWORD thread);
    BOOL InjectError(DWORD flags);
    BOOL InjectCallFault(win32ext::PortCall call, DWORD error, DWORD count);

    SerialPort(int fd, int commandFd, int timerFd, bool overlapped, bool markedErrors);

private:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::time_point kNever = Clock::time_point::max();

    struct PendingRead {
        OVERLAPPED* ov;
        std::uint8_t* buffer;
        DWORD size;
        DWORD got;
        DWORD interval;               // ms between bytes; 0 = not used
        bool endOnFirstByte;          // the MAXDWORD/MAXDWORD/constant form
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

    void DriverLoop();
    void Kick();
    void KickIfNeededLocked();
    Clock::time_point DeadlineLocked() const;
    void ArmTimerLocked(Clock::time_point deadline);
    bool ReadOnceLocked(std::uint8_t* dst, std::size_t room, std::size_t& decoded, bool hupHint);
    void ReceiveLocked(bool hupHint);
    void AfterReceiveLocked(std::size_t decoded, unsigned errorMarks, unsigned breakMarks);
    void ExpireReadLocked(Clock::time_point now);
    void PushWriteLocked(Clock::time_point now, bool pollOutReported);
    // Writes from the pending or a new write; -1 with errno on a hard error.
    long WriteSomeLocked(const std::uint8_t* data, std::size_t n);
    void HangUpLocked();
    void RaiseErrorsLocked(DWORD ceFlags, DWORD extraEvents);
    void FireEventsLocked(DWORD events);
    void CompleteLocked(OVERLAPPED* ov, DWORD status, DWORD count);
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

    // What the driver waits for in its current poll(), for the decision
    // whether a new operation must wake it, and when the timer fires
    // (kNever: not armed).
    short pollEvents_ = 0;
    Clock::time_point timerArmed_ = kNever;

    std::thread driver_;
};

// DCB <-> termios, in serial_termios.cpp.
// Puts the terminal into its exclusive mode (TIOCEXCL): any further open()
// of it fails with EBUSY, except for a privileged process (CAP_SYS_ADMIN,
// e.g. root). False with errno.
bool TakeTerminal(int fd);
// Ends the exclusive mode and closes fd.
void ReleaseTerminal(int fd);
// Puts an open tty into raw mode for a serial line; false with errno.
// markErrors: have line errors marked in the data (PARMRK), for devices that
// can have them. A pty cannot, and without marking its line discipline
// takes the fast path for raw data.
bool MakeRaw(int fd, bool markErrors);
// Fill/apply a DCB; false with the Win32 code in error.
bool ReadDcb(int fd, DCB* dcb, DWORD& error);
bool WriteDcb(int fd, const DCB* dcb, DWORD& error);

}  // namespace w32serial
