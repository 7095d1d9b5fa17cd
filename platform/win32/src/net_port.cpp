// Serial ports across the network: see net_port.h.
#include "platform/win32/src/net_port.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win32/src/com_port.h"
#include "platform/win32/src/kernel.h"
#include "platform/win32/src/serial_port.h"
#include "platform/win32/src/serial_termios.h"
#include "platform/win32/src/telnet.h"
#include "platform/win32/win32ext.h"

namespace win32impl {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRawScheme = "socket://", kTelnetScheme = "rfc2217://";
// Bytes a direction of the bridge holds before it stops reading its source;
// the source then holds further bytes itself (TCP's window, the pty).
constexpr std::size_t kBridgeBuffer = 16 * 1024;
// Bytes toward the server past which the socket is not read: the pty's reads
// stop at kBridgeBuffer, so only the Telnet answers to what the server sends
// reach this, and a server that floods requests and never reads cannot make
// the queue of answers grow.
constexpr std::size_t kAnswerBacklog = 2 * kBridgeBuffer;
// How long a lost connection waits for the bytes received before it to reach
// the driver, which reads them unless its queue is full.
constexpr auto kDrainTimeout = std::chrono::milliseconds(500);
// Data bytes of the negotiation kept for a server that closes right after it.
constexpr std::size_t kEarlyKept = 256;

// Acknowledges what comes at once instead of with the next answer or some
// 40 ms later: a server that sends its negotiation in several small pieces
// with Nagle's rule on holds each piece until the one before is
// acknowledged. The kernel drops the mode again by itself, so it is set
// anew after each receive.
void QuickAck(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

bool HasScheme(std::string_view name, std::string_view scheme) {
    if (name.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != scheme[i]) return false;
    return true;
}

struct Address {
    bool telnet = false;
    std::string host;  // without brackets
    std::string port;
    std::string shown;  // HOST:PORT as typed
};

bool IsHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
}

std::optional<Address> ParseAddress(std::string_view name) {
    Address a;
    a.telnet = HasScheme(name, kTelnetScheme);
    name.remove_prefix(a.telnet ? kTelnetScheme.size() : kRawScheme.size());
    a.shown = std::string(name);
    std::string_view host;
    if (!name.empty() && name.front() == '[') {
        const std::size_t close = name.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = name.substr(1, close - 1);
        name.remove_prefix(close + 1);
        if (host.empty() ||
            host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
            return std::nullopt;
    } else {
        const std::size_t colon = name.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = name.substr(0, colon);
        name.remove_prefix(colon);
        if (host.empty() || host.size() > 253 ||
            !std::all_of(host.begin(), host.end(), IsHostChar) || host.front() == '-' ||
            host.front() == '.')
            return std::nullopt;
    }
    if (name.size() < 2 || name.front() != ':') return std::nullopt;
    name.remove_prefix(1);
    if (name.size() > 5 || name.front() == '0' ||
        name.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    if (std::stoul(std::string(name)) > 65535) return std::nullopt;
    a.host = std::string(host);
    a.port = std::string(name);
    return a;
}

constexpr std::string_view kMalformedName =
    "not a network port name: socket://HOST:PORT or rfc2217://HOST:PORT, HOST a name, an IPv4 "
    "address or [an IPv6 address], PORT 1 to 65535";

// ---- failure reasons --------------------------------------------------------

// Why the calling thread's last network open failed, kept per thread as
// its last error is: what one thread opens never changes what another is
// told. Each network open replaces it; a successful one empties it.
struct OpenFailure {
    std::string name, reason;
};
thread_local OpenFailure tOpenFailure;

HANDLE Failed(const std::string& name, DWORD error, const std::string& reason) {
    try {
        tOpenFailure = {name, reason};
    } catch (...) {
        tOpenFailure = {};
    }
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            Reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() { Reset(); }
    void Reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int Release() { return std::exchange(fd, -1); }
};

int MsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000)) + 1;
}

// ---- name lookup ------------------------------------------------------------

struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int status = 0;
    addrinfo* result = nullptr;
    ~Lookup() {
        if (result) freeaddrinfo(result);
    }
};

