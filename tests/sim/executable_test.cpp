// The projector-sim program itself, over its pseudo-terminal: it prints its
// device path, answers there, survives the peer closing and reopening the
// device, keeps and removes its link, applies the fault options and refuses
// bad options.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/util/process.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

namespace {

using testutil::ReadFd;

// The simulator built alongside these tests.
class SimProcess : public testutil::Process {
public:
    explicit SimProcess(const std::vector<std::string>& args)
        : testutil::Process(PROJECTOR_SIM_PATH, args) {}
};

// The device side as the console holds it: raw mode, non-blocking.
class Device {
public:
    explicit Device(const std::string& path) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;
        termios tio{};
        tcgetattr(fd_, &tio);
        cfmakeraw(&tio);
        tcsetattr(fd_, TCSANOW, &tio);
    }
    ~Device() {
        if (fd_ >= 0) close(fd_);
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    // Writes all of s, waiting while the line is full (at most 5 s).
    void Write(const std::string& s) {
        std::size_t sent = 0;
        const auto end = Clock::now() + 5s;
        while (sent < s.size() && Clock::now() < end) {
            ssize_t n = write(fd_, s.data() + sent, s.size() - sent);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            pollfd p{fd_, POLLOUT, 0};
            poll(&p, 1, 50);
        }
        ASSERT_EQ(sent, s.size());
    }
    std::string Read(std::size_t count, std::chrono::milliseconds limit = 5s,
                     bool* hungUp = nullptr) {
        return ReadFd(fd_, count, limit, hungUp);
    }
    // Writes size CR bytes as far as the line takes them within limit;
    // returns how many it took.
    std::size_t Flood(std::size_t size, std::chrono::milliseconds limit) {
        const std::string block(4096, '\r');
        std::size_t sent = 0;
        const auto end = Clock::now() + limit;
        while (sent < size && Clock::now() < end) {
            ssize_t n = write(fd_, block.data(), std::min(block.size(), size - sent));
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            pollfd p{fd_, POLLOUT, 0};
            poll(&p, 1, 50);
        }
        return sent;
    }
    // Sends one command and reads its echo and answer (up to its CR LF, or
    // the prompt for an empty line).
    std::string Ask(const std::string& cmd) {
        Write(cmd + "\r");
        const std::string end = cmd.empty() ? ">\0"s : "\r\n"s;
        std::string out;
        while (!(out.size() > cmd.size() + 1 && out.ends_with(end))) {
            std::string c = Read(1);
            if (c.empty()) break;
            out += c;
        }
        return out;
    }

private:
    int fd_ = -1;
};

const std::string kPowQuery = "*pow=?#";
const std::string kPowOff = "*pow=?#\r*POW=OFF#\r\n";

TEST(SimExecutableTest, PrintsItsDeviceAndAnswersAcrossReopens) {
    SimProcess sim({});
    const std::string path = sim.ReadyLine();
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    for (int round = 0; round < 3; ++round) {
        Device dev(path);
        ASSERT_TRUE(dev.IsOpen());
        EXPECT_EQ(dev.Ask(kPowQuery), kPowOff) << "round " << round;
        EXPECT_EQ(dev.Ask(""), "\r>\0"s);
    }
    sim.Signal(SIGINT);
    EXPECT_EQ(sim.Wait(), 0);
}

TEST(SimExecutableTest, PowerSequenceWithShortWarmup) {
    SimProcess sim({"--warmup-ms", "200", "--cooldown-ms=0"});
    Device dev(sim.ReadyLine());
    EXPECT_EQ(dev.Ask("*pow=on#"), "*pow=on#\r*POW=ON#\r\n");
    // Either still warming up (blocked) or, on a slow machine, already on.
    const std::string first = dev.Ask("*vol=?#");
    EXPECT_TRUE(first == "*vol=?#\rBlock item\r\n" || first == "*vol=?#\r*VOL=10#\r\n") << first;
    std::string reply;
    const auto end = Clock::now() + 5s;
    while (Clock::now() < end) {
        reply = dev.Ask("*vol=+#");
        if (reply != "*vol=+#\rBlock item\r\n") break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(reply, "*vol=+#\r*VOL=11#\r\n");
}

class SimLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = testing::TempDir() + "projector-sim-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        link_ = dir_ / "projector";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_, link_;
};

TEST_F(SimLinkTest, LinkIsMadeUsableAndRemovedOnSigterm) {
    // An old link of an earlier run is replaced.
    std::filesystem::create_symlink("/dev/null", link_);
    SimProcess sim({"--link", link_.string()});
    const std::string path = sim.ReadyLine();
    ASSERT_TRUE(std::filesystem::is_symlink(link_));
    EXPECT_EQ(std::filesystem::read_symlink(link_).string(), path);
    {
        Device dev(link_.string());
        ASSERT_TRUE(dev.IsOpen());
        EXPECT_EQ(dev.Ask(kPowQuery), kPowOff);
    }
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link_)));
}

