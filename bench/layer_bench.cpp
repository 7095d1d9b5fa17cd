// Cost of the Win32 serial layer against plain poll()+read() on the same kind
// of pseudo-terminal:
//   1. latency from the peer writing one byte to the completion of a pending
//      overlapped 1-byte read (interval 0, so no time-out is involved);
//   2. throughput of a loop of overlapped 2048-byte reads.
// Raw and layer rounds alternate within each run, so that both sides of a
// ratio see the same load; each run gives its own ratios, and the table ends
// with their spread (lowest, median, highest) over the runs.
//
// The peer that writes the byte sleeps while the reader arms and completes
// (atomic wait/notify). A peer that spins on its CPU keeps the kernel's
// delivery work for the pty waiting behind it for up to a scheduler slice,
// so the tail would measure the peer, not the reader; --spin keeps such a
// peer, to show that effect.
//
//   layer_bench [--spin] [RUNS]      (default 5 runs)
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "platform/win32/win32.h"
#include "tests/util/pty.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRounds = 2000;                     // latency samples per side and run
constexpr std::size_t kChunk = 5u * 1024 * 1024;  // bytes per throughput round
constexpr int kThroughputRounds = 10;             // per side and run: 50 MB
constexpr int kDefaultRuns = 5;

using bench::Percentile;
using bench::Spread;
using bench::SpreadOf;

// Blocks until counter holds value (counters only grow).
void AwaitValue(std::atomic<int>& counter, int value, bool spin) {
    for (int seen; (seen = counter.load(std::memory_order_acquire)) != value;) {
        if (spin)
            std::this_thread::yield();
        else
            counter.wait(seen, std::memory_order_acquire);
    }
}

