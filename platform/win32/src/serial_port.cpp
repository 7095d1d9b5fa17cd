// The driver of an open serial port (serial_port.h says what callers can
// rely on).
#include "platform/win32/src/serial_port.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>

#include "platform/win32/src/serial_termios.h"

namespace win32impl {
namespace {

// Bytes kept while no read is pending; beyond it the driver stops reading
// and the tty holds further input (and throttles the sender where it can).
constexpr std::size_t kQueueCapacity = 64 * 1024;
// A blocked write retries this often: a writer waiting for POLLOUT on a pty
// is not always woken when the peer drains it.
constexpr auto kWriteRetry = std::chrono::milliseconds(2);
// How long after the cancelling call a cancelled operation completes. Windows
// drivers may complete a cancelled request late; callers must wait for it
// (GetOverlappedResult) before its record or buffer goes, and this makes a
// caller that does not show up in the tests.
constexpr auto kCancelDelay = std::chrono::milliseconds(2);

constexpr DWORD kLineErrorFlags = CE_RXOVER | CE_OVERRUN | CE_RXPARITY | CE_FRAME | CE_BREAK;

std::chrono::milliseconds Ms(std::uint64_t ms) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// now + ms, or kNever when that lies beyond what the clock can hold: a
// total time-out (multiplier * count + constant) can reach about 2^64 ms,
// far past the clock's range of nanoseconds.
template <class TimePoint>
TimePoint After(TimePoint now, std::uint64_t ms) {
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(TimePoint::max() - now);
    if (room.count() <= 0 || ms >= static_cast<std::uint64_t>(room.count()))
        return TimePoint::max();
    return now + Ms(ms);
}

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void CloseTerminal(int& fd) {
    if (fd >= 0) ReleaseTerminal(fd);
    fd = -1;
}

}  // namespace

// ---- The poller: one driver thread for every open port ----------------------

// Windows has no thread of the process behind a COM port, so neither has
// this layer one per port: one thread watches the command eventfd, the timer
// and the tty of every open port with epoll and runs each port's driver pass
// (SerialPort::Service) when one of them is ready. It starts with the first
// port and ends when none is left; it is detached, so it never holds the
// process up. Passes run under the poller's lock, which Remove takes, so once
// Remove returns the port is never touched again.
//
// A tty is watched one-shot: a report disarms it, and whoever holds the
// port's lock arms what the port needs (SerialPort::WatchTtyLocked) with one
// epoll_ctl, so a read that goes pending, or a waiter that begins to feed
// it, changes the watch without waking the poller.
class DriverPoller {
public:
    static DriverPoller& Get() {
        static DriverPoller* poller = new DriverPoller;  // never destroyed: used until exit
        return *poller;
    }

    // Registers the port's command fd, timer and tty (not armed); false with
    // the last error set when that or the thread's start fails.
    bool Add(SerialPort* port) {
        std::lock_guard lock(mutex_);
        if (epoll_ < 0 && !Create()) return false;
        const std::uint64_t id = nextId_++;
        if (!Watch(EPOLL_CTL_ADD, port->commandFd_, Key(id, kCommand), EPOLLIN) ||
            !Watch(EPOLL_CTL_ADD, port->timerFd_, Key(id, kTimer), EPOLLIN) ||
            !Watch(EPOLL_CTL_ADD, port->fd_, Key(id, kTty), EPOLLONESHOT)) {
            const int err = errno;
            epoll_ctl(epoll_, EPOLL_CTL_DEL, port->commandFd_, nullptr);
            epoll_ctl(epoll_, EPOLL_CTL_DEL, port->timerFd_, nullptr);
            return Fail(ErrorFromErrno(err), false);
        }
        ports_.emplace(id, port);
        port->driverId_ = id;
        if (!running_) {
            try {
                std::thread thread([this] { Run(); });
                pthread_setname_np(thread.native_handle(), kThreadName);  // for ps, top and tests
                thread.detach();
                running_ = true;
            } catch (...) {
                RemoveLocked(port);
                return Fail(ERROR_NOT_ENOUGH_MEMORY, false);
            }
        }
        return true;
    }

    // After this no pass of the port runs, nor is one running.
    void Remove(SerialPort* port) {
        std::lock_guard lock(mutex_);
        RemoveLocked(port);
    }

    // Arms the port's tty for events (none: disarmed); under the port's
    // lock, while the port is registered. False when epoll refused.
    bool WatchTty(SerialPort* port, short events) {
        return Watch(EPOLL_CTL_MOD, port->fd_, Key(port->driverId_, kTty),
                     static_cast<std::uint32_t>(events) | EPOLLONESHOT);
    }

    static constexpr const char* kThreadName = "serial-driver";

private:
    enum Source : std::uint64_t { kCommand, kTimer, kTty };
    static constexpr std::uint64_t kWake = 0;  // the poller's own eventfd
    static std::uint64_t Key(std::uint64_t id, Source source) { return id * 4 + source; }

    bool Create() {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epoll_ >= 0 && wake_ >= 0 && Watch(EPOLL_CTL_ADD, wake_, kWake, EPOLLIN)) return true;
        const int err = errno;
        CloseFd(epoll_);
        CloseFd(wake_);
        return Fail(ErrorFromErrno(err), false);
    }

