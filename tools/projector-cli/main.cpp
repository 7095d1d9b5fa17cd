// projector-cli: sends projector commands over TComm32 and prints the replies
// as the console shows them (a hex line and a trimmed text line per block);
// checks replies against expected texts, runs bench test plans, logs the
// line, and lists the ports.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "protocol/HexText.h"
#include "tools/projector-cli/Files.h"
#include "tools/projector-cli/Interrupt.h"
#include "tools/projector-cli/LineLog.h"
#include "tools/projector-cli/Options.h"
#include "tools/projector-cli/Plan.h"
#include "tools/projector-cli/PortList.h"
#include "tools/projector-cli/Report.h"
#include "tools/projector-cli/Request.h"
#include "tools/projector-cli/Session.h"
#include "tools/projector-cli/State.h"
#include "tools/projector-cli/StateSteps.h"
#include "tools/projector-cli/Text.h"

#ifndef PROJECTOR_VERSION
#error "PROJECTOR_VERSION is set by the build (CMakeLists.txt, project VERSION)"
#endif

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

using namespace cli;

// A hang-up of the line: the far end (the device, or a device server)
// closed it.
constexpr const char* kHungUp = "the line was hung up (the device or server closed it)";

// Exit statuses (and kExitInterrupted).
constexpr int kExitOk = 0;
constexpr int kExitLinkError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoReply = 3;
constexpr int kExitUnexpected = 4;

// How much of a command, an expected text or a reply a message shows.
constexpr std::size_t kShownCommand = 60;
constexpr std::size_t kShownText = 120;

// Messages name files and ports as given; Printable keeps a control character
// in a name from faking a line or reaching the terminal.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "projector-cli: %s\nTry 'projector-cli --help'.\n",
                 Printable(message).c_str());
    return kExitUsage;
}

// A file that cannot serve (the plan, the log, the trace), status 2.
int FileError(const std::string& message) {
    std::fprintf(stderr, "projector-cli: %s\n", Printable(message).c_str());
    return kExitUsage;
}

// Writes to standard output at once. One whose reader went away (`| head -1`)
// stops the run as an interrupt does, so that the log and the reports are
// still written; ResultsWritten says so at the end.
std::atomic<int> stdoutError{0};  // the first write's failure, for the end

void WriteOut(const std::string& text) {
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (std::fflush(stdout) == 0 && written) return;
    int none = 0;
    stdoutError.compare_exchange_strong(none, errno);
    if (errno == EPIPE) StandardOutputClosed();
}

// One received block as the console shows it: its hex line, then its text.
// A CR or LF inside the text is written \r or \n, so that a block is always
// two lines (the echo and the answer often come in one block).
void PrintBlock(const unsigned char* data, std::size_t length) {
    std::string out = protocol::HexLine(data, length) + '\n';
    for (const char c : protocol::ReplyText(data, length))
        out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    out += '\n';
    WriteOut(out);
}

// Bytes in one line, for messages: the first kept of count bytes; long ones
// are cut, and the message says how many of how many it shows.
std::string Shown(const std::string& kept, std::uint64_t count) {
    std::string out = "\"" + EscapedText(std::string_view(kept).substr(0, kShownText)) + "\"";
    const std::uint64_t shown = std::min<std::uint64_t>(kept.size(), kShownText);
    if (shown < count)
        out += " (the first " + std::to_string(shown) + " of " + std::to_string(count) + " bytes)";
    return out;
}

std::string Ms(Millis ms) { return std::to_string(ms.count()) + " ms"; }

// An interrupt ends the wait for a reply, not the write: the request handed
// to the link at sentAt is let out whole (a close check of up to 10 ms
// before the write, then the bytes at 115200 baud, ten bits each) before the
// port is closed.
void FinishWrite(Clock::time_point sentAt, std::size_t bytes) {
    const auto onTheLine = sentAt + Millis(10 + 50) + Millis(bytes * 10 * 1000 / 115200 + 1);
    std::this_thread::sleep_until(onTheLine);
}

// Why a reply ended without its text when the limit cut it off mid-flow.
std::string NeverQuiet(const Exchange& reply, Millis limit) {
    if (!reply.neverQuiet) return "";
    return "the line never went quiet (" + std::to_string(reply.receivedBytes) + " bytes within " +
           Ms(limit) + "), ";
}

