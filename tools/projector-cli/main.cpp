// projector-cli: sends projector commands over TComm32 and prints the replies
// as the console shows them (a hex line and a trimmed text line per block);
// checks replies against expected texts, runs bench test plans, logs the
// line, and lists the ports.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "protocol/HexText.h"
#include "tools/projector-cli/LineLog.h"
#include "tools/projector-cli/Plan.h"
#include "tools/projector-cli/PortList.h"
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

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitLinkError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoReply = 3;
constexpr int kExitUnexpected = 4;

const char kUsage[] =
    "Usage: projector-cli [OPTION]... PORT COMMAND [--expect TEXT] [COMMAND [--expect TEXT]]...\n"
    "       projector-cli [OPTION]... --plan FILE PORT\n"
    "       projector-cli --list\n"
    "\n"
    "Opens PORT (COMn, \\\\.\\COMn or an absolute device path) at 115200 baud, 8 data\n"
    "bits, one stop bit, and sends each COMMAND in turn, framed by CR as the console's\n"
    "command box does: CR, the command's bytes, CR. After each command it waits for\n"
    "the reply and prints every received block as two lines: the bytes in hex (two\n"
    "upper-case digits and a blank per byte), then the text up to the first 0 byte\n"
    "with leading and trailing control characters and blanks removed (a CR or LF\n"
    "inside it is written \\r or \\n, so each block is two lines).\n"
    "\n"
    "Options:\n"
    "  --hex          each COMMAND is a hex text as the console's buttons send it,\n"
    "                 e.g. \"0D 2A 70 6F 77 3D 6F 6E 23 0D\": one byte per blank-separated\n"
    "                 token (its low 8 bits; an optional trailing H is allowed; a token\n"
    "                 that is not a hex number gives 0); no CR is added\n"
    "  --wait MS      a command's reply is over when no byte has come for MS\n"
    "                 milliseconds, counted from the write and then from the last byte\n"
    "                 received (default 1000; the link's own 10 ms before the write, the\n"
    "                 25 ms of quiet that end a block and 50 ms for its threads to hand\n"
    "                 a block on are not counted)\n"
    "  --limit MS     wait at most MS for all of a command's reply (default 30000)\n"
    "  --expect TEXT  after a COMMAND: its reply (all bytes received for it, the echo\n"
    "                 included, case counts) must hold TEXT; \"{number}\" in TEXT stands\n"
    "                 for one or more digits\n"
    "  --plan FILE    run the bench test plan in FILE (one step a line: send COMMAND\n"
    "                 [expect TEXT] [within TIME], hex HEXTEXT ..., wait TIME, # comment)\n"
    "                 and print one line per step and a summary\n"
    "  --log FILE     write every block sent and received to FILE: milliseconds since\n"
    "                 the start, direction (>> sent, << received), a hex line and a\n"
    "                 text line\n"
    "  --trace FILE   write the serial link's trace log to FILE\n"
    "  --list         list the ports the console would find: name, device, whether it\n"
    "                 can be opened now or why not, and a USB adapter's stable name\n"
    "  --version      show the version\n"
    "  --help         show this text\n"
    "MS and TIME: 500, 500ms or 6s (at most 600s).\n"
    "\n"
    "Exit status: 0 every reply came (and held its text; every plan step passed),\n"
    "1 the port could not be opened or the link failed, 2 bad arguments, plan or\n"
    "log file, 3 no reply to a command, 4 a reply without its expected text. A plan\n"
    "exits with 1 when the link failed, else with the status of its first failed\n"
    "step.\n";

struct Command {
    std::string text;
    std::optional<std::string> expect;
};

struct Options {
    bool hex = false;
    bool list = false;
    std::string traceFile;
    std::string logFile;
    std::string planFile;
    Millis wait{1000};
    Millis limit{30000};
    std::string port;
    std::vector<Command> commands;
};

int UsageError(const std::string& message) {
    std::fprintf(stderr, "projector-cli: %s\nTry 'projector-cli --help'.\n", message.c_str());
    return kExitUsage;
}

