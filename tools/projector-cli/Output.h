// What projector-cli writes: the results to standard output (written at
// once, each line whole), its messages to standard error, and the reports
// at the end of the run.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "tools/projector-cli/Options.h"
#include "tools/projector-cli/Report.h"

namespace cli {

// A standard stream the caller left closed is opened on /dev/null, and on
// Windows standard output takes reply bytes as they are; false when
// standard output was closed (said on standard error).
bool PrepareStandardStreams();

// "projector-cli: MESSAGE" and the hint to --help; status 2.
int UsageError(const std::string& message);
// A file that cannot serve (the plan, the log, the trace); status 2.
int FileError(const std::string& message);

// Writes to standard output at once. One whose reader went away (`| head -1`)
// stops the run as an interrupt does, so that the log and the reports are
// still written; ResultsWritten says so at the end.
void WriteOut(const std::string& text);

// One received block as the console shows it: its hex line, then its text.
void PrintBlock(const unsigned char* data, std::size_t length);

// Where a port's result lines go: each line is written whole under one lock,
// so that the lines of ports run at once never mix; with several ports each
// starts with the port's name.
class Printer {
public:
    Printer(std::mutex& lock, std::string prefix) : lock_(lock), prefix_(std::move(prefix)) {}
    void Line(const std::string& text) const;

private:
    std::mutex& lock_;
    std::string prefix_;
};

// Writes the reports the options ask for (with --state its lines and JSON);
// false when one could not be.
bool WriteReports(const Options& options, const RunRecord& run);

// Results that did not reach standard output (a full disk, say) are no
// success: said once at the end, status 2 unless a failure came first.
int ResultsWritten(int status);

}  // namespace cli