    bool Watch(int op, int fd, std::uint64_t key, std::uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = key;
        return epoll_ctl(epoll_, op, fd, &ev) == 0;
    }

    void RemoveLocked(SerialPort* port) {
        if (port->driverId_ == 0) return;
        ports_.erase(port->driverId_);
        epoll_ctl(epoll_, EPOLL_CTL_DEL, port->commandFd_, nullptr);
        epoll_ctl(epoll_, EPOLL_CTL_DEL, port->timerFd_, nullptr);
        epoll_ctl(epoll_, EPOLL_CTL_DEL, port->fd_, nullptr);
        port->driverId_ = 0;
        if (ports_.empty()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] ssize_t r = ::write(wake_, &one, sizeof one);
        }
    }

    void Run() {
        constexpr int kBatch = 64;
        epoll_event ready[kBatch];
        // What one wait reported, per port.
        struct Pass {
            std::uint64_t id;
            bool command, timer;
            short revents;
        };
        Pass passes[kBatch];
        for (;;) {
            const int n = epoll_wait(epoll_, ready, kBatch, -1);
            std::unique_lock lock(mutex_);
            if (ports_.empty()) {
                std::uint64_t value;
                [[maybe_unused]] ssize_t r = ::read(wake_, &value, sizeof value);
                running_ = false;
                return;
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                // Only a lack of kernel memory gets here; try again shortly.
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            int count = 0;
            for (int i = 0; i < n; ++i) {
                const std::uint64_t key = ready[i].data.u64;
                if (key == kWake) {
                    std::uint64_t value;
                    [[maybe_unused]] ssize_t r = ::read(wake_, &value, sizeof value);
                    continue;
                }
                const std::uint64_t id = key / 4;
                int at = 0;
                while (at < count && passes[at].id != id) ++at;
                if (at == count) passes[count++] = {id, false, false, 0};
                switch (key % 4) {
                case kCommand:
                    passes[at].command = true;
                    break;
                case kTimer:
                    passes[at].timer = true;
                    break;
                default:
                    passes[at].revents = static_cast<short>(ready[i].events);
                    break;
                }
            }
            for (int i = 0; i < count; ++i) {
                const Pass& pass = passes[i];
                const auto it = ports_.find(pass.id);
                if (it == ports_.end()) continue;  // removed since the wait
                SerialPort* port = it->second;
                if (pass.revents != 0) {
                    // The report disarmed the tty. Input while a waiter may
                    // be feeding the pending read: it takes the bytes itself,
                    // and the driver steps aside without the port's lock.
                    // EndFeed reads pollEvents_ after lowering feeders_, so
                    // one of the two sees the other and arms the tty again.
                    const short armed = port->pollEvents_.exchange(0);
                    if (!pass.command && !pass.timer && pass.revents == POLLIN && armed == POLLIN &&
                        port->feeders_.load() > 0)
                        continue;
                }
                port->Service(pass.command, pass.timer, pass.revents);
            }
        }
    }

    std::mutex mutex_;
    int epoll_ = -1;
    int wake_ = -1;
    bool running_ = false;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, SerialPort*> ports_;
};

// ---- SerialPort: life ------------------------------------------------------

SerialPort::SerialPort(int fd, int commandFd, int timerFd, bool overlapped, bool markedErrors)
    : fd_(fd),
      commandFd_(commandFd),
      timerFd_(timerFd),
      overlapped_(overlapped),
      markedErrors_(markedErrors),
      queue_(kQueueCapacity) {
    signals_.reserve(8);
    signalling_.reserve(8);
}

std::shared_ptr<SerialPort> SerialPort::Open(int fd, bool overlapped, bool markedErrors,
                                             Maker make) {
    int commandFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (commandFd < 0 || timerFd < 0) {
        const int err = errno;
        ReleaseTerminal(fd);
        CloseFd(commandFd);
        CloseFd(timerFd);
        return Fail(ErrorFromErrno(err), nullptr);
    }
    std::shared_ptr<SerialPort> port;
    try {
        port = make
                   ? make(fd, commandFd, timerFd, overlapped, markedErrors)
                   : std::make_shared<SerialPort>(fd, commandFd, timerFd, overlapped, markedErrors);
    } catch (...) {
        ReleaseTerminal(fd);
        ::close(commandFd);
        ::close(timerFd);
        return Fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
    port->self_ = port;
    // Baseline of the error counters, so that only new errors count.
    DWORD ignored = 0;
    port->ReadCountersLocked(ignored);
    if (!DriverPoller::Get().Add(port.get())) return nullptr;  // the destructor closes the fds
    port->Kick();  // the first pass arms what the port needs
    return port;
}

SerialPort::~SerialPort() {
    StopDriver();
    CloseTerminal(fd_);
    CloseFd(commandFd_);
    CloseFd(timerFd_);
}

void SerialPort::StopDriver() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    DriverPoller::Get().Remove(this);
}

