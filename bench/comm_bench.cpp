// Benchmarks of the serial link over a pseudo-terminal, printed as one table:
// receive throughput, reply and send latency, idle CPU time, close time.
// Latency percentiles come from 1,000 samples per run. Each figure has its
// reference taken in the same run, under the same load:
//   - throughput: a plain poll()+read() reader right before the link;
//   - reply latency: the pty's own delivery of the same reply on the same
//     pty, to a plain poll()+read() reader on a second descriptor of its
//     slave; link and reader take turns in blocks of 100 samples (while the
//     link is open its pending read would take the reader's bytes);
//   - send latency: a raw write of the same request on that second
//     descriptor, timed to the master as the link's write is, alternating
//     sample by sample with the link's;
//   - the machine's own noise: how late a 10 ms sleep wakes.
// Each distribution is given on its own; where link and reference take
// turns sample by sample (send) or block by block (reply: sample i of a
// link block beside sample i of the reference block after it), the excess
// of the link is taken per pair, never as a difference of two percentiles.
// The reply's path is also timed stage by stage on the layer alone, the
// way the receive thread takes it: a thread waits on its pending read's
// event (the pty write to that wake, less the read interval), then posts
// to the main thread (the post to its wake). Every figure is the median
// over the runs, with the lowest and highest run beside it.
//
//   comm_bench [RUNS]      (default 3)
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "comm/Comm32.h"
#include "tests/util/pty.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kThroughputBytes = 2 * 1024 * 1024;
constexpr double kLineRate = 11520.0;   // 115200 baud, 10 bits per byte
constexpr double kReplyFloorMs = 25.0;  // the read interval that ends a block
constexpr double kSendFloorMs = 0.0;    // a request is written once posted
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
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left) + 1, QS_ALLINPUT);
    }
}

std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 251) & 0xFF);
    return s;
}

using bench::Percentile;

// A second descriptor on a port's slave, opened before the link opens it
// (the link's lock is advisory and does not bar it).
class SlaveProbe {
public:
    explicit SlaveProbe(const std::string& path)
        : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
        if (fd_ < 0) {
            std::fprintf(stderr, "cannot open %s for the reference\n", path.c_str());
            std::exit(1);
        }
    }
    ~SlaveProbe() { close(fd_); }
    SlaveProbe(const SlaveProbe&) = delete;
    SlaveProbe& operator=(const SlaveProbe&) = delete;
    int Fd() const { return fd_; }

private:
    int fd_;
};

// A plain reader on its own thread: once armed, it waits in poll() and
// reads until a whole reply has come, and notes when.
class RawReader {
public:
    RawReader(int fd, std::size_t count) : fd_(fd), count_(count), thread_([this] { Loop(); }) {}
    ~RawReader() {
        go_.store(-1);
        go_.notify_all();
        thread_.join();
    }
    RawReader(const RawReader&) = delete;
    RawReader& operator=(const RawReader&) = delete;
    void Arm() {
        go_.store(++round_);
        go_.notify_all();
    }
    // Blocks until the armed round is over; ms from sent to the whole reply,
    // or a negative figure if it did not come within 5 s.
    double ReadAfter(Clock::time_point sent) {
        for (int seen; (seen = done_.load(std::memory_order_acquire)) != round_;) done_.wait(seen);
        return doneAt_ == Clock::time_point{} ? -1.0 : Ms(doneAt_ - sent);
    }

private:
    void Loop() {
        for (int round = 1;; ++round) {
            go_.wait(round - 1);
            if (go_.load() < 0) return;
            doneAt_ = {};
            const auto end = Clock::now() + 5s;
            std::size_t got = 0;
            while (got < count_ && Clock::now() < end) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 5000) != 1) continue;
                char buffer[256];
                const ssize_t n = read(fd_, buffer, sizeof buffer);
                if (n > 0) got += static_cast<std::size_t>(n);
            }
            if (got >= count_) doneAt_ = Clock::now();
            done_.store(round, std::memory_order_release);
            done_.notify_all();
        }
    }
    int fd_;
    std::size_t count_;
    int round_ = 0;
    std::atomic<int> go_{0}, done_{0};
    Clock::time_point doneAt_;  // written before done_, read after it
    std::thread thread_;
};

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
    return {
        static_cast<double>(link.received.size()) / std::chrono::duration<double>(elapsed).count(),
        link.received == data};
}

// How late a plain 10 ms poll() sleep wakes, in ms: the machine's own
// scheduling noise, which latency percentiles of the link cannot beat.
double SleepOvershoot() {
    const auto start = Clock::now();
    poll(nullptr, 0, 10);
    return Ms(Clock::now() - start) - 10.0;
}