// The bytes of one command: a hex text as the console's buttons send it, or
// the text framed by CR.
std::string RequestBytes(const std::string& command, bool hex) {
    return hex ? protocol::HexTextBytes(command) : protocol::FramedCommand(command);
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
    std::string text = EscapedText(received);
    if (text.size() > 120) text = text.substr(0, 117) + "...";
    return "\"" + text + "\"";
}

std::string Ms(Millis ms) { return std::to_string(ms.count()) + " ms"; }

// Why a reply ended without its text when the limit cut it off mid-flow.
std::string NeverQuiet(const Exchange& reply, Millis limit) {
    if (!reply.neverQuiet) return "";
    return "the line never went quiet (" + std::to_string(reply.receivedBytes) + " bytes within " +
           Ms(limit) + "), ";
}

// Runs the COMMANDs given on the command line.
int RunCommands(const Options& options, Session& session) {
    int status = kExitOk;
    WaitRule rule{options.wait, options.limit, false};
    for (const Command& command : options.commands) {
        const Exchange reply =
            session.Send(RequestBytes(command.text, options.hex), command.expect, rule);
        if (reply.outcome == Exchange::Outcome::NotSent) {
            std::fprintf(stderr, "projector-cli: %s: the command could not be sent\n",
                         options.port.c_str());
            return kExitLinkError;
        }
        if (reply.outcome == Exchange::Outcome::HungUp) break;
        if (reply.outcome == Exchange::Outcome::NoReply) {
            std::fprintf(stderr, "projector-cli: no reply to %s within %s\n", command.text.c_str(),
                         Ms(std::min(options.wait, options.limit)).c_str());
            if (status == kExitOk) status = kExitNoReply;
        } else if (!reply.matched) {
            std::fprintf(stderr, "projector-cli: the reply to %s does not hold \"%s\": %sgot %s\n",
                         command.text.c_str(), command.expect->c_str(),
                         NeverQuiet(reply, options.limit).c_str(), Shown(reply.received).c_str());
            if (status == kExitOk) status = kExitUnexpected;
        }
    }
    return status;
}

// Runs a plan: one result line per step, then the summary.
int RunPlan(const Options& options, const std::vector<PlanStep>& steps, Session& session,
            LineLog* log) {
    int status = kExitOk;
    bool linkFailed = false;  // a command could not be sent
    std::size_t passed = 0, failed = 0, notRun = 0;
    const auto planStart = Clock::now();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const PlanStep& step = steps[i];
        const std::string head = "step " + std::to_string(i + 1) + ", line " +
                                 std::to_string(step.line) + ": " + Describe(step);
        if (linkFailed || session.HungUp()) {
            std::printf("SKIP  %s: not run, the link failed\n", head.c_str());
            ++notRun;
            continue;
        }
        if (log) log->Note(Clock::now(), head);
        std::string problem;
        int stepStatus = kExitOk;
        Millis took{0};
        if (step.kind == PlanStep::Kind::Wait) {
            const auto start = Clock::now();
            session.Pause(step.wait);
            took = std::chrono::duration_cast<Millis>(Clock::now() - start);
            if (session.HungUp()) {
                problem = "the link failed (hang-up)";
                stepStatus = kExitLinkError;
            }
        } else {
            WaitRule rule{options.wait, step.within.value_or(options.limit),
                          step.within.has_value()};
            const Exchange reply = session.Send(
                RequestBytes(step.command, step.kind == PlanStep::Kind::Hex), step.expect, rule);
            took = reply.took;
            if (reply.outcome == Exchange::Outcome::NotSent) {
                problem = "the command could not be sent";
                stepStatus = kExitLinkError;
            } else if (reply.outcome == Exchange::Outcome::NoReply) {
                problem = "no reply within " +
                          Ms(step.within.value_or(std::min(options.wait, options.limit)));
                stepStatus = kExitNoReply;
            } else if (!reply.matched) {
                problem = NeverQuiet(reply, rule.limit) + "got " + Shown(reply.received);
                stepStatus =
                    reply.outcome == Exchange::Outcome::HungUp ? kExitLinkError : kExitUnexpected;
                if (reply.outcome == Exchange::Outcome::HungUp)
                    problem += ", then the link failed (hang-up)";
            } else if (reply.outcome == Exchange::Outcome::HungUp && reply.received.empty()) {
                problem = "the link failed (hang-up)";
                stepStatus = kExitLinkError;
            }
        }
        if (stepStatus == kExitOk) {
            std::printf("PASS  %s (%s)\n", head.c_str(), Ms(took).c_str());
            ++passed;
        } else {
            std::printf("FAIL  %s (%s): %s\n", head.c_str(), Ms(took).c_str(), problem.c_str());
            ++failed;
            if (status == kExitOk) status = stepStatus;
        }
        std::fflush(stdout);
        if (log && stepStatus != kExitOk) log->Note(Clock::now(), "FAIL: " + problem);
        if (stepStatus == kExitLinkError) linkFailed = true;
    }
    if (linkFailed || session.HungUp()) status = kExitLinkError;
    const auto total = std::chrono::duration_cast<Millis>(Clock::now() - planStart);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", static_cast<double>(total.count()) / 1000.0);
    std::string summary = "plan " + options.planFile + ": " + std::to_string(passed) + " of " +
                          std::to_string(steps.size()) + " steps passed";
    if (failed > 0) summary += ", " + std::to_string(failed) + " failed";
    if (notRun > 0) summary += ", " + std::to_string(notRun) + " not run";
    summary += status == kExitOk ? ": PASSED" : ": FAILED";
    std::printf("%s (%s)\n", summary.c_str(), seconds);
    std::fflush(stdout);
    return status;
}