void SerialPort::OnClose() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        FinishCancelledLocked(kNever);
        if (read_) CompleteLocked(read_->ov, ERROR_OPERATION_ABORTED, read_->got);
        if (write_) CompleteLocked(write_->ov, ERROR_OPERATION_ABORTED, write_->done);
        if (wait_) CompleteLocked(wait_->ov, ERROR_OPERATION_ABORTED, 0);
        read_.reset();
        write_.reset();
        wait_.reset();
    }
    StopDriver();
    std::lock_guard lock(mutex_);
    CloseTerminal(fd_);  // ends the exclusive mode, releases the lock
    CloseFd(commandFd_);
    CloseFd(timerFd_);
}

void SerialPort::Kick() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(commandFd_, &one, sizeof one);
}

SerialPort::Clock::time_point SerialPort::DeadlineLocked() const {
    Clock::time_point deadline = kNever;
    if (!holdCancelled_)
        for (const Cancelled& c : cancelled_) deadline = std::min(deadline, c.due);
    if (hungUp_) return deadline;
    if (write_) deadline = std::min(deadline, write_->deadline);
    // Feeding waiters keep the read's time-out when they were given the one
    // it has now: not when the read is newer or the driver moved its
    // interval since (it took bytes itself).
    const Clock::time_point readDeadline = ReadDeadlineLocked();
    if (feeders_.load() == 0 || fedRead_ != readSerial_ || fedDue_ != readDeadline)
        deadline = std::min(deadline, readDeadline);
    return deadline;
}

SerialPort::Clock::time_point SerialPort::ReadDeadlineLocked() const {
    if (!read_ || hungUp_) return kNever;
    Clock::time_point deadline = read_->totalDeadline;
    if (read_->got > 0 && read_->interval != 0)
        deadline = std::min(deadline, read_->intervalDeadline);
    return deadline;
}

void SerialPort::RetimeLocked() {
    if (timerArmed_ == kNever) return;
    const Clock::time_point deadline = DeadlineLocked();
    if (deadline <= timerArmed_) return;
    if (deadline == kNever) {
        const itimerspec off{};
        if (timerfd_settime(timerFd_, 0, &off, nullptr) == 0) timerArmed_ = kNever;
        return;
    }
    timerArmed_ = kNever;
    ArmTimerLocked(deadline);
}

void SerialPort::ArmTimerLocked(Clock::time_point deadline) {
    // Only ever brought forward here: a timer that fires early just makes
    // the driver look and arm it again for the real time.
    if (deadline >= timerArmed_) return;
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    itimerspec due{};
    due.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    due.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (due.it_value.tv_sec == 0 && due.it_value.tv_nsec == 0) due.it_value.tv_nsec = 1;
    if (timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &due, nullptr) == 0) timerArmed_ = deadline;
}

short SerialPort::WantedEventsLocked(bool toFillQueue) const {
    short events = 0;
    if (hungUp_) return events;
    // Input is wanted for the pending read unless a waiter takes it itself,
    // else while the queue has room.
    if (read_ ? feeders_.load() == 0 : toFillQueue && queue_.Free() > 0) events |= POLLIN;
    if (write_ && !writeStalled_) events |= POLLOUT;
    return events;
}

void SerialPort::KickIfNeededLocked(bool toFillQueue) {
    // A time-out goes to the timer and tty events to the tty's watch, neither
    // of which needs a wake-up of the driver.
    ArmTimerLocked(DeadlineLocked());
    if ((WantedEventsLocked(toFillQueue) & ~pollEvents_.load()) != 0 &&
        !WatchTtyLocked(WantedEventsLocked()))
        Kick();  // its pass tries again
}

void SerialPort::OfferReadLocked(const OVERLAPPED* ov) {
    if (!overlapped_ || ov->hEvent == nullptr) return;
    if (ov->hEvent != offeredHandle_ || offeredEvent_.expired()) {
        offeredHandle_ = ov->hEvent;
        offeredEvent_ = LookupAs<EventObject>(ov->hEvent);
    }
    if (auto event = offeredEvent_.lock()) event->SetSource(self_);
}

// ---- SerialPort: a waiter taking the input itself ---------------------------

int SerialPort::BeginFeed(TimePoint& due) {
    std::lock_guard lock(mutex_);
    if (closed_ || stopping_ || hungUp_ || !read_) return -1;
    feeders_.fetch_add(1);
    due = fedDue_ = ReadDeadlineLocked();
    fedRead_ = readSerial_;
    // The feeder now keeps the read's time-outs: a timer still set for them
    // would wake the poller for nothing.
    RetimeLocked();
    // While input streams in, a watch still armed for it is left so: its one
    // report finds this feeder and the poller steps aside without the lock.
    // Disarming it then would put an epoll_ctl, which polls the tty (and
    // waits for the pty's pending buffer work), in the reader's path. After
    // a reply that ended by going quiet nothing is in flight, and disarming
    // it spares the poller a wake-up for the next reply. After a read that
    // ended empty the line is idle: the watch stays, so that a read after
    // read on an idle line (each ending at its total time-out) costs no
    // epoll_ctl, which all ports' threads would take the poller's lock for.
    if (lastReplyEndedQuiet_ && (pollEvents_.load() & POLLIN) != 0) {
        const short events = WantedEventsLocked();
        if (events != pollEvents_.load()) WatchTtyLocked(events);  // on failure: as before
    }
    return fd_;
}

