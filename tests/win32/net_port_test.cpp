// Network ports (socket://, rfc2217://) against a server the test plays on
// the loopback: names, refused and silent servers, data both ways, the
// line settings an RFC 2217 server answers, its line-state reports and a
// lost connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/win32.h"
#include "platform/win32/win32ext.h"
#include "tests/util/pty.h"
#include "tests/win32/serial_fixture.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using serialtest::Overlapped;

// IAC introduces each Telnet command, so a data byte of 255 has to be sent twice. Both the played
// server and the expected wire bytes below follow this.
constexpr std::uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;

// A listening socket on 127.0.0.1 at a free port, or at the port `at`.
struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(int at = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Address reuse lets a second Listener bind to a port that an earlier one has just given
        // up, as the test of the failed-open reason does.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(at));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // With port 0 the kernel picks a free one, and getsockname reads it back into the same
        // address. Once listen has succeeded the kernel completes connections by itself, so a
        // client can connect before, or without, any accept.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "no listener";
        port = ntohs(a.sin_port);
    }
    ~Listener() { Close(); }
    // Resetting fd makes a second call harmless: a test may close early and the destructor then
    // finds nothing left, instead of closing a number that may by now belong to another
    // descriptor.
    void Close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    std::string Name(const char* scheme) const {
        return std::string(scheme) + "127.0.0.1:" + std::to_string(port);
    }
};

