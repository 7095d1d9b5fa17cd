/*
 * Turns the record of a plan's run into JUnit XML or JSON Lines, and writes text to disk so that a
 * reader finds the old file or the complete new one. Both report builders walk the ports and,
 * inside each, its steps, counting results as they go and returning one string without touching
 * any file. Strings from the run pass through XmlText or JsonText, which share one UTF-8 check but
 * treat bytes that fail it differently. Writing is a separate call: it fills a temporary file,
 * flushes it and renames it over the target, in that order. Nothing is kept between calls.
 */
#include "tools/projector-cli/Report.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/projector-cli/Files.h"

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace cli {

namespace {

// The length of the UTF-8 sequence that starts text at i (shortest form,
// no surrogate, at most U+10FFFF); 0 when the bytes there are no such
// sequence. noncharacters: U+FFFE and U+FFFF count as none (XML has no
// place for them).
std::size_t Utf8Length(std::string_view text, std::size_t i, bool noNoncharacters) {
    // Reads as unsigned, since the range tests below would fail on a negative char. The caller
    // must pass i < text.size().
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b = at(i);
    if (b < 0x80) return 1;
    std::size_t n = 0;
    // The bounds of the second byte, narrowed below for the four lead bytes where the full range
    // would let in a forbidden form. Later bytes always have the full range 0x80 to 0xBF.
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only spell characters below 0x80 in a longer
    // form.
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        // E0 80 AF would be a three-byte spelling of "/", so after E0 the second byte starts at
        // A0. After ED it stops at 9F, because ED A0 80 is the first surrogate, U+D800.
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        // F0 followed by less than 90 would be an overlong form; F4 90 80 80 would be U+110000,
        // one past the last code point.
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused here, before any of its further bytes
    // is read.
    if (i + n > text.size()) return 0;
    if (at(i + 1) < lo || at(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
    // U+FFFE is EF BF BE and U+FFFF is EF BF BF, so the third byte decides.
    if (noNoncharacters && n == 3 && b == 0xEF && at(i + 1) == 0xBF && at(i + 2) >= 0xBE) return 0;
    return n;
}

std::string Hex(unsigned char c, const char* form) {
    char text[8];
    std::snprintf(text, sizeof text, form, static_cast<unsigned>(c));
    return text;
}

// The character of a byte's value (U+0000 to U+00FF) in UTF-8.
void AppendLatin1(std::string& out, unsigned char c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else {
        // Splits the value into its top two and low six bits: 0xE9 gives C3 A9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// JUnit times are in seconds, the records in milliseconds: 1234 ms becomes 1.234.
std::string Seconds(Millis ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ms.count()) / 1000.0);
    return text;
}

const char* ResultName(StepRecord::Result result) {
    switch (result) {
    case StepRecord::Result::Passed:
        return "passed";
    case StepRecord::Result::Failed:
        return "failed";
    case StepRecord::Result::Interrupted:
        return "interrupted";
    case StepRecord::Result::NotRun:
        break;
    }
    // Reached by NotRun, and by any value outside the enum. The switch has no default, so a
    // compiler can warn when a new result lacks a case.
    return "not run";
}

// The JUnit element of a step that did not pass, by its status.
struct Verdict {
    const char* element;  // "failure", "error" or "skipped"
    const char* type;
};

// The result is tested before the status, so a step that never ran or was interrupted is not
// judged by its status. Of the failed ones, 3 and 4 are about the device's answer and count as
// failures; any other status is an error of the link. Not meant for passed steps.
Verdict VerdictOf(const StepRecord& step) {
    if (step.result == StepRecord::Result::NotRun) return {"skipped", ""};
    if (step.result == StepRecord::Result::Interrupted) return {"error", "interrupted"};
    switch (step.status) {
    case 3:
        return {"failure", "no reply"};
    case 4:
        return {"failure", "unexpected reply"};
    default:
        return {"error", "link failure"};
    }
}

// Starts with a space so that attributes can be appended one after another. Only the value is
// escaped; name must already be valid XML.
std::string Attribute(const char* name, std::string_view value) {
    return std::string(" ") + name + "=\"" + XmlText(value) + "\"";
}

}  // namespace

std::string XmlText(std::string_view text, bool lineBreaks) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Above 1, the sequence is copied whole; 1 is an ASCII byte; 0 is a byte that starts no
        // valid sequence. Just that one byte is then consumed, so reading picks up again at the
        // next: C3 41 becomes \xC3A.
        const std::size_t n = Utf8Length(text, i, true);
        if (n > 1) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        ++i;
        // Must come before the control character test, which would spell LF as \x0A. Tab and CR
        // are spelled out even when lineBreaks is set.
        if (c == '\n' && lineBreaks) {
            out += '\n';
            continue;
        }
        if (n == 0 || c < 0x20 || c == 0x7F) {
            out += Hex(c, "\\x%02X");
            continue;
        }
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string JsonText(std::string_view text, bool isBytes) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // With isBytes each byte stands alone, even inside valid UTF-8: the bytes C3 A9 become the
        // two characters U+00C3 and U+00A9. Without it they stay one character, and only a stray
        // byte reaches AppendLatin1. Noncharacters are let through, as JSON allows them.
        const std::size_t n = isBytes ? 1 : Utf8Length(text, i, false);
        if (n > 1) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        ++i;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            out += Hex(c, "\\u%04x");
        } else {
            AppendLatin1(out, c);
        }
    }
    return out;
}