bool SerialPort::Feed(short revents, TimePoint& due) {
    // The waiter's wait reports its own result; completing the read sets its
    // event, which must not leave a last error behind.
    const DWORD lastError = GetLastError();
    bool keep = false;
    std::unique_lock lock(mutex_);
    deferSignals_ = true;
    if (!closed_ && !stopping_ && !hungUp_ && read_) {
        if (revents != 0) ReceiveLocked((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0);
        ExpireReadLocked(Clock::now());
        keep = read_.has_value() && !hungUp_;
        due = fedDue_ = ReadDeadlineLocked();
        fedRead_ = readSerial_;
    }
    UnlockAndSignal(lock);
    SetLastError(lastError);
    return keep;
}

void SerialPort::EndFeed() {
    std::lock_guard lock(mutex_);
    feeders_.fetch_sub(1);
    // The driver is woken for a read or a comm-event wait still pending, and
    // to fill the queue while input streams in (the feed left bytes queued
    // beyond the read). For a lone reply it is not: that would put a wake-up
    // between the waiter and its return, and the next read goes pending and
    // brings the driver or a feeder back to the tty.
    if (!closed_ && !stopping_) KickIfNeededLocked(wait_.has_value() || queue_.Size() > 0);
}

// ---- SerialPort: completion helpers ----------------------------------------

void SerialPort::CompleteLocked(OVERLAPPED* ov, DWORD status, DWORD count) {
    if (deferSignals_ && ov->hEvent != nullptr) {
        ov->InternalHigh = count;
        ov->Internal = status;
        // The read's event is known without a look-up.
        std::shared_ptr<EventObject> known;
        if (ov->hEvent == offeredHandle_) known = offeredEvent_.lock();
        signals_.push_back({ov->hEvent, std::move(known)});
    } else {
        CompleteOverlapped(ov, status, count);
    }
    completed_.notify_all();
}

void SerialPort::UnlockAndSignal(std::unique_lock<std::mutex>& lock) {
    deferSignals_ = false;
    if (signals_.empty()) {
        lock.unlock();
        return;
    }
    // signalMutex_ is taken before the port's, so an operation that starts
    // on one of these events resets it only after it has been set.
    std::lock_guard signalling(signalMutex_);
    signalling_.swap(signals_);
    lock.unlock();
    for (const auto& [handle, event] : signalling_) {
        if (event)
            event->Set();
        else
            SetEvent(handle);
    }
    signalling_.clear();
}

void SerialPort::StartLocked(OVERLAPPED* ov) {
    std::lock_guard signalling(signalMutex_);
    StartOverlapped(ov);
}

void SerialPort::CancelLocked(OVERLAPPED* ov, DWORD status, DWORD count, DWORD* mask) {
    cancelled_.push_back({ov, status, count, mask, Clock::now() + kCancelDelay});
    ArmTimerLocked(cancelled_.back().due);
}

void SerialPort::FinishCancelledLocked(Clock::time_point until, const OVERLAPPED* ov) {
    if (holdCancelled_ && !closed_) return;  // only the close ends them (test seam)
    std::erase_if(cancelled_, [&](const Cancelled& c) {
        if (ov != nullptr ? c.ov != ov : c.due > until) return false;
        if (c.mask != nullptr) *c.mask = 0;
        CompleteLocked(c.ov, c.status, c.count);
        return true;
    });
}

bool SerialPort::IsPendingLocked(const OVERLAPPED* ov) const {
    for (const Cancelled& c : cancelled_)
        if (c.ov == ov) return true;
    return (read_ && read_->ov == ov) || (write_ && write_->ov == ov) || (wait_ && wait_->ov == ov);
}

BOOL SerialPort::FinishSyncLocked(std::unique_lock<std::mutex>& lock, OVERLAPPED* ov, DWORD* done) {
    completed_.wait(lock, [&] { return !IsPendingLocked(ov); });
    return OverlappedResult(*ov, done);
}

void SerialPort::FireEventsLocked(DWORD events) {
    events &= mask_;
    if (events == 0) return;
    if (wait_) {
        *wait_->mask = events;
        CompleteLocked(wait_->ov, 0, 0);
        wait_.reset();
    } else {
        events_ |= events;
    }
}

void SerialPort::RaiseErrorsLocked(DWORD ceFlags) {
    errors_ |= ceFlags;
    // A break alone is no line-status error: EV_BREAK without EV_ERR.
    FireEventsLocked((ceFlags != CE_BREAK ? EV_ERR : 0) | ((ceFlags & CE_BREAK) ? EV_BREAK : 0));
}

void SerialPort::HangUpLocked() {
    if (hungUp_) return;
    hungUp_ = true;
    if (read_) {
        if (read_->got > 0) {
            CompleteLocked(read_->ov, 0, read_->got);
        } else {
            CompleteLocked(read_->ov, ERROR_DEVICE_NOT_CONNECTED, 0);
        }
        read_.reset();
    }
    if (write_) {
        CompleteLocked(write_->ov, ERROR_DEVICE_NOT_CONNECTED, write_->done);
        write_.reset();
    }
    if (wait_) {
        CompleteLocked(wait_->ov, ERROR_DEVICE_NOT_CONNECTED, 0);
        wait_.reset();
    }
}

// ---- SerialPort: receiving --------------------------------------------------

void SerialPort::ReadCountersLocked(DWORD& newErrors) {
    if (!countersSupported_) return;
    serial_icounter_struct c{};
    if (ioctl(fd_, TIOCGICOUNT, &c) != 0) {
        // A pty keeps no counters (the 8250 and ftdi_sio drivers do).
        countersSupported_ = false;
        return;
    }
    const std::uint64_t now[5] = {
        static_cast<std::uint32_t>(c.frame), static_cast<std::uint32_t>(c.overrun),
        static_cast<std::uint32_t>(c.parity), static_cast<std::uint32_t>(c.brk),
        static_cast<std::uint32_t>(c.buf_overrun)};
    static constexpr DWORD kFlags[5] = {CE_FRAME, CE_OVERRUN, CE_RXPARITY, CE_BREAK, CE_RXOVER};
    for (int i = 0; i < 5; ++i) {
        if (now[i] != counters_[i]) newErrors |= kFlags[i];
        counters_[i] = now[i];
    }
}

bool SerialPort::ReadOnceLocked(std::uint8_t* dst, std::size_t room, std::size_t& decoded,
                                bool hupHint) {
    decoded = 0;
    for (;;) {
        const ssize_t n = ::read(fd_, dst, room);
        if (n > 0) {
            ttyBytesRead_ += static_cast<std::uint64_t>(n);
            unsigned errorMarks = 0, breakMarks = 0;
            decoded = markedErrors_ ? decoder_.Decode(dst, static_cast<std::size_t>(n), errorMarks,
                                                      breakMarks)
                                    : static_cast<std::size_t>(n);
            AfterReceiveLocked(decoded, errorMarks, breakMarks);
            // A read shorter than the room emptied the tty: no read to find out.
            return static_cast<std::size_t>(n) == room;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // poll() said hang-up or error but there is nothing to read: the
            // fd would stay ready for ever.
            if (hupHint) HangUpLocked();
            return false;
        }
        if (n == 0 && !hupHint) {
            // 0 without a hang-up report: make sure before giving up.
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 0) == 1 && !(p.revents & (POLLHUP | POLLERR))) return false;
        }
        HangUpLocked();  // 0 (end of file) or EIO and the like
        return false;
    }
}