int Run(const Options& options, const std::vector<PlanStep>& plan, Clock::time_point start) {
    LineLog log(start);
    std::string logError;
    if (!options.logFile.empty() &&
        !log.Open(options.logFile, options.port, PROJECTOR_VERSION, logError)) {
        std::fprintf(stderr, "projector-cli: cannot write the log file %s: %s\n",
                     options.logFile.c_str(), logError.c_str());
        return kExitUsage;
    }
    // Both would write over each other's lines.
    std::error_code same;
    if (log.IsOpen() && !options.traceFile.empty() &&
        std::filesystem::equivalent(options.logFile, options.traceFile, same)) {
        std::fprintf(stderr, "projector-cli: --log and --trace name the same file %s\n",
                     options.logFile.c_str());
        return kExitUsage;
    }
    Session session(options.port, start);
    session.SetTrace(options.traceFile);
    if (log.IsOpen()) session.SetLog(&log);
    if (options.planFile.empty()) session.SetOnBlock(PrintBlock);

    std::string error;
    if (!session.Open(error)) {
        std::fprintf(stderr, "projector-cli: %s: %s\n", options.port.c_str(), error.c_str());
        return kExitLinkError;
    }
    int status = options.planFile.empty()
                     ? RunCommands(options, session)
                     : RunPlan(options, plan, session, log.IsOpen() ? &log : nullptr);
    if (session.HungUp()) {
        std::fprintf(stderr, "projector-cli: %s: the link failed (hang-up requested)\n",
                     options.port.c_str());
        status = kExitLinkError;
    }
    if (!session.Close(error)) {
        std::fprintf(stderr, "projector-cli: %s\n", error.c_str());
        status = kExitLinkError;
    }
    // A log with lines missing is not the session's record.
    if (log.IsOpen() && !log.WriteError().empty()) {
        std::fprintf(stderr, "projector-cli: writing the log file %s failed: %s\n",
                     options.logFile.c_str(), log.WriteError().c_str());
        if (status == kExitOk) status = kExitUsage;
    }
    return status;
}

// A plan is a few lines; more than this is not a plan (e.g. --plan /dev/zero)
// and would only fill the memory.
constexpr std::size_t kMaxPlanBytes = 4u << 20;

