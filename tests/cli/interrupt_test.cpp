// An interrupt (SIGINT, SIGTERM) while projector-cli runs: the port is
// closed, a plan's summary marks the interrupted step, the log ends with a
// closing line, and the status is 130.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/process.h"
#include "tests/util/pty.h"

using namespace std::chrono_literals;
using clitest::Result;

namespace {

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Case {
    const char* name;
    int signal;
    const char* plan;     // the step under way gets the signal
    std::size_t request;  // bytes of the first request
    const char* stopped;  // the interrupted step's line
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CliInterrupt : public testing::TestWithParam<Case> {};

TEST_P(CliInterrupt, ClosesThePortAndTheLogAndMarksTheStep) {
    const Case& c = GetParam();
    testutil::Pty pty;
    const std::string log =
        testing::TempDir() + "/cli-interrupt-" + std::to_string(getpid()) + ".log";
    const std::string plan = log + ".plan";
    std::ofstream(plan) << c.plan;
    const Result r = clitest::RunCliWith(
        {"--wait", "200", "--plan", plan, pty.SlavePath(), "--log", log},
        [&](testutil::Process& cli) {
            pty.Read(c.request, 10s);
            pty.Write("*POW=ON#\r\n");
            // The second step is under way once its request came (a send) or
            // the first reply was taken (a wait).
            pty.Read(c.request, 2s);
            std::this_thread::sleep_for(300ms);
            cli.Signal(c.signal);
        },
        clitest::Start{{}, 60s, ""});
    EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
    EXPECT_NE(r.out.find("PASS  step 1, line 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.stopped), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("SKIP  step 3, line 3: send \"*c#\": not run, interrupted"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("plan " + plan +
                         ": 1 of 3 steps passed, 1 interrupted, 1 not run: INTERRUPTED ("),
              std::string::npos)
        << r.out;
    const std::string text = Contents(log);
    const std::string sig = c.signal == SIGINT ? "SIGINT" : "SIGTERM";
    EXPECT_NE(text.find("# port closed\n"), std::string::npos) << text;
    const std::string closing = "# interrupted (" + sig + "); the run ends\n";
    ASSERT_GE(text.size(), closing.size());
    EXPECT_EQ(text.substr(text.size() - closing.size()), closing) << text;
    std::remove(log.c_str());
    std::remove(plan.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CliInterrupt,
    testing::Values(Case{"SigintWhileAwaitingAReply", SIGINT,
                         "send *a#\nsend *b# expect X within 60s\nsend *c#\n", 5,
                         "STOP  step 2, line 2: send \"*b#\" expect \"X\" within 60000ms ("},
                    Case{"SigtermDuringAWait", SIGTERM, "send *a#\nwait 60s\nsend *c#\n", 5,
                         "STOP  step 2, line 2: wait 60000ms ("}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a plan: the run ends after the command under way, with 130.
TEST(CliInterruptCommands, EndsAfterTheCommandUnderWay) {
    testutil::Pty pty;
    std::string second;
    const Result r = clitest::RunCliWith(
        {"--wait", "60s", pty.SlavePath(), "*a#", "*b#"},
        [&](testutil::Process& cli) {
            pty.Read(5, 10s);
            std::this_thread::sleep_for(300ms);
            cli.Signal(SIGINT);
            second = pty.ReadUntilQuiet(500ms, 3s);
        },
        clitest::Start{{}, 60s, ""});
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_EQ(r.err, "projector-cli: *a#: interrupted (SIGINT) while waiting for the reply\n");
    EXPECT_EQ(second, "");  // the second command is not sent
}

}  // namespace