void SerialPort::AfterReceiveLocked(std::size_t decoded, unsigned errorMarks, unsigned breakMarks) {
    DWORD newErrors = 0;
    ReadCountersLocked(newErrors);
    if (!countersSupported_) {
        if (breakMarks) newErrors |= CE_BREAK;
        if (errorMarks) {
            termios t{};
            const bool parity = tcgetattr(fd_, &t) == 0 && (t.c_cflag & PARENB);
            newErrors |= parity ? CE_RXPARITY : CE_FRAME;
        }
    } else if ((errorMarks || breakMarks) && newErrors == 0) {
        newErrors |= breakMarks ? CE_BREAK : CE_FRAME;
    }
    if (newErrors) RaiseErrorsLocked(newErrors);
    if (decoded > 0) FireEventsLocked(EV_RXCHAR);
}

void SerialPort::ReceiveLocked(bool hupHint) {
    bool any = false;
    while (!hungUp_) {
        // Into the queue even for a pending read, which then takes its part:
        // a read shorter than the queue's room shows the tty empty, where one
        // that filled a small buffer would need another read to tell.
        std::size_t room = 0;
        std::uint8_t* area = queue_.FreeArea(room);
        if (room == 0) break;
        std::size_t decoded = 0;
        const bool more = ReadOnceLocked(area, room, decoded, hupHint && !any);
        queue_.Commit(decoded);
        any = true;
        if (read_ && queue_.Size() > 0) {
            const auto moved = static_cast<DWORD>(
                queue_.Pop(read_->buffer + read_->got, read_->size - read_->got));
            read_->got += moved;
            if (moved > 0 && read_->interval != 0)
                read_->intervalDeadline = After(Clock::now(), read_->interval);
            if (read_->got == read_->size || (read_->endOnFirstByte && read_->got > 0)) {
                lastReplyEndedQuiet_ = false;
                CompleteLocked(read_->ov, 0, read_->got);
                read_.reset();
            }
        }
        if (!more) break;
    }
}

void SerialPort::ExpireReadLocked(Clock::time_point now) {
    if (!read_) return;
    if ((read_->got > 0 && read_->interval != 0 && now >= read_->intervalDeadline) ||
        now >= read_->totalDeadline) {
        lastReplyEndedQuiet_ = read_->got > 0;
        CompleteLocked(read_->ov, 0, read_->got);
        read_.reset();
    }
}

// ---- SerialPort: writing ---------------------------------------------------

long SerialPort::WriteSomeLocked(const std::uint8_t* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd_, data + done, n - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) break;
        if (w == 0) break;
        return -1;
    }
    return static_cast<long>(done);
}

