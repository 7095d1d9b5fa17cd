/*
 * Converts between the line's raw bytes and the texts people type or read, with no state kept
 * between calls. HexTextBytes cuts a request into tokens and keeps the low byte of what
 * HexTokenValue returns for each. A received block is trimmed by ReplyText and then made printable
 * UTF-8 by ReplyTextLine, while HexLine shows it untrimmed. AppendLatin1 does the encoding for
 * both ReplyTextLine and Latin1ToUtf8; Utf8ToLatin1 goes the other way.
 */
#include "protocol/HexText.h"

namespace protocol {

std::int64_t HexTokenValue(std::string_view Token) {
    // Only one H goes: "0DH" gives 13, but "0DHH" meets the second H in the loop and gives 0. An
    // empty token or a lone "H" also gives 0.
    if (!Token.empty() && (Token.back() == 'H' || Token.back() == 'h')) Token.remove_suffix(1);
    std::uint64_t value = 0;  // unsigned: bits shifted out above bit 63 are lost
    for (char c : Token) {
        value <<= 4;
        if (c >= '0' && c <= '9')
            value += static_cast<std::uint64_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            value += static_cast<std::uint64_t>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            value += static_cast<std::uint64_t>(c - 'a' + 10);
        else
            return 0;
    }
    return static_cast<std::int64_t>(value);
}

std::string HexTextBytes(std::string_view Text) {
    std::string bytes;
    std::size_t i = 0;
    while (i < Text.size()) {
        while (i < Text.size() && static_cast<unsigned char>(Text[i]) <= ' ') ++i;
        const std::size_t start = i;
        while (i < Text.size() && static_cast<unsigned char>(Text[i]) > ' ') ++i;
        // Trailing blanks leave an empty run, which must add no byte. A malformed token still adds
        // a 0: "0D xx 2A" gives 0D 00 2A.
        if (i > start)
            bytes.push_back(static_cast<char>(HexTokenValue(Text.substr(start, i - start)) & 0xFF));
    }
    return bytes;
}

std::string FramedCommand(std::string_view Text) {
    std::string bytes;
    bytes.reserve(Text.size() + 2);
    bytes.push_back('\r');
    bytes.append(Text);
    bytes.push_back('\r');
    return bytes;
}

std::string HexLine(const unsigned char* Bytes, std::size_t Count) {
    static const char digits[] = "0123456789ABCDEF";
    std::string line;
    line.reserve(Count * 3);
    for (std::size_t i = 0; i < Count; ++i) {
        line.push_back(digits[Bytes[i] >> 4]);
        line.push_back(digits[Bytes[i] & 0x0F]);
        line.push_back(' ');
    }
    return line;
}

std::string_view ReplyText(const unsigned char* Bytes, std::size_t Count) {
    std::size_t end = 0;
    while (end < Count && Bytes[end] != 0) ++end;
    std::size_t begin = 0;
    while (begin < end && Bytes[begin] <= 32) ++begin;
    while (end > begin && Bytes[end - 1] <= 32) --end;
    // The view points into Bytes, so it lasts only as long as the caller's buffer. A block of
    // blanks alone gives an empty view.
    return {reinterpret_cast<const char*>(Bytes) + begin, end - begin};
}

namespace {

// Appends the character whose code is the byte C (Latin-1), in UTF-8.
void AppendLatin1(std::string& Text, char C) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the ASCII test below.
    const auto b = static_cast<unsigned char>(C);
    if (b < 0x80) {
        Text.push_back(C);
    } else {
        // Two top bits here, six in the next byte: E9 becomes C3 A9.
        Text.push_back(static_cast<char>(0xC0 | (b >> 6)));
        Text.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
}

}  // namespace

std::string ReplyTextLine(const unsigned char* Bytes, std::size_t Count) {
    const std::string_view text = ReplyText(Bytes, Count);
    std::string line;
    line.reserve(text.size() * 2);
    for (char c : text) {
        if (c == '\r')
            line += kCarriageReturnMark;
        else if (c == '\n')
            line += kLineFeedMark;
        else
            AppendLatin1(line, c);
    }
    return line;
}

std::string Latin1ToUtf8(std::string_view Bytes) {
    std::string text;
    text.reserve(Bytes.size() * 2);
    for (char c : Bytes) AppendLatin1(text, c);
    return text;
}

std::string Utf8ToLatin1(std::string_view Text) {
    std::string bytes;
    bytes.reserve(Text.size());
    std::size_t i = 0;
    auto continuation = [&](std::size_t at) {
        return at < Text.size() && (static_cast<unsigned char>(Text[at]) & 0xC0) == 0x80;
    };
    while (i < Text.size()) {
        const auto b = static_cast<unsigned char>(Text[i]);
        // Stays 0 for bytes that cannot start a character: 80 to C1 and F5 to FF.
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (b < 0x80) {
            length = 1, code = b;
        } else if (b >= 0xC2 && b < 0xE0) {
            length = 2, code = b & 0x1F;
        } else if (b >= 0xE0 && b < 0xF0) {
            length = 3, code = b & 0x0F;
        } else if (b >= 0xF0 && b < 0xF5) {
            length = 4, code = b & 0x07;
        }
        bool whole = length > 0;
        for (std::size_t k = 1; whole && k < length; ++k) {
            whole = continuation(i + k);
            if (whole) code = (code << 6) | (static_cast<unsigned char>(Text[i + k]) & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are malformed.
        if (whole && ((length == 3 && (code < 0x800 || (code >= 0xD800 && code < 0xE000))) ||
                      (length == 4 && (code < 0x10000 || code > 0x10FFFF))))
            whole = false;
        if (!whole) {
            bytes.push_back('?');
            ++i;
            continue;
        }
        bytes.push_back(code <= 0xFF ? static_cast<char>(code) : '?');
        i += length;
    }
    return bytes;
}

}  // namespace protocol