// Latency samples of the link and their reference from the same run, in ms.
struct Latencies {
    std::vector<double> link, reference;
};

// Reply latencies, from the peer's write of a reply to OnReceiveData, and
// in turns with them the same write to a plain reader on the same pty. The
// pause before each sample (the read is armed again, the plain reader waits)
// is a measured 10 ms sleep, whose overshoot goes to noise, and 3 ms more.
Latencies ReplyLatency(std::vector<double>& noise, int& missed) {
    constexpr int kBlock = 100;
    testutil::Pty pty;
    SlaveProbe probe(pty.SlavePath());
    Component link(pty.SlavePath());
    const std::string reply = "*pow=1#\r\n";
    RawReader reader(probe.Fd(), reply.size());
    auto pause = [&] {
        noise.push_back(SleepOvershoot());
        Pump(Clock::now() + 3ms, [] { return false; });
    };
    Latencies out;
    for (int block = 0; block * kBlock < kLatencySamples; ++block) {
        link.comm.OpenPort();
        Pump(Clock::now() + 100ms, [] { return false; });
        for (int i = 0; i < kBlock; ++i) {
            link.received.clear();
            pause();
            const auto sent = Clock::now();
            pty.Write(reply);
            Pump(sent + 5s, [&] { return link.received.size() >= reply.size(); });
            out.link.push_back(Ms(link.lastBlockAt - sent));
        }
        link.comm.ClosePort();
        Pump(Clock::now(), [] { return false; });
        for (int i = 0; i < kBlock; ++i) {
            reader.Arm();
            pause();
            const auto sent = Clock::now();
            pty.Write(reply);
            const double ms = reader.ReadAfter(sent);
            if (ms < 0) ++missed;
            out.reference.push_back(ms);  // negative: missed, left out of every figure
        }
    }
    return out;
}

// The reply's path on the layer alone, stage by stage, as the receive thread
// takes it: a thread keeps an overlapped read pending with the component's
// read interval and waits on its event; when it wakes it posts to the main
// thread, which waits in MsgWaitForMultipleObjects as the component's users
// do. Samples in ms: from the pty write to the waiting thread's wake, less
// the interval (the read's completion), and from its post to the main
// thread's wake (the hand-on).
struct Stages {
    std::vector<double> completion, handOn;
};

Stages ReplyStages(int samples) {
    testutil::Pty pty;
    Stages out;
    HANDLE port = CreateFileA(pty.SlavePath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) std::exit(1);
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = static_cast<DWORD>(kReplyFloorMs);
    SetCommTimeouts(port, &t);
    const DWORD mainThread = GetCurrentThreadId();
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the main thread's queue
    std::atomic<int> armed{0};
    std::vector<Clock::time_point> woke(static_cast<std::size_t>(samples)),
        posted(static_cast<std::size_t>(samples));
    std::thread reader([&] {
        OVERLAPPED ov{};
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        char buffer[2048];
        for (int i = 0; i < samples; ++i) {
            DWORD n = 0;
            if (ReadFile(port, buffer, sizeof buffer, &n, &ov) ||
                GetLastError() == ERROR_IO_PENDING) {
                armed.store(i + 1);
                armed.notify_all();
                WaitForSingleObject(ov.hEvent, 5000);
                woke[static_cast<std::size_t>(i)] = Clock::now();
                GetOverlappedResult(port, &ov, &n, TRUE);
            }
            posted[static_cast<std::size_t>(i)] = Clock::now();
            PostThreadMessageA(mainThread, WM_USER, static_cast<WPARAM>(i), 0);
        }
        CloseHandle(ov.hEvent);
    });
    const std::string reply = "*pow=1#\r\n";
    for (int i = 0; i < samples; ++i) {
        for (int seen; (seen = armed.load()) != i + 1;) armed.wait(seen);
        std::this_thread::sleep_for(3ms);  // the read is pending and waited on
        const auto sent = Clock::now();
        pty.Write(reply);
        bool got = false;
        while (!got) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 5000, QS_ALLINPUT);
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
                got = got || msg.message == WM_USER;
        }
        const auto at = Clock::now();
        out.completion.push_back(Ms(woke[static_cast<std::size_t>(i)] - sent) - kReplyFloorMs);
        out.handOn.push_back(Ms(at - posted[static_cast<std::size_t>(i)]));
    }
    reader.join();
    CloseHandle(port);
    return out;
}

