// projector-sim: the protocol engine on a pseudo-terminal. This file holds
// the terminal, the optional symbolic link, the signals and the output queue
// that applies the fault options; Protocol holds everything the peer sees.
//
// The simulator keeps its own descriptor of the device side open for its
// whole life. So the master never reads EIO while the peer has the device
// closed, the raw line settings stay, and the peer can close and reopen the
// device as often as it likes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/projector-sim/Options.h"
#include "tools/projector-sim/Protocol.h"

namespace projector_sim {
namespace {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            Reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    int Get() const { return fd_; }
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

void Fail(const std::string& what) { std::cerr << "projector-sim: " << what << '\n'; }
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// The pseudo-terminal: a non-blocking master and our own slave descriptor.
struct Terminal {
    Fd master;
    Fd slave;
    std::string path;
};

std::optional<Terminal> OpenTerminal() {
    Terminal t;
    t.master = Fd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (t.master.Get() < 0 || grantpt(t.master.Get()) != 0 || unlockpt(t.master.Get()) != 0) {
        Fail(Errno("cannot open a pseudo-terminal"));
        return std::nullopt;
    }
    char name[128];
    if (ptsname_r(t.master.Get(), name, sizeof name) != 0) {
        Fail(Errno("ptsname_r"));
        return std::nullopt;
    }
    t.path = name;
    t.slave = Fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (t.slave.Get() < 0) {
        Fail(Errno("cannot open " + t.path));
        return std::nullopt;
    }
    termios tio{};
    if (tcgetattr(t.slave.Get(), &tio) != 0) {
        Fail(Errno("tcgetattr"));
        return std::nullopt;
    }
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    if (tcsetattr(t.slave.Get(), TCSANOW, &tio) != 0) {
        Fail(Errno("tcsetattr"));
        return std::nullopt;
    }
    return t;
}

// A symbolic link to the device, removed again by the destructor if it
// still points at our device.
class Link {
public:
    Link() = default;
    ~Link() { Remove(); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    bool Create(const std::string& path, const std::string& target) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
            Fail("refusing to replace " + path + ": it exists and is not a symbolic link");
            return false;
        }
        // Make the link under a temporary name in the same directory and
        // rename it into place, so an old link is replaced in one step. The
        // temporary name is short, so a link name near the file system's
        // limit for one name still works.
        const std::size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        const std::string tmp = dir + ".projector-sim." + std::to_string(::getpid());
        ::unlink(tmp.c_str());
        if (::symlink(target.c_str(), tmp.c_str()) != 0) {
            Fail(Errno("cannot create the link " + path));
            return false;
        }
        if (::rename(tmp.c_str(), path.c_str()) != 0) {
            Fail(Errno("cannot create the link " + path));
            ::unlink(tmp.c_str());
            return false;
        }
        path_ = path;
        target_ = target;
        return true;
    }

    void Remove() {
        if (path_.empty()) return;
        char buf[256];
        ssize_t n = ::readlink(path_.c_str(), buf, sizeof buf);
        if (n >= 0 && std::string(buf, static_cast<std::size_t>(n)) == target_)
            ::unlink(path_.c_str());
        path_.clear();
    }

private:
    std::string path_;
    std::string target_;
};

// Signals end the main loop through a pipe; the handler only writes a byte.
int g_signalPipe = -1;

extern "C" void OnSignal(int) {
    const int saved = errno;
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe, &b, 1);
    errno = saved;
}

struct SignalPipe {
    Fd read, write;
};

std::optional<SignalPipe> InstallSignals() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        Fail(Errno("pipe2"));
        return std::nullopt;
    }
    SignalPipe p{Fd(fds[0]), Fd(fds[1])};
    g_signalPipe = fds[1];
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return p;
}

// One piece of output waiting to be written.
// An answer's delay runs from when it reaches the head of the queue, so each
// answer is preceded by its own pause on the line.
struct Pending {
    std::string bytes;
    std::size_t sent = 0;
    Millis delay{0};               // pause on the line before it
    Millis gap{0};                 // > 0: one byte at a time, this far apart
    std::optional<TimePoint> due;  // set when it reaches the head
};

