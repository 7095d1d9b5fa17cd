#include "tools/projector-cli/StateSteps.h"

#include <algorithm>
#include <ctime>

#include "tools/projector-cli/Answer.h"
#include "tools/projector-cli/Request.h"

namespace cli {

namespace {

// A projector's answer ends with CR LF; the echo of a command holds no LF.
const std::string kAnswerEnd = "\r\n";
constexpr Millis kDefaultEvery{1000};

LinkEnd EndOf(const Exchange& reply, const Session& session) {
    if (session.Interrupted()) return LinkEnd::Interrupted;
    if (reply.outcome == Exchange::Outcome::NotSent) return LinkEnd::NotSent;
    if (reply.outcome == Exchange::Outcome::HungUp) return LinkEnd::HungUp;
    return LinkEnd::Ok;
}

// One command and its answer, the reply ending with the answer's CR LF.
Exchange Ask(Session& session, const std::string& bytes, Millis quiet, Millis limit) {
    WaitRule rule{quiet, limit, false};
    rule.endAtMatch = true;
    return session.Send(bytes, kAnswerEnd, rule);
}

// A command's answer, and whether it stands apart from the rest of the
// reply: what followed the command's echo; with a peer taken as without
// echo, what followed the command's own text where the reply holds it, or
// else the whole reply, which may also hold bytes that are not this
// command's (a late answer the port met first after its open).
struct Answered {
    std::string text;
    bool apart = true;
};

std::optional<Answered> AnswerOf(const std::string& bytes, const Exchange& reply) {
    if (!reply.answered) return std::nullopt;
    if (reply.echoed) {
        ReplyParts parts = SplitReply(bytes, reply.received);
        if (!parts.echoComplete || parts.answer.empty()) return std::nullopt;
        return Answered{std::move(parts.answer), true};
    }
    std::string_view text = bytes;
    while (!text.empty() && text.front() == '\r') text.remove_prefix(1);
    while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (const std::size_t at = text.empty() ? std::string::npos : reply.received.rfind(text);
        at != std::string::npos)
        return Answered{reply.received.substr(at + text.size()), true};
    return Answered{reply.received, false};
}

void AddLate(LateBytes& into, const LateBytes& more) {
    if (into.kept.size() < kReplyKept)
        into.kept += more.kept.substr(0, kReplyKept - into.kept.size());
    into.count += more.count;
}

}  // namespace

LinkEnd ReadState(Session& session, Millis quiet, Millis limit, StateReading& reading,
                  LateBytes& late) {
    reading.readAt = std::time(nullptr);
    reading.values.clear();
    for (const protocol::StateItem& item : protocol::kStateItems) {
        const std::string bytes = RequestBytes(std::string(item.query), false);
        const Exchange reply = Ask(session, bytes, quiet, limit);
        AddLate(late, reply.late);
        const LinkEnd end = EndOf(reply, session);
        // An interrupt leaves the items not asked out; after a failed link
        // they get no reply.
        if (end == LinkEnd::Interrupted) return end;
        if (end != LinkEnd::Ok && !(end == LinkEnd::HungUp && reply.receivedBytes > 0)) {
            reading.values.resize(protocol::kStateItems.size());
            return end;
        }
        const auto answer = AnswerOf(bytes, reply);
        reading.values.push_back(answer ? ReadItemValue(item, answer->text, !answer->apart)
                                        : ReadItemValue(item, std::nullopt));
        if (end != LinkEnd::Ok) {
            reading.values.resize(protocol::kStateItems.size());
            return end;
        }
    }
    return LinkEnd::Ok;
}

UntilResult RunUntil(Session& session, const PlanStep& step, Millis quiet, Millis limit,
                     LateBytes& late) {
    UntilResult result;
    const std::string bytes = RequestBytes(step.command, false);
    const Millis every = std::max(step.every.value_or(kDefaultEvery), quiet);
    const auto start = Clock::now();
    const auto deadline = start + step.within.value_or(Millis(0));
    for (;;) {
        const auto tryAt = Clock::now();
        ++result.tries;
        // A try's reply may run past the deadline by one reply wait, no more.
        const auto left = std::chrono::duration_cast<Millis>(std::max(deadline - tryAt, {}));
        const Exchange reply = Ask(session, bytes, quiet, std::min(limit, left + quiet));
        AddLate(late, reply.late);
        result.end = EndOf(reply, session);
        result.received = reply.received;
        result.lastTryReplied = reply.receivedBytes > 0;
        if (result.lastTryReplied) result.anyReply = true;
        const auto answer = AnswerOf(bytes, reply);
        if (answer) result.lastAnswer = answer->text;
        if (answer && ReplyHolds(answer->text, *step.expect)) result.matched = true;
        result.took = std::chrono::duration_cast<Millis>(Clock::now() - start);
        if (result.matched || result.end != LinkEnd::Ok) return result;
        if (tryAt >= deadline) return result;
        const auto next = std::min(tryAt + every, deadline);
        if (const auto now = Clock::now(); next > now)
            AddLate(late, session.Pause(std::chrono::ceil<Millis>(next - now)));
        if (session.HungUp()) {
            result.end = LinkEnd::HungUp;
            return result;
        }
        if (session.Interrupted()) {
            result.end = LinkEnd::Interrupted;
            return result;
        }
    }
}

}  // namespace cli
