/*
 * Turns the program's arguments into an Options value, or into an error text about the first bad
 * argument, and holds the text printed for --help. ParseOptions walks the arguments once from left
 * to right, cuts an inline value off at the first "=", and looks the name up among the flags, then
 * as --link, then among the numeric options. Table entries carry closures that write straight into
 * the result, so settings made before an error stay in it and a caller must test the error first.
 */
#include "tools/projector-sim/Options.h"

#include <charconv>
#include <functional>
#include <map>

namespace projector_sim {

namespace {

// The cap keeps a time point plus an option's duration far from overflow and fits an int of
// milliseconds. The poll timeout in main.cpp is clamped to the same number.
constexpr std::uint64_t kMaxMillis = 86'400'000;  // one day
constexpr std::uint64_t kMaxCount = 1'000'000'000;

// Accepts plain decimal digits filling the whole text, with both limits inclusive. from_chars
// takes no sign or leading blank for an unsigned type, so "-1", "+5" and " 5" fail. out is written
// only on success.
bool ParseNumber(std::string_view text, std::uint64_t min, std::uint64_t max, std::uint64_t& out) {
    if (text.empty()) return false;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Both tests are needed: ec reports a missing number or one too big for 64 bits, while "12x"
    // converts to 12 without an error and is caught only because end stops at the "x".
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    if (v < min || v > max) return false;
    out = v;
    return true;
}

}  // namespace

// Stops at the first error, and --help does not end the scan: "--help --bogus" yields an error.
// The result keeps no views into args, since the link path and the error texts are copied.
ParseResult ParseOptions(const std::vector<std::string_view>& args) {
    ParseResult r;
    // The closures below write through this reference into the result. They live in local tables
    // declared after r, so none of them outlives it.
    Options& o = r.options;

    using Setter = std::function<void(std::uint64_t)>;
    // An inclusive range and the action that stores a number. set does no checking of its own, so
    // it must run only after ParseNumber has accepted the value for this range.
    struct Numeric {
        std::uint64_t min, max;
        Setter set;
    };
    // Builds a setter for one duration field. The inner lambda's reference binds to the Options
    // member itself, not to the parameter, so it stays valid after ms has returned.
    auto ms = [](Millis& field) { return [&field](std::uint64_t v) { field = Millis(v); }; };
    // The minimum is 1 where 0 would mislead: a noiseEvery of 0 means off, and a hangupAfter of 0
    // would act like 1, as main.cpp compares it only after counting a command. For --stall-after,
    // 0 is a real setting: never read.
    const std::map<std::string_view, Numeric> numeric{
        {"--warmup-ms", {0, kMaxMillis, ms(o.settings.warmup)}},
        {"--cooldown-ms", {0, kMaxMillis, ms(o.settings.cooldown)}},
        {"--lamp-hours", {0, 999'999, [&](std::uint64_t v) { o.settings.lampHours = v; }}},
        {"--lamp-hour-ms", {0, kMaxMillis, ms(o.settings.lampHour)}},
        {"--delay-ms", {0, kMaxMillis, ms(o.delay)}},
        {"--byte-gap-ms", {0, kMaxMillis, ms(o.byteGap)}},
        {"--stall-after", {0, kMaxCount, [&](std::uint64_t v) { o.stallAfter = v; }}},
        {"--hangup-after", {1, kMaxCount, [&](std::uint64_t v) { o.hangupAfter = v; }}},
        {"--noise-every-ms", {1, kMaxMillis, ms(o.noiseEvery)}},
    };
    // --stall writes the same field as --stall-after, so the later of the two wins: "--stall
    // --stall-after 3" stops after three commands.
    const std::map<std::string_view, std::function<void()>> flags{
        {"--help", [&] { o.help = true; }},       {"-h", [&] { o.help = true; }},
        {"--version", [&] { o.version = true; }}, {"--stall", [&] { o.stallAfter = 0; }},
        {"--noise", [&] { o.noise = true; }},     {"--silent", [&] { o.silent = true; }},
    };

    // An index rather than a range loop, because takeValue moves i past an argument it has used as
    // a value.
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        std::string_view name = arg;
        std::optional<std::string_view> inlineValue;
        if (arg.starts_with("--")) {
            // Only the first "=" splits, so "--link=a=b" gives the path "a=b". A single-dash
            // argument is not split, which makes "-h=1" an unknown option.
            if (auto eq = arg.find('='); eq != std::string_view::npos) {
                name = arg.substr(0, eq);
                inlineValue = arg.substr(eq + 1);
            }
        }
        // Prefers the inline value, even an empty one, and otherwise uses up the next argument
        // whatever it looks like: in "--delay-ms --noise" the word "--noise" becomes the value and
        // is then refused as a number.
        auto takeValue = [&](std::string_view& value) {
            if (inlineValue) {
                value = *inlineValue;
                return true;
            }
            if (i + 1 >= args.size()) return false;
            value = args[++i];
            return true;
        };

        if (auto f = flags.find(name); f != flags.end()) {
            // Tests for presence, not content, so "--noise=" is refused too.
            if (inlineValue) {
                r.error = "option '" + std::string(name) + "' takes no value";
                return r;
            }
            f->second();
            continue;
        }
        if (name == "--link") {
            std::string_view value;
            // An empty path is refused because an empty Options::link means that no link was asked
            // for.
            if (!takeValue(value) || value.empty()) {
                r.error = "option '--link' needs a path";
                return r;
            }
            o.link = std::string(value);
            continue;
        }
        if (auto n = numeric.find(name); n != numeric.end()) {
            std::string_view value;
            std::uint64_t v = 0;
            if (!takeValue(value)) {
                r.error = "option '" + std::string(name) + "' needs a number";
                return r;
            }
            // An empty inline value, as in "--delay-ms=", passes takeValue and is refused here.
            if (!ParseNumber(value, n->second.min, n->second.max, v)) {
                r.error = "option '" + std::string(name) + "': '" + std::string(value) +
                          "' is not a whole number from " + std::to_string(n->second.min) + " to " +
                          std::to_string(n->second.max);
                return r;
            }
            n->second.set(v);
            continue;
        }
        if (arg.starts_with("-"))
            r.error = "unknown option '" + std::string(name) + "'";
        else
            r.error = "unexpected argument '" + std::string(arg) + "'";
        return r;
    }
    return r;
}

// The defaults and limits in this text are typed by hand. A change to Settings, State,
// Protocol::kMaxLine or the tables above must be repeated here.
std::string HelpText() {
    // The raw string ends at the first closing parenthesis followed by a double quote, so the text
    // must not contain that pair. It ends with a newline; the caller adds none.
    return R"(Usage: projector-sim [OPTION]...
A simulated projector on a pseudo-terminal. It prints the path of the
terminal's device side as the first line on standard output, then answers on
it the projector's RS-232 control protocol until it gets SIGINT, SIGTERM or
SIGHUP. Point the console at the printed path, e.g.
  SERIAL_PORT_MAP=COM1=/dev/pts/5 projector-console
The device may be closed and opened again as often as wanted; the line
settings (baud rate etc.) are accepted and ignored.

Options:
  --link PATH          also make PATH a symbolic link to the device; an
                       existing symbolic link there is replaced, any other
                       file is left alone (an error). Removed on exit.
  --warmup-ms N        warm-up time after pow=on (default 3000)
  --cooldown-ms N      cool-down time after pow=off (default 3000)
  --lamp-hours N       lamp hour counter at start (default 0)
  --lamp-hour-ms N     lamp time per counted hour (default 3600000);
                       0 keeps the counter fixed
Faults, for tests and for trying the console's error paths:
  --delay-ms N         pause N ms on the line before each answer, the prompt
                       included; output keeps its order, so echo that
                       follows an answer waits behind it. With N above the
                       console's 25 ms read interval, prompt and answer
                       arrive in blocks of their own.
  --byte-gap-ms N      send answers byte by byte, N ms apart
  --stall              never read: the peer's writes fill the line and block
  --stall-after N      stop reading after the answer to the Nth command
                       (bytes already read after it are dropped)
  --hangup-after N     after the answer to the Nth command, close the
                       terminal (the peer sees a hang-up), remove the link
                       and exit with status 0
  --noise              send the noise bytes 00 FF 7E 00 after each answer
  --noise-every-ms N   also send them every N ms while the output is idle
  --silent             read everything, send nothing (no echo, no answers;
                       --noise-every-ms still applies)
  -h, --help           show this text and exit
  --version            show the version and exit
Numbers are whole milliseconds or counts; "--opt N" and "--opt=N" both work,
a later option overrides an earlier one. Bad options: exit status 2.

Protocol:
  A command is "*", a command word, optionally "=" and a value, and "#",
  ended by CR: "*pow=on#" CR. Words and values are case-insensitive; the
  answers are upper case and end with CR LF.
  - Every byte received is echoed at once. LF is echoed and otherwise
    ignored; blanks and tabs around "*...#" are ignored.
  - An empty line (CR alone) is answered by the prompt ">", bytes 3E 00.
    (A console that shows text up to the first 0 byte shows only ">" when
    an answer arrives in the same block; --delay-ms 100 separates them.)
  - A query "*pow=?#" is answered with the state: "*POW=ON#".
  - A setting or step is answered with the new state: "*VOL=11#".
  - An action without a state is answered with its word: "*MENU#".
  - "Unsupported item": a well-formed command the model does not know
    (unknown word, or a value the word does not take).
  - "Block item": the command cannot run now. While the projector is off,
    warming up or cooling down only pow=?, pow=on, pow=off, ltim=? and
    lampm=? run; pow=on is blocked while cooling down, pow=off while warming
    up; the arrow keys and enter are blocked while the menu is closed.
  - "Illegal format": a malformed line: no "*" or "#", an empty or
    non-alphanumeric word, an empty value, blanks or control bytes inside,
    other text around the command, or a line over 256 bytes (answered when
    the limit is passed; the rest of that line is not answered).
  A command for --stall-after and --hangup-after is any non-empty line.

Commands and state:
  pow=on|off|?            power: off, warming up, on, cooling down; the query
                          reads ON while warming up or on
  sour=rgb|rgb2|hdmi|vid|svid|?    source (RGB at start)
  mute=on|off|?   blank=on|off|?   freeze=on|off|?
  vol=+|-|?               volume 0..20 (10 at start)
  con=+|-|?  bri=+|-|?    contrast, brightness 0..100 (50 at start)
  asp=4:3|16:9|auto|real|full|?    aspect (AUTO at start)
  lampm=lnor|eco|?        lamp mode (LNOR at start)
  ltim=?                  lamp hours; they advance while the lamp is lit
                          (warming up and on)
  menu                    opens or closes the menu
  up down left right      move in the open menu (rows, pages)
  enter                   selects in the open menu
  auto                    automatic adjustment
  zoomI zoomO             zoom in and out (10 steps)
  Switching off closes the menu and clears blank and freeze.
)";
}

}  // namespace projector_sim
