// Verdicts a bench can trust: an expected text is looked for in the answer,
// not in the echo of the command; a late answer belongs to no step; a long
// write is waited for, and one the line does not take is said so.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/process.h"
#include "tests/util/process.h"
#include "tests/util/pty.h"

using namespace std::chrono_literals;
using clitest::Result;
using clitest::RunCli;

namespace {

std::string TempPath(const std::string& name) {
    return testing::TempDir() + "/" + name + "-" + std::to_string(getpid());
}

std::string WritePlan(const std::string& name, const std::string& text) {
    const std::string path = TempPath(name) + ".plan";
    std::ofstream(path) << text;
    return path;
}

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A loopback: a cable with its send and receive lines tied. Every byte
// comes back at once, and nothing else; it ends after quiet with no byte.
void Loopback(testutil::Pty& pty, std::chrono::milliseconds quiet) {
    auto last = std::chrono::steady_clock::now();
    bool any = false;
    while (!any || std::chrono::steady_clock::now() - last < quiet) {
        if (!any && std::chrono::steady_clock::now() - last > 10s) return;
        pollfd p{pty.MasterFd(), POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(pty.MasterFd(), buf, sizeof buf);
        if (n <= 0) {  // nobody holds the port yet
            std::this_thread::sleep_for(1ms);
            continue;
        }
        pty.Write(std::string_view(buf, static_cast<std::size_t>(n)));
        any = true;
        last = std::chrono::steady_clock::now();
    }
}

struct LoopbackCase {
    const char* name;
    std::vector<std::string> args;  // "PORT" stands for the port, "PLAN" for the plan
    std::string plan;
    int exitCode;
    std::string message;  // in the output or the errors
};

void PrintTo(const LoopbackCase& c, std::ostream* os) { *os << c.name; }

class VerdictEcho : public testing::TestWithParam<LoopbackCase> {};

// On a loopback only the echo comes back: no expectation may find its
// text there, unless it asks for the echo.
TEST_P(VerdictEcho, TheEchoIsNoAnswer) {
    const LoopbackCase& c = GetParam();
    testutil::Pty pty;
    const std::string plan = c.plan.empty() ? "" : WritePlan("cli-echo", c.plan);
    std::vector<std::string> args{"--wait", "1000"};
    for (const std::string& a : c.args)
        args.push_back(a == "PORT" ? pty.SlavePath() : a == "PLAN" ? plan : a);
    const Result r = RunCli(args, [&] { Loopback(pty, 1500ms); });
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
    if (!plan.empty()) std::remove(plan.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, VerdictEcho,
    testing::Values(
        LoopbackCase{"Command",
                     {"PORT", "*vol=11#", "--expect", "=11#"},
                     "",
                     3,
                     "projector-cli: no answer to *vol=11#: only the echo of the command came "
                     "back\n"},
        LoopbackCase{"CommandExpectingTheEcho",
                     {"PORT", "*vol=11#", "--expect-echo", "=11#"},
                     "",
                     0,
                     "2A 76 6F 6C 3D 31 31 23 0D"},
        LoopbackCase{"PlanStep",
                     {"--plan", "PLAN", "PORT"},
                     "send *sour=hdmi# expect hdmi\n",
                     3,
                     "FAIL  step 1, line 1: send \"*sour=hdmi#\" expect \"hdmi\" ("},
        LoopbackCase{"PlanStepSaysWhy",
                     {"--plan", "PLAN", "PORT"},
                     "send *sour=hdmi# expect hdmi\n",
                     3,
                     "): only the echo of the command came back\n"},
        LoopbackCase{"PlanStepExpectingTheEcho",
                     {"--plan", "PLAN", "PORT"},
                     "send *sour=hdmi# expect-echo hdmi\n",
                     0,
                     "PASS  step 1, line 1: send \"*sour=hdmi#\" expect-echo \"hdmi\" ("},
        // A step with no expectation passes on its own echo.
        LoopbackCase{"PlanStepWithoutExpect",
                     {"--plan", "PLAN", "PORT"},
                     "send *sour=hdmi#\n",
                     0,
                     "PASS  step 1, line 1: send \"*sour=hdmi#\" ("}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs a plan against a simulator started with simArgs.
Result RunPlanOnSim(const std::vector<std::string>& cliArgs,
                    const std::vector<std::string>& simArgs) {
    testutil::Process sim(PROJECTOR_SIM_PATH, simArgs);
    const std::string device = sim.ReadyLine();
    if (device.empty()) return Result{-1, "", "the simulator did not start"};
    std::vector<std::string> args = cliArgs;
    args.push_back(device);
    return RunCli(args);
}

// A projector whose answer comes late, during a later step: it belongs to
// no step, passes none, and is reported as late bytes.
struct LateCase {
    const char* name;
    std::string plan;
    // What the peer writes once each request has come, in turn; "{N}" stands
    // for request N as it came (its echo).
    std::vector<std::string> writes;
    int exitCode;
    std::vector<std::string> out;  // each in the result lines
    std::string json;              // in the JSON report, when not empty
    std::string log;               // in the line log, when not empty
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

// One framed request, CR COMMAND CR, or what came of it within 10 s.
std::string ReadRequest(testutil::Pty& pty) {
    std::string got;
    while (std::count(got.begin(), got.end(), '\r') < 2) {
        const std::string byte = pty.Read(1, 10s);
        if (byte.empty()) break;
        got += byte;
    }
    return got;
}

// Plays the peer of c: reads each request and writes what c.writes says.
void PlayLatePeer(testutil::Pty& pty, const LateCase& c) {
    std::vector<std::string> requests;
    for (const std::string& write : c.writes) {
        requests.push_back(ReadRequest(pty));
        std::string text = write;
        for (std::size_t n = requests.size(); n >= 1; --n) {
            const std::string mark = "{" + std::to_string(n) + "}";
            for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
                text.replace(at, mark.size(), requests[n - 1]);
        }
        if (!text.empty()) pty.Write(text);
    }
}

class VerdictLate : public testing::TestWithParam<LateCase> {};

TEST_P(VerdictLate, ALateAnswerBelongsToNoStep) {
    const LateCase& c = GetParam();
    testutil::Pty pty;
    const std::string plan = WritePlan("cli-late", c.plan);
    const std::string json = TempPath("cli-late") + ".jsonl";
    const std::string log = TempPath("cli-late") + ".log";
    const Result r =
        RunCli({"--wait", "300", "--plan", plan, "--json", json, "--log", log, pty.SlavePath()},
               [&] { PlayLatePeer(pty, c); });
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    for (const std::string& text : c.out) {
        EXPECT_NE(r.out.find(text), std::string::npos) << "wanted: " << text << "\nin:\n" << r.out;
    }
    if (!c.json.empty()) {
        EXPECT_NE(Contents(json).find(c.json), std::string::npos) << Contents(json);
    }
    if (!c.log.empty()) {
        EXPECT_NE(Contents(log).find(c.log), std::string::npos) << Contents(log);
    }
    for (const std::string& file : {plan, json, log}) std::remove(file.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Late, VerdictLate,
    testing::Values(
        // Its answer comes during the next step, before that step's echo, and
        // must not pass it. The peer echoes every command, answers the first
        // at once, the second only once the third has come (just before the
        // third's echo), and then the third.
        LateCase{"ALateAnswerPassesNoOtherStep",
                 "send *pow=on# expect *POW=ON#\n"
                 "send *mute=on#\n"
                 "send *mute=off# expect *MUTE=ON#\n",
                 {"{1}*POW=ON#\r\n", "{2}", "*MUTE=ON#\r\n{3}*MUTE=OFF#\r\n"},
                 4,
                 {"PASS  step 2, line 2",
                  "FAIL  step 3, line 3: send \"*mute=off#\" expect \"*MUTE=ON#\" (",
                  "): got \"\\r*mute=off#\\r*MUTE=OFF#\\r\\n\"; late bytes that belong to no "
                  "command came first: \"*MUTE=ON#\\r\\n\"\n"},
                 "\"late\":\"*MUTE=ON#\\u000d\\u000a\",\"late_bytes\":11}",
                 "# late: 11 bytes that belong to no command: \"*MUTE=ON#\\r\\n\""},
        // The same command twice, the first one's echo and answer late: they
        // come before the second one's echo, which is the second one's own.
        // The peer echoes and answers the first only once the second has
        // come, then echoes the second and answers nothing.
        LateCase{"AnEarlierEchoOfTheSameCommandIsNotTheCommandsOwn",
                 "send *pow=on# expect *POW=ON#\n"
                 "send *mute=on#\n"
                 "send *mute=on# expect *MUTE=ON#\n",
                 {"{1}*POW=ON#\r\n", "", "{2}*MUTE=ON#\r\n{3}"},
                 3,
                 {"FAIL  step 3, line 3: send \"*mute=on#\" expect \"*MUTE=ON#\" (",
                  "): only the echo of the command came back; late bytes that belong to no "
                  "command came first: \"\\r*mute=on#\\r*MUTE=ON#\\r\\n\"\n"},
                 "",
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Every step of this plan expects the answer of the step before it: on a
// projector slower than the wait every one gets that answer late, and none
// may pass on it.
TEST(VerdictSlowProjector, NoStepPassesOnTheAnswerOfTheStepBefore) {
    constexpr int kSteps = 25;
    const std::vector<std::pair<std::string, std::string>> commands{{"*mute=?#", "*MUTE=OFF#"},
                                                                    {"*sour=?#", "*SOUR=RGB#"},
                                                                    {"*lampm=?#", "*LAMPM=LNOR#"},
                                                                    {"*asp=?#", "*ASP=AUTO#"}};
    std::string text = "send *pow=on# expect *POW=ON# within 3s\n";
    std::string previous = "*POW=ON#";
    for (int i = 0; i < kSteps; ++i) {
        const auto& [command, answer] = commands[static_cast<std::size_t>(i) % commands.size()];
        text += "send " + command + " expect " + previous + "\n";
        previous = answer;
    }
    const std::string plan = WritePlan("cli-previous", text);
    const Result r =
        RunPlanOnSim({"--wait", "100", "--plan", plan}, {"--warmup-ms", "0", "--delay-ms", "200"});
    EXPECT_NE(r.exitCode, 0) << r.out << r.err;
    for (int i = 2; i <= kSteps + 1; ++i)
        EXPECT_EQ(r.out.find("PASS  step " + std::to_string(i) + ","), std::string::npos) << r.out;
    std::remove(plan.c_str());
}

std::string HexBytes(std::size_t count) {
    std::string hex;
    for (std::size_t i = 0; i < count; ++i) hex += "41 ";
    return hex;
}

// 21,000 bytes take 1.82 s at 115200 baud: the reply wait starts once they
// are out, so a reader at about the line's speed gets them all, and the
// answer after them is taken.
TEST(VerdictWrite, TheReplyWaitCountsFromTheEndOfALongWrite) {
    constexpr std::size_t kBytes = 21000;
    testutil::Pty pty;
    std::size_t got = 0;
    const Result r = RunCli({"--hex", pty.SlavePath(), HexBytes(kBytes), "--expect", "OK"}, [&] {
        // About 11.5 KB/s, as the line would carry them.
        const auto start = std::chrono::steady_clock::now();
        for (int tick = 1; got < kBytes && tick < 100; ++tick) {
            const std::size_t n = pty.Read(std::min<std::size_t>(1150, kBytes - got), 2s).size();
            if (n == 0) break;  // the port was closed
            got += n;
            std::this_thread::sleep_until(start + tick * 100ms);
        }
        pty.Write("OK\r\n");
    });
    EXPECT_EQ(got, kBytes);
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// A reader that takes nothing: the write cannot complete within the limit,
// and the message says so, with how much went out.
TEST(VerdictWrite, AWriteThatDoesNotCompleteIsSaidSo) {
    constexpr std::size_t kBytes = 21000;
    testutil::Pty pty;
    const Result r = RunCli({"--hex", "--limit", "1000", pty.SlavePath(), HexBytes(kBytes)});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const std::regex message(
        R"(projector-cli: the write did not complete: (\d+) of 21000 bytes went out\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, message)) << r.err;
    EXPECT_LT(std::stoul(m[1]), kBytes) << r.err;
    EXPECT_EQ(r.err.find("no reply"), std::string::npos) << r.err;
}

}  // namespace
