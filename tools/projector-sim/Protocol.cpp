/*
 * Plays the projector's side of the control protocol, one byte at a time. Feed echoes a byte and
 * collects the line; at CR it passes the line to Answer, which checks the framing, folds the case
 * and hands word and value to Execute, where the state changes and the reply is built. Update
 * brings lamp hours and power up to the given time, and Answer runs it before Execute so that a
 * command is judged by the current state.
 */
#include "tools/projector-sim/Protocol.h"

#include <algorithm>
#include <array>

namespace projector_sim {

namespace {

// The order must match the enumerators of Source, as Execute casts between index and enum: "hdmi"
// is index 2, Source::Hdmi. The same holds for the two tables below. Names are lower case because
// values are folded before the lookup.
constexpr std::array<std::string_view, 5> kSourceNames{"rgb", "rgb2", "hdmi", "vid", "svid"};
constexpr std::array<std::string_view, 5> kAspectNames{"4:3", "16:9", "auto", "real", "full"};
constexpr std::array<std::string_view, 2> kLampModeNames{"lnor", "eco"};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// Plain comparisons depend on no locale and are defined for negative char values, which
// std::isalnum does not accept.
bool IsAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string Lower(std::string_view s) {
    std::string r(s);
    // The lambda picks the char overload; the bare name Lower would be ambiguous as an argument.
    std::transform(r.begin(), r.end(), r.begin(), [](char c) { return Lower(c); });
    return r;
}
std::string Upper(std::string_view s) {
    std::string r(s);
    std::transform(r.begin(), r.end(), r.begin(), [](char c) { return Upper(c); });
    return r;
}

// Returns a view into the caller's text, empty if it is all blanks.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// A value character: printable ASCII other than the framing characters.
bool IsValueChar(char c) { return c > ' ' && c < 0x7F && c != '*' && c != '#' && c != '='; }

template <std::size_t N>
std::optional<std::size_t> IndexOf(const std::array<std::string_view, N>& names,
                                   std::string_view v) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == v) return i;
    return std::nullopt;
}

// Builds the reply without its line end, which Feed appends. Raising the case here lets the
// lower-case tables serve for output: "sour" and "rgb2" give "*SOUR=RGB2#".
std::string Form(std::string_view word, std::string_view value) {
    return "*" + Upper(word) + "=" + Upper(value) + "#";
}
std::string FormSwitch(std::string_view word, bool on) { return Form(word, on ? "ON" : "OFF"); }

}  // namespace

Protocol::Protocol(const Settings& settings, TimePoint start)
    : settings_(settings), accounted_(start) {
    state_.lampHours = settings.lampHours;
}

// Lamp time is added before the power phase changes, because lit must describe the interval that
// has just passed. A second call with the same time adds nothing, since accounted_ has already
// moved there.
void Protocol::Update(TimePoint now) {
    if (now < accounted_) now = accounted_;  // never count lamp time backwards
    // Lamp time runs while warming up and on; a warm-up that ends before now
    // leaves the lamp lit, so no split at the deadline is needed.
    const bool lit = state_.power == Power::WarmingUp || state_.power == Power::On;
    // A lampHour of 0 keeps the counter fixed, and the test also guards the division and remainder
    // below.
    if (lit && settings_.lampHour.count() > 0) {
        lampTime_ += std::chrono::duration_cast<Millis>(now - accounted_);
        // Whole hours go to the counter and the rest is carried over: with a lampHour of 1000 ms,
        // 2500 ms adds 2 and leaves 500 ms.
        state_.lampHours += static_cast<std::uint64_t>(lampTime_ / settings_.lampHour);
        lampTime_ %= settings_.lampHour;
    }
    accounted_ = now;
    if (state_.power == Power::WarmingUp && now >= deadline_) state_.power = Power::On;
    if (state_.power == Power::CoolingDown && now >= deadline_) state_.power = Power::Off;
}

// The reference is to the live state, so later calls change what it shows.
const State& Protocol::StateAt(TimePoint now) {
    Update(now);
    return state_;
}

