// The answer in a reply: what follows the echo of the command. The projector
// echoes every byte it receives; the prompt (3E 00) that answers the leading
// CR may come between the echoed bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cli {

// The answer to sent in received; nothing when the reply holds no answer
// (only the echo, or not all of it, came back).
std::optional<std::string> AnswerAfterEcho(std::string_view sent, std::string_view received);

}  // namespace cli
