// The bytes a command puts on the line.
#pragma once

#include <cstddef>
#include <string>

#include "protocol/HexText.h"

namespace cli {

// The most bytes one command may have: the link takes a 16-bit length.
inline constexpr std::size_t kMaxRequestBytes = 0xFFFF;

// A hex text as the console's buttons send it, or the text framed by CR as
// its command box sends it.
inline std::string RequestBytes(const std::string& command, bool hex) {
    return hex ? protocol::HexTextBytes(command) : protocol::FramedCommand(command);
}

}  // namespace cli
