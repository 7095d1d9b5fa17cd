// A bench test plan: one step a line.
//
//   # a comment (a line whose first character that is not blank is "#")
//   send COMMAND [expect TEXT | expect-echo TEXT] [within TIME]
//   hex HEXTEXT [expect TEXT | expect-echo TEXT] [within TIME]
//   wait TIME
//   until COMMAND expect TEXT within TIME [every TIME]
//   state
//
// "send" frames COMMAND by CR as the console's command box does; "hex" sends
// a hex text as the console's buttons do. A word with blanks is written in
// double quotes ("Block item"); inside them \" and \\ stand for " and \.
// TIME is 500, 500ms or 6s. "expect" looks for TEXT in the answer (what
// follows the command's echo), "expect-echo" in the echo and the answer.
// "until" sends COMMAND, and again every TIME (1s unless given), until its
// answer holds TEXT or "within" runs out. "state" reads every item of the
// projector's state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tools/projector-cli/Text.h"

namespace cli {

struct PlanStep {
    enum class Kind { Send, Hex, Wait, Until, State };
    Kind kind = Kind::Send;
    int line = 0;         // line number in the plan file, from 1
    std::string command;  // Send: the command; Hex: the hex text
    std::optional<std::string> expect;
    bool expectInEcho = false;     // "expect-echo": the echo counts too
    std::optional<Millis> within;  // the step's time limit for its reply
    Millis wait{0};                // Wait: how long
    std::optional<Millis> every;   // Until: the time from one try to the next
};

// The step as the plan would write it, for the result lines.
std::string Describe(const PlanStep& step);

// Raw bytes in one line for a message: spelled out as EscapedText does, and
// when longer than max bytes, cut there with the whole length after it.
std::string Abridged(std::string_view bytes, std::size_t max);

struct ParsedPlan {
    std::vector<PlanStep> steps;
    // "LINE: what is wrong", or "the plan has no steps"; empty when the plan
    // is good
    std::string error;
};

ParsedPlan ParsePlan(std::string_view text);

}  // namespace cli
