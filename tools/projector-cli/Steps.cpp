/*
 * Runs one plan step on an open session and turns what came back into an exit status and a
 * message. RunStep sends until and state steps to RunWaitingStep, handles a wait itself, and for
 * the remaining kinds sends the bytes and has ReplyProblem judge the exchange. Results go out
 * through the reference parameters, filled before the interrupt and link checks, so a step that
 * was cut short still reports its time and bytes. An interrupt outranks a link failure, and a link
 * failure outranks a wrong or missing reply.
 */
#include "tools/projector-cli/Steps.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "tools/projector-cli/ExitStatus.h"
#include "tools/projector-cli/PortList.h"
#include "tools/projector-cli/Request.h"
#include "tools/projector-cli/StateSteps.h"
#include "tools/projector-cli/Text.h"

namespace cli {

namespace {

// Counted in raw bytes before escaping: 120 unprintable bytes become 480 characters, four for each
// \xHH.
constexpr std::size_t kShownText = 120;

// Bytes in one line, for messages: the first kept of count bytes; long ones
// are cut, and the message says how many of how many it shows.
std::string Shown(const std::string& kept, std::uint64_t count) {
    std::string out = "\"" + EscapedText(std::string_view(kept).substr(0, kShownText)) + "\"";
    const std::uint64_t shown = std::min<std::uint64_t>(kept.size(), kShownText);
    // count may exceed what was kept: with 4096 bytes kept of 10000, the message says the first
    // 120 of 10000. At 120 bytes or fewer, all kept, there is no note.
    if (shown < count)
        out += " (the first " + std::to_string(shown) + " of " + std::to_string(count) + " bytes)";
    return out;
}

// Why a reply ended without its text when the limit cut it off mid-flow.
std::string NeverQuiet(const Exchange& reply, Millis limit) {
    if (!reply.neverQuiet) return "";
    return "the line never went quiet (" + std::to_string(reply.receivedBytes) + " bytes within " +
           Ms(limit) + "), ";
}

// A step that waits on the projector: until, or state (its lines and JSON
// go to done).
int RunWaitingStep(const Options& options, const PlanStep& step, Session& session, Millis& took,
                   std::string& problem, std::string& received, LateBytes& late, StepRecord& done) {
    const auto start = Clock::now();
    LinkEnd end;
    int status = kExitOk;
    // The state branch fills status and problem even after a broken link; the checks on end below
    // then take precedence.
    if (step.kind == PlanStep::Kind::State) {
        StateReading reading;
        reading.port = session.Port();
        end = ReadState(session, options.wait, options.limit, reading, late);
        took = std::chrono::duration_cast<Millis>(Clock::now() - start);
        done.state = StateLines(reading);
        done.stateJson = StateJson(reading);
        status = StateStatus(reading);
        problem = StateProblem(reading);
    } else {
        const UntilResult until = RunUntil(session, step, options.wait, options.limit, late);
        end = until.end;
        took = until.took;
        received = until.received;
        done.tries = until.tries;
        // An until step must carry both expect and within, since both are dereferenced here. A run
        // that ended on the link gets its message further down instead.
        if (!until.matched && end == LinkEnd::Ok) {
            status = until.anyReply ? kExitUnexpected : kExitNoReply;
            problem = "the answer did not hold " + Shown(*step.expect, step.expect->size()) +
                      " within " + Ms(*step.within) + ", ";
            // Three cases: no bytes to any try, bytes but never an answer, or an answer with the
            // wrong text. That answer may be from an earlier try, so a silent last try is
            // mentioned.
            if (!until.anyReply)
                problem += "no reply to any try";
            else if (!until.lastAnswer)
                problem += "only the echo of the command came back";
            else
                problem += "last answer " + Shown(*until.lastAnswer, until.lastAnswer->size()) +
                           (until.lastTryReplied ? "" : ", no reply to the last try");
        }
    }
    // The link's end is checked last because it overrides the status worked out above: even a
    // matched until step returns kExitLinkError if its end is HungUp.
    if (end == LinkEnd::Interrupted) return kExitInterrupted;
    if (end == LinkEnd::NotSent) {
        problem = "the command could not be sent";
        return kExitLinkError;
    }
    if (end == LinkEnd::HungUp) {
        problem = kHungUp;
        return kExitLinkError;
    }
    return status;
}

}  // namespace

std::string Ms(Millis ms) { return std::to_string(ms.count()) + " ms"; }

void FinishWrite(Clock::time_point sentAt, std::size_t bytes) {
    // The division rounds down, so 1 ms is added: 1152 bytes take 100 + 1 ms, and with the fixed
    // 60 ms the sleep ends 161 ms after sentAt. If that moment has passed already, there is no
    // delay.
    const auto onTheLine = sentAt + Millis(10 + 50) + Millis(bytes * 10 * 1000 / 115200 + 1);
    std::this_thread::sleep_until(onTheLine);
}

std::string LateNote(const LateBytes& late) {
    if (late.count == 0) return "";
    return "late bytes that belong to no command came first: " + Shown(late.kept, late.count);
}

// What is wrong with a command's reply; empty when nothing is. status gets
// the exit status that goes with it; to names the command (" to *pow=?#")
// or is empty.
std::string ReplyProblem(const Exchange& reply, std::size_t bytes, const std::string& to,
                         const std::optional<std::string>& expect, Millis waited, Millis limit,
                         int& status) {
    status = kExitOk;
    // The order of the tests matters. A request that went out only in part comes first, since no
    // reply to it can be judged; silence comes next, then an echo without an answer, then a wrong
    // answer.
    if (!reply.writeComplete) {
        status = kExitLinkError;
        return "the write did not complete: " + std::to_string(reply.writtenBytes) + " of " +
               std::to_string(bytes) + " bytes went out";
    }
    if (reply.outcome == Exchange::Outcome::NoReply) {
        status = kExitNoReply;
        return "no reply" + to + " within " + Ms(waited);
    }
    // matched is tested too, because the expected text can be found without an answer; such a
    // reply is no problem.
    if (!reply.answered && !reply.matched) {
        status = kExitNoReply;
        const std::string what = reply.echoed
                                     ? std::string("only the echo of the command came back")
                                     : "only part of the echo of the command came back: " +
                                           Shown(reply.received, reply.receivedBytes);
        return to.empty() ? what : "no answer" + to + ": " + what;
    }
    if (!reply.matched) {
        status = kExitUnexpected;
        const std::string got =
            NeverQuiet(reply, limit) + "got " + Shown(reply.received, reply.receivedBytes);
        // Without an expected text there is nothing to quote, so an unmatched reply is described
        // as one that never ended. This test also guards the dereference of expect below.
        if (!expect) return to.empty() ? got : "the reply" + to + " never ended: " + got;
        if (to.empty()) return got;
        return "the reply" + to + " does not hold \"" + Abridged(*expect, kShownText) +
               "\": " + got;
    }
    return "";
}

int RunStep(const Options& options, const PlanStep& step, Session& session, Millis& took,
            std::string& problem, std::string& received, LateBytes& late, StepRecord& done) {
    if (step.kind == PlanStep::Kind::Until || step.kind == PlanStep::Kind::State)
        return RunWaitingStep(options, step, session, took, problem, received, late, done);
    if (step.kind == PlanStep::Kind::Wait) {
        const auto start = Clock::now();
        // Pause hands back whatever arrived meanwhile as late bytes. Only a hang-up fails the step
        // here; a wait cut short by an interrupt also returns kExitOk, so the caller must check
        // for the interrupt itself.
        late = session.Pause(step.wait);
        took = std::chrono::duration_cast<Millis>(Clock::now() - start);
        if (!session.HungUp()) return kExitOk;
        problem = kHungUp;
        return kExitLinkError;
    }
    // A step's own within replaces the general limit and sets the rule's last flag. With a wait of
    // 500 ms and a limit of 5000, within 2000 gives {500, 2000, true}; without it the rule is
    // {500, 5000, false}.
    WaitRule rule{options.wait, step.within.value_or(options.limit), step.within.has_value()};
    const std::string bytes = RequestBytes(step.command, step.kind == PlanStep::Kind::Hex);
    const auto sentAt = Clock::now();
    const Exchange reply = session.Send(bytes, step.expect, rule, step.expectInEcho);
    took = reply.took;
    received = reply.received;
    late = reply.late;
    // Tested before the outcome, so that a reply cut off by an interrupt is not reported as
    // missing or wrong. FinishWrite must run before returning, as the caller may then close the
    // port.
    if (session.Interrupted()) {
        FinishWrite(sentAt, bytes.size());
        return kExitInterrupted;
    }
    if (reply.outcome == Exchange::Outcome::NotSent) {
        problem = "the command could not be sent";
        return kExitLinkError;
    }
    const bool hungUp = reply.outcome == Exchange::Outcome::HungUp;
    int status = kExitOk;
    // The time quoted for silence is the step's within, or else the shorter of wait and limit: 500
    // and 200 give "no reply within 200 ms".
    problem = ReplyProblem(reply, bytes.size(), "", step.expect,
                           step.within.value_or(std::min(options.wait, options.limit)), rule.limit,
                           status);
    // A hang-up after a full write is forgiven if the reply had already satisfied the step. With
    // no bytes at all the hang-up is the whole message; after a bad reply it is appended to it. An
    // incomplete write keeps ReplyProblem's message and status.
    if (hungUp && reply.writeComplete) {
        if (problem.empty() && reply.receivedBytes > 0) return kExitOk;
        problem = problem.empty() || reply.receivedBytes == 0 ? std::string(kHungUp)
                                                              : problem + ", then " + kHungUp;
        return kExitLinkError;
    }
    return status;
}

}  // namespace cli
