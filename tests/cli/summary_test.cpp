// What a run comes to: the worst of several ports' exit statuses, and the
// wording of the summaries of a plan's run on one port and on several.
#include "tools/projector-cli/Summary.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tools/projector-cli/ExitStatus.h"

using namespace cli;

namespace {

// From the worst to the best: an interrupt, a failed link, a wrong reply, no
// reply, a file that failed, success.
const std::vector<int> kWorstFirst = {kExitInterrupted, kExitLinkError, kExitUnexpected,
                                      kExitNoReply,     kExitUsage,     kExitOk};

// Comparing neighbours is enough, because a strict order between each pair of neighbours carries
// over to the whole list.
TEST(Badness, OrdersTheStatusesWorstFirst) {
    // The numbers themselves do not rank the statuses: 1 is worse than 4, and 2 is better than 3.
    // Taking the largest status would therefore give wrong results, which is why Badness exists as
    // a separate scale.
    EXPECT_EQ(kWorstFirst, (std::vector<int>{130, 1, 4, 3, 2, 0}));
    for (std::size_t i = 0; i + 1 < kWorstFirst.size(); ++i)
        EXPECT_GT(Badness(kWorstFirst[i]), Badness(kWorstFirst[i + 1]))
            << kWorstFirst[i] << " against " << kWorstFirst[i + 1];
}

// Tries each pair in both orders, and each status against itself, so the result cannot depend on
// which port is looked at first.
TEST(Badness, TheWorseOfTwoPortsWinsWhicheverComesFirst) {
    for (std::size_t i = 0; i < kWorstFirst.size(); ++i)
        for (std::size_t j = 0; j < kWorstFirst.size(); ++j) {
            // The list runs from worst to best, so the smaller index is the worse status. With i =
            // 4 and j = 1 (statuses 2 and 1) the expected result is kWorstFirst[1], which is 1.
            const int worse = kWorstFirst[std::min(i, j)];
            EXPECT_EQ(WorseStatus(kWorstFirst[i], kWorstFirst[j]), worse)
                << kWorstFirst[i] << ", " << kWorstFirst[j];
        }
}

TEST(Badness, TheWorstOfManyPortsIsTheirStatus) {
    struct Case {
        std::vector<int> ports;
        int status;
    };
    const Case cases[] = {
        {{0}, 0},       {{0, 0, 0}, 0},     {{0, 2, 0}, 2},    {{3, 2, 0}, 3},  {{3, 4, 2}, 4},
        {{4, 1, 3}, 1}, {{1, 130, 0}, 130}, {{2, 3, 3, 2}, 3}, {{130, 0}, 130}, {{0, 0, 1, 0}, 1},
    };
    for (const Case& c : cases) {
        // Success is the least bad status, so it is a neutral start for the fold. The ports {3, 4,
        // 2} take the status from 0 to 3, then to 4, where it stays because 2 is less bad.
        int status = kExitOk;
        for (const int port : c.ports) status = WorseStatus(status, port);
        EXPECT_EQ(status, c.status) << testing::PrintToString(c.ports);
    }
}

struct SummaryCase {
    const char* name;
    // Filled by position: passed, failed, not run, whether the run was interrupted, and whether
    // that cut a step short. With the last flag set the line adds "1 interrupted"; an interrupt
    // between steps changes only the verdict.
    PlanCount count;
    std::size_t steps;
    // The verdict follows this status and not the counts: in a_file_failed both steps passed, yet
    // kExitUsage makes the line end in FAILED.
    int status;
    // Shown in seconds, rounded to one decimal: 9960 becomes 10.0, 50 becomes 0.1 and 3 becomes
    // 0.0.
    long ms;
    const char* line;
};

void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }

class SummaryTest : public testing::TestWithParam<SummaryCase> {};