std::string JUnitReport(const RunRecord& run) {
    // For each port and for the whole run, tests equals the passed cases plus failures, errors and
    // skipped, because every case adds to tests and to at most one of the others.
    struct Counts {
        std::size_t tests = 0, failures = 0, errors = 0, skipped = 0;
        void Add(const Counts& o) {
            tests += o.tests, failures += o.failures, errors += o.errors, skipped += o.skipped;
        }
        std::string Attributes() const {
            return " tests=\"" + std::to_string(tests) + "\" failures=\"" +
                   std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
                   "\" skipped=\"" + std::to_string(skipped) + "\"";
        }
    };
    // Stays at the epoch if the start time cannot be converted, so the attribute always holds a
    // well-formed time. The time is UTC, written without a zone.
    char stamp[32] = "1970-01-01T00:00:00";
    std::tm utc{};
#if defined(_WIN32)
    // gmtime_s takes the result first and returns 0 on success; gmtime_r takes the time first and
    // returns null on failure.
    const bool known = gmtime_s(&utc, &run.startedAt) == 0;
#else
    const bool known = gmtime_r(&run.startedAt, &utc) != nullptr;
#endif
    if (known) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);

    Counts all;
    std::string suites;
    for (const PortRecord& port : run.ports) {
        Counts counts;
        // Gathered apart from the suite's opening tag, because that tag carries counts known only
        // after the last step.
        std::string cases;
        if (!port.openError.empty()) {
            // A case of its own, beside those of the steps, so that a port that did not open shows
            // an error even if each of its steps is merely skipped.
            ++counts.tests, ++counts.errors;
            cases += "    <testcase" + Attribute("name", "open the port") +
                     Attribute("classname", port.port) + " time=\"0.000\">\n      <error" +
                     Attribute("message", "the port could not be opened: " + port.openError) +
                     Attribute("type", "link failure") + "/>\n    </testcase>\n";
        }
        if (!port.linkProblem.empty()) {
            // Likewise an extra case: all steps may have passed and the suite must still show the
            // trouble.
            ++counts.tests, ++counts.errors;
            cases += "    <testcase" + Attribute("name", "the link") +
                     Attribute("classname", port.port) + " time=\"0.000\">\n      <error" +
                     Attribute("message", port.linkProblem) + Attribute("type", "link failure") +
                     "/>\n    </testcase>\n";
        }
        for (const StepRecord& step : port.steps) {
            ++counts.tests;
            // The tag is left open here; the branches below close it according to the result.
            cases += "    <testcase" + Attribute("name", step.text) +
                     Attribute("classname", port.port) + " time=\"" + Seconds(step.took) + "\"" +
                     Attribute("file", run.planFile) + " line=\"" + std::to_string(step.line) +
                     "\"";
            // Kept free of XML escaping, since it is joined with other text that XmlText escapes
            // once; doing it here too would turn & into &amp;amp;. With 64 bytes kept of 200, it
            // ends in "(the first 64 of 200 bytes)".
            const std::string late =
                step.lateBytes == 0
                    ? ""
                    : "late: \"" + EscapedText(step.late) + "\"" +
                          (step.late.size() < step.lateBytes
                               ? " (the first " + std::to_string(step.late.size()) + " of " +
                                     std::to_string(step.lateBytes) + " bytes)"
                               : "") +
                          "\n";
            // A state step's reading goes to the case's output.
            const std::string out =
                step.state.empty()
                    ? ""
                    : "      <system-out>" + XmlText(step.state, true) + "</system-out>\n";
            if (step.result == StepRecord::Result::Passed) {
                if (late.empty() && step.state.empty()) {
                    cases += "/>\n";
                } else {
                    // Late bytes and state share one system-out element, so out, which would hold
                    // the state a second time, is not used for a passed step.
                    cases += ">\n      <system-out>" + XmlText(late + step.state, true) +
                             "</system-out>\n    </testcase>\n";
                }
                continue;
            }
            const Verdict verdict = VerdictOf(step);
            cases +=
                ">\n      <" + std::string(verdict.element) + Attribute("message", step.problem);
            // Compared as a string_view, because == on two const char* would compare addresses,
            // not text.
            if (verdict.element == std::string_view("skipped")) {
                ++counts.skipped;
                // A skipped step gets just its message: no type and no detail.
                cases += "/>\n";
            } else {
                ++(verdict.element == std::string_view("failure") ? counts.failures
                                                                  : counts.errors);
                // Collected as plain lines and escaped as a whole below, with the line breaks
                // kept.
                std::string detail = "step: " + step.text + "\n";
                if (!step.command.empty())
                    detail += "command: \"" + EscapedText(step.command) + "\"\n";
                detail += step.reply.empty() ? "no reply\n"
                                             : "reply: \"" + EscapedText(step.reply) + "\"\n";
                detail += late;
                cases += Attribute("type", verdict.type) + ">" + XmlText(detail, true) + "</" +
                         verdict.element + ">\n";
            }
            cases += out;
            cases += "    </testcase>\n";
        }
        // Adds the port to the totals once its steps are all counted.
        all.Add(counts);
        suites += "  <testsuite" + Attribute("name", port.port) + counts.Attributes() + " time=\"" +
                  Seconds(port.total) + "\" timestamp=\"" + stamp + "\">\n    <properties>\n" +
                  "      <property name=\"plan\"" + Attribute("value", run.planFile) + "/>\n" +
                  "      <property name=\"port\"" + Attribute("value", port.port) + "/>\n" +
                  "      <property name=\"exit status\" value=\"" + std::to_string(port.status) +
                  "\"/>\n    </properties>\n" + cases + "  </testsuite>\n";
    }
    // Put together last, since the root's opening tag carries the totals of all suites, which
    // follow it in the text.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites" +
           Attribute("name", "projector-cli plan " + run.planFile) + all.Attributes() + " time=\"" +
           Seconds(run.total) + "\">\n" + suites + "</testsuites>\n";
}