using AddrList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// The host's TCP addresses. A numeric address is taken as it is; a name is
// looked up on a thread of its own, so that a resolver that does not answer
// keeps the open waiting no longer than the deadline (the thread ends with
// the resolver's own time-out and drops its result).
int Resolve(const Address& a, Clock::time_point deadline, AddrList& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (getaddrinfo(a.host.c_str(), a.port.c_str(), &hints, &list) == 0) {
        out.reset(list);
        return 0;
    }
    auto lookup = std::make_shared<Lookup>();
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    std::thread([lookup, host = a.host, port = a.port, hints] {
        addrinfo* found = nullptr;
        const int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
        std::lock_guard lock(lookup->mutex);
        lookup->status = status;
        lookup->result = found;
        lookup->finished = true;
        lookup->done.notify_all();
    }).detach();
    std::unique_lock lock(lookup->mutex);
    if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; }))
        return EAI_AGAIN;
    if (lookup->status != 0) return lookup->status;
    out.reset(std::exchange(lookup->result, nullptr));
    return 0;
}

// ---- connecting -------------------------------------------------------------

struct ConnectError {
    DWORD code;
    std::string reason;
};

std::optional<ConnectError> ErrorOfConnect(int err, const Address& a) {
    switch (err) {
    case ECONNREFUSED:
        return ConnectError{ERROR_CONNECTION_REFUSED,
                            "connection refused by " + a.shown + " (no server listens there)"};
    case ETIMEDOUT:
        return ConnectError{ERROR_TIMEOUT, "no answer from " + a.shown + " within " +
                                               std::to_string(kOpenTimeout.count()) + " s"};
    case EHOSTUNREACH:
    case EHOSTDOWN:
        return ConnectError{ERROR_HOST_UNREACHABLE, "host of " + a.shown + " unreachable"};
    case ENETUNREACH:
    case ENETDOWN:
    case EADDRNOTAVAIL:
        return ConnectError{ERROR_NETWORK_UNREACHABLE, "no network route to " + a.shown};
    default:
        return ConnectError{win32impl::ErrorFromErrno(err),
                            "cannot connect to " + a.shown + ": " + std::strerror(err)};
    }
}

