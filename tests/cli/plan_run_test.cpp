// The example plans run by projector-cli against the real projector-sim: they
// pass against a working projector and fail, each with its status, against
// the simulator's faults.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/cli/process.h"
#include "tests/util/process.h"

using clitest::Result;
using clitest::RunCli;
using namespace std::chrono_literals;

namespace {

const std::string kPowerCycle = EXAMPLES_DIR "/power-cycle.plan";
const std::string kQueries = EXAMPLES_DIR "/queries.plan";

// The power-cycle example with its until step bounded by 5 s instead of
// 60 s, for the faults under which the step can never pass: the same plan,
// without a minute of asking for each fault. Empty when the example no
// longer holds the bound it replaces; removed when the test program ends.
struct QuickPlan {
    std::string path;
    ~QuickPlan() {
        if (!path.empty()) std::remove(path.c_str());
    }
};
std::string QuickPowerCycle() {
    std::ifstream in(kPowerCycle);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string bound = "within 60s";
    const std::size_t at = text.find(bound);
    if (at == std::string::npos) return "";
    text.replace(at, bound.size(), "within 5s");
    const std::string path =
        testing::TempDir() + "/power-cycle-quick-" + std::to_string(getpid()) + ".plan";
    std::ofstream(path) << text;
    return path;
}
const QuickPlan kQuickPlan{QuickPowerCycle()};
const std::string& kPowerCycleQuick = kQuickPlan.path;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// Whether a result line ends with its time, " (N ms)", or an until step's
// " (N ms, N tries)".
bool EndsWithItsTime(const std::string& line) {
    const std::size_t open = line.rfind(" (");
    if (open == std::string::npos || !line.ends_with(")")) return false;
    std::string inside = line.substr(open + 2, line.size() - open - 3);
    const auto digits = [](const std::string& text, std::size_t& at) {
        const std::size_t from = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        return at > from;
    };
    std::size_t at = 0;
    if (!digits(inside, at) || inside.compare(at, 3, " ms") != 0) return false;
    at += 3;
    if (at == inside.size()) return true;
    if (inside.compare(at, 2, ", ") != 0) return false;
    at += 2;
    if (!digits(inside, at)) return false;
    const std::string rest = inside.substr(at);
    return rest == " try" || rest == " tries";
}

// Runs a plan against a fresh simulator started with simArgs.
Result RunPlan(const std::string& plan, const std::vector<std::string>& simArgs) {
    testutil::Process sim(PROJECTOR_SIM_PATH, simArgs);
    const std::string device = sim.ReadyLine();
    if (device.empty())
        return Result{-1, "", "the simulator did not start: " + sim.ReadErr(4096, 2s)};
    return RunCli({"--wait", "250", "--plan", plan, device});
}

TEST(PlanRun, TheExamplePlansPassAgainstTheSimulator) {
    for (const std::string& plan : {kPowerCycle, kQueries}) {
        SCOPED_TRACE(plan);
        const Result r = RunPlan(plan, {"--warmup-ms", "500", "--cooldown-ms", "500"});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        const auto lines = Lines(r.out);
        ASSERT_GE(lines.size(), 2u) << r.out;
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            EXPECT_EQ(lines[i].rfind("PASS  step " + std::to_string(i + 1) + ", line ", 0), 0u)
                << lines[i];
            // Its time, and an until step's tries.
            EXPECT_TRUE(EndsWithItsTime(lines[i])) << lines[i];
        }
        const std::string steps = std::to_string(lines.size() - 1);
        EXPECT_EQ(
            lines.back().rfind(
                "plan " + plan + ": " + steps + " of " + steps + " steps passed: PASSED (", 0),
            0u)
            << lines.back();
    }
}

