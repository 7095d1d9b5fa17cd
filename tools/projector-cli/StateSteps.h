// What waits on the projector rather than on the clock: the reading of its
// state (--state, a plan's "state" step) and a plan's "until" step.
#pragma once

#include <optional>
#include <string>

#include "tools/projector-cli/Plan.h"
#include "tools/projector-cli/Session.h"
#include "tools/projector-cli/State.h"

namespace cli {

// How a reading or an until step ended on the link.
enum class LinkEnd { Ok, NotSent, HungUp, Interrupted };

// Sends every query of protocol::kStateItems in turn and reads each answer
// (it ends with CR LF, or else as the reply's wait ends it). quiet and limit
// are --wait and --limit. After a failed link the items left read no reply;
// an interrupt leaves them out of the reading.
// Bytes that came and belong to no query are added to late.
LinkEnd ReadState(Session& session, Millis quiet, Millis limit, StateReading& reading,
                  LateBytes& late);

struct UntilResult {
    LinkEnd end = LinkEnd::Ok;
    bool matched = false;
    bool anyReply = false;        // some try got bytes back
    bool lastTryReplied = false;  // the last try did
    int tries = 0;
    Millis took{0};        // from the first send to the answer that held TEXT, or to the end
    std::string received;  // the last try's reply
    std::optional<std::string> lastAnswer;  // the latest answer any try got
};

// A plan's until step: sends the command, and again every step.every (1 s
// unless given; never sooner than quiet after the last send), until its
// answer holds step.expect. The last try is sent when step.within runs out.
// Bytes that came and belong to no try are added to late.
UntilResult RunUntil(Session& session, const PlanStep& step, Millis quiet, Millis limit,
                     LateBytes& late);

}  // namespace cli