// The late bytes that came during a command or a wait, for its message.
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
    if (!reply.writeComplete) {
        status = kExitLinkError;
        return "the write did not complete: " + std::to_string(reply.writtenBytes) + " of " +
               std::to_string(bytes) + " bytes went out";
    }
    if (reply.outcome == Exchange::Outcome::NoReply) {
        status = kExitNoReply;
        return "no reply" + to + " within " + Ms(waited);
    }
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
        if (to.empty()) return got;
        return "the reply" + to + " does not hold \"" + Abridged(*expect, kShownText) +
               "\": " + got;
    }
    return "";
}

// Runs the COMMANDs given on the command line.
int RunCommands(const Options& options, Session& session, const InterruptWatch& interrupt) {
    int status = kExitOk;
    WaitRule rule{options.wait, options.limit, false};
    for (const Command& command : options.commands) {
        // An interrupt between two commands: the next one is not sent.
        if (interrupt.Fired()) return kExitInterrupted;
        const std::string bytes = RequestBytes(command.text, options.hex);
        const auto sentAt = Clock::now();
        const Exchange reply = session.Send(bytes, command.expect, rule, command.expectInEcho);
        const std::string shown = Abridged(command.text, kShownCommand);
        if (reply.late.count > 0)
            std::fprintf(stderr, "projector-cli: %s: %s\n", shown.c_str(),
                         LateNote(reply.late).c_str());
        if (interrupt.Fired()) {
            FinishWrite(sentAt, bytes.size());
            std::fprintf(stderr,
                         "projector-cli: %s: interrupted (%s) while waiting for the reply\n",
                         shown.c_str(), interrupt.What());
            return kExitInterrupted;
        }
        if (reply.outcome == Exchange::Outcome::NotSent) {
            std::fprintf(stderr, "projector-cli: %s: the command could not be sent\n",
                         Printable(options.port).c_str());
            return kExitLinkError;
        }
        if (reply.outcome == Exchange::Outcome::HungUp && reply.writeComplete) break;
        int replyStatus = kExitOk;
        const std::string problem =
            ReplyProblem(reply, bytes.size(), " to " + shown, command.expect,
                         std::min(options.wait, options.limit), options.limit, replyStatus);
        if (problem.empty()) continue;
        std::fprintf(stderr, "projector-cli: %s\n", problem.c_str());
        if (status == kExitOk || replyStatus == kExitLinkError) status = replyStatus;
        if (replyStatus == kExitLinkError) return status;
    }
    return status;
}

// What a plan's run came to.
struct PlanCount {
    std::size_t passed = 0, failed = 0, notRun = 0;
    bool interrupted = false;  // the run was
    bool stepCut = false;      // a step was, midway
};

// Where a port's result lines go: each line is written whole under one lock,
// so that the lines of ports run at once never mix; with several ports each
// starts with the port's name.
class Printer {
public:
    Printer(std::mutex& lock, std::string prefix) : lock_(lock), prefix_(std::move(prefix)) {}
    void Line(const std::string& text) const {
        const std::string line = prefix_ + text + '\n';
        const std::lock_guard hold(lock_);
        WriteOut(line);
    }

private:
    std::mutex& lock_;
    std::string prefix_;
};

// A step that waits on the projector: until, or state (its lines and JSON
// go to done).
int RunWaitingStep(const Options& options, const PlanStep& step, Session& session, Millis& took,
                   std::string& problem, std::string& received, LateBytes& late, StepRecord& done) {
    const auto start = Clock::now();
    LinkEnd end;
    int status = kExitOk;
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
        if (!until.matched && end == LinkEnd::Ok) {
            status = until.anyReply ? kExitUnexpected : kExitNoReply;
            problem = "the answer did not hold " + Shown(*step.expect, step.expect->size()) +
                      " within " + Ms(*step.within) + ", ";
            if (!until.anyReply)
                problem += "no reply to any try";
            else if (!until.lastAnswer)
                problem += "only the echo of the command came back";
            else
                problem += "last answer " + Shown(*until.lastAnswer, until.lastAnswer->size()) +
                           (until.lastTryReplied ? "" : ", no reply to the last try");
        }
    }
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