// Reads the plan; FIFOs and devices are read too (--plan <(make-plan)), but
// only up to the bound. On failure error says why.
bool ReadPlanFile(const std::string& path, std::string& text, std::string& error) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        error = "it is a directory";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::strerror(errno);
        return false;
    }
    text.clear();
    char chunk[65536];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        if (text.size() + static_cast<std::size_t>(in.gcount()) > kMaxPlanBytes) {
            error = "it is larger than " + std::to_string(kMaxPlanBytes >> 20) + " MiB";
            return false;
        }
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) {
        error = "a read failed";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    // Reply bytes go out as received, the same on both systems: no LF of a
    // reply becomes CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    const auto start = Clock::now();
    Options options;
    int i = 1;
    auto time = [&](Millis& field) {
        const auto value = i + 1 < argc ? ParseMillis(argv[i + 1]) : std::nullopt;
        if (!value) return false;
        field = *value;
        ++i;
        return true;
    };
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else if (arg == "--version") {
            std::puts("projector-cli " PROJECTOR_VERSION);
            return kExitOk;
        } else if (arg == "--hex") {
            options.hex = true;
        } else if (arg == "--list") {
            options.list = true;
        } else if (arg == "--trace" || arg == "--log" || arg == "--plan") {
            if (i + 1 >= argc || argv[i + 1][0] == 0) return UsageError(arg + " needs a file name");
            (arg == "--trace" ? options.traceFile
             : arg == "--log" ? options.logFile
                              : options.planFile) = argv[++i];
        } else if (arg == "--wait") {
            if (!time(options.wait))
                return UsageError("--wait needs a number of milliseconds (0 to 600000)");
        } else if (arg == "--limit") {
            if (!time(options.limit) || options.limit.count() == 0)
                return UsageError("--limit needs a number of milliseconds (1 to 600000)");
        } else if (arg == "--expect") {
            return UsageError("--expect must follow a COMMAND");
        } else if (arg == "--") {
            ++i;
            break;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return UsageError("unknown option '" + arg + "'");
        } else {
            break;
        }
    }
    if (options.list) {
        if (i < argc) return UsageError("--list takes no PORT or COMMAND");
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
    if (i >= argc) return UsageError("no PORT given");
    options.port = argv[i++];
    if (options.port.empty()) return UsageError("PORT is empty");
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--expect") {
            if (options.commands.empty()) return UsageError("--expect must follow a COMMAND");
            if (i + 1 >= argc || argv[i + 1][0] == 0) return UsageError("--expect needs a text");
            if (options.commands.back().expect) return UsageError("one --expect per COMMAND");
            options.commands.back().expect = argv[++i];
        } else {
            options.commands.push_back({arg, std::nullopt});
        }
    }

    std::vector<PlanStep> plan;
    if (!options.planFile.empty()) {
        if (!options.commands.empty()) return UsageError("--plan takes no COMMAND");
        std::string text, error;
        if (!ReadPlanFile(options.planFile, text, error))
            return UsageError("cannot read the plan " + options.planFile + ": " + error);
        ParsedPlan parsed = ParsePlan(text);
        if (!parsed.error.empty()) {
            std::fprintf(stderr, "projector-cli: %s:%s\n", options.planFile.c_str(),
                         parsed.error.c_str());
            return kExitUsage;
        }
        plan = std::move(parsed.steps);
        for (const PlanStep& step : plan)
            if (step.kind != PlanStep::Kind::Wait &&
                RequestBytes(step.command, step.kind == PlanStep::Kind::Hex).size() > 0xFFFF)
                return UsageError(options.planFile + ":" + std::to_string(step.line) +
                                  ": a command is longer than 65535 bytes");
    } else {
        if (options.commands.empty()) return UsageError("no COMMAND given");
        for (const Command& command : options.commands)
            if (RequestBytes(command.text, options.hex).size() > 0xFFFF)
                return UsageError("a command is longer than 65535 bytes");
    }

    try {
        return Run(options, plan, start);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "projector-cli: %s\n", e.what());
        return kExitLinkError;
    }
}
