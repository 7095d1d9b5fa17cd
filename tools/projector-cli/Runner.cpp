#include "tools/projector-cli/Runner.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "tools/projector-cli/ExitStatus.h"
#include "tools/projector-cli/Files.h"
#include "tools/projector-cli/Interrupt.h"
#include "tools/projector-cli/LineLog.h"
#include "tools/projector-cli/Output.h"
#include "tools/projector-cli/Plan.h"
#include "tools/projector-cli/PortList.h"
#include "tools/projector-cli/Report.h"
#include "tools/projector-cli/Request.h"
#include "tools/projector-cli/State.h"
#include "tools/projector-cli/StateSteps.h"
#include "tools/projector-cli/Steps.h"
#include "tools/projector-cli/Summary.h"
#include "tools/projector-cli/Text.h"

#ifndef PROJECTOR_VERSION
#error "PROJECTOR_VERSION is set by the build (CMakeLists.txt, project VERSION)"
#endif

namespace cli {

namespace {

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
    session.SetQuietWait(options.wait);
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

// A thread's start: one job and its index.
template <class Job>
struct JobStart {
    const Job* job;
    std::size_t index;
    static DWORD WINAPI Run(LPVOID param) {
        const JobStart& start = *static_cast<const JobStart*>(param);
        (*start.job)(start.index);
        return 0;
    }
};

// Runs job(i) for every i below count at once, each on a thread of its own,
// and returns when all have ended. The threads are the system's own
// (CreateThread), like the link's: on Linux the layer reuses their stacks,
// where each std::thread's stack cost a TLB shoot-down on every CPU of the
// process when it ended. A job whose thread cannot be made runs on this one.
template <class Job>
void RunEachOnAThread(std::size_t count, const Job& job) {
    std::vector<JobStart<Job>> starts(count);
    std::vector<HANDLE> threads;
    threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        starts[i] = {&job, i};
        if (HANDLE thread = CreateThread(nullptr, 0, &JobStart<Job>::Run, &starts[i], 0, nullptr))
            threads.push_back(thread);
        else
            job(i);
    }
    for (HANDLE thread : threads) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
}

}  // namespace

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
        RunEachOnAThread(options.ports.size(), runPort);
    } else {
        runPort(0);
    }
    run.total = std::chrono::duration_cast<Millis>(Clock::now() - start);

    int status = kExitOk;
    std::size_t passed = 0;
    for (std::size_t i = 0; i < options.ports.size(); ++i) {
        status = WorseStatus(status, statuses[i]);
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
    if (several && !options.state)
        Printer(outputLock, "")
            .Line(PortsSummary(options.planFile, options.ports.size(), passed, status, run.total));
    if (!WriteReports(options, run) && status == kExitOk) status = kExitUsage;
    return interrupt.Fired() ? kExitInterrupted : status;
}

}  // namespace cli
