// An interrupt (SIGINT, SIGTERM, SIGHUP) or a standard output whose reader
// went away, while projector-cli runs: the port is closed, a plan's summary
// marks the interrupted step, the log ends with a closing line, the reports
// are written, and the status is 130.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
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
    const std::string plan = log + ".plan", junit = log + ".xml", json = log + ".jsonl";
    std::ofstream(plan) << c.plan;
    const Result r = clitest::RunCliWith(
        {"--wait", "200", "--plan", plan, pty.SlavePath(), "--log", log, "--junit", junit, "--json",
         json},
        [&](testutil::Process& cli) {
            pty.ReadFromStart(c.request, 10s);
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
    const std::string sig = c.signal == SIGINT   ? "SIGINT"
                            : c.signal == SIGHUP ? "SIGHUP"
                                                 : "SIGTERM";
    EXPECT_NE(text.find("# port closed\n"), std::string::npos) << text;
    const std::string closing = "# interrupted (" + sig + "); the run ends\n";
    ASSERT_GE(text.size(), closing.size());
    EXPECT_EQ(text.substr(text.size() - closing.size()), closing) << text;
    EXPECT_NE(Contents(junit).find("type=\"interrupted\""), std::string::npos) << Contents(junit);
    EXPECT_NE(Contents(json).find("\"result\":\"interrupted\""), std::string::npos)
        << Contents(json);
    for (const std::string& file : {log, plan, junit, json}) std::remove(file.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CliInterrupt,
    testing::Values(Case{"SigintWhileAwaitingAReply", SIGINT,
                         "send *a#\nsend *b# expect X within 60s\nsend *c#\n", 5,
                         "STOP  step 2, line 2: send \"*b#\" expect \"X\" within 60000ms ("},
                    Case{"SigtermDuringAWait", SIGTERM, "send *a#\nwait 60s\nsend *c#\n", 5,
                         "STOP  step 2, line 2: wait 60000ms ("},
                    Case{"SighupWhileAwaitingAReply", SIGHUP,
                         "send *a#\nsend *b# expect X within 60s\nsend *c#\n", 5,
                         "STOP  step 2, line 2: send \"*b#\" expect \"X\" within 60000ms ("}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a plan: the run ends after the command under way, with 130.
TEST(CliInterruptCommands, EndsAfterTheCommandUnderWay) {
    testutil::Pty pty;
    std::string second;
    const Result r = clitest::RunCliWith(
        {"--wait", "60s", pty.SlavePath(), "*a#", "*b#"},
        [&](testutil::Process& cli) {
            pty.ReadFromStart(5, 10s);
            std::this_thread::sleep_for(300ms);
            cli.Signal(SIGINT);
            second = pty.ReadUntilQuiet(500ms, 3s);
        },
        clitest::Start{{}, 60s, ""});
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_EQ(r.err, "projector-cli: *a#: interrupted (SIGINT) while waiting for the reply\n");
    EXPECT_EQ(second, "");  // the second command is not sent
}

// Standard output's reader goes away (`projector-cli ... | head -1`) before
// the first result line: no death by SIGPIPE; the run stops as for an
// interrupt, says why on standard error, and still writes its log and
// reports.
TEST(CliClosedOutput, StopsTheRunAndStillWritesTheLogAndTheReports) {
    const std::string base = testing::TempDir() + "/cli-closed-" + std::to_string(getpid());
    const std::string fifo = base + ".out", log = base + ".log", plan = base + ".plan",
                      junit = base + ".xml", json = base + ".jsonl";
    std::ofstream(plan) << "send *a#\nsend *b#\nsend *c#\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;  // after the port
        std::string err;                // the first line on standard error
    } cases[] = {
        {"Plan",
         {"--plan", plan, "--junit", junit, "--json", json},
         "projector-cli: writing to standard output failed: Broken pipe (its reader went away)\n"},
        {"Commands",
         {"*a#", "*b#"},
         "projector-cli: *a#: interrupted (standard output closed) while waiting for the reply\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& file : {fifo, log, junit, json}) std::remove(file.c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // The reader the program's standard output is opened against.
        int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        testutil::Pty pty;
        std::vector<std::string> args{"--wait", "300", pty.SlavePath(), "--log", log};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string rest;
        const Result r = clitest::RunCliWith(
            args,
            [&](testutil::Process&) {
                pty.ReadFromStart(5, 10s);
                close(reader);  // the program runs, its output opened: the reader goes
                reader = -1;
                pty.Write("*A#\r\n");
                rest = pty.ReadUntilQuiet(1s, 5s);
            },
            clitest::Start{{}, 60s, fifo});
        if (reader >= 0) close(reader);
        EXPECT_EQ(r.exitCode, 130) << r.err;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err) << r.err;
        EXPECT_NE(r.err.find("writing to standard output failed: Broken pipe"), std::string::npos)
            << r.err;
        // The run stopped after the first reply: nothing else was sent.
        EXPECT_EQ(rest, "");
        const std::string text = Contents(log);
        const std::string closing = "# interrupted (standard output closed); the run ends\n";
        ASSERT_GE(text.size(), closing.size()) << text;
        EXPECT_EQ(text.substr(text.size() - closing.size()), closing) << text;
        if (c.args[0] == "--plan") {
            const std::string report = Contents(json);
            EXPECT_NE(report.find("\"step\":1,"), std::string::npos) << report;
            // Step 1 passed (its line was what could not be written); the
            // rest were not started.
            EXPECT_NE(report.find("\"result\":\"passed\""), std::string::npos) << report;
            EXPECT_NE(report.find("\"step\":3,"), std::string::npos) << report;
            EXPECT_NE(report.find("\"result\":\"not run\",\"status\":0,\"ms\":0,\"problem\":"
                                  "\"not run, interrupted\""),
                      std::string::npos)
                << report;
            EXPECT_NE(Contents(junit).find("<skipped"), std::string::npos);
        }
    }
    for (const std::string& file : {fifo, log, plan, junit, json}) std::remove(file.c_str());
}

}  // namespace