// A link name of 250 bytes, near the limit of 255 for one name: the
// temporary name beside it must not pass that limit.
TEST_F(SimLinkTest, LongLinkName) {
    const std::filesystem::path link = dir_ / std::string(250, 'p');
    SimProcess sim({"--link", link.string()});
    const std::string path = sim.ReadyLine();
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << sim.ReadErr(4096, 2s);
    ASSERT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), path);
    {
        Device dev(link.string());
        ASSERT_TRUE(dev.IsOpen());
        EXPECT_EQ(dev.Ask(kPowQuery), kPowOff);
    }
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    // Nothing else is left in the directory.
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(SimLinkTest, RegularFileIsNeverReplaced) {
    { std::ofstream(link_) << "keep"; }
    SimProcess sim({"--link", link_.string()});
    EXPECT_EQ(sim.Wait(), 1);
    EXPECT_NE(sim.ReadErr(4096, 2s).find("not a symbolic link"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_regular_file(link_));
    EXPECT_EQ(std::filesystem::file_size(link_), 4u);
}

TEST(SimExecutableTest, BadOptionsExitWithStatus2) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--bogus"}, {"--delay-ms"}, {"--delay-ms", "soon"}, {"stray"}}) {
        SimProcess sim(args);
        EXPECT_EQ(sim.Wait(), 2) << args[0];
        const std::string err = sim.ReadErr(4096, 2s);
        EXPECT_NE(err.find(args[0]), std::string::npos) << err;
        EXPECT_NE(err.find("--help"), std::string::npos) << err;
    }
}

TEST(SimExecutableTest, HelpDescribesTheOptions) {
    SimProcess sim({"--help"});
    const std::string text = sim.ReadOut(1 << 20, 5s);
    EXPECT_EQ(sim.Wait(), 0);
    for (const char* word :
         {"--link", "--warmup-ms", "--delay-ms", "--byte-gap-ms", "--stall", "--hangup-after",
          "--noise", "--silent", "Block item", "Unsupported item", "Illegal format"})
        EXPECT_NE(text.find(word), std::string::npos) << word;
}

TEST(SimExecutableTest, HangupAfterNCommands) {
    SimProcess sim({"--hangup-after", "2"});
    Device dev(sim.ReadyLine());
    EXPECT_EQ(dev.Ask(""), "\r>\0"s);  // a prompt is not a command
    EXPECT_EQ(dev.Ask(kPowQuery), kPowOff);
    dev.Write("*ltim=?#\r");
    bool hungUp = false;
    // The answer to the second command still arrives, then the line drops.
    EXPECT_EQ(dev.Read(1000, 5s, &hungUp), "*ltim=?#\r*LTIM=0#\r\n");
    EXPECT_TRUE(hungUp);
    EXPECT_EQ(sim.Wait(), 0);
}

// A peer that stops reading lets the line fill up; a silent one takes all.
constexpr std::size_t kFlood = 256 * 1024;

TEST(SimExecutableTest, StallAfterNCommandsStopsReading) {
    SimProcess sim({"--stall-after", "1"});
    Device dev(sim.ReadyLine());
    EXPECT_EQ(dev.Ask(kPowQuery), kPowOff);
    dev.Write(kPowQuery + "\r");
    EXPECT_EQ(dev.Read(1, 300ms), "");
    EXPECT_LT(dev.Flood(kFlood, 1s), kFlood);
    // Stalled, yet it still stops on a signal.
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
}

