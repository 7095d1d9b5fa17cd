// Benchmarks of the serial link over a pseudo-terminal, printed as one table:
// receive throughput, reply and send latency, idle CPU time, close time.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
constexpr int kLatencySamples = 200;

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

std::vector<double> ReplyLatency() {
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
        Pump(Clock::now() + 15ms, [] { return false; });  // the read is armed again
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

// The machine's own scheduling noise: how late a plain 10 ms poll() sleep
// wakes. Latency percentiles of the link cannot beat it.
std::vector<double> SleepOvershoot() {
    std::vector<double> samples;
    for (int i = 0; i < kLatencySamples; ++i) {
        const auto start = Clock::now();
        poll(nullptr, 0, 10);
        samples.push_back(Ms(Clock::now() - start) - 10.0);
    }
    return samples;
}

}  // namespace

int main() {
    const std::string data = Pattern(kThroughputBytes);

    const double baseline = BaselineThroughput(data);
    const Throughput link = LinkThroughput(data);
    const auto reply = ReplyLatency();
    const auto send = SendLatency();
    const double idle = IdleCpuMs(10.0);
    const auto close = CloseTimes(50);
    const auto overshoot = SleepOvershoot();

    std::printf("%-52s %14s %s\n", "measure", "value", "target");
    std::printf("%-52s %14.0f %s\n", "receive throughput, B/s (2 MB)", link.bytesPerSecond, "");
    std::printf("%-52s %14s %s\n", "  received unchanged", link.lossless ? "yes" : "NO", "zero loss");
    std::printf("%-52s %14.0f %s\n", "  plain poll()+read() reader, B/s", baseline, "");
    std::printf("%-52s %14.4f %s\n", "  ratio to the plain reader", link.bytesPerSecond / baseline, "");
    std::printf("%-52s %14.1f %s\n", "  multiple of 11,520 B/s (115200 baud)", link.bytesPerSecond / kLineRate,
                ">= 10");
    std::printf("%-52s %14.2f %s\n", "reply latency peer -> OnReceiveData, median ms", Percentile(reply, 0.5),
                "floor 25");
    std::printf("%-52s %14.2f %s\n", "reply latency peer -> OnReceiveData, p99 ms", Percentile(reply, 0.99),
                "< 27");
    std::printf("%-52s %14.2f %s\n", "send latency SendData -> peer, median ms", Percentile(send, 0.5),
                "floor 10");
    std::printf("%-52s %14.2f %s\n", "send latency SendData -> peer, p99 ms", Percentile(send, 0.99), "< 12");
    std::printf("%-52s %14.2f %s\n", "CPU time, port open and idle for 10 s, ms", idle, "< 10");
    std::printf("%-52s %14.3f %s\n", "ClosePort with both threads idle, median ms", Percentile(close, 0.5),
                "< 5");
    std::printf("%-52s %14.3f %s\n", "ClosePort with both threads idle, max ms",
                *std::max_element(close.begin(), close.end()), "");
    std::printf("%-52s %14.2f %s\n", "reference: 10 ms poll() sleep, late by (median) ms",
                Percentile(overshoot, 0.5), "");
    std::printf("%-52s %14.2f %s\n", "reference: 10 ms poll() sleep, late by (p99) ms",
                Percentile(overshoot, 0.99), "");
    return link.lossless ? 0 : 1;
}
