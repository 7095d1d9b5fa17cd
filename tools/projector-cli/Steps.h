// One command or plan step on the link, and what its message says when its
// reply is not what it should be.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "tools/projector-cli/Options.h"
#include "tools/projector-cli/Plan.h"
#include "tools/projector-cli/Report.h"
#include "tools/projector-cli/Session.h"

namespace cli {

// A hang-up of the line: the far end (the device, or a device server)
// closed it.
inline constexpr const char* kHungUp = "the line was hung up (the device or server closed it)";

// How much of a command a message shows.
inline constexpr std::size_t kShownCommand = 60;

// "N ms".
std::string Ms(Millis ms);

// An interrupt ends the wait for a reply, not the write: the request handed
// to the link at sentAt is let out whole (a close check of up to 10 ms
// before the write, then the bytes at 115200 baud, ten bits each) before the
// port is closed.
void FinishWrite(Clock::time_point sentAt, std::size_t bytes);

// The late bytes that came during a command or a wait, for its message;
// empty when none came.
std::string LateNote(const LateBytes& late);

// What is wrong with a command's reply; empty when nothing is. status gets
// the exit status that goes with it; to names the command (" to *pow=?#")
// or is empty.
std::string ReplyProblem(const Exchange& reply, std::size_t bytes, const std::string& to,
                         const std::optional<std::string>& expect, Millis waited, Millis limit,
                         int& status);

// Runs one plan step; problem says what went wrong when the status is not 0,
// received is every byte that came for it, late what came that belongs to
// no command; a state step's lines and JSON, an until step's tries go to done.
int RunStep(const Options& options, const PlanStep& step, Session& session, Millis& took,
            std::string& problem, std::string& received, LateBytes& late, StepRecord& done);

}  // namespace cli
