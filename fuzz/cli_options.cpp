// projector-cli's option parser. Properties: "--opt=V" and "--opt V" mean
// the same; accepted values lie within their documented ranges; every
// command of a good result can be sent (1 to 65535 bytes); a result written
// back as arguments parses to the same options; an error is one line.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "tools/projector-cli/Options.h"
#include "tools/projector-cli/Request.h"

using namespace cli;

namespace {

bool Same(const Options& a, const Options& b) {
    if (a.commands.size() != b.commands.size()) return false;
    for (std::size_t i = 0; i < a.commands.size(); ++i)
        if (a.commands[i].text != b.commands[i].text ||
            a.commands[i].expect != b.commands[i].expect ||
            a.commands[i].expectInEcho != b.commands[i].expectInEcho)
            return false;
    return a.help == b.help && a.version == b.version && a.list == b.list && a.hex == b.hex &&
           a.state == b.state && a.jsonToStdout == b.jsonToStdout && a.traceFile == b.traceFile &&
           a.logFile == b.logFile && a.planFile == b.planFile && a.junitFile == b.junitFile &&
           a.jsonFile == b.jsonFile && a.wait == b.wait && a.limit == b.limit && a.port == b.port &&
           a.ports == b.ports;
}

ParseResult Parse(const std::vector<std::string>& args) {
    return ParseOptions(std::vector<std::string_view>(args.begin(), args.end()));
}

bool LooksLikeOption(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

// The options as arguments: every option inline, then PORT and the
// COMMANDs, after "--" when one of them looks like an option. False when
// that cannot be written (such words and an --expect together).
bool Render(const Options& o, std::vector<std::string>& a) {
    a.clear();
    if (o.hex) a.push_back("--hex");
    if (o.state) a.push_back("--state");
    a.push_back("--wait=" + std::to_string(o.wait.count()));
    a.push_back("--limit=" + std::to_string(o.limit.count()));
    if (!o.traceFile.empty()) a.push_back("--trace=" + o.traceFile);
    if (!o.logFile.empty()) a.push_back("--log=" + o.logFile);
    if (!o.planFile.empty()) a.push_back("--plan=" + o.planFile);
    if (!o.junitFile.empty()) a.push_back("--junit=" + o.junitFile);
    if (!o.jsonFile.empty()) a.push_back("--json=" + o.jsonFile);
    if (o.jsonToStdout) a.push_back("--json=-");
    bool dashes = false, expects = false;
    for (const std::string& port : o.ports)
        dashes = dashes || LooksLikeOption(port) || port == "--";
    for (const Command& c : o.commands) {
        dashes = dashes || LooksLikeOption(c.text);
        expects = expects || c.expect.has_value();
    }
    if (dashes && expects) return false;
    if (dashes) a.push_back("--");
    for (const std::string& port : o.ports) a.push_back(port);
    for (const Command& c : o.commands) {
        a.push_back(c.text);
        if (c.expect) a.push_back((c.expectInEcho ? "--expect-echo=" : "--expect=") + *c.expect);
    }
    return true;
}

const char* const kNames[] = {"--wait",   "--limit", "--trace",   "--log",         "--plan",
                              "--expect", "--junit", "--json",    "--expect-echo", "--hex",
                              "--list",   "--help",  "--version", "--bogus",       "--",
                              "-h",       "--state"};
constexpr std::size_t kWithValue = 9;  // the first nine take a value

void CheckResult(const ParseResult& r) {
    if (!r.error.empty()) {
        FUZZ_CHECK(r.error.find('\n') == std::string::npos);
        return;
    }
    const Options& o = r.options;
    if (o.help || o.version) return;
    FUZZ_CHECK(o.wait >= Millis(0) && o.wait <= kMaxMillis);
    FUZZ_CHECK(o.limit >= Millis(1) && o.limit <= kMaxMillis);
    if (o.list) {
        FUZZ_CHECK(o.port.empty() && o.commands.empty());
        return;
    }
    FUZZ_CHECK(!o.port.empty());
    FUZZ_CHECK(!o.ports.empty() && o.ports.front() == o.port);
    FUZZ_CHECK(o.ports.size() == 1 || !o.planFile.empty() || o.state);
    for (std::size_t i = 0; i < o.ports.size(); ++i)
        for (std::size_t j = 0; j < i; ++j) FUZZ_CHECK(o.ports[i] != o.ports[j]);
    // One mode: a plan, commands, or the state (no plan, no command).
    if (o.state)
        FUZZ_CHECK(o.planFile.empty() && o.commands.empty());
    else
        FUZZ_CHECK(o.planFile.empty() != o.commands.empty());
    for (const Command& c : o.commands) {
        const std::size_t bytes = RequestBytes(c.text, o.hex).size();
        FUZZ_CHECK(bytes >= 1 && bytes <= kMaxRequestBytes);
        if (c.expect) FUZZ_CHECK(!c.expect->empty());
    }
    std::vector<std::string> again;
    if (!Render(o, again)) return;
    const ParseResult back = Parse(again);
    FUZZ_CHECK(back.error.empty());
    FUZZ_CHECK(Same(back.options, o));
}

}  // namespace

// The first byte picks the mode: raw arguments split at 0 bytes, or words
// from the table with values, given once as "--opt=V" and once as "--opt V".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    if (in.Byte() % 2 == 0) {
        std::vector<std::string> args(1);
        for (char c : in.Rest()) {
            if (c == 0)
                args.emplace_back();
            else
                args.back().push_back(c);
        }
        CheckResult(Parse(args));
        return 0;
    }
    std::vector<std::string> joined, split;
    while (!in.Empty()) {
        const std::uint8_t pick = in.Byte();
        if (pick % 4 == 0) {  // a plain word: PORT or a COMMAND
            std::string word(in.Bytes(in.Byte() % 12));
            if (word.find('=') != std::string::npos || LooksLikeOption(word)) word = "w";
            joined.push_back(word);
            split.push_back(word);
            continue;
        }
        const std::size_t which = pick / 4 % std::size(kNames);
        const std::string name = kNames[which];
        if (which >= kWithValue) {
            joined.push_back(name);
            split.push_back(name);
            continue;
        }
        const std::string value(in.Bytes(in.Byte() % 12));
        joined.push_back(name + "=" + value);
        split.push_back(name);
        split.push_back(value);
    }
    const ParseResult r = Parse(joined), s = Parse(split);
    // After "--" the two forms are different words, as they should be.
    bool end = false;
    for (const std::string& word : joined) end = end || word == "--";
    if (!end) {
        FUZZ_CHECK(r.error.empty() == s.error.empty());
        if (r.error.empty()) FUZZ_CHECK(Same(r.options, s.options));
    }
    CheckResult(r);
    CheckResult(s);
    return 0;
}