// Per pair i (both present), link[i] - reference[i] - floor.
std::vector<double> PairedExcess(const Latencies& l, double floor) {
    std::vector<double> out;
    for (std::size_t i = 0; i < l.link.size() && i < l.reference.size(); ++i)
        if (l.reference[i] >= 0) out.push_back(l.link[i] - l.reference[i] - floor);
    return out;
}

std::vector<double> Present(const std::vector<double>& v) {
    std::vector<double> out;
    for (double x : v)
        if (x >= 0) out.push_back(x);
    return out;
}

// ms from sent until the master has input.
double MasterInputAfter(const testutil::Pty& pty, Clock::time_point sent) {
    pollfd p{pty.MasterFd(), POLLIN, 0};
    poll(&p, 1, 5000);
    return Ms(Clock::now() - sent);
}

// Send latencies, from SendData to the first byte at the master, with a raw
// write of the same request on the slave timed the same way; the two
// alternate which goes first.
Latencies SendLatency() {
    testutil::Pty pty;
    SlaveProbe probe(pty.SlavePath());
    Component link(pty.SlavePath());
    link.comm.OpenPort();
    link.Send("warm-up");
    pty.Read(7, 5s);
    Latencies out;
    const std::string request = "\r*pow=?#\r";
    auto linkSample = [&] {
        const auto start = Clock::now();
        link.Send(request);
        out.link.push_back(MasterInputAfter(pty, start));
        pty.Read(request.size(), 5s);
        Pump(Clock::now() + 2ms, [] { return false; });
    };
    auto rawSample = [&] {
        const auto start = Clock::now();
        if (write(probe.Fd(), request.data(), request.size()) !=
            static_cast<ssize_t>(request.size()))
            std::exit(1);
        out.reference.push_back(MasterInputAfter(pty, start));
        pty.Read(request.size(), 5s);
        Pump(Clock::now() + 2ms, [] { return false; });
    };
    for (int i = 0; i < kLatencySamples; ++i) {
        if (i % 2 == 0) {
            linkSample();
            rawSample();
        } else {
            rawSample();
            linkSample();
        }
    }
    link.comm.ClosePort();
    return out;
}

double IdleCpuMs(double seconds) {
    testutil::Pty pty;
    Component link(pty.SlavePath());
    link.comm.OpenPort();
    Pump(Clock::now() + 200ms, [] { return false; });
    auto cpu = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
               (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
    };
    const double before = cpu();
    Pump(Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000)),
         [] { return false; });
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
    double replyMedian, replyP99, replyPtyMedian, replyPtyP99, replyOverMedian, replyOver;
    double sendMedian, sendP99, sendRawMedian, sendRawP99, sendOverMedian, sendOver;
    double completionMedian, completionP99, handOnMedian, handOnP99;
    double idleCpu, closeMedian, closeMax;
    double lateMedian, lateP99;
    int missedReferences;
};

