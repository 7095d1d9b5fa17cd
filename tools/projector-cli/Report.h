// The reports of a plan's run on one or more ports: JUnit XML for a CI or
// test-management server (one test suite per port, one test case per step)
// and JSON Lines for scripts (one object per step, then one per port). Both
// are written whole or not at all.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "tools/projector-cli/Text.h"

namespace cli {

// One plan step as it ran on one port.
struct StepRecord {
    enum class Result { Passed, Failed, NotRun, Interrupted };
    Result result = Result::NotRun;
    int status = 0;       // the step's exit status: 0, 1, 3, 4 or 130
    int line = 0;         // in the plan file
    std::string kind;     // "send", "hex" or "wait"
    std::string text;     // the step as the plan writes it
    std::string command;  // the command or hex text; empty for a wait
    std::string problem;  // what went wrong, or why it did not run
    std::string reply;    // every byte received for it, as it came
    Millis took{0};
    int tries = 0;          // an until step's tries
    std::string state;      // a state step's "NAME: VALUE" lines
    std::string stateJson;  // and its JSON object
    // Bytes that came meanwhile and belong to no command (an earlier
    // command's late answer): the first ones kept, and their count.
    std::string late;
    std::uint64_t lateBytes = 0;
};

// One port's run of the plan.
struct PortRecord {
    std::string port;
    std::string openError;  // why the port could not be opened; empty when it opened
    // What failed beside the steps once it had opened (a hang-up, the close,
    // its log); empty when nothing did.
    std::string linkProblem;
    int status = 0;  // the port's exit status
    Millis total{0};
    std::vector<StepRecord> steps;
    std::string state;      // --state: the "NAME: VALUE" lines
    std::string stateJson;  // and the JSON object
};

struct RunRecord {
    std::string planFile;
    std::time_t startedAt = 0;  // wall-clock start of the run
    Millis total{0};
    std::vector<PortRecord> ports;
};

// Text for XML 1.0 character data and attribute values: &, <, >, " and '
// as entities; valid UTF-8 kept; control characters, DEL and bytes that
// are not UTF-8 spelled visibly as "\xHH" (XML 1.0 allows none of them).
// lineBreaks keeps LF as it is (character data, not attribute values).
std::string XmlText(std::string_view text, bool lineBreaks = false);

// A JSON string's contents. Names (isBytes false): valid UTF-8 kept, any
// other byte as the character of its value. Line bytes (isBytes true):
// every byte as the character of its value, so that a script gets the
// exact bytes back by encoding the string as Latin-1.
std::string JsonText(std::string_view text, bool isBytes);

std::string JUnitReport(const RunRecord& run);
std::string JsonLinesReport(const RunRecord& run);

// Writes text to a new file beside path, flushes it to the disk and renames
// it over path, so that path holds its old contents or the new ones, never
// a part. A path that is a symbolic link gets the file it leads to
// replaced, or made when it is not there yet; the link stays. Missing
// folders are made. On failure nothing is left behind but the folders made,
// and error says why.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error);

}  // namespace cli