// Runs one plan step; problem says what went wrong when the status is not 0,
// received is every byte that came for it, late what came that belongs to
// no command.
int RunStep(const Options& options, const PlanStep& step, Session& session, Millis& took,
            std::string& problem, std::string& received, LateBytes& late, StepRecord& done) {
    if (step.kind == PlanStep::Kind::Until || step.kind == PlanStep::Kind::State)
        return RunWaitingStep(options, step, session, took, problem, received, late, done);
    if (step.kind == PlanStep::Kind::Wait) {
        const auto start = Clock::now();
        late = session.Pause(step.wait);
        took = std::chrono::duration_cast<Millis>(Clock::now() - start);
        if (!session.HungUp()) return kExitOk;
        problem = kHungUp;
        return kExitLinkError;
    }
    WaitRule rule{options.wait, step.within.value_or(options.limit), step.within.has_value()};
    const std::string bytes = RequestBytes(step.command, step.kind == PlanStep::Kind::Hex);
    const auto sentAt = Clock::now();
    const Exchange reply = session.Send(bytes, step.expect, rule, step.expectInEcho);
    took = reply.took;
    received = reply.received;
    late = reply.late;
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
    problem = ReplyProblem(reply, bytes.size(), "", step.expect,
                           step.within.value_or(std::min(options.wait, options.limit)), rule.limit,
                           status);
    if (hungUp && reply.writeComplete) {
        if (problem.empty() && reply.receivedBytes > 0) return kExitOk;
        problem = problem.empty() || reply.receivedBytes == 0 ? std::string(kHungUp)
                                                              : problem + ", then " + kHungUp;
        return kExitLinkError;
    }
    return status;
}

const char* KindName(PlanStep::Kind kind) {
    switch (kind) {
    case PlanStep::Kind::Send:
        return "send";
    case PlanStep::Kind::Hex:
        return "hex";
    case PlanStep::Kind::Wait:
        return "wait";
    case PlanStep::Kind::Until:
        return "until";
    case PlanStep::Kind::State:
        return "state";
    }
    return "";
}

// The plan's steps, none of them run yet.
std::vector<StepRecord> NotRunSteps(const std::vector<PlanStep>& steps, const std::string& why) {
    std::vector<StepRecord> records;
    for (const PlanStep& step : steps)
        records.push_back({StepRecord::Result::NotRun, 0, step.line, KindName(step.kind),
                           Describe(step), step.command, why, "", Millis(0), 0, "", "", "", 0});
    return records;
}

// The summary line of a plan's run on one port.
std::string Summary(const std::string& planFile, const PlanCount& count, std::size_t steps,
                    int status, Millis total) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", static_cast<double>(total.count()) / 1000.0);
    std::string summary = "plan " + Printable(planFile) + ": " + std::to_string(count.passed) +
                          " of " + std::to_string(steps) + " steps passed";
    if (count.failed > 0) summary += ", " + std::to_string(count.failed) + " failed";
    if (count.stepCut) summary += ", 1 interrupted";
    if (count.notRun > 0) summary += ", " + std::to_string(count.notRun) + " not run";
    summary += count.interrupted ? ": INTERRUPTED" : status == kExitOk ? ": PASSED" : ": FAILED";
    return summary + " (" + seconds + ")";
}