void Publish(std::atomic<int>& counter, int value) {
    counter.store(value, std::memory_order_release);
    counter.notify_one();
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

int OpenRaw(const testutil::Pty& pty) {
    const int fd = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::exit(1);
    return fd;
}

// A reader on its own thread that takes one byte per round when told to:
// it arms (arm() is called once it is ready), waits, and notes the time.
class LatencyReader {
public:
    using ArmAndWait = std::function<void(const std::function<void()>& arm)>;
    LatencyReader(testutil::Pty& pty, bool spinningPeer, ArmAndWait armAndWait)
        : pty_(pty), spin_(spinningPeer), armAndWait_(std::move(armAndWait)) {
        thread_ = std::thread([this] {
            for (int round = 1;; ++round) {
                go_.wait(round - 1);
                if (go_.load() < 0) return;
                armAndWait_([&] { Publish(armed_, round); });
                doneAt_ = Clock::now();
                Publish(finished_, round);
            }
        });
    }
    ~LatencyReader() {
        go_.store(-1);
        go_.notify_one();
        thread_.join();
    }
    // One round, driven by the peer: microseconds from its write to the
    // reader's completion.
    double Sample() {
        const int round = ++round_;
        go_.store(round);
        go_.notify_one();
        AwaitValue(armed_, round, spin_);
        std::this_thread::sleep_for(200us);  // let every thread fall asleep
        const auto sent = Clock::now();
        const char byte = 'x';
        if (write(pty_.MasterFd(), &byte, 1) != 1) std::exit(1);
        AwaitValue(finished_, round, spin_);
        return std::chrono::duration<double, std::micro>(doneAt_ - sent).count();
    }

private:
    testutil::Pty& pty_;
    bool spin_;
    ArmAndWait armAndWait_;
    std::atomic<int> go_{0}, armed_{0}, finished_{0};
    int round_ = 0;
    Clock::time_point doneAt_;  // written before finished_, read after it
    std::thread thread_;
};

struct LatencyRun {
    double rawMedian, rawP99, layerMedian, layerP99;
};

LatencyRun LatencyRound(bool spinningPeer) {
    testutil::Pty rawPty, layerPty;
    const int fd = OpenRaw(rawPty);
    HANDLE port = OpenPort(layerPty, 0);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    std::vector<double> raw, layer;
    {
        LatencyReader rawReader(rawPty, spinningPeer, [&](const std::function<void()>& arm) {
            arm();
            pollfd p{fd, POLLIN, 0};
            char c;
            for (;;) {
                poll(&p, 1, -1);
                if (read(fd, &c, 1) == 1) break;
            }
        });
        LatencyReader layerReader(layerPty, spinningPeer, [&](const std::function<void()>& arm) {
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
        for (int i = 0; i < kRounds; ++i) {
            // Alternate which side goes first, so neither always follows the other.
            if (i % 2 == 0) {
                raw.push_back(rawReader.Sample());
                layer.push_back(layerReader.Sample());
            } else {
                layer.push_back(layerReader.Sample());
                raw.push_back(rawReader.Sample());
            }
        }
    }
    CloseHandle(port);
    CloseHandle(ov.hEvent);
    close(fd);
    return {Percentile(raw, 0.5), Percentile(raw, 0.99), Percentile(layer, 0.5),
            Percentile(layer, 0.99)};
}

// Writes kChunk bytes to the master (no 0xFF byte, which a port's marking of
// line errors doubles inside the tty) and gives the receiver's seconds.
double TimeChunk(testutil::Pty& pty, const std::function<void(std::size_t)>& receive) {
    static const std::string chunk = [] {
        std::string c(64 * 1024, '\0');
        for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<char>(i % 251);
        return c;
    }();
    const auto start = Clock::now();
    std::thread writer([&] {
        for (std::size_t sent = 0; sent < kChunk; sent += chunk.size()) pty.Write(chunk);
    });
    receive(kChunk);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    return seconds;
}

struct ThroughputRun {
    double raw, layer0, layer25;  // MB/s
};

ThroughputRun ThroughputRound() {
    testutil::Pty rawPty, pty0, pty25;
    const int fd = OpenRaw(rawPty);
    HANDLE port0 = OpenPort(pty0, 0), port25 = OpenPort(pty25, 25);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    auto rawReceive = [&](std::size_t total) {
        char buffer[2048];
        std::size_t got = 0;
        pollfd p{fd, POLLIN, 0};
        while (got < total) {
            poll(&p, 1, -1);
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) got += static_cast<std::size_t>(n);
        }
    };
    auto layerReceive = [&](HANDLE port) {
        return [&ov, port](std::size_t total) {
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
        };
    };
    double rawS = 0, s0 = 0, s25 = 0;
    for (int round = 0; round < kThroughputRounds; ++round) {
        rawS += TimeChunk(rawPty, rawReceive);
        s0 += TimeChunk(pty0, layerReceive(port0));
        s25 += TimeChunk(pty25, layerReceive(port25));
    }
    CloseHandle(port0);
    CloseHandle(port25);
    CloseHandle(ov.hEvent);
    close(fd);
    const double mb = static_cast<double>(kChunk) * kThroughputRounds / 1e6;
    return {mb / rawS, mb / s0, mb / s25};
}

void PrintSpread(const char* what, const std::vector<double>& v, const char* format) {
    const Spread s = SpreadOf(v);
    std::printf("  %-34s ", what);
    std::printf(format, s.low);
    std::printf(format, s.median);
    std::printf(format, s.high);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    bool spinningPeer = false;
    int runs = kDefaultRuns;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--spin") {
            spinningPeer = true;
        } else if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos) {
            runs = std::max(1, std::atoi(arg.c_str()));
        } else {
            std::fprintf(stderr, "usage: layer_bench [--spin] [RUNS]\n");
            return 2;
        }
    }
    std::printf("Serial layer vs plain poll()+read() on a pseudo-terminal, %d runs\n", runs);
    bench::PrintMachine("start");
    std::printf("\n");

    std::printf(
        "1-byte read latency, us (%d rounds per side and run, raw and layer alternating; "
        "the peer %s)\n",
        kRounds, spinningPeer ? "spins on yield() for each reply" : "sleeps until each reply");
    std::printf("  %-5s %10s %10s %10s %10s %10s %10s\n", "run", "raw med", "raw p99", "layer med",
                "layer p99", "ratio med", "ratio p99");
    std::vector<double> rawMed, rawP99, layMed, layP99, ratioMed, ratioP99;
    for (int run = 1; run <= runs; ++run) {
        const LatencyRun r = LatencyRound(spinningPeer);
        rawMed.push_back(r.rawMedian);
        rawP99.push_back(r.rawP99);
        layMed.push_back(r.layerMedian);
        layP99.push_back(r.layerP99);
        ratioMed.push_back(r.layerMedian / r.rawMedian);
        ratioP99.push_back(r.layerP99 / r.rawP99);
        std::printf("  %-5d %10.1f %10.1f %10.1f %10.1f %10.2f %10.2f\n", run, r.rawMedian,
                    r.rawP99, r.layerMedian, r.layerP99, ratioMed.back(), ratioP99.back());
    }
    std::printf("  %-34s %10s %10s %10s\n", "spread over the runs", "lowest", "median", "highest");
    PrintSpread("raw median us", rawMed, "%10.1f ");
    PrintSpread("raw p99 us", rawP99, "%10.1f ");
    PrintSpread("layer median us", layMed, "%10.1f ");
    PrintSpread("layer p99 us", layP99, "%10.1f ");
    PrintSpread("ratio layer/raw, median", ratioMed, "%10.2f ");
    PrintSpread("ratio layer/raw, p99", ratioP99, "%10.2f ");

    std::printf(
        "\nRead loop throughput, MB/s (2048-byte reads; %d rounds of %zu MB per side and run, "
        "interleaved)\n",
        kThroughputRounds, kChunk / (1024 * 1024));
    std::printf("  %-5s %10s %10s %10s %10s %10s\n", "run", "raw", "interval 0", "interval 25",
                "raw/i0", "raw/i25");
    std::vector<double> r0, r25, rawMbs;
    for (int run = 1; run <= runs; ++run) {
        const ThroughputRun t = ThroughputRound();
        rawMbs.push_back(t.raw);
        r0.push_back(t.raw / t.layer0);
        r25.push_back(t.raw / t.layer25);
        std::printf("  %-5d %10.1f %10.1f %10.1f %10.2f %10.2f\n", run, t.raw, t.layer0, t.layer25,
                    r0.back(), r25.back());
    }
    std::printf("  %-34s %10s %10s %10s\n", "spread over the runs", "lowest", "median", "highest");
    PrintSpread("raw MB/s", rawMbs, "%10.1f ");
    PrintSpread("ratio raw/layer, interval 0", r0, "%10.2f ");
    PrintSpread("ratio raw/layer, interval 25", r25, "%10.2f ");
    std::printf("\n");
    bench::PrintMachine("end");
    return 0;
}
