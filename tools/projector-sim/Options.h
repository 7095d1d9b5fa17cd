// Command-line options of projector-sim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/projector-sim/Protocol.h"

namespace projector_sim {

struct Options {
    Settings settings;
    std::string link;                          // --link: symbolic link to the device side
    Millis delay{0};                           // --delay-ms: before each answer
    Millis byteGap{0};                         // --byte-gap-ms: between the bytes of an answer
    std::optional<std::uint64_t> stallAfter;   // --stall (0) / --stall-after N
    std::optional<std::uint64_t> hangupAfter;  // --hangup-after N
    bool noise = false;                        // --noise: noise after each answer
    Millis noiseEvery{0};                      // --noise-every-ms: noise on a timer; 0 = off
    bool silent = false;                       // --silent
    bool help = false;                         // --help
    bool version = false;                      // --version
};

// The bytes sent as noise: they start with a 0 byte and hold no CR or LF.
inline constexpr std::string_view kNoise{"\0\xFF~\0", 4};

struct ParseResult {
    Options options;
    std::string error;  // empty when the arguments are good
};

// Parses the arguments after the program name. "--opt N" and "--opt=N" are
// both accepted; a later option overrides an earlier one.
ParseResult ParseOptions(const std::vector<std::string_view>& args);

// The text of --help.
std::string HelpText();

}  // namespace projector_sim