// Runs a plan: one result line per step; the summary and every step's
// record go to record.
int RunPlan(const Options& options, const std::vector<PlanStep>& steps, Session& session,
            LineLog* log, const InterruptWatch& interrupt, const Printer& print, PortRecord& record,
            std::string& summary) {
    int status = kExitOk;
    bool linkFailed = false;  // a command could not be sent
    PlanCount count;
    const auto planStart = Clock::now();
    record.steps = NotRunSteps(steps, "");
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const PlanStep& step = steps[i];
        StepRecord& done = record.steps[i];
        const std::string head = "step " + std::to_string(i + 1) + ", line " +
                                 std::to_string(step.line) + ": " + done.text;
        // An interrupt between two steps (a closed standard output, say):
        // the next one is not started.
        if (interrupt.Fired()) count.interrupted = true;
        if (count.interrupted || linkFailed || session.HungUp()) {
            done.problem =
                std::string("not run, ") + (count.interrupted ? "interrupted" : "the link failed");
            print.Line("SKIP  " + head + ": " + done.problem);
            ++count.notRun;
            continue;
        }
        if (log) log->Note(Clock::now(), head);
        std::string problem, received;
        LateBytes late;
        Millis took{0};
        int stepStatus = RunStep(options, step, session, took, problem, received, late, done);
        const std::string tries =
            step.kind == PlanStep::Kind::Until
                ? ", " + std::to_string(done.tries) + (done.tries == 1 ? " try" : " tries")
                : "";
        const std::string lateNote = late.count > 0 ? "; " + LateNote(late) : "";
        // An interrupt during a wait ends the wait; the step did not run out.
        if (interrupt.Fired()) stepStatus = kExitInterrupted;
        if (stepStatus == kExitInterrupted) {
            problem = std::string("interrupted (") + interrupt.What() + ")";
            print.Line("STOP  " + head + " (" + Ms(took) + tries + "): " + problem + lateNote);
            count.interrupted = count.stepCut = true;
            done.result = StepRecord::Result::Interrupted;
        } else if (stepStatus == kExitOk) {
            print.Line("PASS  " + head + " (" + Ms(took) + tries + ")" + lateNote);
            ++count.passed;
            done.result = StepRecord::Result::Passed;
        } else {
            print.Line("FAIL  " + head + " (" + Ms(took) + tries + "): " + problem + lateNote);
            ++count.failed;
            if (status == kExitOk) status = stepStatus;
            done.result = StepRecord::Result::Failed;
        }
        done.status = stepStatus;
        done.took = took;
        done.problem = problem;
        done.reply = std::move(received);
        done.late = std::move(late.kept);
        done.lateBytes = late.count;
        // A state step's reading, under its result line and in the log.
        for (std::size_t at = 0, end; (end = done.state.find('\n', at)) != std::string::npos;
             at = end + 1) {
            const std::string line = done.state.substr(at, end - at);
            print.Line("      " + line);
            if (log) log->Note(Clock::now(), "state: " + line);
        }
        if (log && stepStatus != kExitOk)
            log->Note(Clock::now(), (count.interrupted ? "STOP: " : "FAIL: ") + problem);
        if (stepStatus == kExitLinkError) linkFailed = true;
    }
    if (linkFailed || session.HungUp()) status = kExitLinkError;
    if (count.interrupted) status = kExitInterrupted;
    const auto total = std::chrono::duration_cast<Millis>(Clock::now() - planStart);
    summary = Summary(options.planFile, count, steps.size(), status, total);
    return status;
}

// --state on one port: the reading goes to record, its lines also to the log.
int RunState(const Options& options, Session& session, LineLog* log,
             const InterruptWatch& interrupt, PortRecord& record) {
    StateReading reading;
    reading.port = record.port;
    LateBytes late;  // logged by the session
    const LinkEnd end = ReadState(session, options.wait, options.limit, reading, late);
    record.state = StateLines(reading);
    record.stateJson = StateJson(reading);
    if (log)
        for (std::size_t at = 0, next; (next = record.state.find('\n', at)) != std::string::npos;
             at = next + 1)
            log->Note(Clock::now(), "state: " + record.state.substr(at, next - at));
    if (end == LinkEnd::Interrupted) {
        std::fprintf(stderr, "projector-cli: %s: interrupted (%s) while reading the state\n",
                     Printable(record.port).c_str(), interrupt.What());
        return kExitInterrupted;
    }
    if (end == LinkEnd::NotSent) {
        std::fprintf(stderr, "projector-cli: %s: the command could not be sent\n",
                     Printable(record.port).c_str());
        return kExitLinkError;
    }
    if (end == LinkEnd::HungUp) return kExitLinkError;  // said by RunPort
    const int status = StateStatus(reading);
    if (status != kExitOk)
        std::fprintf(stderr, "projector-cli: %s: %s\n", Printable(record.port).c_str(),
                     StateProblem(reading).c_str());
    return status;
}

// Reads and parses the plan; on failure says why (status 2).
bool LoadPlan(const std::string& file, std::vector<PlanStep>& plan) {
    std::string text, error;
    if (!ReadPlanFile(file, text, error)) {
        UsageError("cannot read the plan " + file + ": " + error);
        return false;
    }
    ParsedPlan parsed = ParsePlan(text);
    if (!parsed.error.empty()) {
        // "FILE:LINE: what", or "FILE: what" for the plan as a whole.
        const bool atLine = std::isdigit(static_cast<unsigned char>(parsed.error[0])) != 0;
        std::fprintf(stderr, "projector-cli: %s:%s%s\n", Printable(file).c_str(), atLine ? "" : " ",
                     parsed.error.c_str());
        return false;
    }
    plan = std::move(parsed.steps);
    return true;
}

