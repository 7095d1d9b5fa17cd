#include "tools/projector-cli/Text.h"

#include <cstdint>
#include <cstdio>

namespace cli {

std::optional<Millis> ParseMillis(std::string_view text) {
    std::uint64_t scale = 1;
    if (text.ends_with("ms")) {
        text.remove_suffix(2);
    } else if (text.ends_with("s")) {
        text.remove_suffix(1);
        scale = 1000;
    }
    if (text.empty() || text.size() > 9) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    value *= scale;
    if (value > static_cast<std::uint64_t>(kMaxMillis.count())) return std::nullopt;
    return Millis(static_cast<Millis::rep>(value));
}

namespace {

constexpr std::string_view kNumber = "{number}";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether expected matches received from its start (received may go on).
bool MatchesAt(std::string_view received, std::string_view expected) {
    while (!expected.empty()) {
        if (expected.starts_with(kNumber)) {
            expected.remove_prefix(kNumber.size());
            std::size_t digits = 0;
            while (digits < received.size() && IsDigit(received[digits])) ++digits;
            if (digits == 0) return false;
            // The digits are one number: what follows must not be a digit.
            received.remove_prefix(digits);
            continue;
        }
        if (received.empty() || received.front() != expected.front()) return false;
        received.remove_prefix(1);
        expected.remove_prefix(1);
    }
    return true;
}

}  // namespace

bool ReplyHolds(std::string_view received, std::string_view expected) {
    if (expected.empty()) return true;
    for (std::size_t start = 0; start < received.size(); ++start) {
        if (MatchesAt(received.substr(start), expected)) return true;
    }
    return false;
}

std::string EscapedText(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case 0:
            out += "\\0";
            break;
        default:
            if (c >= 0x20 && c < 0x7F) {
                out += ch;
            } else {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                out += hex;
            }
        }
    }
    return out;
}

}  // namespace cli