// The server side of one connection, played by a thread: it records what
// the client sends and, in Telnet mode, agrees to the client's options and
// answers each COM port command with its value (or a value the test sets).
// Without binary it refuses BINARY both ways (the Telnet NVT's CR rules hold).
class Server {
public:
    // The thread keeps a reference to the listener and reads its descriptor when it starts, so the
    // Listener has to be declared before the Server. Starting it in the body means that all
    // members are initialized by then.
    Server(Listener& l, bool telnet, bool binary = true) : telnet_(telnet), binary_(binary) {
        thread_ = std::thread([this, &l] { Run(l.fd); });
    }
    ~Server() { Stop(); }
    // The thread is joined before the socket is closed, so Run does not work on a closed
    // descriptor. The join is short because Run looks at stop_ after each 20 ms poll. A second
    // call does nothing, so Drop followed by the destructor is fine.
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (conn_ >= 0) ::close(conn_);
        conn_ = -1;
    }
    // The connection is accepted on the server's thread, hence the wait. In Telnet mode conn_ is
    // set after the option replies went out, so a test's bytes follow them. A peer that is gone
    // gives a failed send, not a SIGPIPE.
    void Send(const Bytes& b) {
        ASSERT_TRUE(testutil::WaitUntil([&] { return conn_.load() >= 0; }));
        ASSERT_EQ(::send(conn_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    }
    // Ends the connection from the server's side.
    void Drop() { Stop(); }
    Bytes Received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // Despite its name, tail may stand anywhere in what was received. The search runs over the
    // whole record, so bytes that arrived before the call count too.
    bool WaitReceived(const Bytes& tail) {
        return testutil::WaitUntil([&] {
            const Bytes r = Received();
            return std::search(r.begin(), r.end(), tail.begin(), tail.end()) != r.end();
        });
    }
    bool PeerClosed() const { return peerClosed_; }
    // The COM port commands received: command and value (unescaped).
    std::vector<Bytes> Commands() {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    // When false, commands are still recorded, but no reply goes out.
    std::atomic<bool> answerCommands{true};
    std::atomic<std::uint32_t> answerBaud{0};  // 0: the value asked for

private:
    // Serves a single connection: after the accept the listener is not looked at again, and the
    // function returns when the client closes or Stop is called.
    void Run(int listenFd) {
        pollfd p{listenFd, POLLIN, 0};
        while (!stop_ && ::poll(&p, 1, 20) == 0) {
        }
        if (stop_) return;
        const int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (telnet_) {
            // Sent at once, without reading the client's own requests first. DO and DONT speak
            // about what the client may do, WILL and WONT about the server's side; 44 is the COM
            // port option, and 0 is BINARY, refused both ways when binary_ is false.
            const Bytes agree{IAC,
                              std::uint8_t(binary_ ? DO : DONT),
                              0,
                              IAC,
                              std::uint8_t(binary_ ? WILL : WONT),
                              0,
                              IAC,
                              DO,
                              3,
                              IAC,
                              WILL,
                              3,
                              IAC,
                              DO,
                              44};
            ::send(c, agree.data(), agree.size(), MSG_NOSIGNAL);
        }
        conn_ = c;
        std::uint8_t buf[4096];
        while (!stop_) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 20) <= 0) continue;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            // Zero is an orderly close by the client and a negative count a failed connection;
            // both are noted as closed. The descriptor stays open until Stop.
            if (n <= 0) {
                peerClosed_ = true;
                return;
            }
            // Held over both the append and the scan, so a test that sees a command's bytes in
            // Received also finds that command in Commands.
            std::lock_guard lock(mutex_);
            received_.insert(received_.end(), buf, buf + n);
            if (telnet_) ScanLocked(c);
        }
    }
    // Finds the complete subnegotiations not yet seen and answers them.
    void ScanLocked(int c) {
        // Call with mutex_ held. TCP may cut a subnegotiation anywhere, so scanned_ moves on only
        // past a complete one; an unfinished one is scanned again from the same place when more
        // bytes arrive.
        while (true) {
            std::size_t i = scanned_;
            while (i + 1 < received_.size() && !(received_[i] == IAC && received_[i + 1] == SB)) {
                // Stepping over IAC together with its next byte keeps an escaped 255 from being
                // misread. The data 255, 250 travels as 255, 255, 250; a step of one would take
                // the last two for IAC SB.
                i += received_[i] == IAC ? 2 : 1;
            }
            if (i + 1 >= received_.size()) return;
            Bytes value;
            std::size_t j = i + 2;
            bool complete = false;
            for (; j + 1 < received_.size(); ++j) {
                // The end mark is looked for before the escape. An IAC as the last byte received
                // matches neither, because the loop stops one short, and the subnegotiation then
                // counts as incomplete.
                if (received_[j] == IAC && received_[j + 1] == SE) {
                    complete = true;
                    break;
                }
                // Skips the first of a doubled IAC, so the value gets a single 255.
                if (received_[j] == IAC && received_[j + 1] == IAC) ++j;
                value.push_back(received_[j]);
            }
            if (!complete) return;
            // j stands on the IAC of the end mark, so two more is the first byte after it. This
            // moves before the checks below, so that a subnegotiation they pass over is not met
            // again.
            scanned_ = j + 2;
            if (value.size() < 2 || value[0] != 44) continue;
            Bytes command(value.begin() + 1, value.end());
            // Recorded before the reply is sent, so whoever has received the reply will find the
            // command in the list.
            commands_.push_back(command);
            if (!answerCommands) continue;
            // Swaps the asked speed for the server's own, high byte first: 19200 gives {1, 0, 0,
            // 0x4B, 0}.
            if (command[0] == 1 && answerBaud != 0) {
                const std::uint32_t b = answerBaud;
                command = {1, std::uint8_t(b >> 24), std::uint8_t(b >> 16), std::uint8_t(b >> 8),
                           std::uint8_t(b)};
            }
            // A reply carries the command's number plus 100, so the speed command 1 is answered as
            // 101. Value bytes equal to IAC are doubled again, since command holds them unescaped.
            Bytes answer{IAC, SB, 44, std::uint8_t(command[0] + 100)};
            for (std::size_t k = 1; k < command.size(); ++k) {
                if (command[k] == IAC) answer.push_back(IAC);
                answer.push_back(command[k]);
            }
            answer.insert(answer.end(), {IAC, SE});
            ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
    }

    const bool telnet_;
    const bool binary_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> peerClosed_{false};
    std::atomic<int> conn_{-1};
    // Guards received_, scanned_ and commands_. The flags and conn_ are atomics, so they are read
    // without it.
    std::mutex mutex_;
    Bytes received_;
    // Index into received_, which is kept whole for the tests and not trimmed as commands are
    // parsed.
    std::size_t scanned_ = 0;
    std::vector<Bytes> commands_;
    std::thread thread_;
};

HANDLE Open(const std::string& name) { return serialtest::OpenPort(name); }