// The log, the trace and the reports are made only once the ports have run
// or opened; whatever would keep them from being made is found before
// anything is touched.
std::string OutputProblem(const Options& options) {
    for (const auto& [pattern, what] :
         {std::pair{&options.logFile, "log"}, {&options.traceFile, "trace"}})
        if (!pattern->empty())
            for (const std::string& port : options.ports) {
                const std::string file = PortFileOf(*pattern, port);
                if (const std::string problem = WriteProblem(file); !problem.empty())
                    return std::string("cannot write the ") + what + " file " + file + ": " +
                           problem;
            }
    for (const auto& [file, what] :
         {std::pair{&options.junitFile, "JUnit report"}, {&options.jsonFile, "JSON report"}})
        if (!file->empty())
            if (const std::string problem = ReplaceProblem(*file); !problem.empty())
                return std::string("cannot write the ") + what + " " + *file + ": " + problem;
    return "";
}

// Opens the port (and with it its trace), then its log; 0 or the status to
// end with. openError gets why the port could not be opened.
int OpenLink(const Options& options, const std::string& port, const std::string& logFile,
             Session& session, LineLog& log, std::string& openError) {
    std::string error;
    if (!options.traceFile.empty()) {
        // The link makes its trace as it opens: its folders first.
        const std::string trace = PortFileOf(options.traceFile, port);
        if (!MakeFoldersFor(trace, error))
            return FileError(openError = "cannot write the trace file " + trace + ": " + error);
        session.SetTrace(trace);
    }
    if (!session.Open(error)) {
        openError = error;
        if (session.FileFailed()) return FileError(error);
        {
            // The look at the port asks the system for user and group names
            // with calls that are not reentrant; ports fail to open at once.
            static std::mutex explaining;
            const std::lock_guard hold(explaining);
            openError = ExplainOpenFailure(error, port);
        }
        std::fprintf(stderr, "projector-cli: %s: %s\n", Printable(port).c_str(), openError.c_str());
        return kExitLinkError;
    }
    if (logFile.empty()) return kExitOk;
    std::string logError;
    if (!log.Open(logFile, port, session.LineSettings(), PROJECTOR_VERSION, logError)) {
        session.Close(error);
        openError = "cannot write the log file " + logFile + ": " + logError;
        return FileError(openError);
    }
    session.SetLog(&log);
    log.Note(Clock::now(), "port open");
    return kExitOk;
}

// The run on one port, once the files are checked: the port opened, the
// commands or the plan run, and the port, the trace and the log closed.
// A plan's summary goes to summary (not printed), its steps to record.
int RunPort(const Options& options, const std::vector<PlanStep>& plan, const std::string& port,
            Clock::time_point start, const InterruptWatch& interrupt, const Printer& print,
            PortRecord& record, std::string& summary) {
    const auto portStart = Clock::now();
    record.port = port;
    record.steps = NotRunSteps(plan, "not run, the port could not be opened");
    const auto finish = [&](int status) {
        record.status = status;
        record.total = std::chrono::duration_cast<Millis>(Clock::now() - portStart);
        return status;
    };
    Session session(port, start);
    session.SetInterrupt(interrupt.Event());
    if (options.planFile.empty() && !options.state) session.SetOnBlock(PrintBlock);
    LineLog log(start);
    const std::string logFile = options.logFile.empty() ? "" : PortFileOf(options.logFile, port);
    if (const int status = OpenLink(options, port, logFile, session, log, record.openError);
        status != kExitOk)
        return finish(status);
    if (interrupt.Fired()) record.steps = NotRunSteps(plan, "not run, interrupted");

    int status = interrupt.Fired() ? kExitInterrupted
                 : options.state
                     ? RunState(options, session, log.IsOpen() ? &log : nullptr, interrupt, record)
                 : options.planFile.empty()
                     ? RunCommands(options, session, interrupt)
                     : RunPlan(options, plan, session, log.IsOpen() ? &log : nullptr, interrupt,
                               print, record, summary);
    if (session.HungUp() && status != kExitInterrupted) {
        // A write the line did not take is the link's own failure; any other
        // hang-up is the far end's.
        const std::string problem =
            session.WriteStalled() ? "the link failed (a write did not complete)" : kHungUp;
        std::fprintf(stderr, "projector-cli: %s: %s\n", Printable(port).c_str(), problem.c_str());
        status = kExitLinkError;
        record.linkProblem = problem;
    }
    std::string error;
    if (!session.Close(error)) {
        std::fprintf(stderr, "projector-cli: %s\n", error.c_str());
        record.linkProblem = error;
        if (status == kExitOk || !session.FileFailed())
            status = session.FileFailed() ? kExitUsage : kExitLinkError;
    }
    if (interrupt.Fired() && log.IsOpen())
        log.Note(Clock::now(), std::string("interrupted (") + interrupt.What() + "); the run ends");
    // A log with lines missing is not the session's record.
    if (log.IsOpen() && !log.WriteError().empty()) {
        std::fprintf(stderr, "projector-cli: writing the log file %s failed: %s\n",
                     Printable(logFile).c_str(), log.WriteError().c_str());
        record.linkProblem = "writing the log file " + logFile + " failed: " + log.WriteError();
        if (status == kExitOk) status = kExitUsage;
    }
    return finish(interrupt.Fired() ? kExitInterrupted : status);
}

