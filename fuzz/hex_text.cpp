// The line texts of protocol/HexText against a plain model of their rules:
// hex tokens, hex request texts, CR framing, the hex line and the trimmed
// text line of a received block.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "protocol/HexText.h"

namespace {

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A token's value: one trailing H off, then every character a hex digit;
// only the last 16 digits count (the higher bits are shifted out).
std::int64_t ModelToken(std::string_view t) {
    if (!t.empty() && (t.back() == 'H' || t.back() == 'h')) t.remove_suffix(1);
    for (char c : t)
        if (DigitValue(c) < 0) return 0;
    if (t.size() > 16) t.remove_prefix(t.size() - 16);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < t.size(); ++i)
        v |= static_cast<std::uint64_t>(DigitValue(t[t.size() - 1 - i])) << (4 * i);
    return static_cast<std::int64_t>(v);
}

bool IsSeparator(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string ModelBytes(std::string_view text) {
    std::string out;
    std::string token;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || IsSeparator(text[i])) {
            if (!token.empty()) out.push_back(static_cast<char>(ModelToken(token) & 0xFF));
            token.clear();
        } else {
            token.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Tokens: the whole input as one token, and the model's value.
    FUZZ_CHECK(protocol::HexTokenValue(text) == ModelToken(text));

    // Request text: one byte per token, as the model says.
    const std::string bytes = protocol::HexTextBytes(text);
    FUZZ_CHECK(bytes == ModelBytes(text));

    // Framing: CR, the text unchanged, CR.
    const std::string framed = protocol::FramedCommand(text);
    FUZZ_CHECK(framed.size() == size + 2 && framed.front() == '\r' && framed.back() == '\r' &&
               framed.compare(1, size, text) == 0);

    // Hex line: three characters a byte, upper-case digits and a blank; read
    // back as a request text it gives the same bytes.
    const std::string line = protocol::HexLine(data, size);
    FUZZ_CHECK(line.size() == 3 * size);
    for (std::size_t i = 0; i < size; ++i) {
        const char hi = line[3 * i], lo = line[3 * i + 1];
        FUZZ_CHECK(line[3 * i + 2] == ' ');
        FUZZ_CHECK(DigitValue(hi) >= 0 && DigitValue(lo) >= 0 && !(hi >= 'a') && !(lo >= 'a'));
        FUZZ_CHECK(DigitValue(hi) * 16 + DigitValue(lo) == data[i]);
    }
    FUZZ_CHECK(protocol::HexTextBytes(line) == text);

    // Text line: a piece of the block before its first 0 byte, without
    // bytes 1..32 at either end, and nothing but such bytes cut off.
    const std::string_view reply = protocol::ReplyText(data, size);
    std::size_t end = 0;
    while (end < size && data[end] != 0) ++end;
    const auto* first = reinterpret_cast<const char*>(data);
    FUZZ_CHECK(reply.data() >= first && reply.data() + reply.size() <= first + end);
    const std::size_t begin = static_cast<std::size_t>(reply.data() - first);
    for (std::size_t i = 0; i < begin; ++i) FUZZ_CHECK(data[i] >= 1 && data[i] <= 32);
    for (std::size_t i = begin + reply.size(); i < end; ++i)
        FUZZ_CHECK(data[i] >= 1 && data[i] <= 32);
    if (!reply.empty()) {
        FUZZ_CHECK(static_cast<unsigned char>(reply.front()) > 32);
        FUZZ_CHECK(static_cast<unsigned char>(reply.back()) > 32);
    } else {
        for (std::size_t i = 0; i < end; ++i) FUZZ_CHECK(data[i] <= 32);
    }
    return 0;
}