struct FaultCase {
    const char* name;
    std::string plan;
    std::vector<std::string> simArgs;
    int exitCode;
    std::vector<std::string> output;  // texts the output must hold
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class PlanFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(PlanFaultTest, FailsWithItsStatus) {
    const FaultCase& c = GetParam();
    ASSERT_FALSE(c.plan.empty()) << "the power-cycle example has no \"within 60s\" to bound";
    const Result r = RunPlan(c.plan, c.simArgs);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    for (const std::string& text : c.output)
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    EXPECT_NE(r.out.find(": FAILED ("), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PlanFaultTest,
    testing::Values(
        // The until step asks for its whole "within" (5 s in the quick copy)
        // on a projector that says nothing.
        FaultCase{"Silent",
                  kPowerCycleQuick,
                  {"--silent"},
                  3,
                  {"FAIL  step 1, line 7: send \"*pow=on#\" expect \"*POW=ON#\" (",
                   "): no reply within 250 ms",
                   "FAIL  step 2, line 8: until \"*sour=?#\" expect \"*SOUR=\" within 5000ms "
                   "every 1000ms (",
                   "0 of 5 steps passed, 5 failed"}},
        FaultCase{"Stall",
                  kPowerCycleQuick,
                  {"--stall"},
                  3,
                  {"): no reply within 250 ms", "0 of 5 steps passed"}},
        FaultCase{"StallAfterTheFirstCommand",
                  kPowerCycleQuick,
                  {"--warmup-ms", "500", "--stall-after", "1"},
                  3,
                  {"PASS  step 1,", "FAIL  step 2, line 8: until",
                   "FAIL  step 3, line 9: send \"*pow=?#\" expect \"ON\" (",
                   "1 of 5 steps passed, 4 failed"}},
        FaultCase{"HangUp",
                  kPowerCycle,
                  {"--warmup-ms", "500", "--hangup-after", "1"},
                  1,
                  // The hang-up comes while step 1 or step 2 waits.
                  {"PASS  step 1,", "the link failed",
                   "SKIP  step 3, line 9: send \"*pow=?#\" expect \"ON\": not run, the link failed",
                   "1 of 5 steps passed"}},
        // A failed link gives its status also after a step that failed otherwise.
        FaultCase{"HangUpAfterAFailedStep",
                  kQueries,
                  {"--warmup-ms", "60000", "--hangup-after", "3"},
                  1,
                  {"PASS  step 3,", "FAIL  step 4, line 7: send \"*sour=?#\" expect \"*SOUR=\" (",
                   "Block item", "SKIP  step 6, line 9:", "the link failed"}},
        // A warm-up longer than the until step's bound: the until fails, and
        // so does the switch-off that the warming projector refuses.
        FaultCase{
            "BlockedDuringWarmUp",
            kPowerCycleQuick,
            {"--warmup-ms", "600000"},
            4,
            {"FAIL  step 2, line 8: until \"*sour=?#\" expect \"*SOUR=\" within 5000ms "
             "every 1000ms (",
             "): the answer did not hold \"*SOUR=\" within 5000 ms, last answer "
             "\"Block item\\r\\n\"",
             "PASS  step 3,", "PASS  step 4,",
             "FAIL  step 5, line 11: send \"*pow=off#\" expect \"*POW=OFF#\" (",
             "): got \"\\r>\\0*pow=off#\\rBlock item\\r\\n\"", "3 of 5 steps passed, 2 failed"}},
        FaultCase{"QueriesBlockedDuringWarmUp",
                  kQueries,
                  {"--warmup-ms", "60000"},
                  4,
                  {"PASS  step 3,", "FAIL  step 4, line 7: send \"*sour=?#\" expect \"*SOUR=\" (",
                   "PASS  step 9,", "PASS  step 10,", "5 of 12 steps passed, 7 failed"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlanRun, ABadPlanIsRefusedBeforeThePortIsOpened) {
    const std::string path = testing::TempDir() + "/bad-" + std::to_string(getpid()) + ".plan";
    std::ofstream(path) << "# fine so far\nsend *pow=on#\nsend *pow=?# expect\n";
    const Result r = RunCli({"--plan", path, "/dev/pts/no-such-port"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "projector-cli: " + path + ":3: 'expect' needs a text\n");
    EXPECT_EQ(r.out, "");
    std::remove(path.c_str());
}

TEST(PlanRun, AStepWithinATimeWaitsForItsTextPastTheQuietWait) {
    // With --delay-ms 600 the answer comes long after the echo; "within" holds
    // the step open for it although --wait is much shorter.
    const std::string path = testing::TempDir() + "/within-" + std::to_string(getpid()) + ".plan";
    std::ofstream(path)
        << "send *pow=?# expect *POW=OFF# within 5s\nsend *pow=?# expect *POW=OFF#\n";
    testutil::Process sim(PROJECTOR_SIM_PATH, {"--delay-ms", "600"});
    const std::string device = sim.ReadyLine();
    ASSERT_FALSE(device.empty());
    const Result r = RunCli({"--wait", "100", "--plan", path, device});
    // Step 2 gets only the first CR of its echo within the wait: no answer.
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("PASS  step 1, line 1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("FAIL  step 2, line 2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("only part of the echo of the command came back"), std::string::npos)
        << r.out;
    std::remove(path.c_str());
}

}  // namespace