// How bad a port's exit status is, for the worst of several ports: an
// interrupt, then a failed link, a wrong reply, no reply, a file that
// failed, success.
int Badness(int status) {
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

// --state's results: a block of lines per port that opened (the port's name
// first when there are several), unless standard output holds the JSON; the
// JSON Lines, an object per port (with "error" for one that did not open),
// to standard output or the --json file.
bool WriteStateOutput(const Options& options, const RunRecord& run) {
    const bool several = run.ports.size() > 1;
    std::string text, json;
    for (const PortRecord& port : run.ports) {
        if (port.stateJson.empty()) {
            // A port that did not open (said on standard error): its object
            // tells why, so that every port has one.
            const std::string why = port.openError.empty() ? port.linkProblem : port.openError;
            json += "{\"port\":\"" + JsonText(port.port, false) + "\",\"error\":\"" +
                    JsonText(why.empty() ? "not read" : why, false) + "\"}\n";
            continue;
        }
        if (several) text += (text.empty() ? "" : "\n") + ("port: " + Printable(port.port)) + "\n";
        text += port.state;
        json += port.stateJson + "\n";
    }
    if (options.jsonToStdout) {
        std::fwrite(json.data(), 1, json.size(), stdout);
        return true;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (options.jsonFile.empty()) return true;
    std::string error;
    if (WriteFileAtomically(options.jsonFile, json, error)) return true;
    std::fprintf(stderr, "projector-cli: writing the JSON file %s failed: %s\n",
                 options.jsonFile.c_str(), error.c_str());
    return false;
}

// Writes the reports the options ask for; false when one could not be.
bool WriteReports(const Options& options, const RunRecord& run) {
    if (options.state) return WriteStateOutput(options, run);
    bool ok = true;
    for (const auto& [file, what, text] :
         {std::tuple{&options.junitFile, "JUnit report", &JUnitReport},
          {&options.jsonFile, "JSON report", &JsonLinesReport}}) {
        if (file->empty()) continue;
        std::string error;
        if (!WriteFileAtomically(*file, text(run), error)) {
            std::fprintf(stderr, "projector-cli: writing the %s %s failed: %s\n", what,
                         file->c_str(), error.c_str());
            ok = false;
        }
    }
    return ok;
}

// The program's run once its arguments are good: the files are checked and
// the plan read, then every port run at once, each on its own thread with
// its own link (whose hidden window and message queue are that thread's),
// then the summaries and the reports.
int Run(const Options& options, Clock::time_point start) {
    if (const std::string problem = CheckFileArguments(options); !problem.empty())
        return UsageError(problem);
    if (const std::string problem = SamePortProblem(options.ports); !problem.empty())
        return UsageError(problem);
    std::vector<PlanStep> plan;
    if (!options.planFile.empty() && !LoadPlan(options.planFile, plan)) return kExitUsage;
    if (const std::string problem = OutputProblem(options); !problem.empty())
        return FileError(problem);

    InterruptWatch interrupt;  // before the links make their threads
    RunRecord run;
    run.planFile = options.planFile;
    run.startedAt = std::time(nullptr);
    run.ports.resize(options.ports.size());
    std::vector<std::string> summaries(options.ports.size());
    std::vector<int> statuses(options.ports.size(), kExitOk);
    std::mutex outputLock;
    const bool several = options.ports.size() > 1;
    const auto runPort = [&](std::size_t i) {
        const Printer print(outputLock, several ? Printable(options.ports[i]) + ": " : "");
        try {
            statuses[i] = RunPort(options, plan, options.ports[i], start, interrupt, print,
                                  run.ports[i], summaries[i]);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "projector-cli: %s%s\n",
                         several ? (Printable(options.ports[i]) + ": ").c_str() : "", e.what());
            statuses[i] = run.ports[i].status = kExitLinkError;
        }
    };
    if (several) {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < options.ports.size(); ++i) threads.emplace_back(runPort, i);
        for (std::thread& thread : threads) thread.join();
    } else {
        runPort(0);
    }
    run.total = std::chrono::duration_cast<Millis>(Clock::now() - start);

    int status = kExitOk;
    std::size_t passed = 0;
    for (std::size_t i = 0; i < options.ports.size(); ++i) {
        if (Badness(statuses[i]) > Badness(status)) status = statuses[i];
        if (statuses[i] == kExitOk) ++passed;
        // A port that never came to its plan is summed up only among others.
        if (summaries[i].empty() && several && !options.state) {
            PlanCount count;
            count.notRun = plan.size();
            summaries[i] =
                Summary(options.planFile, count, plan.size(), statuses[i], run.ports[i].total);
        }
        if (!summaries[i].empty())
            Printer(outputLock, several ? Printable(options.ports[i]) + ": " : "")
                .Line(summaries[i]);
    }
    if (several && !options.state) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f s",
                      static_cast<double>(run.total.count()) / 1000.0);
        const std::size_t ports = options.ports.size();
        std::string overall = "plan " + Printable(options.planFile) + " on " +
                              std::to_string(ports) + " ports: " + std::to_string(passed) + " of " +
                              std::to_string(ports) + " passed";
        if (passed < ports) overall += ", " + std::to_string(ports - passed) + " failed";
        overall += status == kExitInterrupted ? ": INTERRUPTED"
                   : status == kExitOk        ? ": PASSED"
                                              : ": FAILED";
        Printer(outputLock, "").Line(overall + " (" + seconds + ")");
    }
    if (!WriteReports(options, run) && status == kExitOk) status = kExitUsage;
    return interrupt.Fired() ? kExitInterrupted : status;
}