// Closes the handle at the end of the scope if the open succeeded. The tests declare it after the
// Server, so the port is closed while the server is still there.
struct Port {
    HANDLE h;
    explicit Port(HANDLE handle) : h(handle) {}
    ~Port() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// Reads until n bytes came or the port failed; the bytes read.
Bytes ReadBytes(HANDLE h, std::size_t n, DWORD* error = nullptr) {
    // Just the constant part of the read time-out is set: a read ends when it has all the bytes
    // asked for or after 5 s. Without an interval time-out a pause in the data does not end it
    // early.
    COMMTIMEOUTS t{0, 0, 5000, 0, 0};
    SetCommTimeouts(h, &t);
    Bytes got;
    while (got.size() < n) {
        Overlapped op;
        std::uint8_t buf[512];
        DWORD count = 0;
        // Asks for no more than is still missing; a larger request would sit out the full 5 s even
        // though the wanted bytes are there.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(sizeof buf, n - got.size()));
        // A read may finish at once or be left pending, and the pending one is waited for here. On
        // failure the bytes of earlier rounds are still returned and the error goes into *error if
        // given, which lets a test check both.
        if (!ReadFile(h, buf, want, &count, &op.ov)) {
            if (GetLastError() != ERROR_IO_PENDING ||
                !GetOverlappedResult(h, &op.ov, &count, TRUE)) {
                if (error) *error = GetLastError();
                return got;
            }
        }
        if (count == 0) return got;  // the time-out
        got.insert(got.end(), buf, buf + count);
    }
    return got;
}

BOOL WriteBytes(HANDLE h, const Bytes& b) {
    Overlapped op;
    DWORD n = 0;
    // A short write counts as a failure on either path. When the request itself fails, the last
    // error is left for the caller to look at.
    if (WriteFile(h, b.data(), static_cast<DWORD>(b.size()), &n, &op.ov)) return n == b.size();
    if (GetLastError() != ERROR_IO_PENDING) return FALSE;
    return GetOverlappedResult(h, &op.ov, &n, TRUE) && n == b.size();
}

TEST(NetPort, MalformedNamesAreRefusedBeforeAnyLookup) {
    // The entries cover an absent host or port, ports outside 1 to 65535, a leading zero, a sign,
    // a trailing blank, text after the port, characters a host cannot have, and brackets that are
    // empty, unclosed or followed by text.
    const char* names[] = {
        "socket://",
        "socket://host",
        "socket://host:",
        "socket://:4000",
        "socket://host:0",
        "socket://host:65536",
        "socket://host:04000",
        "socket://h st:1",
        "socket://host:1/path",
        "socket://host:1?x=1",
        "rfc2217://-x:1",
        "socket://[::1:1",
        "socket://[]:1",
        "socket://[::1]x:1",
        "socket://$(reboot):1",
        "socket://a;b:1",
        "socket://host:+1",
        "rfc2217://host:1 ",
        "socket://user@host:1",
        "socket://host:123456",
    };
    for (const char* name : names) {
        // Cleared for each name, so the error left by the one before cannot satisfy the check.
        SetLastError(0);
        EXPECT_EQ(Open(name), INVALID_HANDLE_VALUE) << name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME)) << name;
        EXPECT_NE(win32ext::NetworkOpenFailure(name).find("not a network port name"),
                  std::string::npos)
            << name;
    }
}

TEST(NetPort, NamesResolveAsTheyStandAndThroughThePortMap) {
    // A network name comes back unchanged, and the scheme is recognised in capitals without being
    // rewritten.
    EXPECT_EQ(win32ext::ResolvePortName("socket://10.0.0.7:4001"), "socket://10.0.0.7:4001");
    EXPECT_EQ(win32ext::ResolvePortName("RFC2217://h:1"), "RFC2217://h:1");
    // The second entry has blanks around the comma and the equals sign, which must not end up in
    // either name.
    setenv("SERIAL_PORT_MAP", "COM3=rfc2217://10.0.0.7:4001, COM40 = socket://h:2", 1);
    EXPECT_EQ(win32ext::ResolvePortName("COM3"), "rfc2217://10.0.0.7:4001");
    // The device prefix is dropped before the name is looked up in the map.
    EXPECT_EQ(win32ext::ResolvePortName("\\\\.\\COM40"), "socket://h:2");
    // The environment belongs to the whole process, so the map must go before other tests resolve
    // names.
    unsetenv("SERIAL_PORT_MAP");
    EXPECT_FALSE(win32ext::ResolvePortName("tcp://h:1"));
}