Run OneRun(const std::string& data) {
    Run r{};
    r.baseline = BaselineThroughput(data);
    const Throughput link = LinkThroughput(data);
    r.throughput = link.bytesPerSecond;
    r.lossless = link.lossless;
    r.ratio = r.throughput / r.baseline;
    std::vector<double> late;
    const Latencies reply = ReplyLatency(late, r.missedReferences);
    r.replyMedian = Percentile(reply.link, 0.5);
    r.replyP99 = Percentile(reply.link, 0.99);
    const std::vector<double> replyRef = Present(reply.reference);
    r.replyPtyMedian = Percentile(replyRef, 0.5);
    r.replyPtyP99 = Percentile(replyRef, 0.99);
    const std::vector<double> replyExcess = PairedExcess(reply, kReplyFloorMs);
    r.replyOverMedian = Percentile(replyExcess, 0.5);
    r.replyOver = Percentile(replyExcess, 0.99);
    const Latencies send = SendLatency();
    r.sendMedian = Percentile(send.link, 0.5);
    r.sendP99 = Percentile(send.link, 0.99);
    r.sendRawMedian = Percentile(send.reference, 0.5);
    r.sendRawP99 = Percentile(send.reference, 0.99);
    const std::vector<double> sendExcess = PairedExcess(send, kSendFloorMs);
    r.sendOverMedian = Percentile(sendExcess, 0.5);
    r.sendOver = Percentile(sendExcess, 0.99);
    const Stages stages = ReplyStages(kLatencySamples);
    r.completionMedian = Percentile(stages.completion, 0.5);
    r.completionP99 = Percentile(stages.completion, 0.99);
    r.handOnMedian = Percentile(stages.handOn, 0.5);
    r.handOnP99 = Percentile(stages.handOn, 0.99);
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
    const std::string machineAtStart = bench::Machine();
    std::vector<Run> results;
    bool lossless = true;
    for (int run = 1; run <= runs; ++run) {
        std::fprintf(stderr, "run %d of %d\n", run, runs);
        results.push_back(OneRun(data));
        lossless = lossless && results.back().lossless;
    }

    // Median, lowest and highest over the runs of one figure.
    auto row = [&](const char* measure, double Run::*field, const char* format,
                   const char* target) {
        std::vector<double> v;
        for (const Run& r : results) v.push_back(r.*field);
        char cells[3][32];
        const double values[3] = {Percentile(v, 0.5), *std::min_element(v.begin(), v.end()),
                                  *std::max_element(v.begin(), v.end())};
        for (int i = 0; i < 3; ++i) std::snprintf(cells[i], sizeof cells[i], format, values[i]);
        std::printf("%-56s %12s %12s %12s  %s\n", measure, cells[0], cells[1], cells[2], target);
    };
    std::printf("%d runs; latency percentiles from %d samples per run\n", runs, kLatencySamples);
    std::printf("start: %s\n\n", machineAtStart.c_str());
    std::printf("%-56s %12s %12s %12s  %s\n", "measure", "median run", "lowest", "highest",
                "target");
    row("receive throughput, B/s (2 MB)", &Run::throughput, "%.0f", "");
    std::printf("%-56s %12s %12s %12s  %s\n", "  received unchanged in every run",
                lossless ? "yes" : "NO", "", "", "zero loss");
    row("  plain poll()+read() reader, B/s", &Run::baseline, "%.0f", "");
    row("  ratio to the plain reader (same run)", &Run::ratio, "%.4f", "");
    row("reply latency peer -> OnReceiveData, median ms", &Run::replyMedian, "%.2f", "floor 25");
    row("reply latency peer -> OnReceiveData, p99 ms", &Run::replyP99, "%.2f", "");
    row("  raw write -> plain reader on the same pty, median ms", &Run::replyPtyMedian, "%.3f", "");
    row("  raw write -> plain reader on the same pty, p99 ms", &Run::replyPtyP99, "%.3f", "");
    row("  ours, per pair: reply - 25 - raw, median ms", &Run::replyOverMedian, "%.2f", "");
    row("  ours, per pair: reply - 25 - raw, p99 ms", &Run::replyOver, "%.2f", "<= 2");
    row("  stage: pty write -> read's waiter wakes, - 25, median", &Run::completionMedian, "%.2f",
        "");
    row("  stage: pty write -> read's waiter wakes, - 25, p99", &Run::completionP99, "%.2f", "");
    row("  stage: post -> main thread wakes, median ms", &Run::handOnMedian, "%.3f", "");
    row("  stage: post -> main thread wakes, p99 ms", &Run::handOnP99, "%.3f", "");
    row("send latency SendData -> peer, median ms", &Run::sendMedian, "%.2f", "floor 0");
    row("send latency SendData -> peer, p99 ms", &Run::sendP99, "%.2f", "");
    row("  raw write -> peer on the same pty, median ms", &Run::sendRawMedian, "%.3f", "");
    row("  raw write -> peer on the same pty, p99 ms", &Run::sendRawP99, "%.3f", "");
    row("  ours, per pair: send - raw, median ms", &Run::sendOverMedian, "%.2f", "");
    row("  ours, per pair: send - raw, p99 ms", &Run::sendOver, "%.2f", "<= 2");
    row("CPU time, port open and idle for 10 s, ms", &Run::idleCpu, "%.2f", "< 10");
    row("ClosePort with both threads idle, median ms", &Run::closeMedian, "%.3f", "< 5");
    row("ClosePort with both threads idle, max ms", &Run::closeMax, "%.3f", "");
    row("reference: 10 ms poll() sleep, late by (median) ms", &Run::lateMedian, "%.2f", "");
    row("reference: 10 ms poll() sleep, late by (p99) ms", &Run::lateP99, "%.2f", "");
    int missed = 0;
    for (const Run& r : results) missed += r.missedReferences;
    if (missed > 0)
        std::printf("(%d raw replies did not come within 5 s and are left out of the reference)\n",
                    missed);
    std::printf("\n(multiple of 11,520 B/s at 115200 baud, median run: %.1f; target >= 10)\n", [&] {
        std::vector<double> v;
        for (const Run& r : results) v.push_back(r.throughput / kLineRate);
        return Percentile(v, 0.5);
    }());
    bench::PrintMachine("end");
    return lossless ? 0 : 1;
}