// Back-pressure, as a real projector's line applies it: while the peer does
// not take the output (the line is full) the simulator stops reading, and it
// stops too while this much output is waiting (long delays or byte gaps
// against a peer that keeps writing). Input it does not read stays in the
// terminal, whose buffer is bounded, so the peer's writes block or fail with
// EAGAIN. Nothing received is dropped; memory stays bounded.
constexpr std::size_t kMaxQueued = 64 * 1024;

class Simulator {
public:
    Simulator(const Options& o, Terminal& t, int signalFd)
        : opt_(o), term_(t), signalFd_(signalFd), protocol_(o.settings, Clock::now()) {}

    int Run();

private:
    void Take(const std::vector<Chunk>& chunks);
    void Enqueue(std::string bytes, Millis delay, Millis gap) {
        queued_ += bytes.size();
        // Pieces with no pause of their own join the one before (unless that
        // one goes byte by byte), so a stream of echoed bytes is one string.
        if (delay.count() == 0 && gap.count() == 0 && !queue_.empty() &&
            queue_.back().gap.count() == 0) {
            queue_.back().bytes += bytes;
            return;
        }
        queue_.push_back({std::move(bytes), 0, delay, gap, std::nullopt});
    }
    // Whether input may be taken now (see kMaxQueued).
    bool MayRead() const { return reading_ && !retryRead_ && !blocked_ && queued_ < kMaxQueued; }
    // Writes what is due, until the line is full or the next piece is not due.
    void Flush(TimePoint now);
    void ReadInput(TimePoint now);
    void HangUp();

    const Options& opt_;
    Terminal& term_;
    int signalFd_;
    Protocol protocol_;
    std::deque<Pending> queue_;
    std::size_t queued_ = 0;  // bytes in queue_ not yet written
    std::uint64_t commands_ = 0;
    bool reading_ = true;
    bool hangupPending_ = false;
    bool blocked_ = false;  // the last write found the line full
    std::optional<TimePoint> nextNoise_;
    std::optional<TimePoint> retryRead_;  // after EIO: nobody holds the device
};

void Simulator::Take(const std::vector<Chunk>& chunks) {
    for (const Chunk& c : chunks) {
        if (opt_.silent) continue;
        if (c.kind == Chunk::Kind::Echo) {
            Enqueue(c.bytes, Millis(0), Millis(0));
            continue;
        }
        Enqueue(c.bytes, opt_.delay, opt_.byteGap);
        if (opt_.noise) Enqueue(std::string(kNoise), Millis(0), Millis(0));
    }
}

void Simulator::Flush(TimePoint now) {
    blocked_ = false;
    while (!queue_.empty()) {
        Pending& p = queue_.front();
        if (!p.due) p.due = now + p.delay;
        if (*p.due > now) return;
        const std::size_t want = p.gap.count() > 0 ? 1 : p.bytes.size() - p.sent;
        ssize_t n = ::write(term_.master.Get(), p.bytes.data() + p.sent, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                blocked_ = true;
                return;
            }
            // EIO and the like: nobody can receive this; drop it.
            queue_.clear();
            queued_ = 0;
            return;
        }
        p.sent += static_cast<std::size_t>(n);
        queued_ -= static_cast<std::size_t>(n);
        if (p.sent == p.bytes.size()) {
            const Millis gap = p.gap;
            queue_.pop_front();
            // Byte by byte also across pieces: the next one keeps the gap.
            if (gap.count() > 0 && !queue_.empty() && !queue_.front().due)
                queue_.front().due = now + std::max(queue_.front().delay, gap);
            continue;
        }
        if (p.gap.count() > 0) p.due = now + p.gap;
    }
}

