// The Windows side of testutil::Pty: one loopback connection to the peer
// service per peer. The service's port number comes from PTY_PEER_PORT.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tests/util/hex_wire.h"
#include "tests/util/pty.h"

namespace testutil {
namespace {

SOCKET Connect() {
    // Winsock must be started before the first socket call. The static does this once per process
    // and keeps the result, so after a failed start each later Connect throws too.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    const char* port = std::getenv("PTY_PEER_PORT");
    if (!started || port == nullptr) throw std::runtime_error("no peer service (PTY_PEER_PORT)");
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(std::atoi(port)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        closesocket(s);
        throw std::runtime_error("cannot reach the peer service");
    }
    const int one = 1;
    // Without this, Nagle's algorithm could hold back a short request while earlier data is still
    // unacknowledged.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return s;
}

// One answer line. The service answers one request at a time, so nothing
// follows the line's end in the stream.
std::string ReadLine(SOCKET s) {
    std::string line;
    char buf[16384];
    for (;;) {
        const int n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) throw std::runtime_error("the peer service closed the connection");
        line.append(buf, static_cast<std::size_t>(n));
        // A long answer spans several recv calls, at least three for 40000 bytes with this buffer.
        // Here n > 0, so line is not empty and back() is valid.
        if (line.back() == '\n') {
            line.pop_back();
            return line;
        }
    }
}

}  // namespace

// The service speaks first: the line it sends before any request names the port, so an answer of
// COM5 gives the path \\.\COM5.
Pty::Pty() : socket_(Connect()) { slavePath_ = "\\\\.\\" + ReadLine(static_cast<SOCKET>(socket_)); }

Pty::~Pty() { closesocket(static_cast<SOCKET>(socket_)); }

std::string Pty::Request(const std::string& line) {
    const std::string out = line + "\n";
    const SOCKET s = static_cast<SOCKET>(socket_);
    std::size_t sent = 0;
    while (sent < out.size()) {
        const int n = send(s, out.data() + sent, static_cast<int>(out.size() - sent), 0);
        if (n <= 0) throw std::runtime_error("cannot send to the peer service");
        sent += static_cast<std::size_t>(n);
    }
    return ReadLine(s);
}

void Pty::CloseMaster() {
    if (masterClosed_) return;
    // Set before the request, so a request that throws is not sent again by a second call.
    masterClosed_ = true;
    Request("H");
}

void Pty::Write(std::string_view data) {
    // Hex keeps a newline byte in data from ending the request line early.
    if (Request("W " + ToHex(data)) != "OK") throw std::runtime_error("peer write failed");
}

std::string Pty::Read(std::size_t count, std::chrono::milliseconds timeout) {
    // The service does the waiting, since recv on this side has no time limit of its own. A read
    // of 4 bytes within 500 ms goes out as "R 4 500".
    return FromHex(Request("R " + std::to_string(count) + " " + std::to_string(timeout.count())));
}

std::string Pty::ReadUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    return FromHex(
        Request("Q " + std::to_string(quiet.count()) + " " + std::to_string(limit.count())));
}

}  // namespace testutil
