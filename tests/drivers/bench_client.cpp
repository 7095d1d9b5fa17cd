// testutil::Pty inside the bench's guest: the port under test is a real
// device (BENCH_PORT) whose far end the host holds; the test asks the host,
// one line per request over the control line, to write,
// read or hang up there. The requests are those of the Wine peer service.
// The control line is a virtio port, no terminal, which only one opener may
// hold: the test inherits it as descriptor BENCH_CONTROL_FD from the guest's
// /init.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

#include "tests/drivers/bench.h"
#include "tests/util/hex_wire.h"
#include "tests/util/pty.h"

namespace bench {
namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') throw std::runtime_error(std::string("no ") + name);
    return value;
}

int ControlFd() {
    static const int fd = [] {
        const int f = std::atoi(Env("BENCH_CONTROL_FD").c_str());
        if (f <= 2 || fcntl(f, F_GETFD) < 0) throw std::runtime_error("no control line");
        return f;
    }();
    return fd;
}

}  // namespace

std::string Request(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const int fd = ControlFd();
    const std::string out = line + "\n";
    for (std::size_t sent = 0; sent < out.size();) {
        const ssize_t n = write(fd, out.data() + sent, out.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("cannot write to the control line");
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    for (;;) {
        char c;
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("the control line closed");
        if (c == '\n') return answer;
        answer += c;
    }
}

}  // namespace bench

namespace testutil {

// Each peer starts from a plugged, quiet device in the host's peer mode.
Pty::Pty() {
    slavePath_ = bench::Env("BENCH_PORT");
    if (bench::Request("O " + slavePath_) != "OK")
        throw std::runtime_error("the host did not take the port");
    // A re-plugged adapter takes a moment to show up again.
    if (!WaitUntil([&] { return access(slavePath_.c_str(), F_OK) == 0; }, std::chrono::seconds(15)))
        throw std::runtime_error("the port did not come back");
}

Pty::~Pty() = default;

// The adapter is unplugged: its device file goes before the next peer may
// plug it in again and wait for it to come back.
void Pty::CloseMaster() {
    if (bench::Request("H") == "UNPLUGGED")
        WaitUntil([&] { return access(slavePath_.c_str(), F_OK) != 0; }, std::chrono::seconds(15));
}

void Pty::Write(std::string_view data) {
    if (bench::Request("W " + ToHex(data)) != "OK") throw std::runtime_error("peer write failed");
}

std::string Pty::Read(std::size_t count, std::chrono::milliseconds timeout) {
    return FromHex(
        bench::Request("R " + std::to_string(count) + " " + std::to_string(timeout.count())));
}

std::string Pty::ReadUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    return FromHex(
        bench::Request("Q " + std::to_string(quiet.count()) + " " + std::to_string(limit.count())));
}

}  // namespace testutil