TEST(NetPort, RefusedConnectionIsAClearErrorAtOnce) {
    // Opened just to learn a free port number; once it is closed, a connection to that port is
    // refused.
    Listener l;
    const std::string name = l.Name("socket://");
    l.Close();  // nobody listens there now
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Open(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CONNECTION_REFUSED));
    EXPECT_NE(win32ext::NetworkOpenFailure(name).find("connection refused"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// The reason of a failed open is kept per thread, as the last error is:
// another thread's open of the same name, failed or not, leaves it alone.
TEST(NetPort, TheReasonOfAFailedOpenIsTheCallingThreadsOwn) {
    int port = 0;
    {
        // Lives for this block alone: the number is kept while the listener is gone.
        Listener gone;
        port = gone.port;
    }
    const std::string name = "socket://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(Open(name), INVALID_HANDLE_VALUE);
    ASSERT_NE(win32ext::NetworkOpenFailure(name).find("connection refused"), std::string::npos)
        << win32ext::NetworkOpenFailure(name);
    // The reason is kept together with the name it was for, so asking about another name gives an
    // empty text even on the thread that failed.
    EXPECT_EQ(win32ext::NetworkOpenFailure("socket://127.0.0.1:1"), "") << "another name";

    std::string seenElsewhere = "not asked";
    // Joined in the same statement, so the captured locals stay valid and the result can be read
    // without a lock.
    std::thread([&] { seenElsewhere = win32ext::NetworkOpenFailure(name); }).join();
    EXPECT_EQ(seenElsewhere, "") << "a thread that opened nothing";

    // Now a server listens there, and another thread opens the port.
    Listener back(port);
    Server server(back, false);
    HANDLE opened = INVALID_HANDLE_VALUE;
    std::string afterItsOpen = "not asked";
    std::thread([&] {
        opened = Open(name);
        afterItsOpen = win32ext::NetworkOpenFailure(name);
    }).join();
    ASSERT_NE(opened, INVALID_HANDLE_VALUE) << GetLastError();
    Port held(opened);
    EXPECT_EQ(afterItsOpen, "") << "a thread whose open succeeded";
    EXPECT_NE(win32ext::NetworkOpenFailure(name).find("connection refused"), std::string::npos)
        << win32ext::NetworkOpenFailure(name);

    // This thread's own next open replaces it.
    Port again(Open(name));
    // The Server accepts one connection, and the other thread's open took it. This one is
    // completed by the kernel and waits in the listen queue, which is enough for a raw port to
    // open.
    ASSERT_NE(again.h, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(win32ext::NetworkOpenFailure(name), "");
}

TEST(NetPort, ServerThatNeverAnswersTheNegotiationTimesOut) {
    Listener l;  // the kernel accepts; nobody ever says a word
    const std::string name = l.Name("rfc2217://");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Open(name), INVALID_HANDLE_VALUE);
    // The connection itself succeeds here, so the error has to be the time-out of the negotiation
    // and not a refusal.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_NE(win32ext::NetworkOpenFailure(name).find("did not answer"), std::string::npos)
        << win32ext::NetworkOpenFailure(name);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// One that talks without end but never answers, or floods requests the port
// refuses and never reads the refusals: the open ends at its own deadline
// all the same, as a time-out (the connection is still there).
TEST(NetPort, ServerThatFloodsInsteadOfNegotiatingTimesOut) {
    const struct {
        const char* what;
        Bytes unit;
    } floods[] = {{"data", Bytes(4096, 'x')}, {"refused requests", {IAC, WILL, 1}}};
    for (const auto& flood : floods) {
        SCOPED_TRACE(flood.what);
        Listener l;
        std::atomic<bool> done{false};
        std::thread server([&] {
            const int c = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
            Bytes data;
            // Built from whole units, so that starting over at the end does not cut one in half:
            // the 3-byte request fills 1048578 bytes, just over 1 MiB.
            while (data.size() < (1u << 20))
                data.insert(data.end(), flood.unit.begin(), flood.unit.end());
            std::size_t offset = 0;
            // A limit of its own, so that the join below returns even if the open did not end as
            // expected.
            const auto giveUp = std::chrono::steady_clock::now() + 60s;
            while (!done && std::chrono::steady_clock::now() < giveUp) {
                pollfd p{c, POLLOUT, 0};
                // Waits 50 ms at most, so done is noticed even while the client takes no more
                // bytes.
                if (::poll(&p, 1, 50) <= 0) continue;
                const ssize_t n = ::send(c, data.data() + offset, data.size() - offset,
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN && errno != EINTR) break;
                if (n > 0) offset = (offset + static_cast<std::size_t>(n)) % data.size();
            }
            ::close(c);
        });
        const std::string name = l.Name("rfc2217://");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Open(name), INVALID_HANDLE_VALUE);
        // Read right after the open, before the join and other calls can change the last error.
        const DWORD error = GetLastError();
        const auto took = std::chrono::steady_clock::now() - start;
        done = true;
        server.join();
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_TIMEOUT)) << win32ext::NetworkOpenFailure(name);
        EXPECT_NE(win32ext::NetworkOpenFailure(name).find("within 4 s"), std::string::npos)
            << win32ext::NetworkOpenFailure(name);
        EXPECT_LT(took, 30s);
    }
}

