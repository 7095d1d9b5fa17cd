// The projector line's texts as the console and its companion show and send
// them: hex request texts to bytes, framing of a typed command, and the two
// display lines of a received block. Plain bytes in, plain bytes out; no
// dependency on the serial link or a toolkit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace protocol {

// Value of one hex token, with one optional trailing H (either case); a token
// with any other character is worth 0. Bits shifted out above bit 63 are lost.
std::int64_t HexTokenValue(std::string_view Token);

// The bytes of a hex request text: one byte (the token's value modulo 256) for
// each maximal run of characters above the blank.
std::string HexTextBytes(std::string_view Text);

// A typed command framed for the line: CR, the text, CR.
std::string FramedCommand(std::string_view Text);

// The hex line of a received block: each byte as two upper-case digits and a
// blank ("0D 2A ").
std::string HexLine(const unsigned char* Bytes, std::size_t Count);

// The text line of a received block: the bytes up to the first 0 byte, with
// the blanks and control characters (1 to 32) at both ends trimmed off.
std::string_view ReplyText(const unsigned char* Bytes, std::size_t Count);

// The marks of a CR and a LF inside a text line: "‹CR›" and "‹LF›". No byte
// maps to "‹" or "›" (U+2039, U+203A, beyond Latin-1), so a mark is never
// received text, and the interface faces of both systems draw them.
inline constexpr std::string_view kCarriageReturnMark = "\u2039CR\u203A";
inline constexpr std::string_view kLineFeedMark = "\u2039LF\u203A";

// The text line as the reply area shows it: ReplyText, one character per byte
// (Latin-1) in UTF-8, with each CR and LF shown as its mark, so the line never
// breaks.
std::string ReplyTextLine(const unsigned char* Bytes, std::size_t Count);

// Bytes to UTF-8 text, each byte the character of the same code (Latin-1).
std::string Latin1ToUtf8(std::string_view Bytes);
// UTF-8 text to bytes, one per character: a character beyond U+00FF has no
// byte and becomes "?", as does each byte of a malformed sequence.
std::string Utf8ToLatin1(std::string_view Text);

}  // namespace protocol