// A connected socket, or the error of the last address tried.
Fd Connect(const addrinfo* list, const Address& a, Clock::time_point deadline,
           ConnectError& error) {
    error = {ERROR_TIMEOUT, ""};
    int lastErr = ETIMEDOUT;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        Fd s(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
        if (s.fd < 0) {
            lastErr = errno;
            continue;
        }
        int err = 0;
        if (::connect(s.fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                for (;;) {
                    pollfd p{s.fd, POLLOUT, 0};
                    const int r = ::poll(&p, 1, MsLeft(deadline));
                    if (r < 0 && errno == EINTR) continue;
                    if (r <= 0) {
                        err = ETIMEDOUT;
                        break;
                    }
                    socklen_t len = sizeof err;
                    if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                    break;
                }
            }
        }
        if (err == 0) {
            const int one = 1;
            setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // A server that vanishes without a word (power, cable) is noticed
            // within about half a minute, as a lost connection.
            setsockopt(s.fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
            const int idle = 10, interval = 5, count = 3;
            const unsigned userTimeout = 25'000;
            setsockopt(s.fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
            setsockopt(s.fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
            setsockopt(s.fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
            setsockopt(s.fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
            return s;
        }
        lastErr = err;
        if (Clock::now() >= deadline) break;
    }
    error = *ErrorOfConnect(lastErr, a);
    return Fd{};
}

bool SendAll(int fd, const std::vector<std::uint8_t>& bytes, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            const int r = ::poll(&p, 1, MsLeft(deadline));
            if (r == 0 || (r < 0 && errno != EINTR)) return false;
            continue;
        }
        return false;
    }
    return true;
}

// ---- the port -----------------------------------------------------------------

class NetPort final : public win32impl::SerialPort {
public:
    using SerialPort::SerialPort;
    ~NetPort() override { StopBridge(); }

    static std::shared_ptr<SerialPort> Make(int fd, int commandFd, int timerFd, bool overlapped,
                                            bool markedErrors) {
        return std::make_shared<NetPort>(fd, commandFd, timerFd, overlapped, markedErrors);
    }

    struct Link {
        Fd socket, master, slave;
        bool telnet = false;
        TelnetDecoder decoder;
        TelnetOptions options;
        std::string shown;
        // The first data bytes the server sent during the negotiation: not
        // received data, unless the server closes before it sends any more.
        std::vector<std::uint8_t> early;
    };
    // Starts the bridge; false with the last error set.
    bool Start(Link link);

    void OnClose() override {
        SerialPort::OnClose();
        StopBridge();
    }
    BOOL GetState(DCB* dcb) override;
    BOOL SetState(const DCB* dcb) override;
    BOOL Purge(DWORD flags) override;

private:
    using Clock = std::chrono::steady_clock;
    void BridgeLoop();
    void Kick();
    void StopBridge();
    void ReceiveLocked(const std::uint8_t* bytes, std::size_t n, DWORD& lineErrors);
    void LostLocked(std::unique_lock<std::mutex>& lock);
    void SendLocked(const std::vector<std::uint8_t>& bytes);

    std::mutex netMutex_;  // taken before the driver's mutex, never after it
    std::condition_variable answered_;
    Link link_;
    Fd kick_;
    bool stop_ = false;
    bool lost_ = false;
    std::vector<std::uint8_t> toNet_, toPty_;
    std::uint64_t toSlave_ = 0;  // bytes written to the pty for the driver
    ComPortAnswers answers_;
    std::uint8_t modemState_ = 0;
    std::optional<DCB> requested_;  // the framing last set: a raw port's own
    bool unconfirmed_ = false;      // the server did not answer the last settings
    std::thread bridge_;
};

bool NetPort::Start(Link link) {
    link_ = std::move(link);
    kick_ = Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (kick_.fd < 0) {
        win32impl::SetLastErrorFromErrno(errno);
        return false;
    }
    if (link_.telnet) {
        // Line errors and breaks, reported as they happen.
        SendLocked(ComPortMessage(kSetLineStateMask,
                                  {kLineOverrun | kLineParity | kLineFraming | kLineBreak}));
    }
    try {
        bridge_ = std::thread([this] { BridgeLoop(); });
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    return true;
}

void NetPort::Kick() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(kick_.fd, &one, sizeof one);
}

void NetPort::StopBridge() {
    {
        std::lock_guard lock(netMutex_);
        stop_ = true;
        if (kick_.fd >= 0) Kick();
        answered_.notify_all();
    }
    if (bridge_.joinable()) bridge_.join();
    std::lock_guard lock(netMutex_);
    if (link_.socket.fd >= 0) ::shutdown(link_.socket.fd, SHUT_RDWR);
    link_.socket.Reset();
    link_.master.Reset();
    link_.slave.Reset();
}

void NetPort::SendLocked(const std::vector<std::uint8_t>& bytes) {
    toNet_.insert(toNet_.end(), bytes.begin(), bytes.end());
    if (kick_.fd >= 0) Kick();
}

void NetPort::ReceiveLocked(const std::uint8_t* bytes, std::size_t n, DWORD& lineErrors) {
    if (!link_.telnet) {
        toPty_.insert(toPty_.end(), bytes, bytes + n);
        return;
    }
    std::vector<TelnetEvent> events;
    link_.decoder.Decode(bytes, n, toPty_, events);
    std::vector<std::uint8_t> answer;
    for (const TelnetEvent& e : events) {
        if (e.kind == TelnetEvent::Negotiation) {
            link_.options.Receive(e.verb, e.option, answer);
            link_.decoder.SetBinary(link_.options.Remote(kOptBinary));
            continue;
        }
        const auto reply = ParseComPortReply(e);
        if (!reply) continue;
        if (reply->command == kNotifyLineState && !reply->value.empty()) {
            const std::uint8_t state = reply->value[0];
            if (state & kLineOverrun) lineErrors |= CE_OVERRUN;
            if (state & kLineParity) lineErrors |= CE_RXPARITY;
            if (state & kLineFraming) lineErrors |= CE_FRAME;
            if (state & kLineBreak) lineErrors |= CE_BREAK;
        } else if (reply->command == kNotifyModemState && !reply->value.empty()) {
            modemState_ = reply->value[0];
        } else if (reply->command < answers_.size()) {
            answers_[reply->command] = reply->value;
            answered_.notify_all();
        }
    }
    if (!answer.empty()) SendLocked(answer);
}

// The connection is gone: what came before it goes to the driver first, then
// the pty ends, which the driver takes as the line's hang-up.
void NetPort::LostLocked(std::unique_lock<std::mutex>& lock) {
    lost_ = true;
    answered_.notify_all();
    // A server that spoke during the negotiation and then closed without
    // another word ("Port already in use"): its words are what it said.
    if (toSlave_ == 0 && toPty_.empty()) toPty_.swap(link_.early);
    // A pty drops what its slave has not read when the master closes, and
    // hands written bytes on to the slave's input only a little later (a
    // kernel work item, late on a busy machine): the master stays until the
    // driver has taken every byte written to it.
    const auto deadline = Clock::now() + kDrainTimeout;
    while (!stop_ && Clock::now() < deadline) {
        if (!toPty_.empty()) {
            const ssize_t n = ::write(link_.master.fd, toPty_.data(), toPty_.size());
            if (n > 0) {
                toPty_.erase(toPty_.begin(), toPty_.begin() + n);
                toSlave_ += static_cast<std::uint64_t>(n);
            }
        }
        if (toPty_.empty() && TtyBytesRead() >= toSlave_) break;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        lock.lock();
    }
    link_.master.Reset();
}

void NetPort::BridgeLoop() {
    std::unique_lock lock(netMutex_);
    std::vector<std::uint8_t> buffer(4096);
    while (!stop_ && !lost_) {
        pollfd fds[3] = {{kick_.fd, POLLIN, 0}, {link_.socket.fd, 0, 0}, {link_.master.fd, 0, 0}};
        if (toPty_.size() < kBridgeBuffer && toNet_.size() < kAnswerBacklog)
            fds[1].events |= POLLIN;
        if (!toNet_.empty()) fds[1].events |= POLLOUT;
        if (toNet_.size() < kBridgeBuffer) fds[2].events |= POLLIN;
        if (!toPty_.empty()) fds[2].events |= POLLOUT;
        lock.unlock();
        const int ready = ::poll(fds, 3, -1);
        lock.lock();
        if (ready < 0) continue;
        if (fds[0].revents & POLLIN) {
            std::uint64_t value;
            [[maybe_unused]] ssize_t r = ::read(kick_.fd, &value, sizeof value);
        }
        if (stop_) break;
        DWORD lineErrors = 0;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(link_.socket.fd, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                // The server's answers to the line settings may come in
                // pieces held back for our acknowledgement (QuickAck).
                if (link_.telnet) QuickAck(link_.socket.fd);
                ReceiveLocked(buffer.data(), static_cast<std::size_t>(n), lineErrors);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                LostLocked(lock);
                break;
            }
        }
        if (!toNet_.empty() && (fds[1].revents & POLLOUT)) {
            const ssize_t n = ::send(link_.socket.fd, toNet_.data(), toNet_.size(), MSG_NOSIGNAL);
            if (n > 0) {
                toNet_.erase(toNet_.begin(), toNet_.begin() + n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                LostLocked(lock);
                break;
            }
        }
        if (fds[2].revents & POLLIN) {
            const ssize_t n = ::read(link_.master.fd, buffer.data(), buffer.size());
            if (n > 0) {
                if (link_.telnet) {
                    TelnetEscape(buffer.data(), static_cast<std::size_t>(n),
                                 link_.options.Local(kOptBinary), toNet_);
                } else {
                    toNet_.insert(toNet_.end(), buffer.data(), buffer.data() + n);
                }
            }
        }
        if (!toPty_.empty() && (fds[2].revents & POLLOUT)) {
            const ssize_t n = ::write(link_.master.fd, toPty_.data(), toPty_.size());
            if (n > 0) {
                toPty_.erase(toPty_.begin(), toPty_.begin() + n);
                toSlave_ += static_cast<std::uint64_t>(n);
            }
        }
        if (lineErrors != 0) InjectError(lineErrors);
    }
}

BOOL NetPort::GetState(DCB* dcb) {
    if (!SerialPort::GetState(dcb)) return FALSE;
    std::lock_guard lock(netMutex_);
    if (requested_) {
        dcb->BaudRate = requested_->BaudRate;
        dcb->ByteSize = requested_->ByteSize;
        dcb->Parity = requested_->Parity;
        dcb->fParity = requested_->fParity;
        dcb->StopBits = requested_->StopBits;
    }
    if (!link_.telnet) return TRUE;
    if (lost_) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return FALSE;
    }
    // Settings the server never answered are not known to be in force.
    if (unconfirmed_) {
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    // What the server last said it has.
    ApplyComPortAnswers(answers_, *dcb);
    return TRUE;
}

BOOL NetPort::SetState(const DCB* dcb) {
    if (dcb == nullptr) return SerialPort::SetState(dcb);
    // What no line can have is refused as a local port refuses it.
    if (!LineCanHave(*dcb)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The private pty only carries the bytes: it stays at 8 bits, no parity
    // (all a pty has); the line's own framing is the server's.
    DCB carrier = *dcb;
    carrier.ByteSize = 8;
    carrier.Parity = NOPARITY;
    carrier.fParity = FALSE;
    carrier.StopBits = ONESTOPBIT;
    if (!SerialPort::SetState(&carrier)) return FALSE;
    std::unique_lock lock(netMutex_);
    requested_ = *dcb;
    if (!link_.telnet) return TRUE;
    if (lost_ || stop_) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return FALSE;
    }
    const ComPortSettings asked = ComPortSettingsOf(*dcb);
    for (const ComPortAsk& ask : asked.framing) answers_[ask.command].reset();
    for (const ComPortAsk& ask : asked.framing) SendLocked(ComPortMessage(ask.command, ask.value));
    for (const ComPortAsk& ask : asked.control) SendLocked(ComPortMessage(ask.command, ask.value));
    const auto deadline = Clock::now() + kAnswerTimeout;
    const bool all = answered_.wait_until(lock, deadline, [&] {
        if (lost_ || stop_) return true;
        for (const ComPortAsk& ask : asked.framing)
            if (!answers_[ask.command]) return false;
        return true;
    });
    if (lost_ || stop_) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return FALSE;
    }
    unconfirmed_ = !all;
    if (!all) {
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    // A server that keeps another value than the one asked for refused it.
    for (const ComPortAsk& ask : asked.framing) {
        if (*answers_[ask.command] != ask.value) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    return TRUE;
}

BOOL NetPort::Purge(DWORD flags) {
    if (!SerialPort::Purge(flags)) return FALSE;
    std::lock_guard lock(netMutex_);
    if (flags & PURGE_RXCLEAR) toPty_.clear();
    const std::uint8_t which =
        ((flags & PURGE_RXCLEAR) ? 1 : 0) | ((flags & PURGE_TXCLEAR) ? 2 : 0);
    if (link_.telnet && which != 0 && !lost_) SendLocked(ComPortMessage(kPurgeData, {which}));
    return TRUE;
}

// What a server said before it closed, for the reason of a failed open:
// printable ASCII only, CR and LF at the ends dropped.
std::string Saying(const std::vector<std::uint8_t>& said) {
    std::string text;
    for (std::uint8_t b : said) text += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : ' ';
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    text = text.substr(first, text.find_last_not_of(' ') - first + 1);
    return ", saying \"" + text + "\"";
}

// Negotiates the Telnet options: the open goes on once the server has
// answered COM-PORT-OPTION (and BINARY and SGA, or the deadline passed for
// those). What the server sends as data meanwhile is dropped, as a local
// port drops what its device buffered before the open.
std::optional<ConnectError> Negotiate(NetPort::Link& link, Clock::time_point deadline) {
    TelnetOptions& options = link.options;
    // The data bytes of what came, kept for the reason of a failed open.
    const auto keepData = [&](const std::uint8_t* bytes, std::size_t count,
                              std::vector<TelnetEvent>& events) {
        std::vector<std::uint8_t> data;
        link.decoder.Decode(bytes, count, data, events);
        const std::size_t keep = std::min(data.size(), kEarlyKept - link.early.size());
        link.early.insert(link.early.end(), data.begin(), data.begin() + keep);
    };
    // A send that fails by the deadline meets a server that does not read.
    const auto notSent = [&] {
        // A server that closed at once ("Port already in use") may have
        // said why before our send failed: what already came is read first.
        std::uint8_t said[1024];
        for (ssize_t n; (n = ::recv(link.socket.fd, said, sizeof said, MSG_DONTWAIT)) > 0;) {
            std::vector<TelnetEvent> ignored;
            keepData(said, static_cast<std::size_t>(n), ignored);
        }
        if (Clock::now() >= deadline)
            return ConnectError{ERROR_TIMEOUT,
                                "the server at " + link.shown +
                                    " did not take the Telnet option negotiation within " +
                                    std::to_string(kOpenTimeout.count()) + " s"};
        return ConnectError{ERROR_DEVICE_NOT_CONNECTED, "the connection to " + link.shown +
                                                            " ended during the negotiation" +
                                                            Saying(link.early)};
    };
    QuickAck(link.socket.fd);
    if (!SendAll(link.socket.fd, options.Start(), deadline)) return notSent();
    std::vector<std::uint8_t> buffer(1024);
    auto done = [&] {
        return options.LocalAnswered(kOptComPort) && options.LocalAnswered(kOptBinary) &&
               options.RemoteAnswered(kOptBinary);
    };
    // The deadline is checked on every round, not only when the socket is
    // quiet: a server that keeps talking without answering ends the open too.
    while (!done() && Clock::now() < deadline) {
        pollfd p{link.socket.fd, POLLIN, 0};
        const int r = ::poll(&p, 1, MsLeft(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        const ssize_t n = ::recv(link.socket.fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0)
            return ConnectError{ERROR_DEVICE_NOT_CONNECTED,
                                "the server at " + link.shown +
                                    " closed the connection during the Telnet negotiation" +
                                    Saying(link.early)};
        QuickAck(link.socket.fd);
        std::vector<TelnetEvent> events;
        keepData(buffer.data(), static_cast<std::size_t>(n), events);
        std::vector<std::uint8_t> answer;
        for (const TelnetEvent& e : events)
            if (e.kind == TelnetEvent::Negotiation) options.Receive(e.verb, e.option, answer);
        link.decoder.SetBinary(options.Remote(kOptBinary));
        if (!answer.empty() && !SendAll(link.socket.fd, answer, deadline)) return notSent();
    }
    if (!options.LocalAnswered(kOptComPort))
        return ConnectError{ERROR_TIMEOUT,
                            "the server at " + link.shown +
                                " did not answer the Telnet option negotiation within " +
                                std::to_string(kOpenTimeout.count()) +
                                " s (is it an RFC 2217 server? socket:// is raw TCP)"};
    if (!options.Local(kOptComPort))
        return ConnectError{ERROR_NOT_SUPPORTED, "the server at " + link.shown +
                                                     " refused the COM port option (RFC 2217)"};
    return std::nullopt;
}

}  // namespace

HANDLE OpenNetworkPort(const std::string& name, DWORD flags) {
    const auto address = ParseAddress(name);
    if (!address) return Failed(name, ERROR_INVALID_NAME, std::string(kMalformedName));
    const auto deadline = Clock::now() + kOpenTimeout;
    AddrList list(nullptr, freeaddrinfo);
    if (const int status = Resolve(*address, deadline, list); status != 0) {
        if (status == EAI_AGAIN)
            return Failed(name, ERROR_TIMEOUT,
                          "the name " + address->host + " was not resolved within " +
                              std::to_string(kOpenTimeout.count()) + " s");
        return Failed(name, ERROR_BAD_NETPATH,
                      "unknown host " + address->host + " (" + gai_strerror(status) + ")");
    }
    ConnectError error;
    NetPort::Link link;
    link.shown = address->shown;
    link.telnet = address->telnet;
    link.socket = Connect(list.get(), *address, deadline, error);
    if (link.socket.fd < 0) return Failed(name, error.code, error.reason);
    if (link.telnet)
        if (auto failed = Negotiate(link, deadline))
            return Failed(name, failed->code, failed->reason);

    // The private pty whose slave the serial driver takes.
    link.master = Fd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    char slaveName[128];
    if (link.master.fd < 0 || grantpt(link.master.fd) != 0 || unlockpt(link.master.fd) != 0 ||
        ptsname_r(link.master.fd, slaveName, sizeof slaveName) != 0)
        return Failed(name, win32impl::ErrorFromErrno(errno), "no pseudo-terminal for the port");
    Fd slave(::open(slaveName, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (slave.fd < 0 || !win32impl::MakeRaw(slave.fd, false))
        return Failed(name, win32impl::ErrorFromErrno(errno), "no pseudo-terminal for the port");
    link.slave = Fd(::dup(slave.fd));
    if (link.slave.fd < 0)
        return Failed(name, win32impl::ErrorFromErrno(errno), "out of descriptors");
    auto port = win32impl::SerialPort::Open(slave.Release(), (flags & FILE_FLAG_OVERLAPPED) != 0,
                                            false, &NetPort::Make);
    if (!port) return Failed(name, GetLastError(), "the port could not be set up");
    auto* net = static_cast<NetPort*>(port.get());
    if (!net->Start(std::move(link)))
        return Failed(name, GetLastError(), "the port could not be set up");
    tOpenFailure = {};
    return win32impl::RegisterHandle(port);
}

}  // namespace win32impl

namespace win32ext {

bool IsNetworkPortName(const std::string& name) {
    return win32impl::HasScheme(name, win32impl::kRawScheme) ||
           win32impl::HasScheme(name, win32impl::kTelnetScheme);
}

std::string NetworkPortNameProblem(const std::string& name) {
    if (!IsNetworkPortName(name) || win32impl::ParseAddress(name)) return "";
    return std::string(win32impl::kMalformedName);
}

std::string NetworkOpenFailure(const std::string& name) {
    const win32impl::OpenFailure& last = win32impl::tOpenFailure;
    return last.name == name ? last.reason : std::string();
}

}  // namespace win32ext
