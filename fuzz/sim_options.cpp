// The simulator's option parser. Properties: "--opt=V" and "--opt V" mean
// the same; accepted values lie within their documented ranges; a result
// written back as arguments parses to the same options; an error says which
// kind of argument was wrong.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "tools/projector-sim/Options.h"

using namespace projector_sim;

namespace {

bool Same(const Options& a, const Options& b) {
    return a.settings.warmup == b.settings.warmup && a.settings.cooldown == b.settings.cooldown &&
           a.settings.lampHours == b.settings.lampHours &&
           a.settings.lampHour == b.settings.lampHour && a.link == b.link && a.delay == b.delay &&
           a.byteGap == b.byteGap && a.stallAfter == b.stallAfter &&
           a.hangupAfter == b.hangupAfter && a.noise == b.noise && a.noiseEvery == b.noiseEvery &&
           a.silent == b.silent && a.help == b.help;
}

ParseResult Parse(const std::vector<std::string>& args) {
    std::vector<std::string_view> views(args.begin(), args.end());
    return ParseOptions(views);
}

// The options as arguments, every one given.
std::vector<std::string> Render(const Options& o) {
    auto n = [](auto v) { return std::to_string(v); };
    std::vector<std::string> a{"--warmup-ms",    n(o.settings.warmup.count()),
                               "--cooldown-ms",  n(o.settings.cooldown.count()),
                               "--lamp-hours",   n(o.settings.lampHours),
                               "--lamp-hour-ms", n(o.settings.lampHour.count()),
                               "--delay-ms",     n(o.delay.count()),
                               "--byte-gap-ms",  n(o.byteGap.count())};
    if (!o.link.empty()) a.insert(a.end(), {"--link=" + o.link});
    if (o.stallAfter) a.insert(a.end(), {"--stall-after", n(*o.stallAfter)});
    if (o.hangupAfter) a.insert(a.end(), {"--hangup-after", n(*o.hangupAfter)});
    if (o.noiseEvery.count() > 0) a.insert(a.end(), {"--noise-every-ms", n(o.noiseEvery.count())});
    if (o.noise) a.push_back("--noise");
    if (o.silent) a.push_back("--silent");
    if (o.help) a.push_back("--help");
    return a;
}

const char* const kNames[] = {
    "--warmup-ms",      "--cooldown-ms", "--lamp-hours",  "--lamp-hour-ms",
    "--delay-ms",       "--byte-gap-ms", "--stall-after", "--hangup-after",
    "--noise-every-ms", "--link",        "--help",        "--stall",
    "--noise",          "--silent",      "--bogus",       "-h"};
constexpr std::size_t kWithValue = 10;  // the first ten take a value

// Checks what holds for every parse result.
void CheckResult(const ParseResult& r) {
    if (!r.error.empty()) {
        FUZZ_CHECK(r.error.starts_with("option '") || r.error.starts_with("unknown option '") ||
                   r.error.starts_with("unexpected argument '"));
        return;
    }
    const Options& o = r.options;
    constexpr long long kDay = 86'400'000;
    for (Millis m : {o.settings.warmup, o.settings.cooldown, o.settings.lampHour, o.delay,
                     o.byteGap, o.noiseEvery})
        FUZZ_CHECK(m.count() >= 0 && m.count() <= kDay);
    FUZZ_CHECK(o.settings.lampHours <= 999'999);
    if (o.hangupAfter) FUZZ_CHECK(*o.hangupAfter >= 1);
    // Written back as arguments, the same options.
    const ParseResult again = Parse(Render(o));
    FUZZ_CHECK(again.error.empty());
    FUZZ_CHECK(Same(again.options, o));
}

}  // namespace

// The first byte picks the mode: raw arguments split at 0 bytes, or options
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
        const std::size_t pick = in.Byte() % std::size(kNames);
        const std::string name = kNames[pick];
        if (pick >= kWithValue) {
            joined.push_back(name);
            split.push_back(name);
            continue;
        }
        std::string value(in.Bytes(in.Byte() % 16));
        joined.push_back(name + "=" + value);
        split.push_back(name);
        split.push_back(value);
    }
    const ParseResult r = Parse(joined), s = Parse(split);
    FUZZ_CHECK(r.error.empty() == s.error.empty());
    if (r.error.empty()) FUZZ_CHECK(Same(r.options, s.options));
    CheckResult(r);
    CheckResult(s);
    return 0;
}
