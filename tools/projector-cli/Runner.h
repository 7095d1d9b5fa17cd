// The run once the arguments are good: the files checked, the plan read,
// every port run at once on its own thread (the commands, the plan or
// --state), then the summaries and the reports.
#pragma once

#include "tools/projector-cli/Options.h"
#include "tools/projector-cli/Session.h"

namespace cli {

// The program's exit status for the run (the worst of its ports'); start is
// when the program started, for the log's times and the summaries.
int Run(const Options& options, Clock::time_point start);

}  // namespace cli