// One shared output vector lets echoes merge: "*pow=?#" with CR LF gives an eight-byte echo, the
// reply, then a separate echo for the LF.
std::vector<Chunk> Protocol::Receive(std::string_view data, TimePoint now) {
    std::vector<Chunk> out;
    for (char c : data) Feed(c, now, out);
    return out;
}

void Protocol::Feed(char c, TimePoint now, std::vector<Chunk>& out) {
    // Consecutive echo bytes go into one chunk.
    if (!out.empty() && out.back().kind == Chunk::Kind::Echo)
        out.back().bytes.push_back(c);
    else
        out.push_back({Chunk::Kind::Echo, std::string(1, c)});

    if (c == '\n') return;
    if (c == '\r') {
        std::string line;
        // Empties line_ before any of the returns below, so the next line starts fresh.
        line.swap(line_);
        // This line was answered when it passed the limit. The test must come before the one for
        // an empty line: line_ was cleared then, and its CR would otherwise bring a prompt.
        if (overflow_) {
            overflow_ = false;
            return;
        }
        if (Trim(line).empty()) {
            out.push_back({Chunk::Kind::Prompt, std::string(kPrompt)});
            return;
        }
        out.push_back({Chunk::Kind::Reply, Answer(line, now) + std::string(kEnd)});
        return;
    }
    if (overflow_) return;
    line_.push_back(c);
    // A line of exactly 256 bytes is still accepted; byte 257 triggers the reply. Blanks count as
    // well.
    if (line_.size() > kMaxLine) {
        line_.clear();
        overflow_ = true;
        out.push_back({Chunk::Kind::Reply, std::string(kIllegal) + std::string(kEnd)});
    }
}

std::string Protocol::Answer(std::string_view line, TimePoint now) {
    const std::string_view cmd = Trim(line);
    // The size test protects front() and back() on an empty view and keeps size() - 2 from
    // wrapping. "*#" passes here and fails below for its empty word.
    if (cmd.size() < 2 || cmd.front() != '*' || cmd.back() != '#') return std::string(kIllegal);
    const std::string_view inner = cmd.substr(1, cmd.size() - 2);
    const auto eq = inner.find('=');
    // Without "=", eq is npos and the word is everything between the frame characters.
    const std::string_view word = inner.substr(0, eq);
    if (word.empty() || !std::all_of(word.begin(), word.end(), IsAlnum))
        return std::string(kIllegal);
    std::optional<std::string> value;
    if (eq != std::string_view::npos) {
        // A second "=" lands in the value and is refused by IsValueChar, so "*vol=+=#" is
        // malformed.
        const std::string_view v = inner.substr(eq + 1);
        if (v.empty() || !std::all_of(v.begin(), v.end(), IsValueChar))
            return std::string(kIllegal);
        value = Lower(v);
    }
    Update(now);
    return Execute(Lower(word), value, now);
}

