// projector-cli: sends projector commands over TComm32 and prints the replies
// as the console shows them (a hex line and a trimmed text line per block);
// checks replies against expected texts, runs bench test plans, logs the
// line, and lists the ports.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol/HexText.h"
#include "tools/projector-cli/Files.h"
#include "tools/projector-cli/Interrupt.h"
#include "tools/projector-cli/LineLog.h"
#include "tools/projector-cli/Options.h"
#include "tools/projector-cli/Plan.h"
#include "tools/projector-cli/PortList.h"
#include "tools/projector-cli/Request.h"
#include "tools/projector-cli/Session.h"
#include "tools/projector-cli/Text.h"

#ifndef PROJECTOR_VERSION
#error "PROJECTOR_VERSION is set by the build (CMakeLists.txt, project VERSION)"
#endif

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace {

using namespace cli;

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

// One received block as the console shows it: its hex line, then its text.
// A CR or LF inside the text is written \r or \n, so that a block is always
// two lines (the echo and the answer often come in one block).
void PrintBlock(const unsigned char* data, std::size_t length) {
    std::string out = protocol::HexLine(data, length) + '\n';
    for (const char c : protocol::ReplyText(data, length))
        out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

// A reply in one line, for messages; long ones are cut.
std::string Shown(const std::string& received) {
    return "\"" + Abridged(received, kShownText) + "\"";
}

std::string Ms(Millis ms) { return std::to_string(ms.count()) + " ms"; }

// An interrupt ends the wait for a reply, not the write: the request handed
// to the link at sentAt is let out whole (10 ms before the write, then the
// bytes at 115200 baud, ten bits each) before the port is closed.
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

// Runs the COMMANDs given on the command line.
int RunCommands(const Options& options, Session& session, const InterruptWatch& interrupt) {
    int status = kExitOk;
    WaitRule rule{options.wait, options.limit, false};
    for (const Command& command : options.commands) {
        const std::string bytes = RequestBytes(command.text, options.hex);
        const auto sentAt = Clock::now();
        const Exchange reply = session.Send(bytes, command.expect, rule);
        const std::string shown = Abridged(command.text, kShownCommand);
        if (interrupt.Fired()) {
            FinishWrite(sentAt, bytes.size());
            std::fprintf(stderr, "projector-cli: %s: interrupted (%s) while waiting for the reply\n",
                         shown.c_str(), interrupt.What());
            return kExitInterrupted;
        }
        if (reply.outcome == Exchange::Outcome::NotSent) {
            std::fprintf(stderr, "projector-cli: %s: the command could not be sent\n",
                         Printable(options.port).c_str());
            return kExitLinkError;
        }
        if (reply.outcome == Exchange::Outcome::HungUp) break;
        if (reply.outcome == Exchange::Outcome::NoReply) {
            std::fprintf(stderr, "projector-cli: no reply to %s within %s\n", shown.c_str(),
                         Ms(std::min(options.wait, options.limit)).c_str());
            if (status == kExitOk) status = kExitNoReply;
        } else if (!reply.matched) {
            std::fprintf(stderr, "projector-cli: the reply to %s does not hold \"%s\": %sgot %s\n",
                         shown.c_str(), Abridged(*command.expect, kShownText).c_str(),
                         NeverQuiet(reply, options.limit).c_str(), Shown(reply.received).c_str());
            if (status == kExitOk) status = kExitUnexpected;
        }
    }
    return status;
}

// What a plan's run came to.
struct PlanCount {
    std::size_t passed = 0, failed = 0, notRun = 0;
    bool interrupted = false;
};

// Runs one plan step; problem says what went wrong when the status is not 0.
int RunStep(const Options& options, const PlanStep& step, Session& session, Millis& took,
            std::string& problem) {
    if (step.kind == PlanStep::Kind::Wait) {
        const auto start = Clock::now();
        session.Pause(step.wait);
        took = std::chrono::duration_cast<Millis>(Clock::now() - start);
        if (!session.HungUp()) return kExitOk;
        problem = "the link failed (hang-up)";
        return kExitLinkError;
    }
    WaitRule rule{options.wait, step.within.value_or(options.limit), step.within.has_value()};
    const std::string bytes = RequestBytes(step.command, step.kind == PlanStep::Kind::Hex);
    const auto sentAt = Clock::now();
    const Exchange reply = session.Send(bytes, step.expect, rule);
    took = reply.took;
    if (session.Interrupted()) {
        FinishWrite(sentAt, bytes.size());
        return kExitInterrupted;
    }
    if (reply.outcome == Exchange::Outcome::NotSent) {
        problem = "the command could not be sent";
        return kExitLinkError;
    }
    if (reply.outcome == Exchange::Outcome::NoReply) {
        problem =
            "no reply within " + Ms(step.within.value_or(std::min(options.wait, options.limit)));
        return kExitNoReply;
    }
    const bool hungUp = reply.outcome == Exchange::Outcome::HungUp;
    if (!reply.matched) {
        problem = NeverQuiet(reply, rule.limit) + "got " + Shown(reply.received);
        if (hungUp) problem += ", then the link failed (hang-up)";
        return hungUp ? kExitLinkError : kExitUnexpected;
    }
    if (hungUp && reply.received.empty()) {
        problem = "the link failed (hang-up)";
        return kExitLinkError;
    }
    return kExitOk;
}

// Runs a plan: one result line per step, then the summary.
int RunPlan(const Options& options, const std::vector<PlanStep>& steps, Session& session,
            LineLog* log, const InterruptWatch& interrupt) {
    int status = kExitOk;
    bool linkFailed = false;  // a command could not be sent
    PlanCount count;
    const auto planStart = Clock::now();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const PlanStep& step = steps[i];
        const std::string head = "step " + std::to_string(i + 1) + ", line " +
                                 std::to_string(step.line) + ": " + Describe(step);
        if (count.interrupted || linkFailed || session.HungUp()) {
            std::printf("SKIP  %s: not run, %s\n", head.c_str(),
                        count.interrupted ? "interrupted" : "the link failed");
            ++count.notRun;
            continue;
        }
        if (log) log->Note(Clock::now(), head);
        std::string problem;
        Millis took{0};
        int stepStatus = RunStep(options, step, session, took, problem);
        // An interrupt during a wait ends the wait; the step did not run out.
        if (interrupt.Fired()) stepStatus = kExitInterrupted;
        if (stepStatus == kExitInterrupted) {
            problem = std::string("interrupted (") + interrupt.What() + ")";
            std::printf("STOP  %s (%s): %s\n", head.c_str(), Ms(took).c_str(), problem.c_str());
            count.interrupted = true;
        } else if (stepStatus == kExitOk) {
            std::printf("PASS  %s (%s)\n", head.c_str(), Ms(took).c_str());
            ++count.passed;
        } else {
            std::printf("FAIL  %s (%s): %s\n", head.c_str(), Ms(took).c_str(), problem.c_str());
            ++count.failed;
            if (status == kExitOk) status = stepStatus;
        }
        std::fflush(stdout);
        if (log && stepStatus != kExitOk)
            log->Note(Clock::now(), (count.interrupted ? "STOP: " : "FAIL: ") + problem);
        if (stepStatus == kExitLinkError) linkFailed = true;
    }
    if (linkFailed || session.HungUp()) status = kExitLinkError;
    if (count.interrupted) status = kExitInterrupted;
    const auto total = std::chrono::duration_cast<Millis>(Clock::now() - planStart);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", static_cast<double>(total.count()) / 1000.0);
    std::string summary = "plan " + Printable(options.planFile) + ": " +
                          std::to_string(count.passed) + " of " + std::to_string(steps.size()) +
                          " steps passed";
    if (count.failed > 0) summary += ", " + std::to_string(count.failed) + " failed";
    if (count.interrupted) summary += ", 1 interrupted";
    if (count.notRun > 0) summary += ", " + std::to_string(count.notRun) + " not run";
    summary += count.interrupted ? ": INTERRUPTED" : status == kExitOk ? ": PASSED" : ": FAILED";
    std::printf("%s (%s)\n", summary.c_str(), seconds);
    std::fflush(stdout);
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

// The log and the trace are made only once the port has opened; whatever
// would keep them from being made is found before anything is touched.
std::string OutputProblem(const Options& options) {
    for (const auto& [file, what] : {std::pair{&options.logFile, "log"}, {&options.traceFile, "trace"}})
        if (!file->empty())
            if (const std::string problem = WriteProblem(*file); !problem.empty())
                return std::string("cannot write the ") + what + " file " + *file + ": " + problem;
    return "";
}

// Whether the port opens now. The link makes its trace file as it opens the
// port, so the trace is asked for only when the port is known to open: a
// busy or missing port leaves the file as it was.
bool PortOpens(const std::string& port) {
    HANDLE handle = CreateFileA(port.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool serial = GetFileType(handle) == FILE_TYPE_CHAR;
    CloseHandle(handle);
    return serial;
}

// Opens the port (and with it the trace), then the log; 0 or the status to
// end with.
int OpenLink(const Options& options, Session& session, LineLog& log) {
    if (!options.traceFile.empty() && PortOpens(options.port)) session.SetTrace(options.traceFile);
    std::string error;
    if (!session.Open(error)) {
        if (session.FileFailed()) return FileError(error);
        std::fprintf(stderr, "projector-cli: %s: %s\n", Printable(options.port).c_str(),
                     ExplainOpenFailure(error, options.port).c_str());
        return kExitLinkError;
    }
    if (options.logFile.empty()) return kExitOk;
    std::string logError;
    if (!log.Open(options.logFile, options.port, PROJECTOR_VERSION, logError)) {
        session.Close(error);
        return FileError("cannot write the log file " + options.logFile + ": " + logError);
    }
    session.SetLog(&log);
    log.Note(Clock::now(), "port open");
    return kExitOk;
}

// The program's run once its arguments are good: the files are checked and
// the plan read, then the port opened, the commands or the plan run, and the
// port, the trace and the log closed.
int Run(const Options& options, Clock::time_point start) {
    if (const std::string problem = CheckFileArguments(options); !problem.empty())
        return UsageError(problem);
    std::vector<PlanStep> plan;
    if (!options.planFile.empty() && !LoadPlan(options.planFile, plan)) return kExitUsage;
    if (const std::string problem = OutputProblem(options); !problem.empty())
        return FileError(problem);

    InterruptWatch interrupt;  // before the link makes its threads
    Session session(options.port, start);
    session.SetInterrupt(interrupt.Event());
    if (options.planFile.empty()) session.SetOnBlock(PrintBlock);
    LineLog log(start);
    if (const int status = OpenLink(options, session, log); status != kExitOk) return status;

    int status = interrupt.Fired()         ? kExitInterrupted
                 : options.planFile.empty() ? RunCommands(options, session, interrupt)
                                            : RunPlan(options, plan, session,
                                                      log.IsOpen() ? &log : nullptr, interrupt);
    if (session.HungUp() && status != kExitInterrupted) {
        std::fprintf(stderr, "projector-cli: %s: the link failed (hang-up requested)\n",
                     Printable(options.port).c_str());
        status = kExitLinkError;
    }
    std::string error;
    if (!session.Close(error)) {
        std::fprintf(stderr, "projector-cli: %s\n", error.c_str());
        if (status == kExitOk || !session.FileFailed())
            status = session.FileFailed() ? kExitUsage : kExitLinkError;
    }
    if (interrupt.Fired() && log.IsOpen())
        log.Note(Clock::now(), std::string("interrupted (") + interrupt.What() + "); the run ends");
    // A log with lines missing is not the session's record.
    if (log.IsOpen() && !log.WriteError().empty()) {
        std::fprintf(stderr, "projector-cli: writing the log file %s failed: %s\n",
                     Printable(options.logFile).c_str(), log.WriteError().c_str());
        if (status == kExitOk) status = kExitUsage;
    }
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
    const int error = errno;
    std::fprintf(stderr, "projector-cli: writing to standard output failed%s%s\n",
                 error ? ": " : "", error ? std::strerror(error) : "");
    return status == kExitOk ? kExitUsage : status;
}

int Main(int argc, char** argv) {
#if defined(_WIN32)
    // Reply bytes go out as received, the same on both systems: no LF of a
    // reply becomes CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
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