void SerialPort::PushWriteLocked(Clock::time_point now, bool pollOutReported) {
    if (!write_) return;
    const long w = WriteSomeLocked(write_->buffer + write_->done, write_->size - write_->done);
    if (w < 0) {
        if (errno == EIO) {
            HangUpLocked();
        } else {
            CompleteLocked(write_->ov, ErrorFromErrno(errno), write_->done);
            write_.reset();
        }
        return;
    }
    write_->done += static_cast<DWORD>(w);
    // The tty said writable but took nothing: wait for the retry time-out
    // instead of POLLOUT, which would report the same at once again.
    if (w > 0) writeStalled_ = false;
    if (w == 0 && pollOutReported) writeStalled_ = true;
    if (write_->done == write_->size || now >= write_->deadline) {
        // A write time-out ends the write short, as a success.
        CompleteLocked(write_->ov, 0, write_->done);
        write_.reset();
        writeStalled_ = false;
    }
}

// ---- SerialPort: the driver's pass ----------------------------------------

bool SerialPort::WatchTtyLocked(short events) {
    if (stopping_ || driverId_ == 0) return true;  // no longer registered
    if (!DriverPoller::Get().WatchTty(this, events)) return false;
    pollEvents_.store(events);
    return true;
}

void SerialPort::Service(bool command, bool timer, short revents) {
    std::unique_lock lock(mutex_);
    deferSignals_ = true;
    std::uint64_t value;
    if (command) {
        [[maybe_unused]] ssize_t r = ::read(commandFd_, &value, sizeof value);
    }
    if (timer) {
        [[maybe_unused]] ssize_t r = ::read(timerFd_, &value, sizeof value);
        timerArmed_ = kNever;
    }
    if (stopping_) {
        UnlockAndSignal(lock);
        return;
    }
    if (!hungUp_ && revents != 0) {
        const bool hup = (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        if (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) ReceiveLocked(hup);
    }
    const auto now = Clock::now();
    FinishCancelledLocked(now);
    ExpireReadLocked(now);
    if (!hungUp_ && write_) PushWriteLocked(now, (revents & POLLOUT) != 0);

    Clock::time_point deadline = DeadlineLocked();
    const short events = WantedEventsLocked();
    if (!hungUp_ && write_) deadline = std::min(deadline, Clock::now() + kWriteRetry);
    // A tty epoll would not watch (no kernel memory) is looked at again shortly.
    if (events != pollEvents_.load() && !WatchTtyLocked(events))
        deadline = std::min(deadline, Clock::now() + Ms(1));
    ArmTimerLocked(deadline);
    // The completions' events are set after the unlock, so a woken waiter
    // does not run into the port's lock.
    UnlockAndSignal(lock);
}

// ---- SerialPort: operations -------------------------------------------------

std::uint64_t SerialPort::TtyBytesRead() {
    std::lock_guard lock(mutex_);
    return ttyBytesRead_;
}

BOOL SerialPort::Read(void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov) {
    std::unique_lock lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (auto fault = TakeFaultLocked(win32ext::PortCall::ReadFile)) return Fail(fault->error);
    if (overlapped_ && ov == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (buffer == nullptr && count > 0) return Fail(ERROR_INVALID_PARAMETER);
    if (read_) return Fail(ERROR_INVALID_PARAMETER);
    OVERLAPPED local{};
    if (ov == nullptr) ov = &local;
    FinishCancelledLocked(kNever, ov);  // a record taken up again is settled first
    if (done != nullptr) *done = 0;

    const COMMTIMEOUTS& t = timeouts_;
    const bool immediate = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
                           t.ReadTotalTimeoutConstant == 0;
    const bool endOnFirstByte =
        t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
        t.ReadTotalTimeoutConstant != 0 && t.ReadTotalTimeoutConstant != MAXDWORD;

    auto* bytes = static_cast<std::uint8_t*>(buffer);
    const bool wasFull = queue_.Free() == 0;
    DWORD got = static_cast<DWORD>(queue_.Pop(bytes, count));
    if (wasFull && got > 0) Kick();  // the driver resumes reading the tty
    // What the queue lacks is read from the tty at once: input that has come
    // is the driver's, and a read that it satisfies completes at once, as on
    // Windows, wherever the bytes wait (the driver reads the tty only while
    // it polls it, so they may still be there).
    while (got < count && !hungUp_) {
        std::size_t decoded = 0;
        const bool more = ReadOnceLocked(bytes + got, count - got, decoded, false);
        got += static_cast<DWORD>(decoded);
        if (!more) break;
    }
    if (hungUp_ && got == 0 && count > 0) return Fail(ERROR_DEVICE_NOT_CONNECTED);
    if (got == count || immediate || (endOnFirstByte && got > 0) || hungUp_) {
        if (done != nullptr) *done = got;
        CompleteOverlapped(ov, 0, got);
        return TRUE;
    }

    const auto now = Clock::now();
    PendingRead r{ov, bytes, count, got, 0, endOnFirstByte, kNever, kNever};
    if (t.ReadIntervalTimeout != MAXDWORD) r.interval = t.ReadIntervalTimeout;
    if (r.interval != 0 && got > 0) r.intervalDeadline = After(now, r.interval);
    if (endOnFirstByte) {
        r.totalDeadline = After(now, t.ReadTotalTimeoutConstant);
    } else if (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0) {
        // Cannot overflow: at most (2^32 - 1)^2 + 2^32 - 1 < 2^64.
        const std::uint64_t total =
            std::uint64_t{t.ReadTotalTimeoutMultiplier} * count + t.ReadTotalTimeoutConstant;
        r.totalDeadline = After(now, total);
    }
    StartLocked(ov);
    read_ = r;
    ++readSerial_;
    OfferReadLocked(ov);
    KickIfNeededLocked();
    if (!overlapped_) return FinishSyncLocked(lock, ov, done);
    return Fail(ERROR_IO_PENDING);
}

BOOL SerialPort::Write(const void* buffer, DWORD count, DWORD* done, OVERLAPPED* ov) {
    std::unique_lock lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (overlapped_ && ov == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (buffer == nullptr && count > 0) return Fail(ERROR_INVALID_PARAMETER);
    if (hungUp_) return Fail(ERROR_DEVICE_NOT_CONNECTED);
    if (write_) return Fail(ERROR_INVALID_PARAMETER);
    // A test's fault: a failure, or a device that takes only a part.
    bool reportPending = false;
    if (auto fault = TakeFaultLocked(win32ext::PortCall::WriteFile)) {
        if (fault->error != 0 && fault->error != ERROR_IO_PENDING) return Fail(fault->error);
        count = std::min(count, fault->count);
        reportPending = fault->error == ERROR_IO_PENDING;
    }
    OVERLAPPED local{};
    if (ov == nullptr) ov = &local;
    FinishCancelledLocked(kNever, ov);  // a record taken up again is settled first
    if (done != nullptr) *done = 0;

    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    const long w = count > 0 ? WriteSomeLocked(bytes, count) : 0;
    if (w < 0) {
        if (errno == EIO) {
            HangUpLocked();
            return Fail(ERROR_DEVICE_NOT_CONNECTED);
        }
        return Fail(ErrorFromErrno(errno));
    }
    const DWORD written = static_cast<DWORD>(w);
    if (written == count) {
        if (done != nullptr && !reportPending) *done = written;
        CompleteOverlapped(ov, 0, written);
        return reportPending && overlapped_ ? Fail(ERROR_IO_PENDING) : TRUE;
    }
    PendingWrite p{ov, bytes, count, written, kNever};
    const COMMTIMEOUTS& t = timeouts_;
    if (t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0) {
        const std::uint64_t total =
            std::uint64_t{t.WriteTotalTimeoutMultiplier} * count + t.WriteTotalTimeoutConstant;
        p.deadline = After(Clock::now(), total);
    }
    StartLocked(ov);
    write_ = p;
    writeStalled_ = false;
    Kick();
    if (!overlapped_) return FinishSyncLocked(lock, ov, done);
    return Fail(ERROR_IO_PENDING);
}

BOOL SerialPort::GetResult(OVERLAPPED* ov, DWORD* count, BOOL wait) {
    std::unique_lock lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (auto fault = TakeFaultLocked(win32ext::PortCall::GetOverlappedResult))
        return Fail(fault->error);
    if (ov == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (IsPendingLocked(ov)) {
        if (!wait) return Fail(ERROR_IO_INCOMPLETE);
        completed_.wait(lock, [&] { return !IsPendingLocked(ov); });
    }
    if (ov->Internal == kStatusPending)
        return Fail(ERROR_IO_INCOMPLETE);  // not an operation of ours
    return OverlappedResult(*ov, count);
}

BOOL SerialPort::GetState(DCB* dcb) {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (dcb == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (hungUp_) return Fail(ERROR_DEVICE_NOT_CONNECTED);
    DWORD error = 0;
    return ReadDcb(fd_, dcb, error) ? TRUE : Fail(error);
}

BOOL SerialPort::SetState(const DCB* dcb) {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (dcb == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (hungUp_) return Fail(ERROR_DEVICE_NOT_CONNECTED);
    DWORD error = 0;
    return WriteDcb(fd_, dcb, error) ? TRUE : Fail(error);
}

BOOL SerialPort::GetTimeouts(COMMTIMEOUTS* timeouts) {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (timeouts == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *timeouts = timeouts_;
    return TRUE;
}

BOOL SerialPort::SetTimeouts(const COMMTIMEOUTS* timeouts) {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (timeouts == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    timeouts_ = *timeouts;  // applies from the next read or write on
    return TRUE;
}

BOOL SerialPort::SetMask(DWORD mask) {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (wait_) {
        CancelLocked(wait_->ov, 0, 0, wait_->mask);
        wait_.reset();
    }
    mask_ = mask;
    events_ = 0;
    return TRUE;
}

BOOL SerialPort::GetMask(DWORD* mask) {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (mask == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *mask = mask_;
    return TRUE;
}

BOOL SerialPort::WaitEvent(DWORD* mask, OVERLAPPED* ov) {
    std::unique_lock lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (auto fault = TakeFaultLocked(win32ext::PortCall::WaitCommEvent)) return Fail(fault->error);
    if (mask == nullptr || (overlapped_ && ov == nullptr)) return Fail(ERROR_INVALID_PARAMETER);
    if (hungUp_) return Fail(ERROR_DEVICE_NOT_CONNECTED);
    if (wait_ || mask_ == 0) return Fail(ERROR_INVALID_PARAMETER);
    OVERLAPPED local{};
    if (ov == nullptr) ov = &local;
    FinishCancelledLocked(kNever, ov);  // a record taken up again is settled first
    if (events_ & mask_) {
        *mask = events_ & mask_;
        events_ = 0;
        CompleteOverlapped(ov, 0, 0);
        return TRUE;
    }
    StartLocked(ov);
    wait_ = PendingWait{ov, mask};
    KickIfNeededLocked();  // the events come from input the driver must watch
    if (!overlapped_) return FinishSyncLocked(lock, ov, nullptr);
    return Fail(ERROR_IO_PENDING);
}

BOOL SerialPort::ClearError(DWORD* errors, COMSTAT* stat) {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (auto fault = TakeFaultLocked(win32ext::PortCall::ClearCommError)) return Fail(fault->error);
    if (errors != nullptr) *errors = errors_;
    errors_ = 0;
    if (stat != nullptr) {
        *stat = COMSTAT{};
        DWORD inQueue = static_cast<DWORD>(queue_.Size());
        DWORD outQueue = write_ ? write_->size - write_->done : 0;
        int n = 0;
        if (!hungUp_ && ioctl(fd_, FIONREAD, &n) == 0 && n > 0) {
            inQueue += static_cast<DWORD>(n);
        }
        if (!hungUp_ && ioctl(fd_, TIOCOUTQ, &n) == 0 && n > 0) outQueue += static_cast<DWORD>(n);
        stat->cbInQue = inQueue;
        stat->cbOutQue = outQueue;
    }
    return TRUE;
}

BOOL SerialPort::Purge(DWORD flags) {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (flags & ~static_cast<DWORD>(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR))
        return Fail(ERROR_INVALID_PARAMETER);
    if ((flags & PURGE_TXABORT) && write_) {
        CancelLocked(write_->ov, ERROR_OPERATION_ABORTED, write_->done);
        write_.reset();
        writeStalled_ = false;
    }
    if ((flags & PURGE_RXABORT) && read_) {
        CancelLocked(read_->ov, ERROR_OPERATION_ABORTED, read_->got);
        read_.reset();
    }
    if ((flags & PURGE_TXCLEAR) && !hungUp_) tcflush(fd_, TCOFLUSH);
    if (flags & PURGE_RXCLEAR) {
        const bool wasFull = queue_.Free() == 0;
        queue_.Clear();
        decoder_.Reset();
        if (!hungUp_) tcflush(fd_, TCIFLUSH);
        if (wasFull) Kick();
    }
    return TRUE;
}

BOOL SerialPort::Cancel(const OVERLAPPED* ov, DWORD thread) {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    auto matches = [&](const auto& op) {
        return (ov == nullptr || op.ov == ov) && (thread == 0 || op.issuer == thread);
    };
    bool found = false;
    if (read_ && matches(*read_)) {
        CancelLocked(read_->ov, ERROR_OPERATION_ABORTED, read_->got);
        read_.reset();
        found = true;
    }
    if (write_ && matches(*write_)) {
        CancelLocked(write_->ov, ERROR_OPERATION_ABORTED, write_->done);
        write_.reset();
        writeStalled_ = false;
        found = true;
    }
    if (wait_ && matches(*wait_)) {
        CancelLocked(wait_->ov, ERROR_OPERATION_ABORTED, 0);
        wait_.reset();
        found = true;
    }
    return found ? TRUE : Fail(ERROR_NOT_FOUND);
}

BOOL SerialPort::InjectError(DWORD flags) {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (flags & ~kLineErrorFlags) return Fail(ERROR_INVALID_PARAMETER);
    RaiseErrorsLocked(flags);
    return TRUE;
}

BOOL SerialPort::InjectCallFault(win32ext::PortCall call, DWORD error, DWORD count) {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    const int index = static_cast<int>(call);
    if (index < 0 || index >= kPortCalls) return Fail(ERROR_INVALID_PARAMETER);
    const bool partialWrite = error == 0 || error == ERROR_IO_PENDING;
    if (partialWrite && call != win32ext::PortCall::WriteFile) return Fail(ERROR_INVALID_PARAMETER);
    faults_[index] = CallFault{error, count};
    return TRUE;
}

BOOL SerialPort::HoldCancelled(bool hold) {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    holdCancelled_ = hold;
    if (!hold) {
        FinishCancelledLocked(Clock::now());
        ArmTimerLocked(DeadlineLocked());
    }
    return TRUE;
}

std::optional<SerialPort::CallFault> SerialPort::TakeFaultLocked(win32ext::PortCall call) {
    std::optional<CallFault> fault;
    fault.swap(faults_[static_cast<int>(call)]);
    return fault;
}

}  // namespace win32impl
