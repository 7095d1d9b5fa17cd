/*
 * Ranks exit statuses by severity and words the closing lines of plan runs. Summary and
 * PortsSummary each build their own counts and leave the shared shape, verdict and time to
 * SummaryLine. WorseStatus can be folded over several ports, starting from kExitOk.
 */
#include "tools/projector-cli/Summary.h"

#include <cstdio>

#include "tools/projector-cli/ExitStatus.h"
#include "tools/projector-cli/PortList.h"

namespace cli {

namespace {

// "plan FILE" + where + ": " + counts + ": VERDICT (S s)", the shape of
// both summaries.
std::string SummaryLine(const std::string& planFile, const std::string& where,
                        const std::string& counts, bool interrupted, bool passed, Millis total) {
    char seconds[32];
    // One decimal is kept: 1234 ms prints as "1.2 s".
    std::snprintf(seconds, sizeof seconds, "%.1f s", static_cast<double>(total.count()) / 1000.0);
    // Interrupted is tested first, so it wins over passed whatever the status says.
    return "plan " + Printable(planFile) + where + ": " + counts +
           (interrupted ? ": INTERRUPTED"
            : passed    ? ": PASSED"
                        : ": FAILED") +
           " (" + seconds + ")";
}

}  // namespace

int Badness(int status) {
    // The rank is spelled out here so that severity does not depend on the numeric values of the
    // statuses. An unlisted status ranks with an interrupt, as the worst.
    switch (status) {
    case kExitOk:
        return 0;
    case kExitUsage:
        return 1;
    case kExitNoReply:
        return 2;
    case kExitUnexpected:
        return 3;
    case kExitLinkError:
        return 4;
    default:
        return 5;  // kExitInterrupted
    }
}

int WorseStatus(int status, int other) { return Badness(other) > Badness(status) ? other : status; }

std::string Summary(const std::string& planFile, const PlanCount& count, std::size_t steps,
                    int status, Millis total) {
    std::string counts =
        std::to_string(count.passed) + " of " + std::to_string(steps) + " steps passed";
    if (count.failed > 0) counts += ", " + std::to_string(count.failed) + " failed";
    // stepCut is separate from interrupted: an interrupt between two steps changes the verdict but
    // cuts no step.
    if (count.stepCut) counts += ", 1 interrupted";
    if (count.notRun > 0) counts += ", " + std::to_string(count.notRun) + " not run";
    return SummaryLine(planFile, "", counts, count.interrupted, status == kExitOk, total);
}

std::string PortsSummary(const std::string& planFile, std::size_t ports, std::size_t passed,
                         int status, Millis total) {
    std::string counts = std::to_string(passed) + " of " + std::to_string(ports) + " passed";
    // Ports that were interrupted count as failed here too. The test also keeps the unsigned
    // subtraction from wrapping.
    if (passed < ports) counts += ", " + std::to_string(ports - passed) + " failed";
    return SummaryLine(planFile, " on " + std::to_string(ports) + " ports", counts,
                       status == kExitInterrupted, status == kExitOk, total);
}

}  // namespace cli
