#include "tools/projector-cli/State.h"

#include <algorithm>
#include <ctime>

#include "tools/projector-cli/Report.h"
#include "tools/projector-cli/Text.h"

namespace cli {

namespace {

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

// The query's word: "pow" of "*pow=?#".
std::string_view WordOf(std::string_view query) { return query.substr(1, query.find('=') - 1); }

bool AllDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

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

std::string JsonName(std::string_view name) {
    std::string out(name);
    std::replace(out.begin(), out.end(), ' ', '_');
    return out;
}

}  // namespace

ItemValue ReadItemValue(const protocol::StateItem& item, const std::optional<std::string>& answer) {
    ItemValue value;
    if (!answer) return value;  // NoReply
    const std::string_view core = Core(*answer);
    if (core == "Block item") {
        value.kind = ItemValue::Kind::Blocked;
        return value;
    }
    if (core == "Unsupported item") {
        value.kind = ItemValue::Kind::Unsupported;
        return value;
    }
    const std::string head = "*" + std::string(WordOf(item.query)) + "=";
    const std::string lowered = Lowered(core);
    if (lowered.size() > head.size() + 1 && lowered.starts_with(head) && lowered.back() == '#') {
        const std::string told = lowered.substr(head.size(), lowered.size() - head.size() - 1);
        const bool good =
            item.number ? AllDigits(told) : told.find_first_of("*#= \r\n") == std::string::npos;
        if (good) {
            value.kind = ItemValue::Kind::Value;
            value.text = told;
            return value;
        }
    }
    value.kind = answer->empty() ? ItemValue::Kind::NoReply : ItemValue::Kind::Unreadable;
    value.text = *answer;
    return value;
}

std::string StateLines(const StateReading& reading) {
    std::string out;
    for (std::size_t i = 0; i < reading.values.size() && i < protocol::kStateItems.size(); ++i)
        out += std::string(protocol::kStateItems[i].name) + ": " + Shown(reading.values[i]) + "\n";
    return out;
}

std::string StateJson(const StateReading& reading) {
    char stamp[32] = "1970-01-01T00:00:00Z";
    std::tm utc{};
#if defined(_WIN32)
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
    if (answered < reading.values.size() || reading.values.empty()) return 3;
    return unreadable > 0 ? 4 : 0;
}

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
