// What a run came to: the worst of several ports' exit statuses, and the
// summary lines of a plan's run on one port and on several.
#pragma once

#include <cstddef>
#include <string>

#include "tools/projector-cli/Text.h"

namespace cli {

// What a plan's run came to.
struct PlanCount {
    std::size_t passed = 0, failed = 0, notRun = 0;
    bool interrupted = false;  // the run was
    bool stepCut = false;      // a step was, midway
};

// How bad an exit status is, for the worst of several ports: an interrupt,
// then a failed link, a wrong reply, no reply, a file that failed, success.
int Badness(int status);

// The worse of two exit statuses; the first when they are as bad.
int WorseStatus(int status, int other);

// The summary line of a plan's run on one port:
// "plan FILE: P of N steps passed[, F failed][, 1 interrupted][, R not run]: VERDICT (S s)".
std::string Summary(const std::string& planFile, const PlanCount& count, std::size_t steps,
                    int status, Millis total);

// The closing line of a plan's run on several ports:
// "plan FILE on N ports: P of N passed[, F failed]: VERDICT (S s)".
std::string PortsSummary(const std::string& planFile, std::size_t ports, std::size_t passed,
                         int status, Millis total);

}  // namespace cli