// Parts whose count is zero are left out of the line, so a run without failures says nothing of
// "failed" or "not run".
TEST_P(SummaryTest, SaysWhatThePlanCameTo) {
    const SummaryCase& c = GetParam();
    EXPECT_EQ(Summary("plans/bench.plan", c.count, c.steps, c.status, Millis(c.ms)), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Wording, SummaryTest,
    testing::Values(
        SummaryCase{"all_passed",
                    {3, 0, 0, false, false},
                    3,
                    kExitOk,
                    1234,
                    "plan plans/bench.plan: 3 of 3 steps passed: PASSED (1.2 s)"},
        SummaryCase{"one_failed",
                    {2, 1, 0, false, false},
                    3,
                    kExitUnexpected,
                    50,
                    "plan plans/bench.plan: 2 of 3 steps passed, 1 failed: FAILED (0.1 s)"},
        SummaryCase{"link_failed",
                    {1, 1, 2, false, false},
                    4,
                    kExitLinkError,
                    9960,
                    "plan plans/bench.plan: 1 of 4 steps passed, 1 failed, 2 not run: FAILED "
                    "(10.0 s)"},
        SummaryCase{"interrupted_midway",
                    {1, 0, 1, true, true},
                    3,
                    kExitInterrupted,
                    0,
                    "plan plans/bench.plan: 1 of 3 steps passed, 1 interrupted, 1 not run: "
                    "INTERRUPTED (0.0 s)"},
        SummaryCase{"interrupted_between",
                    {1, 1, 1, true, false},
                    3,
                    kExitInterrupted,
                    2000,
                    "plan plans/bench.plan: 1 of 3 steps passed, 1 failed, 1 not run: "
                    "INTERRUPTED (2.0 s)"},
        SummaryCase{"never_opened",
                    {0, 0, 2, false, false},
                    2,
                    kExitLinkError,
                    3,
                    "plan plans/bench.plan: 0 of 2 steps passed, 2 not run: FAILED (0.0 s)"},
        SummaryCase{"a_file_failed",
                    {2, 0, 0, false, false},
                    2,
                    kExitUsage,
                    100,
                    "plan plans/bench.plan: 2 of 2 steps passed: FAILED (0.1 s)"}),
    [](const testing::TestParamInfo<SummaryCase>& info) { return std::string(info.param.name); });

// A raw line break in the name would put "PASS.plan" at the start of a line of its own, where it
// could be taken for a result.
TEST(Summary, ShowsAPlanNameThatHoldsAControlCharacterEscaped) {
    const std::string line =
        Summary("a\nPASS.plan", {1, 0, 0, false, false}, 1, kExitOk, Millis(0));
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    // rfind with position 0 can match only at the very start, so this checks that the line begins
    // with "plan a".
    EXPECT_EQ(line.rfind("plan a", 0), 0u) << line;
}

// The failed ports are those that did not pass, 8 - 5 = 3 in the second case, and the part is
// dropped when there are none. After an interrupt a port that did not pass still counts as failed.
TEST(PortsSummary, SaysWhatTheRunOnSeveralPortsCameTo) {
    struct Case {
        std::size_t ports, passed;
        int status;
        long ms;
        const char* line;
    };
    const Case cases[] = {
        {2, 2, kExitOk, 1500, "plan p.plan on 2 ports: 2 of 2 passed: PASSED (1.5 s)"},
        {8, 5, kExitNoReply, 61000,
         "plan p.plan on 8 ports: 5 of 8 passed, 3 failed: FAILED (61.0 s)"},
        {3, 0, kExitLinkError, 10,
         "plan p.plan on 3 ports: 0 of 3 passed, 3 failed: FAILED (0.0 s)"},
        {2, 1, kExitInterrupted, 700,
         "plan p.plan on 2 ports: 1 of 2 passed, 1 failed: INTERRUPTED (0.7 s)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PortsSummary("p.plan", c.ports, c.passed, c.status, Millis(c.ms)), c.line);
}

}  // namespace
