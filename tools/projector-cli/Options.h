// Command-line options of projector-cli.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/projector-cli/Text.h"

namespace cli {

struct Command {
    std::string text;
    std::optional<std::string> expect;  // --expect or --expect-echo after it
    bool expectInEcho = false;          // --expect-echo: the echo counts too
};

struct Options {
    bool help = false;     // --help, -h
    bool version = false;  // --version
    bool list = false;     // --list
    bool hex = false;      // --hex: each COMMAND is a hex text
    bool state = false;    // --state: read the projector's state on each PORT
    // --state --json -: the state's JSON goes to standard output, alone
    bool jsonToStdout = false;
    std::string traceFile;
    std::string logFile;
    std::string planFile;
    std::string junitFile;  // --junit: the plan's report for a CI server
    std::string jsonFile;   // --json: the plan's steps (or with --state the state) for scripts
    Millis wait{1000};
    Millis limit{30000};
    std::string port;                // the first PORT
    std::vector<std::string> ports;  // every PORT: one, or with --plan or --state one or more
    std::vector<Command> commands;
};

struct ParseResult {
    Options options;
    std::string error;  // the usage error; empty when the arguments are good
};

// Parses the arguments after the program name. Options may stand anywhere
// before a lone "--"; after it every word is a COMMAND. The first word that
// is not an option is PORT, the others are COMMANDs, and --expect belongs to
// the COMMAND before it; with --plan or --state every such word is a PORT. "--opt VALUE" and
// "--opt=VALUE" are the same; a later option overrides an earlier one. With --help or --version
// every option is still checked (an unknown one is an error wherever it stands), the words that are
// no option are not. Every command's bytes are checked here (at least one, at most 65535), so a
// good result can be run as it is.
ParseResult ParseOptions(const std::vector<std::string_view>& args);

// The text of --help.
const char* HelpText();

}  // namespace cli
