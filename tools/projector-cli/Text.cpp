#include "tools/projector-cli/Text.h"

#include <algorithm>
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

constexpr std::string_view kNumberText = "{number}";

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

// A bit-parallel run of the expected text's automaton: bit i of the state is
// set when the reply's latest bytes match places 0 to i. A place that is a
// byte takes that byte; a "{number}" place takes a first digit and then any
// more, so no digit it could take is ever lost to a later place.
ReplyMatcher::ReplyMatcher(std::string_view expected) {
    for (std::size_t i = 0; i < expected.size();) {
        if (expected.substr(i).starts_with(kNumberText)) {
            units_.push_back(kNumber);
            i += kNumberText.size();
        } else {
            units_.push_back(static_cast<unsigned char>(expected[i]));
            ++i;
        }
    }
    found_ = units_.empty();
    words_ = (units_.size() + kBits - 1) / kBits;
    state_.assign(words_, 0);
    numbers_.assign(words_, 0);
    for (std::size_t i = 0; i < units_.size(); ++i) {
        if (units_[i] == kNumber) {
            numbers_[i / kBits] |= Word(1) << (i % kBits);
            for (int c = '0'; c <= '9'; ++c) taken_[c] = true;
        } else {
            taken_[units_[i]] = true;
        }
    }
}

ReplyMatcher::Word ReplyMatcher::MaskOf(unsigned char c, std::size_t w) const {
    Word mask = 0;
    const std::size_t end = std::min(units_.size(), (w + 1) * kBits);
    for (std::size_t i = w * kBits; i < end; ++i)
        if (units_[i] == c || (units_[i] == kNumber && IsDigit(c))) mask |= Word(1) << (i % kBits);
    return mask;
}

bool ReplyMatcher::Feed(std::string_view bytes) {
    if (found_) return true;
    const std::size_t last = units_.size() - 1;
    const Word lastBit = Word(1) << (last % kBits);
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (!taken_[c]) {
            // No place takes this byte: every partial match ends here.
            std::fill_n(state_.begin(), active_, Word(0));
            work_ += active_ + 1;
            active_ = 0;
            continue;
        }
        const bool digit = IsDigit(c);
        // Words at and above active_ are zero, so only one more can become set.
        const std::size_t n = std::min(active_ + 1, words_);
        Word carry = 1;  // a match may start at every byte
        std::size_t active = 0;
        for (std::size_t w = 0; w < n; ++w) {
            const Word old = state_[w];
            Word next = ((old << 1) | carry) & MaskOf(c, w);
            if (digit) next |= old & numbers_[w];
            carry = old >> (kBits - 1);
            state_[w] = next;
            if (next != 0) active = w + 1;
        }
        work_ += n;
        active_ = active;
        if (state_[last / kBits] & lastBit) {
            found_ = true;
            return true;
        }
    }
    return false;
}

bool ReplyHolds(std::string_view received, std::string_view expected) {
    return ReplyMatcher(expected).Feed(received);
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
