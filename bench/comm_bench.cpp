// Benchmarks of the serial link over a pseudo-terminal, printed as one table:
// receive throughput, reply and send latency, idle CPU time, close time.
// Latency percentiles come from 1,000 samples per run; each run measures the
// machine's own noise (how late a 10 ms sleep wakes) between the samples, and
// the plain reader right before the link, so that both see the same load.
// Every figure is the median over the runs, with the lowest and highest run
// beside it.
//
//   comm_bench [RUNS]      (default 3)
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "comm/Comm32.h"
#include "tests/util/pty.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kThroughputBytes = 2 * 1024 * 1024;
constexpr double kLineRate = 11520.0;  // 115200 baud, 10 bits per byte
constexpr int kLatencySamples = 1000;
constexpr int kDefaultRuns = 3;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Pump(Clock::time_point until, const std::function<bool()>& done) {
    for (;;) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        if (done()) return;
        const auto now = Clock::now();
        if (now >= until) return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left) + 1, QS_ALLINPUT);
    }
}

std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 251) & 0xFF);
    return s;
}

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

struct Component {
    explicit Component(const std::string& port) : comm(nullptr) {
        comm.SetCommPort(port);
        comm.SetBaudRate(115200);
        comm.SetBits(8);
        comm.SetStopBits(1);
        comm.SetOnReceiveData([this](TObject*, void* buffer, Word length) {
            received.append(static_cast<const char*>(buffer), length);
            lastBlockAt = Clock::now();
        });
    }
    bool Send(const std::string& data) {
        const auto end = Clock::now() + 5s;
        while (!comm.SendData(data.data(), static_cast<Word>(data.size()))) {
            if (Clock::now() > end) return false;
            Pump(Clock::now() + 1ms, [] { return false; });
        }
        return true;
    }
    TComm32 comm;
    std::string received;
    Clock::time_point lastBlockAt;
};

// A plain reader: poll() and read() on the raw slave, as fast as it goes.
double BaselineThroughput(const std::string& data) {
    testutil::Pty pty;
    const int fd = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    std::string got;
    got.reserve(data.size());
    const auto start = Clock::now();
    std::thread writer([&] { pty.Write(data); });
    char buf[4096];
    while (got.size() < data.size()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    const auto elapsed = Clock::now() - start;
    writer.join();
    close(fd);
    if (got != data) std::fprintf(stderr, "baseline reader lost bytes\n");
    return static_cast<double>(data.size()) / std::chrono::duration<double>(elapsed).count();
}

struct Throughput {
    double bytesPerSecond = 0;
    bool lossless = false;
};

Throughput LinkThroughput(const std::string& data) {
    testutil::Pty pty;
    Component link(pty.SlavePath());
    link.received.reserve(data.size());
    link.comm.OpenPort();
    Pump(Clock::now() + 100ms, [] { return false; });
    const auto start = Clock::now();
    std::thread writer([&] { pty.Write(data); });
    Pump(Clock::now() + 120s, [&] { return link.received.size() >= data.size(); });
    const auto elapsed = link.lastBlockAt - start;
    writer.join();
    link.comm.ClosePort();
    Pump(Clock::now(), [] { return false; });
    return {static_cast<double>(link.received.size()) / std::chrono::duration<double>(elapsed).count(),
            link.received == data};
}

// How late a plain 10 ms poll() sleep wakes, in ms: the machine's own
// scheduling noise, which latency percentiles of the link cannot beat.
double SleepOvershoot() {
    const auto start = Clock::now();
    poll(nullptr, 0, 10);
    return Ms(Clock::now() - start) - 10.0;
}

// Reply latencies; the pause between two samples (the read is armed again)
// is a measured 10 ms sleep, whose overshoot goes to reference.
std::vector<double> ReplyLatency(std::vector<double>& reference) {
    testutil::Pty pty;
    Component link(pty.SlavePath());
    link.comm.OpenPort();
    Pump(Clock::now() + 100ms, [] { return false; });
    std::vector<double> samples;
    const std::string reply = "*pow=1#\r\n";
    for (int i = 0; i < kLatencySamples; ++i) {
        link.received.clear();
        pty.Write(reply);  // the last byte is in the pty when Write returns
        const auto sent = Clock::now();
        Pump(sent + 5s, [&] { return link.received.size() >= reply.size(); });
        samples.push_back(Ms(link.lastBlockAt - sent));
        reference.push_back(SleepOvershoot());
        Pump(Clock::now() + 3ms, [] { return false; });
    }
    link.comm.ClosePort();
    return samples;
}

std::vector<double> SendLatency() {
    testutil::Pty pty;
    Component link(pty.SlavePath());
    link.comm.OpenPort();
    link.Send("warm-up");
    pty.Read(7, 5s);
    std::vector<double> samples;
    const std::string request = "\r*pow=?#\r";
    for (int i = 0; i < kLatencySamples; ++i) {
        const auto start = Clock::now();
        link.Send(request);
        pollfd p{pty.MasterFd(), POLLIN, 0};
        poll(&p, 1, 5000);
        const auto first = Clock::now();
        samples.push_back(Ms(first - start));
        pty.Read(request.size(), 5s);
        Pump(Clock::now() + 2ms, [] { return false; });
    }
    link.comm.ClosePort();
    return samples;
}

double IdleCpuMs(double seconds) {
    testutil::Pty pty;
    Component link(pty.SlavePath());
    link.comm.OpenPort();
    Pump(Clock::now() + 200ms, [] { return false; });
    auto cpu = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
    };
    const double before = cpu();
    Pump(Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000)), [] { return false; });
    const double used = cpu() - before;
    link.comm.ClosePort();
    return used;
}

