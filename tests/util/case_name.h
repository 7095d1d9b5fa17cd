// Readable names for parameterised test cases whose parameter is a protocol
// text: letters and digits stay, the projector's punctuation is spelt out,
// any other byte becomes x and its hex value ("*pow=?#" -> "StarpowEqQueryHash").
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace testutil {

inline std::string CaseName(std::string_view text) {
    std::string name;
    for (char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            name += c;
            continue;
        }
        switch (c) {
        case '*':
            name += "Star";
            break;
        case '#':
            name += "Hash";
            break;
        case '=':
            name += "Eq";
            break;
        case '?':
            name += "Query";
            break;
        case '+':
            name += "Plus";
            break;
        case '-':
            name += "Minus";
            break;
        case ':':
            name += "Colon";
            break;
        case ' ':
            name += "Blank";
            break;
        default: {
            char hex[4];
            std::snprintf(hex, sizeof hex, "x%02X", static_cast<unsigned char>(c));
            name += hex;
        }
        }
    }
    return name.empty() ? "Empty" : name;
}

}  // namespace testutil
