// projector-cli against a pseudo-terminal: the test plays the projector on
// the master side. The wait rules, missing replies, expected texts, the line
// log and the usage errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/process.h"
#include "tests/util/pty.h"

using namespace std::chrono_literals;
using clitest::Result;
using clitest::RunCli;

namespace {

std::string TempPath(const char* name) {
    return testing::TempDir() + "/" + name + "-" + std::to_string(getpid());
}

std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// A wait of 40 ms or less is long enough for the link to deliver a prompt
// reply. A machine under heavy load may miss such a short wait now and then,
// so one of three tries must get it (a wait that ends before the link can
// deliver anything misses every time).
TEST(CliWait, AShortWaitStillGetsAPromptReply) {
    std::string last;
    for (int attempt = 0; attempt < 3; ++attempt) {
        testutil::Pty pty;
        const Result r = RunCli({"--wait", "40", pty.SlavePath(), "*pow=?#"}, [&] {
            pty.ReadFromStart(9, 10s);
            pty.Write("*POW=ON#\r\n");
        });
        if (r.exitCode == 0 && r.out == "2A 50 4F 57 3D 4F 4E 23 0D 0A \n*POW=ON#\n") return;
        last =
            "exit " + std::to_string(r.exitCode) + ", out \"" + r.out + "\", err \"" + r.err + "\"";
    }
    ADD_FAILURE() << "no try got the reply within --wait 40; last: " << last;
}

// The echo and the answer in one block: a CR or LF inside the text line is
// spelled out, so that every block stays one hex line and one text line.
TEST(CliReplies, ABlockIsTwoLinesEvenWithCrAndLfInsideItsText) {
    testutil::Pty pty;
    const Result r = RunCli({"--wait", "300", pty.SlavePath(), "*pow=?#"}, [&] {
        pty.ReadFromStart(9, 10s);
        pty.Write("*pow=?#\r*POW=ON#\n\rX\r\n");
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "2A 70 6F 77 3D 3F 23 0D 2A 50 4F 57 3D 4F 4E 23 0A 0D 58 0D 0A \n"
              "*pow=?#\\r*POW=ON#\\n\\rX\n");
}

TEST(CliWait, GapsShorterThanTheWaitKeepTheReplyGoing) {
    testutil::Pty pty;
    const Result r = RunCli({"--wait", "400", pty.SlavePath(), "*pow=?#"}, [&] {
        pty.ReadFromStart(9, 10s);
        for (const char* piece : {"A\r", "B\r", "C\r"}) {
            std::this_thread::sleep_for(150ms);
            pty.Write(piece);
        }
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "41 0D \nA\n42 0D \nB\n43 0D \nC\n");
}

TEST(CliWait, TheLimitEndsAReplyThatNeverGoesQuiet) {
    testutil::Pty pty;
    const auto start = std::chrono::steady_clock::now();
    const Result r = RunCli({"--wait", "1000", "--limit", "600", pty.SlavePath(), "*pow=?#"}, [&] {
        pty.ReadFromStart(9, 10s);
        // A byte every 50 ms for 3 s: never quiet for the wait.
        for (int i = 0; i < 60; ++i) {
            pty.Write("x");
            std::this_thread::sleep_for(50ms);
        }
    });
    // A peer without echo whose bytes never stop gave no reply that ended.
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_NE(r.err.find("never ended: the line never went quiet"), std::string::npos) << r.err;
    EXPECT_GE(Count(r.out, "78 "), 1u);
    EXPECT_LT(Count(r.out, "78 "), 60u) << r.out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Received bytes of a line log: the tokens of its "<<" hex lines.
std::size_t ReceivedBytesLogged(const std::string& log) {
    static const std::regex hexLine(R"(\[ *\d+ ms\] << ((?:[0-9A-F]{2} )+))");
    std::size_t bytes = 0;
    for (const std::string& line : Lines(log)) {
        std::smatch m;
        if (std::regex_match(line, m, hexLine)) bytes += m[1].length() / 3;
    }
    return bytes;
}

// Writes "x" every 40 ms for the given time: a line that never goes quiet for
// a wait of 300 ms, each byte a block of its own.
void Noise(testutil::Pty& pty, std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
        pty.Write("x");
        std::this_thread::sleep_for(40ms);
    }
}

// Writes data to the master while the other side takes it; false when it
// has taken nothing for 10 s (the program ended early).
bool WriteWhileRead(testutil::Pty& pty, std::string_view data) {
    while (!data.empty()) {
        pollfd p{pty.MasterFd(), POLLOUT, 0};
        if (poll(&p, 1, 10000) <= 0) return false;
        const ssize_t n = write(pty.MasterFd(), data.data(), data.size());
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (n > 0) data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string WritePlan(const char* name, const std::string& text) {
    const std::string path = TempPath(name);
    std::ofstream(path) << text;
    return path;
}

// Threads that keep one CPU busy while they live.
class BusyCpu {
public:
    BusyCpu(int cpu, int threads) {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this, cpu] {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(cpu, &set);
                pthread_setaffinity_np(pthread_self(), sizeof set, &set);
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~BusyCpu() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// The last piece of a reply that comes just inside the wait is still part of
// it: its block reaches the program a read interval and the link's hand-on
// after the piece, which the wait must outlast. Each reply comes in two
// blocks, the second 100 ms after the first against a wait of 120 ms; with
// the program's threads on a CPU that busy threads keep running, so every
// block is handed on late, as well.
TEST(CliWait, APieceJustInsideTheWaitIsTakenWholeOnABusyCpu) {
    constexpr int kSteps = 8;
    constexpr auto kGap = 100ms;
    constexpr auto kWait = 120ms;
    std::string planText;
    for (int n = 1; n <= kSteps; ++n)
        planText += "send *q" + std::to_string(n) + "# expect *R" + std::to_string(n) + "=OK#\n";
    const std::string plan = WritePlan("cli-pieces.plan", planText);
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed)) ++cpu;
    struct Case {
        const char* name;
        int busyThreads;
    } cases[] = {{"IdleCpu", 0}, {"BusyCpu", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BusyCpu busy(cpu, c.busyThreads);
        testutil::Pty pty;
        // The program starts on the busy CPU (it inherits this thread's
        // affinity); the peer plays on any.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (c.busyThreads > 0) {
            ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        }
        std::chrono::steady_clock::duration longestGap{};
        const Result r = clitest::RunCliWith(
            {"--wait", std::to_string(kWait.count()), "--plan", plan, pty.SlavePath()},
            [&](testutil::Process&) {
                sched_setaffinity(0, sizeof allowed, &allowed);
                for (int n = 1; n <= kSteps; ++n) {
                    const std::string id = std::to_string(n);
                    if (pty.Read(5 + id.size(), 10s).size() != 5 + id.size())
                        return;  // CR, *qN#, CR
                    pty.Write("*R" + id + "=");
                    const auto first = std::chrono::steady_clock::now();
                    std::this_thread::sleep_for(kGap);
                    pty.Write("OK#\r\n");
                    longestGap = std::max(longestGap, std::chrono::steady_clock::now() - first);
                }
            },
            clitest::Start{});
        sched_setaffinity(0, sizeof allowed, &allowed);
        // A peer that itself wrote a piece as late as the wait is the one
        // thing that may end a reply fairly here.
        if (longestGap >= kWait) continue;
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(
            r.out.find(std::to_string(kSteps) + " of " + std::to_string(kSteps) + " steps passed"),
            std::string::npos)
            << r.out;
    }
    std::remove(plan.c_str());
}

// Once the expected text has come, a line that keeps talking holds the step
// for at most --wait more, on the command line and in a plan step with
// "within" alike.
TEST(CliWait, AStepWhoseTextCameEndsOnALineThatNeverGoesQuiet) {
    const std::string plan = WritePlan("cli-noisy.plan", "send *pow=?# expect ON within 20s\n");
    const std::string log = TempPath("cli-noisy.log");
    struct Case {
        const char* name;
        std::vector<std::string> args;  // the port and the log are added
        std::string passed;             // in the output
    } cases[] = {
        {"Command", {"*pow=?#", "--expect", "ON"}, "*POW=ON#"},
        {"PlanStepWithin", {}, "PASS  step 1, line 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::Pty pty;
        std::vector<std::string> args{"--log", log, "--wait", "300", "--limit", "20s"};
        if (c.args.empty()) args.insert(args.end(), {"--plan", plan});
        args.push_back(pty.SlavePath());
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = RunCli(args, [&] {
            pty.ReadFromStart(9, 10s);
            pty.Write("*POW=ON#\r\n");
            Noise(pty, 6s);  // 150 bytes
        });
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find(c.passed), std::string::npos) << r.out;
        // About 8 bytes come in the 300 ms after the match; a step that
        // waited for quiet would take all of them.
        const std::size_t bytes = ReceivedBytesLogged(log);
        EXPECT_GE(bytes, 10u);  // the answer
        EXPECT_LT(bytes, 10u + 75u);
    }
    std::remove(plan.c_str());
    std::remove(log.c_str());
}

// The limit that cuts off a busy line without the expected text says so, with
// the bytes that came; a line that went quiet before the limit does not.
TEST(CliReplies, TheLimitOnABusyLineSaysTheLineNeverWentQuiet) {
    const std::string busyPlan =
        WritePlan("cli-busy.plan", "send *pow=?# expect NEVER within 1500ms\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::chrono::milliseconds noise;
        int exitCode;
        std::string message;  // in the output or the errors
        bool neverQuiet;
    } cases[] = {
        {"Command",
         {"--limit", "1500", "PORT", "*pow=?#", "--expect", "NEVER"},
         3s,
         4,
         "projector-cli: the reply to *pow=?# does not hold \"NEVER\": the line never went "
         "quiet (",
         true},
        {"PlanStep", {"--plan", busyPlan, "PORT"}, 3s, 4, "FAIL  step 1, line 1", true},
        {"PlanStepOnAQuietLine",
         {"--plan", busyPlan, "PORT"},
         0ms,
         4,
         "FAIL  step 1, line 1",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::Pty pty;
        std::vector<std::string> args{"--wait", "300"};
        for (const std::string& a : c.args) args.push_back(a == "PORT" ? pty.SlavePath() : a);
        const Result r = RunCli(args, [&] {
            pty.ReadFromStart(9, 10s);
            pty.Write("*POW=ON#\r\n");
            Noise(pty, c.noise);
        });
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        const std::string all = r.out + r.err;
        EXPECT_NE(all.find(c.message), std::string::npos) << all;
        const std::regex count(
            R"(the line never went quiet \((\d+) bytes within 1500 ms\), got "\*POW=ON#\\r\\nx)");
        std::smatch m;
        EXPECT_EQ(std::regex_search(all, m, count), c.neverQuiet) << all;
        if (c.neverQuiet && !m.empty()) {
            EXPECT_GT(std::stoul(m[1]), 10u) << all;
            // One count: the bytes that came; the reply shown says it is
            // their beginning.
            if (std::stoul(m[1]) > 120) {
                EXPECT_NE(all.find("\" (the first 120 of " + m[1].str() + " bytes)"),
                          std::string::npos)
                    << all;
            }
        }
    }
    std::remove(busyPlan.c_str());
}

// A line whose bytes come closer together than the read interval ends no
// read on it: the bytes are still seen within the wait, and the message says
// the line never went quiet, not that nothing came.
// After a long wait step too, whose reads wait longer than the command's.
TEST(CliReplies, BytesThatNeverPauseAreNoSilence) {
    const std::string waitFirst = WritePlan("cli-wait-first.plan", "wait 2s\nsend *pow=?#\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;  // after the port
        std::string message;
    } cases[] = {
        {"NoExpect", {"*pow=?#"}, "the reply to *pow=?# never ended: the line never went quiet ("},
        {"Expect",
         {"*pow=?#", "--expect", "NEVER"},
         "the reply to *pow=?# does not hold \"NEVER\": the line never went quiet ("},
        {"AfterAWaitStep", {"--plan", waitFirst}, "FAIL  step 2, line 2: send \"*pow=?#\" ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::Pty pty;
        std::vector<std::string> args{"--wait", "200", "--limit", "1500", pty.SlavePath()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = RunCli(args, [&] {
            pty.ReadFromStart(9, 10s);
            // About 2,000 bytes a second for 3 s, a byte every half
            // millisecond: a read of 2,048 bytes would fill only after the
            // wait.
            const auto end = std::chrono::steady_clock::now() + 3s;
            while (std::chrono::steady_clock::now() < end) {
                pty.Write("n");
                std::this_thread::sleep_for(500us);
            }
        });
        const std::string all = r.out + r.err;
        EXPECT_EQ(r.exitCode, 4) << all;
        EXPECT_NE(all.find(c.message), std::string::npos) << all;
        EXPECT_NE(all.find("the line never went quiet ("), std::string::npos) << all;
        EXPECT_EQ(all.find("no reply"), std::string::npos) << all;
    }
    std::remove(waitFirst.c_str());
}

// The peak the flood test reads is that of its own child: one that took
// 128 MiB before it leaves no trace in the next one's.
TEST(CliReplies, APeakIsThatOfTheProgramAlone) {
    const testutil::RunResult big =
        testutil::Run("dd", {"if=/dev/zero", "of=/dev/null", "bs=128M", "count=1", "status=none"});
    ASSERT_EQ(big.exitCode, 0) << big.err;
    ASSERT_TRUE(big.peakMemoryKiB);
    EXPECT_GE(*big.peakMemoryKiB, 128L << 10) << "KiB";
    const testutil::RunResult small = testutil::Run("true", {});
    ASSERT_EQ(small.exitCode, 0) << small.err;
    ASSERT_TRUE(small.peakMemoryKiB);
    EXPECT_LT(*small.peakMemoryKiB, 64L << 10) << "KiB";
    // Ended by a kill, too.
    testutil::Process sleeper("sleep", {"60"});
    EXPECT_FALSE(sleeper.PeakMemoryKiB());
    EXPECT_EQ(sleeper.Kill(), 137);
    ASSERT_TRUE(sleeper.PeakMemoryKiB());
    EXPECT_LT(*sleeper.PeakMemoryKiB(), 64L << 10) << "KiB";
}

// A step on a flood: each block is looked at once, what the step keeps of
// the reply stays small, and the text at the end of 3 MiB is found (the
// link takes about 200 KB/s: a 2,048-byte read, then 10 ms to the next).
TEST(CliReplies, AFloodIsMatchedInBoundedMemory) {
    const std::string plan = WritePlan("cli-flood.plan", "send *pow=?# expect *LTIM={number}0#\n");
    testutil::Pty pty;
    constexpr std::size_t kFlood = 3u << 20;
    const Result r = RunCli(
        {"--wait", "2000", "--limit", "120s", "--plan", plan, pty.SlavePath()},
        [&] {
            pty.ReadFromStart(9, 10s);
            fcntl(pty.MasterFd(), F_SETFL, fcntl(pty.MasterFd(), F_GETFL) | O_NONBLOCK);
            // Numbers that all end in 7: none is the text.
            std::string noise;
            for (int i = 0; noise.size() < (64u << 10); ++i)
                noise += "*LTIM=" + std::to_string(i % 1000) + "7#\r\n";
            for (std::size_t sent = 0; sent < kFlood; sent += noise.size())
                if (!WriteWhileRead(pty, noise)) return;
            WriteWhileRead(pty, "*LTIM=1230#\r\n");
        },
        {}, std::chrono::seconds(300));
    std::remove(plan.c_str());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("PASS  step 1, line 1"), std::string::npos) << r.out;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The program's own peak: about 4 MiB; one that kept the reply and a
    // copy of it would pass 9 MiB. A sanitizer's own memory grows with every
    // block, so only a plain build can tell.
    ASSERT_TRUE(r.peakMemoryKiB);
    EXPECT_LT(*r.peakMemoryKiB, 7L << 10) << "KiB";
#endif
}

TEST(CliReplies, NoReplyIsReportedWithItsOwnStatus) {
    testutil::Pty pty;
    const Result r = RunCli({"--wait", "150", pty.SlavePath(), "*pow=?#", "*ltim=?#"},
                            [&] { pty.ReadFromStart(19, 10s); });  // both framed commands
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("projector-cli: no reply to *pow=?# within 150 ms\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("projector-cli: no reply to *ltim=?# within 150 ms\n"), std::string::npos)
        << r.err;
}

// A limit shorter than the wait is what ended the wait, and the message names it.
TEST(CliReplies, NoReplyNamesTheLimitWhenItEndedTheWait) {
    testutil::Pty pty;
    const Result r = RunCli({"--wait", "5000", "--limit", "200", pty.SlavePath(), "*pow=?#"},
                            [&] { pty.ReadFromStart(9, 10s); });
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("projector-cli: no reply to *pow=?# within 200 ms\n"), std::string::npos)
        << r.err;
}

TEST(CliReplies, ExpectChecksEachCommandsReply) {
    struct Case {
        const char* name;
        std::vector<std::string> expects;  // one per command, "" for none
        int exitCode;
        const char* message;
    } cases[] = {
        {"BothHold", {"*POW=ON#", "*LTIM={number}#"}, 0, ""},
        {"SecondLacksItsText",
         {"*POW=ON#", "*LTIM=9#"},
         4,
         "projector-cli: the reply to *ltim=?# does not hold \"*LTIM=9#\": got "
         "\"*LTIM=42#\\r\\n\"\n"},
        {"CaseCounts", {"*pow=on#", ""}, 4, "does not hold \"*pow=on#\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::Pty pty;
        std::vector<std::string> args{"--wait", "200", pty.SlavePath(), "*pow=?#"};
        if (!c.expects[0].empty()) args.insert(args.end(), {"--expect", c.expects[0]});
        args.push_back("*ltim=?#");
        if (!c.expects[1].empty()) args.insert(args.end(), {"--expect", c.expects[1]});
        const Result r = RunCli(args, [&] {
            pty.ReadFromStart(9, 10s);
            pty.Write("*POW=ON#\r\n");
            pty.Read(10, 10s);
            pty.Write("*LTIM=42#\r\n");
        });
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("*LTIM=42#\n"), std::string::npos) << r.out;
    }
}

TEST(CliReplies, TheFirstFailureGivesTheStatus) {
    testutil::Pty pty;
    const Result r =
        RunCli({"--wait", "150", pty.SlavePath(), "*pow=?#", "--expect", "ON", "*ltim=?#"}, [&] {
            pty.ReadFromStart(9, 10s);
            pty.Write("*POW=OFF#\r\n");
            pty.Read(10, 10s);  // and no reply to the second
        });
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_NE(r.err.find("no reply to *ltim=?#"), std::string::npos) << r.err;
}

TEST(CliLog, RecordsEveryBlockBothWaysWithTimeAndDirection) {
    testutil::Pty pty;
    const std::string log = TempPath("cli-line.log");
    const Result r = RunCli({"--log", log, "--wait", "200", pty.SlavePath(), "*pow=?#"}, [&] {
        pty.ReadFromStart(9, 10s);
        pty.Write(std::string("\r>\0*POW=ON#\r\n", 13));
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto lines = Lines(log);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0].rfind("# projector-cli " PROJECTOR_VERSION ", port " + pty.SlavePath(), 0),
              0u)
        << lines[0];
    const std::regex stamp(R"(\[ *(\d+) ms\] (>>|<<|#) (.*))");
    std::vector<std::string> blocks;
    long last = -1;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, stamp)) << lines[i];
        const long ms = std::stol(m[1]);
        EXPECT_GE(ms, last) << lines[i];
        last = ms;
        if (m[2] != "#") blocks.push_back(m[2].str() + " " + m[3].str());
    }
    const std::vector<std::string> expected{
        ">> 0D 2A 70 6F 77 3D 3F 23 0D ",
        ">> \"\\r*pow=?#\\r\"",
        "<< 0D 3E 00 2A 50 4F 57 3D 4F 4E 23 0D 0A ",
        "<< \"\\r>\\0*POW=ON#\\r\\n\"",
    };
    EXPECT_EQ(blocks, expected);
    std::remove(log.c_str());
}

// A local peer that answers and hangs up at once: the answer is shown,
// logged and matched before the hang-up is told.
TEST(CliLog, AnAnswerJustBeforeThePeerHangsUpIsKept) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        testutil::Pty pty;
        const std::string log = TempPath("cli-hangup.log");
        const Result r = RunCli(
            {"--log", log, "--wait", "1000", pty.SlavePath(), "*pow=on#", "--expect", "ON#"}, [&] {
                pty.ReadFromStart(10, 10s);
                pty.Write("\r*pow=on#\r*POW=ON#\r\n");
                // A pty drops what its slave has not read when the master
                // closes; the port reads at once.
                std::this_thread::sleep_for(20ms);
                pty.CloseMaster();
            });
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;  // the link failed after the answer
        EXPECT_NE(r.out.find("*POW=ON#"), std::string::npos) << r.out << r.err;
        const auto lines = Lines(log);
        const bool logged = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("<< \"\\r*pow=on#\\r*POW=ON#\\r\\n\"") != std::string::npos;
        });
        EXPECT_TRUE(logged) << "the answer is not in the log";
        std::remove(log.c_str());
    }
}

TEST(CliArguments, BadArgumentsGiveAClearMessageAndStatus2) {
    testutil::Pty pty;
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--expect", "ON", pty.SlavePath(), "*pow=?#"}, "--expect must follow a COMMAND"},
        {{pty.SlavePath(), "--expect", "ON"}, "--expect must follow a COMMAND"},
        {{pty.SlavePath(), "*pow=?#", "--expect"}, "--expect needs a text"},
        {{pty.SlavePath(), "*pow=?#", "--expect", "A", "--expect", "B"},
         "one --expect per COMMAND"},
        {{"--limit", "0", pty.SlavePath(), "x"}, "--limit needs"},
        {{"--wait", "601s", pty.SlavePath(), "x"}, "--wait needs"},
        {{"--log", "", pty.SlavePath(), "x"}, "--log needs a file name"},
        // A missing folder is made; one that a file stands for cannot be.
        {{"--log", "/proc/version/x.log", pty.SlavePath(), "x"},
         "cannot write the log file /proc/version/x.log: Not a directory"},
        {{"--plan", "/no-such-dir/p.plan", pty.SlavePath()},
         "cannot read the plan /no-such-dir/p.plan"},
        {{"--plan", EXAMPLES_DIR "/power-cycle.plan", pty.SlavePath(), "*pow=?#", "--expect", "ON"},
         "--expect follows a COMMAND; --plan takes PORTs"},
        {{"--plan", EXAMPLES_DIR "/power-cycle.plan"}, "no PORT given"},
        {{"--list", pty.SlavePath()}, "--list takes no PORT or COMMAND"},
        {{"--log", TempPath("cli-same.log"), "--trace", TempPath("cli-same.log"), pty.SlavePath(),
          "x"},
         "--log and --trace name the same file"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const Result r = RunCli(c.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    std::remove(TempPath("cli-same.log").c_str());
}

// The log must never block the start (a FIFO without a reader), never write
// into a device (the port itself would echo the log back for ever), and a
// plan is read only as far as a plan can reach; each refusal says why.
TEST(CliFiles, LogAndPlanFilesThatCannotServeAreRefusedAtOnce) {
    testutil::Pty pty;
    const std::string dir = TempPath("cli-files");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--log", fifo, pty.SlavePath(), "x"},
         "cannot write the log file " + fifo + ": it is a FIFO, not a regular file"},
        {{"--log", dir, pty.SlavePath(), "x"},
         "cannot write the log file " + dir + ": it is a directory, not a regular file"},
        {{"--log", pty.SlavePath(), pty.SlavePath(), "x"},
         "cannot write the log file " + pty.SlavePath() + ": it is a device, not a regular file"},
        {{"--plan", dir, pty.SlavePath()}, "cannot read the plan " + dir + ": it is a directory"},
        {{"--plan", "/dev/zero", pty.SlavePath()},
         "cannot read the plan /dev/zero: it is a device, not a regular file or a pipe"},
        {{"--plan", pty.SlavePath(), pty.SlavePath()},
         "cannot read the plan " + pty.SlavePath() +
             ": it is a terminal, not a regular file or a pipe"},
        {{"--plan", fifo, pty.SlavePath()},
         "cannot read the plan " + fifo + ": it is a FIFO that nothing was written to"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const Result r = RunCli(c.args, {}, {}, std::chrono::seconds(20));
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    std::remove(fifo.c_str());
    rmdir(dir.c_str());
}

// A plan from a pipe is read, but only as far as a plan can reach.
TEST(CliFiles, APlanFromAPipeIsReadUpToItsBound) {
    testutil::Pty pty;
    const std::string fifo = TempPath("cli-plan-fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string text;
        int exitCode;
        std::string message;
    } cases[] = {
        {std::string((4u << 20) + 1, '#'), 2,
         "cannot read the plan " + fifo + ": it is larger than 4 MiB"},
        {"bogus\n", 2, fifo + ":1: unknown step 'bogus'"},
        {"# nothing\n", 2, "projector-cli: " + fifo + ": the plan has no steps\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Held open for writing before the program starts, as a shell's
        // <(make-plan) is.
        // A reader of its own keeps what was written while the program starts.
        const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        const int keeper = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        ASSERT_GE(keeper, 0);
        std::thread feed([&] {
            for (std::size_t at = 0; at < c.text.size();) {
                const ssize_t n = write(writer, c.text.data() + at, c.text.size() - at);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            close(writer);
        });
        const Result r =
            RunCli({"--plan", fifo, pty.SlavePath()}, {}, {}, std::chrono::seconds(30));
        feed.join();
        close(keeper);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    std::remove(fifo.c_str());
}

// A log that could not be written to its end (a full disk; here a file size
// limit) is reported, not taken for the session's record.
TEST(CliFiles, ALogWriteThatFailsIsReported) {
    testutil::Pty pty;
    const std::string log = TempPath("cli-full.log");
    // The limit holds for this process too while the program runs; what
    // passes it fails with EFBIG instead of raising a signal.
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 300;  // the header and a line or two
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const Result r = RunCli({"--log", log, "--wait", "200", pty.SlavePath(), "*pow=?#"}, [&] {
        pty.ReadFromStart(9, 10s);
        pty.Write("*POW=ON#\r\n");
    });
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);
    std::remove(log.c_str());
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("projector-cli: writing the log file " + log + " failed: File too large"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "2A 50 4F 57 3D 4F 4E 23 0D 0A \n*POW=ON#\n");
}

TEST(CliArguments, VersionAndHelp) {
    const Result version = RunCli({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "projector-cli " PROJECTOR_VERSION "\n");
    const Result help = RunCli({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* word :
         {"--wait MS", "--limit MS", "--expect TEXT", "--plan FILE", "--log FILE", "--list",
          "--version", "3 no reply", "4 a reply without"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
}

}  // namespace