TEST(SimExecutableTest, SilentReadsButNeverAnswers) {
    SimProcess sim({"--silent"});
    Device dev(sim.ReadyLine());
    EXPECT_EQ(dev.Flood(kFlood, 20s), kFlood);
    dev.Write(kPowQuery + "\r");
    EXPECT_EQ(dev.Read(1, 300ms), "");
}

// Resident memory of a process in KiB (VmRSS), or -1.
long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Reads and drops what arrives until the line has been quiet for quiet.
std::size_t Drain(Device& dev, std::chrono::milliseconds quiet, std::chrono::seconds limit) {
    std::size_t total = 0;
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        const std::string got = dev.Read(1 << 16, quiet);
        if (got.empty()) break;
        total += got.size();
    }
    return total;
}

// A peer that keeps writing requests and never reads: the simulator stops
// reading while its answers cannot go out, so its memory stays bounded
// (without back-pressure it grew by tens of megabytes a second), and it
// answers normally once the peer reads again.
TEST(SimExecutableTest, WriterThatNeverReadsGetsBackPressure) {
    SimProcess sim({});
    Device dev(sim.ReadyLine());
    ASSERT_EQ(dev.Ask(kPowQuery), kPowOff);
    const long before = ResidentKiB(sim.Pid());
    ASSERT_GT(before, 0);

    const std::string request = "\r" + kPowQuery + "\r";
    std::size_t written = 0;
    const auto end = Clock::now() + 3s;
    while (Clock::now() < end) {
        ssize_t n = write(dev.Fd(), request.data(), request.size());
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        pollfd p{dev.Fd(), POLLOUT, 0};
        poll(&p, 1, 10);
    }
    const long after = ResidentKiB(sim.Pid());
    // The line filled up: the peer's writes were held back.
    EXPECT_LT(written, 4u * 1024 * 1024);
    EXPECT_LT(after - before, 16 * 1024) << "KiB before " << before << ", after " << after;

    // Reading again: the held input is answered, then the line is usable.
    EXPECT_GT(Drain(dev, 500ms, 60s), 0u);
    dev.Write("\r");
    Drain(dev, 300ms, 10s);
    EXPECT_EQ(dev.Ask(kPowQuery), kPowOff);
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
}

TEST(SimExecutableTest, NoiseFollowsEachAnswer) {
    SimProcess sim({"--noise"});
    Device dev(sim.ReadyLine());
    dev.Write(kPowQuery + "\r");
    EXPECT_EQ(dev.Read(kPowOff.size() + 4), kPowOff + "\0\xFF~\0"s);
}

TEST(SimExecutableTest, DelayHoldsEachAnswerButNotTheEchoBeforeIt) {
    SimProcess sim({"--delay-ms", "700"});
    Device dev(sim.ReadyLine());
    dev.Write("\r" + kPowQuery + "\r");
    const auto sentAt = Clock::now();
    // The echo of the first CR at once; then a pause before the prompt, with
    // the echo of the command behind it; then another pause and the answer.
    EXPECT_EQ(dev.Read(1, 5s), "\r");
    EXPECT_EQ(dev.Read(2 + 8, 5s), ">\0"s + kPowQuery + "\r");
    EXPECT_GE(Clock::now() - sentAt, 700ms);
    EXPECT_EQ(dev.Read(11, 5s), "*POW=OFF#\r\n");
    EXPECT_GE(Clock::now() - sentAt, 1400ms);
}

TEST(SimExecutableTest, ByteGapSendsTheAnswerByteByByte) {
    SimProcess sim({"--byte-gap-ms", "30"});
    Device dev(sim.ReadyLine());
    dev.Write(kPowQuery + "\r");
    const auto sentAt = Clock::now();
    EXPECT_EQ(dev.Read(8 + 11, 5s), kPowOff);
    // Eleven answer bytes, ten gaps between them.
    EXPECT_GE(Clock::now() - sentAt, 300ms);
}

}  // namespace
