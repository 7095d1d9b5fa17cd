/*
 * Turns the command line into an Options record or the text of a usage error, and holds the help
 * text. ParseOptions goes through the words once from left to right and uses tables that point
 * straight at the fields each option sets. The first bad word ends the parse. When all words are
 * read, CheckWhole judges them together and also finishes the record: it fills the list of ports
 * and, for a plan or a state query, moves the words first stored as commands into that list.
 */
#include "tools/projector-cli/Options.h"

#include <functional>
#include <map>

#include "tools/projector-cli/Plan.h"
#include "tools/projector-cli/PortList.h"
#include "tools/projector-cli/Request.h"

namespace cli {

namespace {

// An option word, split at its first "=" when it has a value inline.
struct Word {
    // Both views point into the caller's argument, so a Word must not outlive it.
    std::string_view name;
    // Null when there was no "=", but an empty view for "--log=", so that the next argument is not
    // taken as its value.
    std::optional<std::string_view> value;
};

// Only the first "=" splits: "--expect=a=b" is the name "--expect" with the value "a=b". A word
// with a single dash stays whole, so "-h=x" is looked up as it stands and is unknown.
Word Split(std::string_view arg) {
    if (arg.starts_with("--"))
        if (const auto eq = arg.find('='); eq != std::string_view::npos)
            return {arg.substr(0, eq), arg.substr(eq + 1)};
    return {arg, std::nullopt};
}

// Before "--", a word that starts with "-" (and is more than "-") is an option.
bool IsOption(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

// What is wrong with the arguments as a whole; empty when nothing. With
// --plan the words after PORT are more PORTs and leave the COMMANDs.
std::string CheckWhole(Options& o, bool havePort, bool otherOptions) {
    // Help and version win over every check below, so they work without a PORT; o.ports is then
    // left empty.
    if (o.help || o.version) return "";
    if (o.list) {
        if (havePort) return "--list takes no PORT or COMMAND";
        return otherOptions ? "--list takes no other option" : "";
    }
    if (!havePort) return "no PORT given";
    // The first PORT leads the list; further ones are added below in the order they were typed.
    o.ports = {o.port};
    if (o.state) {
        if (!o.planFile.empty())
            return "--state and --plan do not go together (a plan's 'state' step reads the state)";
        if (o.hex) return "--state sends its own queries; it takes no --hex";
        if (!o.junitFile.empty()) return "--junit reports a --plan";
        // The name "-" is turned into a flag and cleared, so that what follows does not take it
        // for a file's name.
        if (o.jsonFile == "-") {
            o.jsonFile.clear();
            o.jsonToStdout = true;
        }
    }
    // The parser cannot tell a second PORT from a COMMAND, as --plan or --state may come after it.
    // For "COM3 COM4 --state" it stored COM4 as a command, and here ports becomes {COM3, COM4} and
    // commands is emptied.
    if (!o.planFile.empty() || o.state) {
        for (const Command& command : o.commands) {
            // An expected text would be lost when its command turns into a PORT, so it is refused
            // instead.
            if (command.expect)
                return std::string("--expect follows a COMMAND; ") +
                       (o.state ? "--state" : "--plan") + " takes PORTs";
            o.ports.push_back(command.text);
        }
        o.commands.clear();
    }
    // Each PORT is compared with those before it, so the second of a pair is the one named. The
    // comparison is of the exact text: "COM3" and "com3" count as two ports.
    for (std::size_t i = 0; i < o.ports.size(); ++i) {
        if (o.ports[i].empty()) return "PORT is empty";
        for (std::size_t j = 0; j < i; ++j)
            if (o.ports[j] == o.ports[i])
                return "PORT " + PrintableName(o.ports[i], 60) + " is given twice";
    }
    // What follows holds only for a run of COMMANDs on a single port.
    if (!o.planFile.empty() || o.state) return "";
    if (!o.junitFile.empty() || !o.jsonFile.empty()) return "--junit and --json report a --plan";
    if (o.commands.empty()) return "no COMMAND given";
    for (const Command& command : o.commands) {
        // The limits apply to the bytes RequestBytes makes, not to the typed text: with --hex, "0D
        // 2A" is five characters but two bytes. An empty result is refused here, before any port
        // is opened.
        const std::size_t bytes = RequestBytes(command.text, o.hex).size();
        if (bytes == 0) return "a hex COMMAND needs at least one byte";
        if (bytes > kMaxRequestBytes) return "a command is longer than 65535 bytes";
    }
    return "";
}

}  // namespace

// The arguments must come without the program's name, since the first word that is not an option
// becomes the PORT. An empty error in the result means success; with an error set, the options are
// only filled up to the word that failed.
ParseResult ParseOptions(const std::vector<std::string_view>& args) {
    ParseResult r;
    // A reference into the result: the tables below write through it, so nothing has to be copied
    // over at the end.
    Options& o = r.options;
    bool havePort = false;
    bool otherOptions = false;  // any option but --list, --help and --version

    // These tables hold references and pointers to this call's own variables and so have to be
    // built anew on each call; made static, they would point at a record that is gone.
    const std::map<std::string_view, std::function<void()>> flags{
        {"--help", [&] { o.help = true; }},       {"-h", [&] { o.help = true; }},
        {"--version", [&] { o.version = true; }}, {"--hex", [&] { o.hex = true; }},
        {"--list", [&] { o.list = true; }},       {"--state", [&] { o.state = true; }},
    };
    // The value is assigned through the pointer, which is why a later "--log b" replaces an
    // earlier "--log a".
    const std::map<std::string_view, std::string*> files{{"--trace", &o.traceFile},
                                                         {"--log", &o.logFile},
                                                         {"--plan", &o.planFile},
                                                         {"--junit", &o.junitFile},
                                                         {"--json", &o.jsonFile}};
    // Where a time goes and the least value it may have.
    struct Time {
        Millis* field;
        Millis min;
    };
    // A wait of 0 is allowed, but a limit of 0 would leave no time for a reply, so it starts at 1.
    const std::map<std::string_view, Time> times{{"--wait", {&o.wait, Millis(0)}},
                                                 {"--limit", {&o.limit, Millis(1)}}};

    // The text of the usage error (the first one wins).
    auto fail = [&](std::string error) {
        // Also the way out on success: the last line of ParseOptions calls it with whatever
        // CheckWhole returns, which is empty when all is well.
        r.error = std::move(error);
        return r;
    };

    bool optionsEnd = false;
    // An index rather than a range loop, because value() moves it past an argument it has used.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // A lone "-" and an empty word are not options and land here too; an empty PORT is then
        // caught by CheckWhole.
        if (optionsEnd || !IsOption(arg)) {
            // The order of plain words decides their meaning, wherever options stand between them:
            // in "--hex COM3 --wait 500 0D" the PORT is COM3 and the command is "0D".
            if (!havePort) {
                o.port = std::string(arg);
                havePort = true;
            } else {
                o.commands.push_back({std::string(arg), std::nullopt});
            }
            continue;
        }
        // Tested before the tables, which do not know it. It ends the options but does not change
        // the order of words: if no PORT came before it, the next word is still the PORT.
        if (arg == "--") {
            optionsEnd = true;
            continue;
        }
        const Word word = Split(arg);
        // A string of its own, since the error texts below are put together with +.
        const std::string name(word.name);
        // The option's value: inline, or the next argument.
        auto value = [&]() -> std::optional<std::string_view> {
            // An inline value is used even when it is empty. Otherwise the next argument is taken
            // whatever it looks like: "--log --hex" logs to a file named "--hex". To be called at
            // most once per option, as each call may use up an argument.
            if (word.value) return word.value;
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        if (const auto f = flags.find(word.name); f != flags.end()) {
            // A flag with a value, as in "--hex=0", is an error; ignoring the value would switch
            // on what the user meant to switch off.
            if (word.value) return fail("option '" + name + "' takes no value");
            f->second();
            if (word.name == "--hex") otherOptions = true;
            continue;
        }
        otherOptions = true;
        if (const auto f = files.find(word.name); f != files.end()) {
            const auto path = value();
            // An empty name has to be refused because CheckWhole reads an empty field as an option
            // that was not given.
            if (!path || path->empty()) return fail(name + " needs a file name");
            *f->second = std::string(*path);
            continue;
        }
        if (const auto t = times.find(word.name); t != times.end()) {
            const auto text = value();
            // A missing value and one that is no time both end as null and get the same message.
            const auto time = text ? ParseMillis(*text) : std::nullopt;
            // Only the lower bound is compared here: "--limit 0" fails since 0 is below 1, while
            // "--wait 0" passes.
            if (!time || *time < t->second.min)
                return fail(name + " needs a number of milliseconds (" +
                            std::to_string(t->second.min.count()) + " to " +
                            std::to_string(kMaxMillis.count()) + ")");
            *t->second.field = *time;
            continue;
        }
        // The text belongs to the command typed last, so the place of this option matters, unlike
        // that of the others. In "COM3 A --expect x B" it goes with A, and right after the PORT
        // there is no command yet to take it.
        if (word.name == "--expect" || word.name == "--expect-echo") {
            if (o.commands.empty()) return fail(name + " must follow a COMMAND");
            const auto text = value();
            if (!text || text->empty()) return fail(name + " needs a text");
            // Elsewhere a later option replaces an earlier one, but a second expectation for the
            // same command is refused, also when one is --expect and the other --expect-echo.
            if (o.commands.back().expect) return fail("one --expect per COMMAND");
            o.commands.back().expect = std::string(*text);
            o.commands.back().expectInEcho = word.name == "--expect-echo";
            continue;
        }
        // Words with a single dash other than "-h" end here as well, so the message tells how to
        // send a command that begins with one.
        return fail("unknown option '" + Abridged(name, 40) +
                    "' (a COMMAND that begins with '-' goes after '--')");
    }
    // CheckWhole changes o, which is part of r, before fail copies r into the return value; its
    // list of ports is therefore in the result.
    return fail(CheckWhole(o, havePort, otherOptions));
}

// One string literal, valid for the program's whole life and not to be freed. Its numbers, such as
// the default of 1000 for --wait or the 600s bound on times, are written out by hand and do not
// follow the constants in the code, so both have to be changed together.
const char* HelpText() {
    return "Usage: projector-cli [OPTION]... PORT COMMAND [--expect TEXT] [COMMAND [--expect "
           "TEXT]]...\n"
           "       projector-cli [OPTION]... --plan FILE PORT [PORT]...\n"
           "       projector-cli [OPTION]... --state PORT [PORT]...\n"
           "       projector-cli --list\n"
           "\n"
           "Opens PORT (COMn, \\\\.\\COMn, an absolute device path, or on Linux a device\n"
           "server's line: socket://HOST:PORT raw TCP, rfc2217://HOST:PORT Telnet with the\n"
           "COM port option) at 115200 baud, 8 data bits, one stop bit, and sends each\n"
           "COMMAND in turn, framed by CR as the console's command box does: CR, the\n"
           "command's bytes, CR. After each command it waits for\n"
           "the reply and prints every received block as two lines: the bytes in hex (two\n"
           "upper-case digits and a blank per byte), then the text up to the first 0 byte\n"
           "with leading and trailing control characters and blanks removed (a CR or LF\n"
           "inside it is written \\r or \\n, so each block is two lines).\n"
           "\n"
           "Options may stand anywhere before a lone \"--\"; after it every word is a\n"
           "COMMAND (so a command that begins with \"-\" can be sent). \"--opt VALUE\" and\n"
           "\"--opt=VALUE\" are the same; a later option overrides an earlier one.\n"
           "\n"
           "Options:\n"
           "  --hex          each COMMAND is a hex text as the console's buttons send it,\n"
           "                 e.g. \"0D 2A 70 6F 77 3D 6F 6E 23 0D\": one byte per blank-separated\n"
           "                 token (its low 8 bits; an optional trailing H is allowed; a token\n"
           "                 that is not a hex number gives 0); no CR is added\n"
           "  --wait MS      a command's reply is over when no byte has come for MS\n"
           "                 milliseconds, counted from the end of the write (the port has\n"
           "                 taken every byte and they have had their time on the line) and\n"
           "                 then from the last byte received (default 1000; the link's own\n"
           "                 2 ms of quiet that end a block and the few ms its threads take\n"
           "                 to hand a block on are not counted)\n"
           "  --limit MS     wait at most MS for all of a command's reply, the write included\n"
           "                 (default 30000); a write not done by then fails (status 1)\n"
           "  --expect TEXT  after a COMMAND: its answer must hold TEXT (case counts);\n"
           "                 \"{number}\" in TEXT stands for one or more digits. The projector\n"
           "                 echoes the command (CR, the command, CR, with the prompt 3E 00\n"
           "                 that may come inside), and the answer is what follows the echo.\n"
           "                 Bytes before the echo are late bytes of an earlier command: they\n"
           "                 are shown and logged as late and never matched. A port whose\n"
           "                 first bytes do not begin its first command's echo has a peer\n"
           "                 without echo: a reply there without its echo is all answer\n"
           "  --expect-echo TEXT\n"
           "                 as --expect, but TEXT may also be found in the echo\n"
           "  --plan FILE    run the bench test plan in FILE (one step a line: send COMMAND\n"
           "                 [expect TEXT | expect-echo TEXT] [within TIME], hex HEXTEXT ...,\n"
           "                 wait TIME, until COMMAND expect TEXT within TIME [every TIME],\n"
           "                 state, # comment)\n"
           "                 and print one line per step and a summary; FILE is a regular\n"
           "                 file or a pipe. With several PORTs the plan runs on all at\n"
           "                 once, each line starts with its port, and a summary per port\n"
           "                 and an overall one end the run\n"
           "                 until: sends COMMAND, and again every TIME (1s; never sooner\n"
           "                 than --wait), until its answer (what follows the echo of the\n"
           "                 command) holds TEXT; fails when within runs out. state: reads\n"
           "                 the state as --state does, into the log and the reports\n"
           "  --state        ask the projector every query it knows and print one line per\n"
           "                 item, NAME: VALUE: power (*pow=?#: on, also while warming up,\n"
           "                 or off), source (*sour=?#), volume (*vol=?#), mute (*mute=?#),\n"
           "                 blank (*blank=?#), freeze (*freeze=?#), contrast (*con=?#),\n"
           "                 brightness (*bri=?#), aspect (*asp=?#), lamp mode (*lampm=?#:\n"
           "                 lnor or eco), lamp hours (*ltim=?#); values in lower case as\n"
           "                 answered, \"blocked\" (Block item, e.g. while off), \"unsupported\"\n"
           "                 (Unsupported item) or \"no reply\". Every word that is not an\n"
           "                 option is a PORT; with several, a block each, \"port: PORT\"\n"
           "                 first. Status 0 every item answered, 3 an item unanswered,\n"
           "                 4 an answer unreadable, 1 the link failed\n"
           "  --junit FILE   write the plan's JUnit XML report to FILE: a test suite per\n"
           "                 port, a test case per step\n"
           "  --json FILE    write the plan's steps to FILE as JSON Lines: an object per\n"
           "                 step, then one per port. With --state: an object per port\n"
           "                 (\"port\", \"read_at\", the items with \"_\" for blanks, numbers\n"
           "                 as numbers); \"-\" is standard output, which then holds only it\n"
           "  --log FILE     write every block sent and received to FILE: milliseconds since\n"
           "                 the start, direction (>> sent, << received), a hex line and a\n"
           "                 text line; \"{port}\" in FILE stands for the port's name (a log\n"
           "                 per port; needed with several PORTs)\n"
           "  --trace FILE   write the serial link's trace log (its threads' story) to\n"
           "                 FILE; \"{port}\" in FILE stands for the port's name as in --log\n"
           "                 (a trace per port; needed with several PORTs)\n"
           "  --list         list the ports the console would find: name, device, whether it\n"
           "                 can be opened now or why not, and a USB adapter's stable name\n"
           "  --version      show the version\n"
           "  --help         show this text\n"
           "MS and TIME: 500, 500ms or 6s (at most 600s).\n"
           "The logs, the traces and the reports are regular files, neither the plan nor\n"
           "each other nor the file of standard output or error; nothing is created or\n"
           "emptied before its port has opened (a port that does not open leaves its\n"
           "log and trace as they were). A report is written whole at the end\n"
           "(a new file renamed over the old one), or not at all. Missing folders are\n"
           "made; through a symbolic link its target is written (made if need be).\n"
           "\n"
           "Ctrl-C, SIGTERM or SIGHUP ends the run after the write under way: the port is\n"
           "closed, a plan's summary marks the interrupted step, the log gets a closing\n"
           "line, the reports are written, and the exit status is 130. A standard output\n"
           "whose reader went away (| head -1) stops the run the same way, said on\n"
           "standard error.\n"
           "\n"
           "Exit status: 0 every reply came (its echo or an answer; every expected text\n"
           "in its answer; every plan step passed),\n"
           "1 the port could not be opened or the link failed, 2 bad arguments, plan,\n"
           "log, trace file or standard output, 3 no reply (or only the echo) to a command,\n"
           "4 a reply without its expected text, 130 interrupted (or standard output\n"
           "closed). A plan exits with 1 when the link failed, else with the status of\n"
           "its first failed step. On several ports the worst port's status counts, in\n"
           "this order: 130, 1, 4, 3, 2, 0.\n";
}

}  // namespace cli