std::string JsonLinesReport(const RunRecord& run) {
    // Adds the quotes that JsonText leaves out.
    const auto str = [](std::string_view text, bool isBytes) {
        return "\"" + JsonText(text, isBytes) + "\"";
    };
    std::string out;
    for (const PortRecord& port : run.ports) {
        std::size_t passed = 0, failed = 0, notRun = 0, interrupted = 0;
        // Counted by index because the step number in the report is i + 1, so the first step is 1.
        for (std::size_t i = 0; i < port.steps.size(); ++i) {
            const StepRecord& step = port.steps[i];
            switch (step.result) {
            case StepRecord::Result::Passed:
                ++passed;
                break;
            case StepRecord::Result::Failed:
                ++failed;
                break;
            case StepRecord::Result::NotRun:
                ++notRun;
                break;
            case StepRecord::Result::Interrupted:
                ++interrupted;
                break;
            }
            // The step's text, command, reply and late bytes go out as bytes, recoverable by
            // encoding as Latin-1; names and messages go out as text. The key tries appears only
            // for an until step and state only when there is one. stateJson is inserted unescaped,
            // so it must already be valid JSON without a line break.
            out += "{\"type\":\"step\",\"port\":" + str(port.port, false) +
                   ",\"step\":" + std::to_string(i + 1) + ",\"line\":" + std::to_string(step.line) +
                   ",\"kind\":" + str(step.kind, false) + ",\"text\":" + str(step.text, true) +
                   ",\"command\":" + str(step.command, true) + ",\"result\":\"" +
                   ResultName(step.result) + "\",\"status\":" + std::to_string(step.status) +
                   ",\"ms\":" + std::to_string(step.took.count()) +
                   ",\"problem\":" + str(step.problem, false) +
                   ",\"reply\":" + str(step.reply, true) + ",\"late\":" + str(step.late, true) +
                   ",\"late_bytes\":" + std::to_string(step.lateBytes) +
                   (step.kind == "until" ? ",\"tries\":" + std::to_string(step.tries) : "") +
                   (step.stateJson.empty() ? "" : ",\"state\":" + step.stateJson) + "}\n";
        }
        // Comes after all steps of its port, so a script reading in order can take it as the end
        // of that port.
        out += "{\"type\":\"port\",\"port\":" + str(port.port, false) +
               ",\"status\":" + std::to_string(port.status) +
               ",\"passed\":" + std::to_string(passed) + ",\"failed\":" + std::to_string(failed) +
               ",\"interrupted\":" + std::to_string(interrupted) +
               ",\"not_run\":" + std::to_string(notRun) +
               ",\"ms\":" + std::to_string(port.total.count()) +
               ",\"open_error\":" + str(port.openError, false) +
               ",\"link_problem\":" + str(port.linkProblem, false) + "}\n";
    }
    return out;
}

bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error) {
    // Through a link the file it leads to is replaced (and made, with its
    // missing folders, when it is not there yet); the link is kept.
    const std::string target = LinkTarget(path, error);
    // An empty target is taken as failure. The folders must exist before the temporary file can be
    // made in them.
    if (target.empty() || !MakeFoldersFor(target, error)) return false;
    const auto slash = target.find_last_of(
#if defined(_WIN32)
        "\\/:"
#else
        "/"
#endif
    );
    // dir keeps its trailing separator, so dir + name gives the target again: out/run.xml splits
    // into out/ and run.xml, and /run.xml keeps / as its folder. It is empty for a bare file name.
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);

    // A name of our own beside the target: the rename then stays on its volume.
    std::string temp;
    int fd = -1;
    // The exclusive create fails with EEXIST if the name is taken, and the next number is tried:
    // process 4711 writing run.xml tries .run.xml.4711-0.tmp, then .run.xml.4711-1.tmp. Any other
    // error ends the loop at once, and its errno is reported below.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
#if defined(_WIN32)
        temp = dir + "." + name + "." + std::to_string(_getpid()) + "-" + std::to_string(attempt) +
               ".tmp";
        // Binary mode keeps LF from being written as CR LF.
        fd =
            ::_open(temp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
        temp = dir + "." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(attempt) +
               ".tmp";
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
#endif
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    // Takes the error code as an argument because later calls may overwrite errno. Past the
    // create, it is the way out for each failure, and fd must be closed first: Windows does not
    // remove a file that is open this way.
    const auto fail = [&](int code) {
        error = std::strerror(code);
        std::remove(temp.c_str());
        return false;
    };
    // A write may take only part of the data, so done moves on by what was accepted. Empty text
    // skips the loop and makes an empty file.
    for (std::size_t done = 0; done < text.size();) {
#if defined(_WIN32)
        const int n = ::_write(fd, text.data() + done, static_cast<unsigned>(text.size() - done));
#else
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // Interrupted by a signal before anything was written; the same piece is tried again.
        if (n < 0 && errno == EINTR) continue;
#endif
        if (n <= 0) {
            // errno is saved before close can change it. A write of 0 bytes sets no errno and is
            // reported as a full disk, which also keeps the loop from running forever.
            const int code = n < 0 ? errno : ENOSPC;
#if defined(_WIN32)
            ::_close(fd);
#else
            ::close(fd);
#endif
            return fail(code);
        }
        done += static_cast<std::size_t>(n);
    }
#if defined(_WIN32)
    // Flushed before the rename; otherwise a crash could leave the new name on a file whose
    // contents never reached the disk.
    const bool flushed = ::_commit(fd) == 0;
    const int flushError = errno;
    ::_close(fd);
    if (!flushed) return fail(flushError);
    // MoveFileExA reports through GetLastError, not errno, so its error is mapped to a code that
    // strerror knows: access denied to EACCES, all else to EIO.
    if (!MoveFileExA(temp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail(GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO);
#else
    const bool flushed = ::fsync(fd) == 0;
    const int flushError = errno;
    // close can itself report a failed write. If the flush had already failed, that earlier error
    // is the one reported, by the next line.
    if (::close(fd) != 0 && flushed) return fail(errno);
    if (!flushed) return fail(flushError);
    // rename swaps the file in one step, which holds only within one file system; that is why the
    // temporary file was made in the target's own folder.
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
    // The rename itself reaches the disk with its directory.
    if (const int dirFd =
            ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
#endif
    return true;
}

}  // namespace cli