TEST(NetPort, ServerThatRefusesTheComPortOption) {
    Listener l;
    std::thread server([&] {
        const int c = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
        // 254 is DONT, so the COM port option is refused while BINARY is agreed to both ways. The
        // open must fail for that one option and say so, instead of running into the time-out.
        const Bytes refuse{IAC, 254, 44, IAC, DO, 0, IAC, WILL, 0};
        ::send(c, refuse.data(), refuse.size(), MSG_NOSIGNAL);
        std::uint8_t b[256];
        // Reads until the client closes. The join at the end of the test therefore also needs the
        // failed open to have closed its connection.
        while (::recv(c, b, sizeof b, 0) > 0) {
        }
        ::close(c);
    });
    const std::string name = l.Name("rfc2217://");
    EXPECT_EQ(Open(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_NE(win32ext::NetworkOpenFailure(name).find("refused the COM port option"),
              std::string::npos);
    server.join();
}

// A server that keeps sending requests the port refuses (WILL ECHO), and
// never reads the refusals, is no longer read once the answers waiting for it
// fill the bridge's buffer: its sends stall instead of the port's memory
// growing with every request.
TEST(NetPort, FloodOfRefusedRequestsStallsTheServerNotTheMemory) {
    Listener l;
    std::atomic<bool> opened{false};
    // A plain variable: the server's thread writes it, and the test reads it after the join.
    std::size_t sent = 0;
    constexpr std::size_t kFlood = std::size_t(160) << 20;
    std::thread server([&] {
        const int c = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
        // Agrees to the options as a willing server would, so that the open succeeds and the flood
        // meets a port in use.
        const Bytes agree{IAC, DO, 0, IAC, WILL, 0, IAC, DO, 3, IAC, WILL, 3, IAC, DO, 44};
        ::send(c, agree.data(), agree.size(), MSG_NOSIGNAL);
        while (!opened) std::this_thread::sleep_for(5ms);
        Bytes requests;
        // 65536 requests of three bytes, 196608 in all. Since the block ends on a whole request,
        // the wrap of offset keeps the stream well formed.
        for (int i = 0; i < 65536; ++i) requests.insert(requests.end(), {IAC, WILL, 1});
        std::size_t offset = 0;
        while (sent < kFlood) {
            pollfd p{c, POLLOUT, 0};
            // Two seconds without room to send is taken as the stall the test is after.
            if (::poll(&p, 1, 2000) <= 0) break;  // the port stopped reading
            const ssize_t n = ::send(c, requests.data() + offset, requests.size() - offset,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;  // the port is gone
            if (n <= 0) continue;
            sent += static_cast<std::size_t>(n);
            offset = (offset + static_cast<std::size_t>(n)) % requests.size();
        }
        ::close(c);
    });
    {
        Port port(Open(l.Name("rfc2217://")));
        // Set before the result is checked, and the check does not leave the test, so the thread
        // is released and joined even when the open failed.
        opened = true;
        EXPECT_NE(port.h, INVALID_HANDLE_VALUE)
            << win32ext::NetworkOpenFailure(l.Name("rfc2217://"));
        server.join();
    }
    // What the kernel's socket buffers take on both sides, and no more.
    EXPECT_LT(sent, kFlood / 2) << sent << " bytes of requests were taken";
}

TEST(NetPort, BytesPassBothWaysUnchanged) {
    Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    // Added to the 256 single values are the sequences that mean something to Telnet: a doubled
    // IAC, CR NUL and CR LF.
    all.insert(all.end(), {IAC, IAC, '\r', 0, '\r', '\n'});
    for (const bool telnet : {false, true}) {
        SCOPED_TRACE(telnet ? "rfc2217" : "socket");
        Listener l;
        Server server(l, telnet);
        Port port(Open(l.Name(telnet ? "rfc2217://" : "socket://")));
        ASSERT_NE(port.h, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_EQ(GetFileType(port.h), static_cast<DWORD>(FILE_TYPE_CHAR));

        ASSERT_TRUE(WriteBytes(port.h, all));
        Bytes onWire;
        for (std::uint8_t b : all) {
            // Telnet doubles each 255, so the 262 bytes become 265 on the wire. The CRs get no
            // NUL, because this server agrees to BINARY.
            if (telnet && b == IAC) onWire.push_back(IAC);
            onWire.push_back(b);
        }
        EXPECT_TRUE(server.WaitReceived(onWire));

        // The same escaped bytes are sent back, and the port must take the doubling out again to
        // give the original data.
        server.Send(onWire);
        EXPECT_EQ(ReadBytes(port.h, all.size()), all);
    }
}

// Without BINARY a CR goes out as CR NUL: a request's last CR takes its NUL
// in the same write, not with the next one.
TEST(NetPort, WithoutBinaryARequestsLastCrGoesOutWithItsNul) {
    Listener l;
    Server server(l, true, false);
    Port port(Open(l.Name("rfc2217://")));
    ASSERT_NE(port.h, INVALID_HANDLE_VALUE) << GetLastError();
    // Ten bytes with two CRs, so twelve on the wire.
    ASSERT_TRUE(WriteBytes(port.h, {'\r', '*', 'p', 'o', 'w', '=', 'o', 'n', '#', '\r'}));
    const Bytes onWire{'\r', 0, '*', 'p', 'o', 'w', '=', 'o', 'n', '#', '\r', 0};
    EXPECT_TRUE(server.WaitReceived(onWire));
    // The next request starts with LF on purpose, since CR LF is a pair of its own in Telnet. The
    // NUL must already be out, so that LF comes after it.
    ASSERT_TRUE(WriteBytes(port.h, {'\n', 'x'}));
    const Bytes next{'#', '\r', 0, '\n', 'x'};  // no NUL of the last CR comes late
    EXPECT_TRUE(server.WaitReceived(next));
}

TEST(NetPort, ComPortSettingsGoToTheServerAndItsAnswerCounts) {
    Listener l;
    Server server(l, true);
    Port port(Open(l.Name("rfc2217://")));
    ASSERT_NE(port.h, INVALID_HANDLE_VALUE) << GetLastError();
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // Starts from the port's current settings, so just the fields changed below differ.
    ASSERT_TRUE(GetCommState(port.h, &dcb));
    dcb.BaudRate = 9600;
    dcb.ByteSize = 7;
    dcb.Parity = EVENPARITY;
    dcb.fParity = TRUE;
    dcb.StopBits = TWOSTOPBITS;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    ASSERT_TRUE(SetCommState(port.h, &dcb)) << GetLastError();
    // Compared as a whole and without a wait: SetCommState returns after the server's answers, and
    // the server records a command before it answers. The mask 0x1E is 0x02, 0x04, 0x08 and 0x10
    // together, the states tested as line errors further down; 9600 is 0x2580.
    const std::vector<Bytes> expected = {
        {10, 0x1E},  // line-state mask, sent at the open
        {1, 0, 0, 0x25, 0x80},
        {2, 7},
        {3, 3},
        {4, 2},
        {5, 1},
        {5, 8},
        {5, 12},
    };
    EXPECT_EQ(server.Commands(), expected);

    DCB now{};
    now.DCBlength = sizeof now;
    ASSERT_TRUE(GetCommState(port.h, &now));
    EXPECT_EQ(now.BaudRate, 9600u);
    EXPECT_EQ(now.ByteSize, 7);
    EXPECT_EQ(now.Parity, EVENPARITY);
    EXPECT_EQ(now.StopBits, TWOSTOPBITS);

    // A server that keeps a speed of its own refused the one asked for; the
    // port then reports the server's.
    server.answerBaud = 19200;
    // Asks for 115200 while the server answers 19200. The set fails, yet the connection stays
    // usable and the next GetCommState gives the server's speed.
    dcb.BaudRate = 115200;
    EXPECT_FALSE(SetCommState(port.h, &dcb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ASSERT_TRUE(GetCommState(port.h, &now));
    EXPECT_EQ(now.BaudRate, 19200u);

    // One that never answers: a time-out, not a hang.
    server.answerCommands = false;
    EXPECT_FALSE(SetCommState(port.h, &dcb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    // Settings nobody confirmed are not reported as the line's.
    EXPECT_FALSE(GetCommState(port.h, &now));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
}

// Every parity and stop-bit setting reaches the server as its own value
// and comes back from the server's answer.
TEST(NetPort, EachParityAndStopSettingGoesToTheServer) {
    // One connection serves all fifteen combinations, so each setting is also tried as a change
    // from the one before it.
    Listener l;
    Server server(l, true);
    Port port(Open(l.Name("rfc2217://")));
    ASSERT_NE(port.h, INVALID_HANDLE_VALUE) << GetLastError();
    const struct {
        BYTE parity;
        std::uint8_t value;
    } parities[] = {
        {NOPARITY, 1}, {ODDPARITY, 2}, {EVENPARITY, 3}, {MARKPARITY, 4}, {SPACEPARITY, 5}};
    const struct {
        BYTE stopBits;
        std::uint8_t value;
    } stops[] = {{ONESTOPBIT, 1}, {ONE5STOPBITS, 3}, {TWOSTOPBITS, 2}};
    for (const auto& p : parities)
        for (const auto& s : stops) {
            SCOPED_TRACE("parity " + std::to_string(p.parity) + ", stop bits " +
                         std::to_string(s.stopBits));
            DCB dcb{};
            dcb.DCBlength = sizeof dcb;
            ASSERT_TRUE(GetCommState(port.h, &dcb));
            dcb.Parity = p.parity;
            dcb.fParity = p.parity != NOPARITY;
            dcb.StopBits = s.stopBits;
            ASSERT_TRUE(SetCommState(port.h, &dcb)) << GetLastError();
            // The server has answered them all: the last of each is this one's.
            const auto last = [&](std::uint8_t command) {
                // The list holds the commands of all earlier rounds, so it is searched from the
                // back. If there is none, the empty result fails the comparison.
                const std::vector<Bytes> all = server.Commands();
                for (auto it = all.rbegin(); it != all.rend(); ++it)
                    if (!it->empty() && (*it)[0] == command) return *it;
                return Bytes{};
            };
            EXPECT_EQ(last(3), (Bytes{3, p.value}));
            EXPECT_EQ(last(4), (Bytes{4, s.value}));
            DCB now{};
            now.DCBlength = sizeof now;
            ASSERT_TRUE(GetCommState(port.h, &now));
            EXPECT_EQ(now.Parity, p.parity);
            EXPECT_EQ(bool(now.fParity), p.parity != NOPARITY);
            EXPECT_EQ(now.StopBits, s.stopBits);
        }
}

TEST(NetPort, RawPortKeepsSettingsLocal) {
    Listener l;
    Server server(l, false);
    Port port(Open(l.Name("socket://")));
    ASSERT_NE(port.h, INVALID_HANDLE_VALUE);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(port.h, &dcb));
    dcb.BaudRate = 9600;
    dcb.ByteSize = 7;
    dcb.Parity = EVENPARITY;
    // There is no server to ask on a raw connection, so the settings are kept as given, and 9 data
    // bits below are still refused as no line can have them.
    ASSERT_TRUE(SetCommState(port.h, &dcb));
    DCB now{};
    ASSERT_TRUE(GetCommState(port.h, &now));
    EXPECT_EQ(now.BaudRate, 9600u);
    EXPECT_EQ(now.ByteSize, 7);
    EXPECT_EQ(now.Parity, EVENPARITY);
    dcb.ByteSize = 9;
    EXPECT_FALSE(SetCommState(port.h, &dcb));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
    ASSERT_TRUE(WriteBytes(port.h, {'k'}));
    EXPECT_TRUE(server.WaitReceived({'k'}));
    // Compares everything received, so any byte sent on account of the settings would show beside
    // the 'k'.
    EXPECT_EQ(server.Received(), Bytes{'k'});  // nothing else on the line
}

TEST(NetPort, LineStateReportsAreLineErrors) {
    struct Case {
        // The bits are 0x02 overrun, 0x04 parity, 0x08 framing and 0x10 break, and they may come
        // together: 0x14 is a parity error with a break and has to raise both events.
        std::uint8_t state;
        DWORD errors;
        DWORD events;  // a break is no line-status error: EV_BREAK alone
    } cases[] = {
        {0x04, CE_RXPARITY, EV_ERR},
        {0x08, CE_FRAME, EV_ERR},
        {0x02, CE_OVERRUN, EV_ERR},
        {0x10, CE_BREAK, EV_BREAK},
        {0x0C | 0x60, CE_RXPARITY | CE_FRAME, EV_ERR},  // the transmitter bits are no error
        {0x14, CE_RXPARITY | CE_BREAK, EV_ERR | EV_BREAK},
    };
    Listener l;
    Server server(l, true);
    Port port(Open(l.Name("rfc2217://")));
    ASSERT_NE(port.h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetCommMask(port.h, EV_ERR | EV_BREAK));
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.state));
        Overlapped op;
        DWORD mask = 0;
        // The wait is placed before the report is sent, so this report is what completes it. mask
        // is filled in at completion and has to live until then.
        if (!WaitCommEvent(port.h, &mask, &op.ov)) {
            ASSERT_EQ(GetLastError(), DWORD{ERROR_IO_PENDING});
        }
        // The same form as a reply to a command, here unasked: 106 after the option number, then
        // one state byte.
        server.Send({IAC, SB, 44, 106, c.state, IAC, SE});
        DWORD n = 0;
        ASSERT_TRUE(op.Signalled(10000));
        ASSERT_TRUE(GetOverlappedResult(port.h, &op.ov, &n, FALSE));
        EXPECT_EQ(mask, c.events);
        DWORD errors = 0;
        // Reading the errors also clears them, so each case sees its own and not those of the
        // reports before.
        ASSERT_TRUE(ClearCommError(port.h, &errors, nullptr));
        EXPECT_EQ(errors, c.errors);
    }
}

TEST(NetPort, LostConnectionIsAHangUpAfterTheBytesBeforeIt) {
    for (const bool telnet : {false, true}) {
        SCOPED_TRACE(telnet ? "rfc2217" : "socket");
        Listener l;
        Server server(l, telnet);
        Port port(Open(l.Name(telnet ? "rfc2217://" : "socket://")));
        ASSERT_NE(port.h, INVALID_HANDLE_VALUE);
        server.Send({'l', 'a', 's', 't'});
        server.Drop();
        DWORD error = 0;
        // Asks for one byte more than was sent, so that the read has to run into the lost
        // connection after handing over the four that came first.
        EXPECT_EQ(ReadBytes(port.h, 5, &error), (Bytes{'l', 'a', 's', 't'}));
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
        EXPECT_FALSE(WriteBytes(port.h, {'x'}));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
        DCB dcb{};
        EXPECT_FALSE(SetCommState(port.h, &dcb));
    }
}

TEST(NetPort, CloseEndsTheConnectionAtOnce) {
    Listener l;
    Server server(l, true);
    // A bare handle instead of a Port, because the test closes it itself and then uses the closed
    // handle.
    HANDLE h = Open(l.Name("rfc2217://"));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A read left pending is ended by the close, as on a local port.
    Overlapped op;
    char buf[8];
    DWORD n = 0;
    ASSERT_FALSE(ReadFile(h, buf, sizeof buf, &n, &op.ov));
    ASSERT_EQ(GetLastError(), DWORD{ERROR_IO_PENDING});
    ASSERT_TRUE(CloseHandle(h));
    // No waiting here: the pending read must be over by the time CloseHandle returns, since its
    // buffer and Overlapped belong to the caller.
    EXPECT_TRUE(op.Signalled(0));
    EXPECT_TRUE(testutil::WaitUntil([&] { return server.PeerClosed(); }));
    DCB dcb{};
    EXPECT_FALSE(GetCommState(h, &dcb));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE});
}

TEST(NetPort, PurgeClearsTheServersBuffersToo) {
    Listener l;
    Server server(l, true);
    Port port(Open(l.Name("rfc2217://")));
    ASSERT_NE(port.h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(PurgeComm(port.h, PURGE_RXCLEAR | PURGE_TXCLEAR));
    // One command covers both directions: with PURGE_RXCLEAR and PURGE_TXCLEAR given together, its
    // value is 3.
    EXPECT_TRUE(server.WaitReceived({IAC, SB, 44, 12, 3, IAC, SE}));
}

}  // namespace