std::vector<double> CloseTimes(int rounds) {
    testutil::Pty pty;
    Component link(pty.SlavePath());
    std::vector<double> samples;
    for (int i = 0; i < rounds; ++i) {
        link.comm.OpenPort();
        Pump(Clock::now() + 60ms, [] { return false; });  // both threads idle
        const auto start = Clock::now();
        link.comm.ClosePort();
        samples.push_back(Ms(Clock::now() - start));
    }
    return samples;
}

// The figures of one run.
struct Run {
    double throughput, baseline, ratio;
    bool lossless;
    double replyMedian, replyP99, sendMedian, sendP99;
    double idleCpu, closeMedian, closeMax;
    double lateMedian, lateP99;
};

Run OneRun(const std::string& data) {
    Run r{};
    r.baseline = BaselineThroughput(data);
    const Throughput link = LinkThroughput(data);
    r.throughput = link.bytesPerSecond;
    r.lossless = link.lossless;
    r.ratio = r.throughput / r.baseline;
    std::vector<double> late;
    const auto reply = ReplyLatency(late);
    r.replyMedian = Percentile(reply, 0.5);
    r.replyP99 = Percentile(reply, 0.99);
    const auto send = SendLatency();
    r.sendMedian = Percentile(send, 0.5);
    r.sendP99 = Percentile(send, 0.99);
    r.idleCpu = IdleCpuMs(10.0);
    const auto close = CloseTimes(50);
    r.closeMedian = Percentile(close, 0.5);
    r.closeMax = *std::max_element(close.begin(), close.end());
    r.lateMedian = Percentile(late, 0.5);
    r.lateP99 = Percentile(late, 0.99);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRuns;
    const std::string data = Pattern(kThroughputBytes);
    std::vector<Run> results;
    bool lossless = true;
    for (int run = 1; run <= runs; ++run) {
        std::fprintf(stderr, "run %d of %d\n", run, runs);
        results.push_back(OneRun(data));
        lossless = lossless && results.back().lossless;
    }

    // Median, lowest and highest over the runs of one figure.
    auto row = [&](const char* measure, double Run::*field, const char* format, const char* target) {
        std::vector<double> v;
        for (const Run& r : results) v.push_back(r.*field);
        char cells[3][32];
        const double values[3] = {Percentile(v, 0.5), *std::min_element(v.begin(), v.end()),
                                  *std::max_element(v.begin(), v.end())};
        for (int i = 0; i < 3; ++i) std::snprintf(cells[i], sizeof cells[i], format, values[i]);
        std::printf("%-52s %12s %12s %12s  %s\n", measure, cells[0], cells[1], cells[2], target);
    };
    std::printf("%d runs; latency percentiles from %d samples per run\n\n", runs, kLatencySamples);
    std::printf("%-52s %12s %12s %12s  %s\n", "measure", "median run", "lowest", "highest", "target");
    row("receive throughput, B/s (2 MB)", &Run::throughput, "%.0f", "");
    std::printf("%-52s %12s %12s %12s  %s\n", "  received unchanged in every run", lossless ? "yes" : "NO", "", "",
                "zero loss");
    row("  plain poll()+read() reader, B/s", &Run::baseline, "%.0f", "");
    row("  ratio to the plain reader (same run)", &Run::ratio, "%.4f", "");
    row("reply latency peer -> OnReceiveData, median ms", &Run::replyMedian, "%.2f", "floor 25");
    row("reply latency peer -> OnReceiveData, p99 ms", &Run::replyP99, "%.2f", "< 27");
    row("send latency SendData -> peer, median ms", &Run::sendMedian, "%.2f", "floor 10");
    row("send latency SendData -> peer, p99 ms", &Run::sendP99, "%.2f", "< 12");
    row("CPU time, port open and idle for 10 s, ms", &Run::idleCpu, "%.2f", "< 10");
    row("ClosePort with both threads idle, median ms", &Run::closeMedian, "%.3f", "< 5");
    row("ClosePort with both threads idle, max ms", &Run::closeMax, "%.3f", "");
    row("reference: 10 ms poll() sleep, late by (median) ms", &Run::lateMedian, "%.2f", "");
    row("reference: 10 ms poll() sleep, late by (p99) ms", &Run::lateP99, "%.2f", "");
    std::printf("\n(multiple of 11,520 B/s at 115200 baud, median run: %.1f; target >= 10)\n",
                [&] {
                    std::vector<double> v;
                    for (const Run& r : results) v.push_back(r.throughput / kLineRate);
                    return Percentile(v, 0.5);
                }());
    return lossless ? 0 : 1;
}
