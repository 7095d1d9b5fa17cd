/*
 * Turns the projector's raw answers into typed values and presents a whole reading of them.
 * ReadState sends each item's query and passes the answer through ReadItemValue, collecting the
 * results in a StateReading. StateLines, StateJson and StateProblem then pair values with
 * protocol::kStateItems purely by index, so the values must stay in that table's order.
 * StateStatus looks at the kinds alone. The functions keep no state between calls.
 */
#include "tools/projector-cli/State.h"

#include <algorithm>
#include <ctime>

#include "tools/projector-cli/Report.h"
#include "tools/projector-cli/Text.h"

namespace cli {

namespace {

// Folds ASCII letters only. Other bytes pass unchanged, including line noise, whose negative char
// values std::tolower must not be given.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), Lower);
    return out;
}

// The answer without the line ends, blanks and prompts (">" and its 0 byte)
// around it.
std::string_view Core(std::string_view text) {
    const auto around = [](char c) {
        return c == '\r' || c == '\n' || c == ' ' || c == '\t' || c == '>' || c == '\0';
    };
    while (!text.empty() && around(text.front())) text.remove_prefix(1);
    while (!text.empty() && around(text.back())) text.remove_suffix(1);
    return text;
}

// Whether text holds line as a line of its own: nothing printable right
// before it (the start, a line end, a prompt's 0 byte, noise) and a line end,
// a 0 byte or the end right after it.
bool HoldsLine(std::string_view text, std::string_view line) {
    // Bytes from 0x80 up fail this test whether char is signed or not, so such noise right before
    // a line does not hide it.
    const auto printable = [](char c) { return c >= ' ' && c < 0x7F; };
    for (std::size_t at = text.find(line); at != std::string_view::npos;
         at = text.find(line, at + 1)) {
        const std::size_t end = at + line.size();
        // A '>' is printable but counts as a prompt, so ">Block item" is found while "xBlock item"
        // is not.
        const bool before = at == 0 || !printable(text[at - 1]) || text[at - 1] == '>';
        const bool after =
            end == text.size() || text[end] == '\r' || text[end] == '\n' || text[end] == '\0';
        if (before && after) return true;
    }
    return false;
}

// The query's word: "pow" of "*pow=?#".
std::string_view WordOf(std::string_view query) { return query.substr(1, query.find('=') - 1); }

// The empty check is needed because std::all_of is true for an empty range.
bool AllDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Indexed by ItemValue::Kind, so the order must follow the enum. Unreadable has no entry here and
// needs its own case in Shown.
const char* const kNames[] = {"", "blocked", "unsupported", "no reply"};

std::string Shown(const ItemValue& value) {
    switch (value.kind) {
    case ItemValue::Kind::Value:
        return value.text;
    case ItemValue::Kind::Unreadable:
        return "unreadable answer \"" + EscapedText(value.text) + "\"";
    default:
        return kNames[static_cast<int>(value.kind)];
    }
}

// Changes blanks only. StateJson writes the result without escaping, so item names must hold no
// quote or backslash.
std::string JsonName(std::string_view name) {
    std::string out(name);
    std::replace(out.begin(), out.end(), ' ', '_');
    return out;
}

}  // namespace

ItemValue ReadItemValue(const protocol::StateItem& item, const std::optional<std::string>& answer,
                        bool exact) {
    ItemValue value;
    if (!answer) return value;  // NoReply
    if (exact) {
        // Read the bare answer; anything beside it makes it unreadable.
        const std::string_view core = Core(*answer);
        // The lenient reading finds a candidate, then the check below rebuilds the full answer
        // from it. "*POW=ON#" reads as "on" and matches "*pow=on#", while "x*POW=ON#" also reads
        // as "on" but fails the comparison.
        const ItemValue read = ReadItemValue(item, std::string(core), false);
        const bool bare =
            read.kind == ItemValue::Kind::Value
                ? Lowered(core) == "*" + std::string(WordOf(item.query)) + "=" + read.text + "#"
            : read.kind == ItemValue::Kind::Blocked     ? core == "Block item"
            : read.kind == ItemValue::Kind::Unsupported ? core == "Unsupported item"
                                                        : false;
        // Nothing after the answer's CR LF (a next echo's CR, say).
        const std::size_t end = answer->find(core) + core.size();
        // What follows the core must be exactly one CR LF, so an answer cut off before its line
        // end is not accepted.
        const bool ended = core.empty() || answer->substr(end) == "\r\n";
        if (bare && ended && read.kind != ItemValue::Kind::NoReply) return read;
        value.kind = answer->empty() ? ItemValue::Kind::NoReply : ItemValue::Kind::Unreadable;
        value.text = *answer;
        return value;
    }
    // The item's own form "*WORD=VALUE#" (any case) anywhere in the answer,
    // so that noise or a prompt around it does not hide it; the query's own
    // "=?" is not a value. Two different values tell nothing.
    const std::string head = "*" + std::string(WordOf(item.query)) + "=";
    // Only the answer is lowered, so head can match only while the words in the query table are in
    // lower case.
    const std::string lowered = Lowered(*answer);
    std::optional<std::string> told;
    bool conflicting = false;
    for (std::size_t at = lowered.find(head); at != std::string::npos;
         at = lowered.find(head, at + 1)) {
        const std::size_t from = at + head.size();
        const std::size_t end = lowered.find('#', from);
        // Without a closing '#' the value may be cut short, so it is passed over. In "*pow=on#"
        // the value runs from offset 5 to 7 and gives "on".
        if (end == std::string::npos || end == from) continue;
        const std::string v = lowered.substr(from, end - from);
        const bool good =
            item.number ? AllDigits(v) : v != "?" && std::all_of(v.begin(), v.end(), [](char c) {
                                             return c > ' ' && c < 0x7F && c != '*' && c != '=';
                                         });
        if (!good) continue;
        // Repeats of the same value are harmless. Once set, the flag stays set, even if a later
        // match agrees with the last one.
        if (told && *told != v) conflicting = true;
        told = v;
    }
    if (told && !conflicting) {
        value.kind = ItemValue::Kind::Value;
        value.text = *told;
        return value;
    }
    // With conflicting values told is set, so this test and the next are skipped and the answer
    // ends up unreadable.
    if (!told && HoldsLine(*answer, "Block item")) {
        value.kind = ItemValue::Kind::Blocked;
        return value;
    }
    if (!told && HoldsLine(*answer, "Unsupported item")) {
        value.kind = ItemValue::Kind::Unsupported;
        return value;
    }
    // The text is kept as it came, not lowered, so that a message can show the real bytes.
    value.kind = answer->empty() ? ItemValue::Kind::NoReply : ItemValue::Kind::Unreadable;
    value.text = *answer;
    return value;
}

