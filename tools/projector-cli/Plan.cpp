/*
 * Turns the text of a bench plan into a list of checked steps, and writes steps and raw bytes back
 * as text for messages. ParsePlan cuts the text into lines, SplitWords cuts a line into words, and
 * ParseStep checks those words and fills a PlanStep. The two helpers return nullopt and set the
 * error string they are given; ParsePlan puts the line number before it and stops there. A caller
 * thus gets either steps or an error, not both.
 */
#include "tools/projector-cli/Plan.h"

#include "tools/projector-cli/Request.h"
#include "tools/projector-cli/Text.h"

namespace cli {

namespace {

// CR counts as a blank because ParsePlan cuts at LF only: in a file with CR LF line ends the last
// word would otherwise keep a CR.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Splits one line into words; quoted words keep their blanks.
std::optional<std::vector<std::string>> SplitWords(std::string_view line, std::string& error) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        if (IsBlank(line[i])) {
            ++i;
            continue;
        }
        std::string word;
        // A quote opens a quoted word only at the word's start; in ab"c it is an ordinary
        // character.
        if (line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                const char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\' && i < line.size() && (line[i] == '"' || line[i] == '\\')) {
                    word += line[i++];
                    continue;
                }
                word += c;
            }
            if (!closed) {
                error = "a quoted word has no closing \"";
                return std::nullopt;
            }
            // "ab"cd is refused here, not joined into one word or split into two.
            if (i < line.size() && !IsBlank(line[i])) {
                error = "a blank must follow a quoted word";
                return std::nullopt;
            }
        } else {
            while (i < line.size() && !IsBlank(line[i])) word += line[i++];
        }
        // A pair of quotes with nothing inside gives an empty word, which still counts as a word,
        // so ParseStep has to check for empty values itself.
        words.push_back(std::move(word));
    }
    return words;
}

// A word in double quotes as a plan writes it, with bytes that are not
// printable spelled out; a long one is cut, with its length.
std::string Quoted(std::string_view text) {
    constexpr std::size_t kMax = 200;
    std::string out = "\"";
    // The limit counts bytes of the text, not of the output, which can be longer once bytes are
    // spelled out. A text of 250 bytes shows its first 200, then "... (250 bytes)".
    for (std::size_t i = 0; i < text.size() && i < kMax; ++i)
        out += text[i] == '"' ? std::string("\\\"") : EscapedText(text.substr(i, 1));
    out += '"';
    if (text.size() > kMax) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

}  // namespace

