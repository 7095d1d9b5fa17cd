// projector-cli: sends projector commands over TComm32 and prints the replies
// as the console shows them (a hex line and a trimmed text line per block);
// checks replies against expected texts, runs bench test plans, logs the
// line, and lists the ports.
//
// The story of a run: the standard streams made safe, the options parsed,
// --help, --version and --list answered, then the run (Runner.h: the files
// checked, the ports run, the summaries and the reports), and the exit
// status, which holds whether the results reached standard output.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "tools/projector-cli/ExitStatus.h"
#include "tools/projector-cli/Interrupt.h"
#include "tools/projector-cli/Options.h"
#include "tools/projector-cli/Output.h"
#include "tools/projector-cli/PortList.h"
#include "tools/projector-cli/Runner.h"

#ifndef PROJECTOR_VERSION
#error "PROJECTOR_VERSION is set by the build (CMakeLists.txt, project VERSION)"
#endif

namespace {

using namespace cli;

// --list: the ports the system has, and what SERIAL_PORT_MAP's entries came to.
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

int Main(int argc, char** argv) {
    if (!PrepareStandardStreams()) return kExitUsage;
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
        return Run(options, start);  // the commands, the plan or --state, on every port
    } catch (const std::exception& e) {
        std::fprintf(stderr, "projector-cli: %s\n", e.what());
        return kExitLinkError;
    }
}

}  // namespace

int main(int argc, char** argv) { return ResultsWritten(Main(argc, argv)); }
