#include "protocol/HexText.h"

namespace protocol {

std::int64_t HexTokenValue(std::string_view Token) {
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
    return {reinterpret_cast<const char*>(Bytes) + begin, end - begin};
}

}  // namespace protocol