std::string Abridged(std::string_view bytes, std::size_t max) {
    // Cutting before spelling out keeps each escape whole, though the result may then be longer
    // than max. substr stops at the end of a shorter text.
    std::string out = EscapedText(bytes.substr(0, max));
    if (bytes.size() > max) out += "... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

namespace {

// A word of the plan in a message: spelled out, and cut when long.
std::string Shown(std::string_view word) {
    constexpr std::size_t kMax = 40;
    std::string out = EscapedText(word.substr(0, kMax + 1));
    // The word's own length decides whether to cut, but the cut falls on the spelled-out text, so
    // a long word shows 40 characters here.
    if (word.size() > kMax) out = out.substr(0, kMax) + "...";
    return "'" + out + "'";
}

// One step from the words of its line.
std::optional<PlanStep> ParseStep(const std::vector<std::string>& words, std::string& error) {
    PlanStep step;
    // words[0] exists because ParsePlan skips blank lines before it calls SplitWords.
    const std::string& verb = words[0];
    if (verb == "wait") {
        if (words.size() != 2) {
            error = "'wait' takes one time, e.g. wait 5s";
            return std::nullopt;
        }
        // A zero time is not refused here, as it is for 'within' and 'every' below.
        const auto time = ParseMillis(words[1]);
        if (!time) {
            error = "bad time " + Shown(words[1]) + " (500, 500ms or 6s; at most 600s)";
            return std::nullopt;
        }
        step.kind = PlanStep::Kind::Wait;
        step.wait = *time;
        return step;
    }
    if (verb == "state") {
        if (words.size() != 1) {
            error = "'state' takes nothing after it";
            return std::nullopt;
        }
        step.kind = PlanStep::Kind::State;
        return step;
    }
    if (verb != "send" && verb != "hex" && verb != "until") {
        error = "unknown step " + Shown(verb) + " (send, hex, wait, until or state)";
        return std::nullopt;
    }
    const bool until = verb == "until";
    step.kind = verb == "send"  ? PlanStep::Kind::Send
                : verb == "hex" ? PlanStep::Kind::Hex
                                : PlanStep::Kind::Until;
    if (words.size() < 2) {
        error = "'" + verb + "' needs a command";
        return std::nullopt;
    }
    step.command = words[1];
    // The request is built only to learn its size; the step keeps the text as written. An 'until'
    // command is measured as a 'send' one is.
    const std::size_t bytes = RequestBytes(step.command, step.kind == PlanStep::Kind::Hex).size();
    if (bytes == 0) {
        error = "'hex' needs at least one byte";
        return std::nullopt;
    }
    if (bytes > kMaxRequestBytes) {
        error = "a command is longer than 65535 bytes";
        return std::nullopt;
    }
    // The rest is read as pairs of key and value, in whatever order. In send X expect OK within
    // 2s, i is 2 for expect and 4 for within.
    for (std::size_t i = 2; i < words.size(); i += 2) {
        const std::string& key = words[i];
        // 'until' takes no expect-echo, and 'every' goes with 'until' alone.
        const bool isExpect = key == "expect" || (key == "expect-echo" && !until);
        if (!isExpect && key != "within" && !(until && key == "every")) {
            error = "unexpected " + Shown(key) +
                    (until ? " (expect TEXT, within TIME and every TIME follow the command)"
                           : " (expect TEXT, expect-echo TEXT or within TIME may follow the "
                             "command)");
            return std::nullopt;
        }
        if (i + 1 >= words.size()) {
            error = "'" + key + "' needs a " + (isExpect ? "text" : "time");
            return std::nullopt;
        }
        const std::string& value = words[i + 1];
        if (isExpect) {
            // expect and expect-echo fill the same field, so one of each is refused too.
            if (step.expect) {
                error = "one 'expect' per step";
                return std::nullopt;
            }
            // An empty text is contained in every string, so finding it would prove nothing.
            if (value.empty()) {
                error = "'" + key + "' needs a text that is not empty";
                return std::nullopt;
            }
            step.expect = value;
            step.expectInEcho = key == "expect-echo";
        } else if (key == "every") {
            if (step.every) {
                error = "one 'every' per step";
                return std::nullopt;
            }
            const auto time = ParseMillis(value);
            if (!time || time->count() == 0) {
                error = "bad time " + Shown(value) + " (500, 500ms or 6s; at most 600s)";
                return std::nullopt;
            }
            step.every = *time;
        } else {
            if (step.within) {
                error = "one 'within' per step";
                return std::nullopt;
            }
            const auto time = ParseMillis(value);
            if (!time || time->count() == 0) {
                error = "bad time " + Shown(value) + " (500, 500ms or 6s; at most 600s)";
                return std::nullopt;
            }
            step.within = *time;
        }
    }
    // Checked after the loop because the keys may come in either order. A missing 'every' is no
    // error: the field stays empty.
    if (until && (!step.expect || !step.within)) {
        error = "'until' needs 'expect TEXT' and 'within TIME'";
        return std::nullopt;
    }
    if (step.within && !step.expect) {
        error = "'within' needs an 'expect'";
        return std::nullopt;
    }
    return step;
}

}  // namespace

// Times come out in milliseconds and the keys in a fixed order, whatever the plan wrote: within 6s
// becomes within 6000ms. Long texts are cut by Quoted, so the result is for reading, not for
// parsing again.
std::string Describe(const PlanStep& step) {
    if (step.kind == PlanStep::Kind::Wait)
        return "wait " + std::to_string(step.wait.count()) + "ms";
    if (step.kind == PlanStep::Kind::State) return "state";
    std::string out = step.kind == PlanStep::Kind::Send  ? "send "
                      : step.kind == PlanStep::Kind::Hex ? "hex "
                                                         : "until ";
    out += Quoted(step.command);
    if (step.expect)
        out += (step.expectInEcho ? " expect-echo " : " expect ") + Quoted(*step.expect);
    if (step.within) out += " within " + std::to_string(step.within->count()) + "ms";
    if (step.every) out += " every " + std::to_string(step.every->count()) + "ms";
    return out;
}

ParsedPlan ParsePlan(std::string_view text) {
    ParsedPlan plan;
    // A UTF-8 byte order mark, as some editors write it, is not text.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    int lineNumber = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without a final LF the rest of the text is the last line; with one, no extra empty line
        // follows.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // Counted before blank lines and comments are skipped, so the number matches the line in
        // the file.
        ++lineNumber;
        std::size_t first = 0;
        while (first < line.size() && IsBlank(line[first])) ++first;
        // "#" starts a comment only at the front of a line: send X # note fails with unexpected
        // '#'.
        if (first == line.size() || line[first] == '#') continue;
        std::string error;
        const auto words = SplitWords(line, error);
        std::optional<PlanStep> step;
        if (words) step = ParseStep(*words, error);
        if (!step) {
            // Drops the steps already read, so that a plan with a bad line cannot be run in part.
            plan.steps.clear();
            plan.error = std::to_string(lineNumber) + ": " + error;
            return plan;
        }
        step->line = lineNumber;
        plan.steps.push_back(std::move(*step));
    }
    // A plan of only comments and blank lines ends here.
    if (plan.steps.empty()) plan.error = "the plan has no steps";
    return plan;
}

}  // namespace cli