std::string StateLines(const StateReading& reading) {
    std::string out;
    // Bounded by both sizes, since ReadState leaves fewer values than items after an interrupt.
    for (std::size_t i = 0; i < reading.values.size() && i < protocol::kStateItems.size(); ++i)
        out += std::string(protocol::kStateItems[i].name) + ": " + Shown(reading.values[i]) + "\n";
    return out;
}

std::string StateJson(const StateReading& reading) {
    char stamp[32] = "1970-01-01T00:00:00Z";
    std::tm utc{};
#if defined(_WIN32)
    // The two functions take their arguments in opposite order and report success differently. If
    // the conversion fails, stamp keeps its 1970 default.
    const bool known = gmtime_s(&utc, &reading.readAt) == 0;
#else
    const bool known = gmtime_r(&reading.readAt, &utc) != nullptr;
#endif
    if (known) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string out =
        "{\"port\":\"" + JsonText(reading.port, false) + "\",\"read_at\":\"" + stamp + "\"";
    for (std::size_t i = 0; i < reading.values.size() && i < protocol::kStateItems.size(); ++i) {
        const protocol::StateItem& item = protocol::kStateItems[i];
        const ItemValue& value = reading.values[i];
        out += ",\"" + JsonName(item.name) + "\":";
        // ReadItemValue lets only digits through for a number item, so its text can stand without
        // quotes. A blocked or unanswered number item becomes a string instead.
        if (value.kind == ItemValue::Kind::Value && item.number)
            out += value.text;
        else if (value.kind == ItemValue::Kind::Unreadable)
            out += "{\"unreadable\":\"" + JsonText(value.text, true) + "\"}";
        else
            out += "\"" + JsonText(Shown(value), false) + "\"";
    }
    return out + "}";
}

int StateStatus(const StateReading& reading) {
    std::size_t answered = 0, unreadable = 0;
    for (const ItemValue& value : reading.values) {
        if (value.kind != ItemValue::Kind::NoReply) ++answered;
        if (value.kind == ItemValue::Kind::Unreadable) ++unreadable;
    }
    // No reply outranks unreadable, so one of each gives 3. An empty reading needs its own test,
    // because 0 < 0 is false and it would otherwise pass as 0.
    if (answered < reading.values.size() || reading.values.empty()) return 3;
    return unreadable > 0 ? 4 : 0;
}

// Gathers both lists in item order and joins them, for example "no reply for A, B; unreadable
// answer for C". Blocked and unsupported items count as answered and are not named.
std::string StateProblem(const StateReading& reading) {
    std::string noReply, unreadable;
    for (std::size_t i = 0; i < reading.values.size() && i < protocol::kStateItems.size(); ++i) {
        const std::string name(protocol::kStateItems[i].name);
        if (reading.values[i].kind == ItemValue::Kind::NoReply)
            noReply += (noReply.empty() ? "" : ", ") + name;
        if (reading.values[i].kind == ItemValue::Kind::Unreadable)
            unreadable += (unreadable.empty() ? "" : ", ") + name;
    }
    std::string out;
    if (!noReply.empty()) out = "no reply for " + noReply;
    if (!unreadable.empty())
        out += (out.empty() ? "" : "; ") + std::string("unreadable answer for ") + unreadable;
    return out;
}

}  // namespace cli