// Expects word and value in lower case and the state already updated. An unknown word or value is
// reported before a forbidden state, so "*sour=xyz#" gets "Unsupported item" even while the
// projector is off.
std::string Protocol::Execute(const std::string& word, const std::optional<std::string>& value,
                              TimePoint now) {
    const std::string unsupported(kUnsupported);
    const std::string block(kBlock);
    const bool on = state_.power == Power::On;
    const bool query = value && *value == "?";

    if (word == "pow") {
        if (!value) return unsupported;
        const bool lit = state_.power == Power::WarmingUp || state_.power == Power::On;
        if (query) return FormSwitch(word, lit);
        if (*value == "on") {
            if (state_.power == Power::CoolingDown) return block;
            // While already lit, pow=on only confirms: the deadline is not set again, so repeating
            // it does not prolong the warm-up. pow=off treats a running cool-down the same way.
            if (state_.power == Power::Off) {
                state_.power = Power::WarmingUp;
                deadline_ = now + settings_.warmup;
                Update(now);  // a zero warm-up is over at once
            }
            return FormSwitch(word, true);
        }
        if (*value == "off") {
            if (state_.power == Power::WarmingUp) return block;
            if (state_.power == Power::On) {
                state_.power = Power::CoolingDown;
                deadline_ = now + settings_.cooldown;
                state_.menuOpen = false;
                state_.blank = false;
                state_.freeze = false;
                // Lets a zero cool-down end within this command.
                Update(now);
            }
            return FormSwitch(word, false);
        }
        return unsupported;
    }

    if (word == "ltim") {
        if (!query) return unsupported;
        return Form(word, std::to_string(state_.lampHours));
    }

    // Named choices: source, aspect, lamp mode.
    auto choice = [&](const auto& names, auto& field, bool queryWhileOff) -> std::string {
        if (!value) return unsupported;
        std::optional<std::size_t> index;
        if (!query) {
            index = IndexOf(names, *value);
            if (!index) return unsupported;
        }
        // Only a query with queryWhileOff set gets past this when the projector is not on; of the
        // three callers, lampm sets it.
        if (!on && !(query && queryWhileOff)) return block;
        using E = std::remove_reference_t<decltype(field)>;
        // A query leaves index empty and so changes nothing.
        if (index) field = static_cast<E>(*index);
        return Form(word, names[static_cast<std::size_t>(field)]);
    };
    if (word == "sour") return choice(kSourceNames, state_.source, false);
    if (word == "asp") return choice(kAspectNames, state_.aspect, false);
    if (word == "lampm") return choice(kLampModeNames, state_.lampMode, true);

    // Switches: mute, blank, freeze.
    auto toggle = [&](bool& field) -> std::string {
        // Past this line value is known to be present, so the code below may dereference it.
        if (!value || (!query && *value != "on" && *value != "off")) return unsupported;
        if (!on) return block;
        if (!query) field = *value == "on";
        return FormSwitch(word, field);
    };
    if (word == "mute") return toggle(state_.mute);
    if (word == "blank") return toggle(state_.blank);
    if (word == "freeze") return toggle(state_.freeze);

    // Levels stepped by + and -, held within 0..max.
    auto level = [&](int& field, int max) -> std::string {
        if (!value || (!query && *value != "+" && *value != "-")) return unsupported;
        if (!on) return block;
        // A step at the limit is no error: "+" at volume 20 answers "*VOL=20#". A query matches
        // neither step and just reports the level.
        if (*value == "+") field = std::min(field + 1, max);
        if (*value == "-") field = std::max(field - 1, 0);
        return Form(word, std::to_string(field));
    };
    if (word == "vol") return level(state_.volume, kVolumeMax);
    if (word == "con") return level(state_.contrast, kLevelMax);
    if (word == "bri") return level(state_.brightness, kLevelMax);

    // Actions without a value; they answer with their own word.
    static constexpr std::array<std::string_view, 9> kActions{
        "menu", "up", "down", "left", "right", "enter", "auto", "zoomi", "zoomo"};
    if (!IndexOf(kActions, word)) return unsupported;
    // These words take no value, not even "?": "*menu=?#" is unsupported.
    if (value) return unsupported;
    if (!on) return block;
    const bool arrow =
        word == "up" || word == "down" || word == "left" || word == "right" || word == "enter";
    if (arrow && !state_.menuOpen) return block;
    // The remainder keeps the sign in C++, so n is added before the second one: from row 0, up
    // gives -1 % 8 = -1, then 7, the last row.
    auto wrap = [](int v, int n) { return (v % n + n) % n; };
    if (word == "menu") {
        // Each opening starts at the first row of the first page.
        state_.menuOpen = !state_.menuOpen;
        state_.menuRow = 0;
        state_.menuPage = 0;
    }
    if (word == "up") state_.menuRow = wrap(state_.menuRow - 1, kMenuRows);
    if (word == "down") state_.menuRow = wrap(state_.menuRow + 1, kMenuRows);
    if (word == "left") state_.menuPage = wrap(state_.menuPage - 1, kMenuPages);
    if (word == "right") state_.menuPage = wrap(state_.menuPage + 1, kMenuPages);
    if (word == "zoomi") state_.zoom = std::min(state_.zoom + 1, kZoomMax);
    if (word == "zoomo") state_.zoom = std::max(state_.zoom - 1, 0);
    // enter and auto reach this line without changing any state; their reply is their whole
    // effect.
    return "*" + Upper(word) + "#";
}

}  // namespace projector_sim
