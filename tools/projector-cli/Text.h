// Texts of projector-cli that need no serial link: time values, reply
// expectations and the escaped form of raw bytes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace cli {

using Millis = std::chrono::milliseconds;

// Longest time any option or plan step accepts: ten minutes.
inline constexpr Millis kMaxMillis{600000};

// "500", "500ms" or "6s": a whole number of milliseconds or seconds, at most
// kMaxMillis. Nothing for anything else.
std::optional<Millis> ParseMillis(std::string_view text);

// Whether Received holds Expected. In Expected, "{number}" stands for one or
// more decimal digits; everything else must appear as it stands (case counts).
bool ReplyHolds(std::string_view received, std::string_view expected);

// Raw bytes as one line of text: printable ASCII as it is, backslash as "\\",
// CR, LF, tab and 0 as "\r", "\n", "\t", "\0", any other byte as "\xHH".
std::string EscapedText(std::string_view bytes);

}  // namespace cli
