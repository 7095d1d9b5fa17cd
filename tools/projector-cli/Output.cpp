#include "tools/projector-cli/Output.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "protocol/HexText.h"
#include "tools/projector-cli/ExitStatus.h"
#include "tools/projector-cli/Files.h"
#include "tools/projector-cli/Interrupt.h"
#include "tools/projector-cli/PortList.h"
#include "tools/projector-cli/Text.h"
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace cli {

namespace {

std::atomic<int> stdoutError{0};  // the first write's failure, for the end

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

}  // namespace

bool PrepareStandardStreams() {
#if defined(_WIN32)
    // Reply bytes go out as received, the same on both systems: no LF of a
    // reply becomes CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
    return true;
#else
    // A standard stream the caller left closed (>&-) would be the number the
    // next file opened gets (the port, an event of the link), and results or
    // messages would be written into it: each is opened on /dev/null.
    bool open = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == 1) open = false;
        // The lowest free number: fd itself.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) ::close(null);
    }
    if (!open)
        std::fputs(
            "projector-cli: standard output is closed: the results would be lost (give "
            ">/dev/null to drop them)\n",
            stderr);
    return open;
#endif
}

// Messages name files and ports as given; Printable keeps a control character
// in a name from faking a line or reaching the terminal.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "projector-cli: %s\nTry 'projector-cli --help'.\n",
                 Printable(message).c_str());
    return kExitUsage;
}

int FileError(const std::string& message) {
    std::fprintf(stderr, "projector-cli: %s\n", Printable(message).c_str());
    return kExitUsage;
}

void WriteOut(const std::string& text) {
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (std::fflush(stdout) == 0 && written) return;
    int none = 0;
    stdoutError.compare_exchange_strong(none, errno);
    if (errno == EPIPE) StandardOutputClosed();
}

// A CR or LF inside the text is written \r or \n, so that a block is always
// two lines (the echo and the answer often come in one block).
void PrintBlock(const unsigned char* data, std::size_t length) {
    std::string out = protocol::HexLine(data, length) + '\n';
    for (const char c : protocol::ReplyText(data, length))
        out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    out += '\n';
    WriteOut(out);
}

void Printer::Line(const std::string& text) const {
    const std::string line = prefix_ + text + '\n';
    const std::lock_guard hold(lock_);
    WriteOut(line);
}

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

int ResultsWritten(int status) {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    const int error = errno ? errno : stdoutError.load();
    std::fprintf(stderr, "projector-cli: writing to standard output failed%s%s%s\n",
                 error ? ": " : "", error ? std::strerror(error) : "",
                 error == EPIPE ? " (its reader went away)" : "");
    return status == kExitOk ? kExitUsage : status;
}

}  // namespace cli