int ListPortsNow() {
    try {
        std::fputs(FormatPortList(ListPorts()).c_str(), stdout);
        for (const std::string& note : PortMapNotes())
            std::fprintf(stderr, "projector-cli: SERIAL_PORT_MAP: %s\n", note.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "projector-cli: %s\n", e.what());
        return kExitLinkError;
    }
    return kExitOk;
}

// Results that did not reach standard output (a full disk, say) are no
// success: said once at the end, status 2 unless a failure came first.
int ResultsWritten(int status) {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    const int error = errno ? errno : stdoutError.load();
    std::fprintf(stderr, "projector-cli: writing to standard output failed%s%s%s\n",
                 error ? ": " : "", error ? std::strerror(error) : "",
                 error == EPIPE ? " (its reader went away)" : "");
    return status == kExitOk ? kExitUsage : status;
}

#if !defined(_WIN32)
// A standard stream the caller left closed (>&-) would be the number the
// next file opened gets (the port, an event of the link), and results or
// messages would be written into it: each is opened on /dev/null. False when
// standard output was closed.
bool StandardOutputOpen() {
    bool open = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == 1) open = false;
        // The lowest free number: fd itself.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) ::close(null);
    }
    return open;
}
#endif

int Main(int argc, char** argv) {
#if !defined(_WIN32)
    if (!StandardOutputOpen()) {
        std::fputs(
            "projector-cli: standard output is closed: the results would be lost (give "
            ">/dev/null to drop them)\n",
            stderr);
        return kExitUsage;
    }
#endif
#if defined(_WIN32)
    // Reply bytes go out as received, the same on both systems: no LF of a
    // reply becomes CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    KeepRunningOnBrokenPipes();
    const auto start = Clock::now();
    const ParseResult parsed = ParseOptions(std::vector<std::string_view>(argv + 1, argv + argc));
    const Options& options = parsed.options;
    if (!parsed.error.empty()) return UsageError(parsed.error);
    if (options.help) {
        std::fputs(HelpText(), stdout);
        return kExitOk;
    }
    if (options.version) {
        std::puts("projector-cli " PROJECTOR_VERSION);
        return kExitOk;
    }
    if (options.list) return ListPortsNow();
    try {
        return Run(options, start);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "projector-cli: %s\n", e.what());
        return kExitLinkError;
    }
}

}  // namespace

int main(int argc, char** argv) { return ResultsWritten(Main(argc, argv)); }
