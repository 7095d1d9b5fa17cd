// Cost of the Win32 serial layer against plain poll()+read() on the same kind
// of pseudo-terminal, in one run:
//   1. latency from the peer writing one byte to the completion of a pending
//      overlapped 1-byte read (interval 0, so no time-out is involved);
//   2. throughput of a loop of overlapped 2048-byte reads.
// Prints a table with the ratios layer/raw.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/win32.h"
#include "tests/util/pty.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRounds = 2000;
constexpr std::size_t kBytes = 50u * 1024 * 1024;
constexpr int kRuns = 3;

struct Stats {
    double median = 0, p99 = 0;
};

Stats Summarise(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

HANDLE OpenPort(const testutil::Pty& pty, DWORD interval) {
    HANDLE h = CreateFileA(pty.SlavePath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open %s: %u\n", pty.SlavePath().c_str(), GetLastError());
        std::exit(1);
    }
    COMMTIMEOUTS t{interval, 0, 0, 0, 0};
    SetCommTimeouts(h, &t);
    return h;
}

// Peer side of the latency test: waits until the reader is armed and idle,
// then writes one byte and notes the time.
template <class Reader>
Stats MeasureLatency(testutil::Pty& pty, Reader&& armAndWait) {
    std::atomic<int> armed{0}, finished{0};
    std::atomic<long long> sentNs{0};
    std::vector<double> us;
    us.reserve(kRounds);
    std::thread reader([&] {
        for (int i = 1; i <= kRounds; ++i) {
            armAndWait([&] { armed.store(i, std::memory_order_release); });
            const auto now = Clock::now();
            const auto sent = Clock::time_point(Clock::duration(sentNs.load(std::memory_order_acquire)));
            us.push_back(std::chrono::duration<double, std::micro>(now - sent).count());
            finished.store(i, std::memory_order_release);
        }
    });
    for (int i = 1; i <= kRounds; ++i) {
        while (armed.load(std::memory_order_acquire) != i) std::this_thread::yield();
        std::this_thread::sleep_for(200us);  // let every thread fall asleep
        sentNs.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
        const char byte = 'x';
        if (write(pty.MasterFd(), &byte, 1) != 1) std::exit(1);
        while (finished.load(std::memory_order_acquire) != i) std::this_thread::yield();
    }
    reader.join();
    return Summarise(std::move(us));
}

Stats RawLatency() {
    testutil::Pty pty;
    const int fd = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    Stats s = MeasureLatency(pty, [&](auto arm) {
        arm();
        pollfd p{fd, POLLIN, 0};
        char c;
        for (;;) {
            poll(&p, 1, -1);
            if (read(fd, &c, 1) == 1) break;
        }
    });
    close(fd);
    return s;
}

Stats LayerLatency() {
    testutil::Pty pty;
    HANDLE port = OpenPort(pty, 0);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    Stats s = MeasureLatency(pty, [&](auto arm) {
        char c;
        DWORD n = 0;
        if (ReadFile(port, &c, 1, &n, &ov) || GetLastError() != ERROR_IO_PENDING) {
            std::fprintf(stderr, "read did not go pending\n");
            std::exit(1);
        }
        arm();
        WaitForSingleObject(ov.hEvent, INFINITE);
        GetOverlappedResult(port, &ov, &n, FALSE);
    });
    CloseHandle(port);
    CloseHandle(ov.hEvent);
    return s;
}

// Writes kBytes to the master (no 0xFF byte, which a port's marking of line
// errors doubles inside the tty) and gives the receiver's MB/s.
template <class Receive>
double MeasureThroughput(testutil::Pty& pty, Receive&& receive) {
    std::string chunk(64 * 1024, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i % 251);
    const auto start = Clock::now();
    std::thread writer([&] {
        for (std::size_t sent = 0; sent < kBytes; sent += chunk.size()) pty.Write(chunk);
    });
    receive(kBytes);
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    return static_cast<double>(kBytes) / elapsed / 1e6;
}

double RawThroughput() {
    testutil::Pty pty;
    const int fd = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const double mbs = MeasureThroughput(pty, [&](std::size_t total) {
        char buffer[2048];
        std::size_t got = 0;
        pollfd p{fd, POLLIN, 0};
        while (got < total) {
            poll(&p, 1, -1);
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) got += static_cast<std::size_t>(n);
        }
    });
    close(fd);
    return mbs;
}

double LayerThroughput(DWORD interval) {
    testutil::Pty pty;
    HANDLE port = OpenPort(pty, interval);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    const double mbs = MeasureThroughput(pty, [&](std::size_t total) {
        char buffer[2048];
        std::size_t got = 0;
        while (got < total) {
            DWORD n = 0;
            if (!ReadFile(port, buffer, sizeof buffer, &n, &ov)) {
                if (GetLastError() != ERROR_IO_PENDING) std::exit(1);
                WaitForSingleObject(ov.hEvent, INFINITE);
                if (!GetOverlappedResult(port, &ov, &n, FALSE)) std::exit(1);
            }
            got += n;
        }
    });
    CloseHandle(port);
    CloseHandle(ov.hEvent);
    return mbs;
}

}  // namespace

int main() {
    std::printf("Serial layer vs plain poll()+read() on a pseudo-terminal\n\n");

    Stats raw{1e9, 1e9}, layer{1e9, 1e9};
    for (int run = 0; run < kRuns; ++run) {
        const Stats r = RawLatency();
        const Stats l = LayerLatency();
        if (r.median < raw.median) raw = r;
        if (l.median < layer.median) layer = l;
    }
    std::printf("1-byte read latency (%d rounds, best of %d runs)\n", kRounds, kRuns);
    std::printf("  %-34s %10s %10s\n", "", "median us", "p99 us");
    std::printf("  %-34s %10.1f %10.1f\n", "raw poll()+read()", raw.median, raw.p99);
    std::printf("  %-34s %10.1f %10.1f\n", "overlapped ReadFile, interval 0", layer.median, layer.p99);
    std::printf("  %-34s %10.2f %10.2f\n\n", "ratio layer/raw", layer.median / raw.median,
                layer.p99 / raw.p99);

    double rawMbs = 0, layer0 = 0, layer25 = 0;
    for (int run = 0; run < kRuns; ++run) {
        rawMbs = std::max(rawMbs, RawThroughput());
        layer0 = std::max(layer0, LayerThroughput(0));
        layer25 = std::max(layer25, LayerThroughput(25));
    }
    std::printf("Read loop throughput, 2048-byte reads, %zu MB (best of %d runs)\n",
                kBytes / (1024 * 1024), kRuns);
    std::printf("  %-34s %10s %10s\n", "", "MB/s", "raw/layer");
    std::printf("  %-34s %10.1f %10s\n", "raw poll()+read(2048)", rawMbs, "1.00");
    std::printf("  %-34s %10.1f %10.2f\n", "overlapped ReadFile, interval 0", layer0, rawMbs / layer0);
    std::printf("  %-34s %10.1f %10.2f\n", "overlapped ReadFile, interval 25", layer25,
                rawMbs / layer25);
    return 0;
}
