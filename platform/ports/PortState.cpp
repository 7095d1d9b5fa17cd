/*
 * Makes any bytes fit to show on one line and words the reason for a failed port open. Printable
 * walks the text and lets SequenceLength judge whatever starts at 0x80 or above; what that refuses
 * is escaped one byte at a time, so the walk always moves on. OpenFailureReason inspects the port
 * afresh and passes the state found through Printable.
 */
#include "platform/ports/PortState.h"

#include <cstdio>

namespace ports {

namespace {

// The length of the UTF-8 sequence at text[i] that is no control character
// (C1 is U+0080 to U+009F), or 0.
std::size_t SequenceLength(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t n = 0;
    unsigned min = 0, code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2, min = 0x80, code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3, min = 0x800, code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4, min = 0x10000, code = lead & 0x07u;
    } else {
        return 0;
    }
    if (i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3Fu);
    }
    // Refuses overlong forms, surrogates and values past Unicode's end: E0 80 80 decodes to 0,
    // below the minimum 0x800.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    if (code >= 0x80 && code <= 0x9F) return 0;
    return n;
}

}  // namespace

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (const std::size_t n = c >= 0x80 ? SequenceLength(text, i) : 0) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        // Four characters, as in \x1B, and the terminating null.
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        out += hex;
        ++i;
    }
    return out;
}

std::string OpenFailureReason(const std::string& name) {
    const TPortState state = InspectPort(name);
    return state.free ? "free when looked at again (held a moment ago?); try again"
                      : Printable(state.state);
}

}  // namespace ports