void Simulator::ReadInput(TimePoint now) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(term_.master.Get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EIO) retryRead_ = now + Millis(100);  // wait, don't spin
            return;
        }
        if (n == 0) return;
        std::vector<Chunk> chunks;
        for (ssize_t i = 0; i < n && reading_; ++i) {
            const std::size_t before = chunks.size();
            protocol_.Feed(buf[i], now, chunks);
            const bool answered =
                std::any_of(chunks.begin() + static_cast<long>(before), chunks.end(),
                            [](const Chunk& c) { return c.kind == Chunk::Kind::Reply; });
            if (!answered) continue;
            ++commands_;
            if (opt_.stallAfter && commands_ >= *opt_.stallAfter) reading_ = false;
            if (opt_.hangupAfter && commands_ >= *opt_.hangupAfter) {
                reading_ = false;
                hangupPending_ = true;
            }
        }
        Take(chunks);
        // Hand the output on before reading more; stop while it is held up.
        Flush(now);
        if (!MayRead()) return;
    }
}

void Simulator::HangUp() {
    // Give the peer a moment to take the last answer before the line drops:
    // wait (at most a second) until the device side has held no unread input
    // for 50 ms. A single look is not enough, since the terminal hands written
    // bytes on to the device side a little later.
    int quietFor = 0;
    for (int i = 0; i < 200 && quietFor < 10; ++i) {
        int queued = 0;
        if (::ioctl(term_.slave.Get(), FIONREAD, &queued) != 0) break;
        quietFor = queued == 0 ? quietFor + 1 : 0;
        std::this_thread::sleep_for(Millis(5));
    }
    term_.slave.Reset();
    term_.master.Reset();
    std::cerr << "projector-sim: hung up after " << commands_ << " commands\n";
}

int Simulator::Run() {
    if (opt_.stallAfter && *opt_.stallAfter == 0) reading_ = false;
    if (opt_.noiseEvery.count() > 0) nextNoise_ = Clock::now() + opt_.noiseEvery;

    for (;;) {
        TimePoint now = Clock::now();
        Flush(now);
        if (hangupPending_ && queue_.empty()) {
            HangUp();
            return 0;
        }
        if (nextNoise_ && *nextNoise_ <= now) {
            // Noise only while the output is idle, so it never piles up
            // while nobody reads.
            if (queue_.empty()) {
                Enqueue(std::string(kNoise), Millis(0), Millis(0));
                Flush(now);
            }
            nextNoise_ = now + opt_.noiseEvery;
        }
        if (retryRead_ && *retryRead_ <= now) retryRead_.reset();

        // Sleep until input, room for output, a signal or the next due time.
        std::optional<TimePoint> wake = nextNoise_;
        auto earlier = [&](TimePoint t) {
            if (!wake || t < *wake) wake = t;
        };
        if (!queue_.empty() && !blocked_ && queue_.front().due) earlier(*queue_.front().due);
        if (retryRead_) earlier(*retryRead_);

        pollfd fds[2] = {{signalFd_, POLLIN, 0}, {term_.master.Get(), 0, 0}};
        if (MayRead()) fds[1].events |= POLLIN;
        if (blocked_) fds[1].events |= POLLOUT;
        int timeout = -1;
        if (wake) {
            auto left = std::chrono::ceil<Millis>(*wake - now).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, 86'400'000));
        }
        const nfds_t count = fds[1].events ? 2 : 1;
        int r = ::poll(fds, count, timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            Fail(Errno("poll"));
            return 1;
        }
        if (fds[0].revents & POLLIN) return 0;
        if (count == 2 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) && MayRead())
            ReadInput(Clock::now());
    }
}

}  // namespace
}  // namespace projector_sim

int main(int argc, char** argv) {
    using namespace projector_sim;
    std::vector<std::string_view> args(argv + 1, argv + argc);
    ParseResult parsed = ParseOptions(args);
    if (!parsed.error.empty()) {
        std::cerr << "projector-sim: " << parsed.error << "\n"
                  << "Try 'projector-sim --help'.\n";
        return 2;
    }
    const Options& opt = parsed.options;
    if (opt.help) {
        std::cout << HelpText();
        return 0;
    }
    if (opt.version) {
        std::cout << "projector-sim " PROJECTOR_VERSION "\n";
        return 0;
    }

    auto signals = InstallSignals();
    if (!signals) return 1;
    auto term = OpenTerminal();
    if (!term) return 1;
    Link link;
    if (!opt.link.empty() && !link.Create(opt.link, term->path)) return 1;

    std::cout << term->path << std::endl;
    return Simulator(opt, *term, signals->read.Get()).Run();
}
