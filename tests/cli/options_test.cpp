// The option parser of projector-cli: options stand anywhere before a lone
// "--", "--opt=VALUE" means "--opt VALUE", --expect belongs to the command
// before it, and every fault is a usage error that says what is wrong.
#include "tools/projector-cli/Options.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using namespace cli;
using namespace std::chrono_literals;

namespace {

// Checks ParseOptions by table: a row holds an argument list and the one string it must lead to.
// Parse turns the strings into the views the parser takes. For arguments that must be accepted,
// Summary flattens the resulting options into a single line, which is compared whole with the
// row's text; for arguments that must be refused, the error message itself is compared. Both
// tables share the Case type, so only the fixture a row is listed under decides how its text is
// read.
ParseResult Parse(const std::vector<std::string>& args) {
    // The views point into the strings of args, and the vector of views is a temporary that ends
    // with this statement. The caller's strings must therefore outlive the call; the rows' do,
    // since they belong to the test parameter.
    return ParseOptions(std::vector<std::string_view>(args.begin(), args.end()));
}

// The options as one line, to compare whole results.
std::string Summary(const Options& o) {
    // The port is written even when it is empty, so a row such as "port= help" also states that no
    // PORT was taken. The parts follow in the fixed order of this function, not in the order of
    // the arguments.
    std::string s = "port=" + o.port;
    // A flag is written only when it is set, so a row that doesn't name a flag requires it to be
    // off.
    if (o.hex) s += " hex";
    if (o.state) s += " state";
    // Kept apart from the JSON file name below: "--json=-" must set this flag and leave jsonFile
    // empty, so its row holds " json-to-stdout" and no " json=".
    if (o.jsonToStdout) s += " json-to-stdout";
    if (o.list) s += " list";
    if (o.help) s += " help";
    if (o.version) s += " version";
    // An empty name stands for an option that was not given. That is unambiguous because the
    // parser must refuse an empty name, as the rows for --plan, --trace and --junit require.
    if (!o.planFile.empty()) s += " plan=" + o.planFile;
    if (!o.logFile.empty()) s += " log=" + o.logFile;
    if (!o.traceFile.empty()) s += " trace=" + o.traceFile;
    if (!o.junitFile.empty()) s += " junit=" + o.junitFile;
    if (!o.jsonFile.empty()) s += " json=" + o.jsonFile;
    // The list is written only from two ports on, and then it repeats the first, which also stands
    // in port: P and Q give "port=P ... port:P port:Q". With a single PORT the content of the list
    // is not compared.
    if (o.ports.size() > 1)
        for (const std::string& port : o.ports) s += " port:" + port;
    // Both times are written in every summary, so rows that set neither pin the defaults of 1000
    // and 30000. The numbers are bare counts in milliseconds: "--wait=5s" must come out as
    // wait=5000.
    s += " wait=" + std::to_string(o.wait.count()) + " limit=" + std::to_string(o.limit.count());
    // " ?" marks a text given with --expect and " ~" one given with --expect-echo; the mark is
    // chosen only when the command has a text at all. The brackets make an empty command visible
    // as " []", which differs from having no command.
    for (const Command& c : o.commands)
        s += " [" + c.text + (c.expect ? (c.expectInEcho ? " ~" : " ?") + *c.expect : "") + "]";
    return s;
}

// Arguments and what they must give: the options' summary, or the error.
struct Case {
    // Becomes the last part of the test's name through CaseName. GoogleTest accepts only letters,
    // digits and underscores there, and the names within one table must be unique.
    const char* name;
    // The arguments without the program's name: the first element is already an option or the
    // PORT.
    std::vector<std::string> args;
    // Compared for equality, not searched for, so a change to the wording of a message or to the
    // format of Summary must be carried into the rows.
    std::string want;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failure would dump the raw bytes of the row.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string CaseName(const testing::TestParamInfo<Case>& info) { return info.param.name; }

using Good = Case;
using Bad = Case;

// A hex COMMAND of so many bytes.
std::string Hex(std::size_t bytes) {
    std::string text;
    // Three characters for each byte, the last space included: Hex(2) is "41 41 ". Hex(65535) is
    // thus 196605 characters long and must still be accepted, which shows that the limit counts
    // bytes and not characters.
    for (std::size_t i = 0; i < bytes; ++i) text += "41 ";
    return text;
}

// Good is only another name for Case, so a row meant for the other table compiles here too and
// fails only when it runs.
class GoodArguments : public testing::TestWithParam<Good> {};

TEST_P(GoodArguments, ParseToTheirOptions) {
    const ParseResult r = Parse(GetParam().args);
    // An empty error means success. The assertion ends the test here, because the options of a
    // refused command line are not worth comparing.
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(Summary(r.options), GetParam().want);
}

// Rows often pin more than their name says. In OptionsBetweenCommands, "A" belongs to "*a#" alone,
// while --hex and --wait count for the whole run although they stand after the first command.
// InlineValues splits "--log=l=1" at the first "=", leaving "l=1" as the name. After the first
// "--" a second one is a command like any other word, and if no PORT came before, the next word is
// the PORT even with leading dashes. ShortHelp and List succeed without a PORT or COMMAND, which
// other runs need.
INSTANTIATE_TEST_SUITE_P(
    Options, GoodArguments,
    testing::Values(
        Good{"OptionsFirst",
             {"--wait", "300", "P", "*pow=?#"},
             "port=P wait=300 limit=30000 [*pow=?#]"},
        Good{"PlanAfterThePort",
             {"P", "--plan", "a.plan"},
             "port=P plan=a.plan wait=1000 limit=30000"},
        // With --plan every word that is no option is a PORT, options among them.
        Good{"PlanOnSeveralPorts",
             {"--plan", "a.plan", "P", "--junit", "r.xml", "Q", "--json=r.json", "--", "-R"},
             "port=P plan=a.plan junit=r.xml json=r.json port:P port:Q port:-R wait=1000 "
             "limit=30000"},
        // Whether a trace name serves several ports is the files' check.
        Good{"TraceOfSeveralPorts",
             {"--plan", "p", "--trace", "t-{port}", "P", "Q"},
             "port=P plan=p trace=t-{port} port:P port:Q wait=1000 limit=30000"},
        Good{"LogAfterTheCommand",
             {"P", "*pow=?#", "--log", "x.log"},
             "port=P log=x.log wait=1000 limit=30000 [*pow=?#]"},
        Good{"OptionsBetweenCommands",
             {"P", "*a#", "--expect", "A", "--hex", "*b#", "--wait=5s"},
             "port=P hex wait=5000 limit=30000 [*a# ?A] [*b#]"},
        Good{"InlineValues",
             {"--trace=t", "--log=l=1", "--limit=2s", "--plan=p", "P"},
             "port=P plan=p log=l=1 trace=t wait=1000 limit=2000"},
        Good{"InlineExpect",
             {"P", "*a#", "--expect=*A=1#"},
             "port=P wait=1000 limit=30000 [*a# ?*A=1#]"},
        Good{"ALaterOptionWins",
             {"--wait", "1", "P", "x", "--wait", "2"},
             "port=P wait=2 limit=30000 [x]"},
        Good{"AfterTheEndEveryWordIsACommand",
             {"P", "--", "--plan", "-x", "--", "--expect"},
             "port=P wait=1000 limit=30000 [--plan] [-x] [--] [--expect]"},
        Good{"ThePortAfterTheEnd",
             {"--hex", "--", "--odd-port", "0D"},
             "port=--odd-port hex wait=1000 limit=30000 [0D]"},
        Good{"ALoneDashIsAWord", {"P", "-"}, "port=P wait=1000 limit=30000 [-]"},
        Good{"AnOptionValueMayBeginWithDashes",
             {"--log", "--x", "P", "c"},
             "port=P log=--x wait=1000 limit=30000 [c]"},
        Good{"AnEmptyCommandIsTheEmptyLine", {"P", ""}, "port=P wait=1000 limit=30000 []"},
        Good{"HelpAnywhere",
             {"P", "x", "--help", "--wait", "5"},
             "port=P help wait=5 limit=30000 [x]"},
        Good{"ShortHelp", {"-h"}, "port= help wait=1000 limit=30000"},
        Good{"VersionFirst", {"--version", "P", "x"}, "port=P version wait=1000 limit=30000 [x]"},
        Good{"List", {"--list"}, "port= list wait=1000 limit=30000"},
        // With --state every word that is no option is a PORT.
        Good{"StateOnSeveralPorts",
             {"P", "--state", "Q", "--log", "l-{port}"},
             "port=P state log=l-{port} port:P port:Q wait=1000 limit=30000"},
        Good{"StateJsonToAFile",
             {"--json", "s.json", "--state", "P"},
             "port=P state json=s.json wait=1000 limit=30000"},
        Good{"StateJsonToStandardOutput",
             {"--state", "--json=-", "P"},
             "port=P state json-to-stdout wait=1000 limit=30000"},
        Good{"ExpectInTheEcho",
             {"P", "x", "--expect-echo", "A", "y", "--expect", "B"},
             "port=P wait=1000 limit=30000 [x ~A] [y ?B]"},
        Good{"WaitZeroAndLongest",
             {"--wait", "0", "--limit", "600s", "P", "x"},
             "port=P wait=0 limit=600000 [x]"},
        // The longest commands the link takes: 65535 bytes, a text's with its two CRs.
        Good{"LongestHexCommand",
             {"--hex", "P", Hex(65535)},
             "port=P hex wait=1000 limit=30000 [" + Hex(65535) + "]"},
        Good{"LongestTextCommand",
             {"P", std::string(65533, 'x')},
             "port=P wait=1000 limit=30000 [" + std::string(65533, 'x') + "]"}),
    CaseName);

// A fixture of its own, since GoogleTest ties rows to tests by fixture and the text of these rows
// is a message, not a summary.
class BadArguments : public testing::TestWithParam<Bad> {};

TEST_P(BadArguments, AreUsageErrorsThatSayWhy) {
    // Only the error is compared; what the options hold after a refusal is left open.
    EXPECT_EQ(Parse(GetParam().args).error, GetParam().want);
}

// Begins with the quote that closes the option's name, so a row writes "unknown option '--bogus"
// and appends this.
const std::string kUnknown = "' (a COMMAND that begins with '-' goes after '--')";

// The limits are tried one step outside: 601s is 601000 ms against 600000, and 65534 characters
// plus two CRs make 65536 bytes. UnknownIsShownCut passes 2 dashes and 100 letters; the message
// keeps the first 40 bytes, 2 + 38, and then gives the full length of 102. UnknownInline drops
// "=1" from the name it shows. BlankHex has a valid first command, so each command must be checked
// and not just the first.
INSTANTIATE_TEST_SUITE_P(
    Options, BadArguments,
    testing::Values(
        Bad{"Nothing", {}, "no PORT given"},
        Bad{"UnknownAfterThePort",
            {"P", "*pow=?#", "--bogus"},
            "unknown option '--bogus" + kUnknown},
        Bad{"UnknownInline", {"--bogus=1", "P", "x"}, "unknown option '--bogus" + kUnknown},
        Bad{"UnknownShort", {"P", "-x"}, "unknown option '-x" + kUnknown},
        Bad{"UnknownIsShownSpelledOut",
            {"--\x1b[2J\n"},
            "unknown option '--\\x1B[2J\\n" + kUnknown},
        Bad{"UnknownIsShownCut",
            {"--" + std::string(100, 'y')},
            "unknown option '--" + std::string(38, 'y') + "... (102 bytes)" + kUnknown},
        Bad{"FlagWithAValue", {"--hex=yes", "P", "x"}, "option '--hex' takes no value"},
        Bad{"FileWithoutName", {"P", "x", "--log"}, "--log needs a file name"},
        Bad{"FileWithEmptyInlineName", {"--trace=", "P", "x"}, "--trace needs a file name"},
        Bad{"EmptyPlanName", {"--plan", "", "P"}, "--plan needs a file name"},
        Bad{"BadWait",
            {"--wait", "soon", "P", "x"},
            "--wait needs a number of milliseconds (0 to 600000)"},
        Bad{"WaitTooLong",
            {"--wait=601s", "P", "x"},
            "--wait needs a number of milliseconds (0 to 600000)"},
        Bad{"ZeroLimit",
            {"P", "x", "--limit", "0"},
            "--limit needs a number of milliseconds (1 to 600000)"},
        Bad{"LimitWithoutValue",
            {"P", "x", "--limit"},
            "--limit needs a number of milliseconds (1 to 600000)"},
        Bad{"ExpectFirst", {"--expect", "ON", "P", "*pow=?#"}, "--expect must follow a COMMAND"},
        Bad{"ExpectAfterThePort", {"P", "--expect", "ON"}, "--expect must follow a COMMAND"},
        Bad{"ExpectWithoutText", {"P", "x", "--expect"}, "--expect needs a text"},
        Bad{"EmptyExpect", {"P", "x", "--expect="}, "--expect needs a text"},
        Bad{"TwoExpects", {"P", "x", "--expect", "A", "--expect", "B"}, "one --expect per COMMAND"},
        Bad{"NoCommand", {"P"}, "no COMMAND given"},
        Bad{"OnlyOptionsAfterThePort", {"P", "--hex", "--wait", "5"}, "no COMMAND given"},
        Bad{"EmptyPort", {"", "x"}, "PORT is empty"},
        Bad{"PlanWithAnExpect",
            {"P", "x", "--expect", "ON", "--plan", "p"},
            "--expect follows a COMMAND; --plan takes PORTs"},
        Bad{"PlanOnOnePortTwice", {"--plan", "p", "P", "Q", "P"}, "PORT P is given twice"},
        Bad{"PlanOnOneComPortTwice",
            {"--plan", "p", "\\\\.\\COM3", "\\\\.\\COM3"},
            "PORT \\\\.\\COM3 is given twice"},
        Bad{"PlanOnAnEmptyPort", {"--plan", "p", "P", ""}, "PORT is empty"},
        Bad{"JUnitWithoutPlan",
            {"--junit", "r.xml", "P", "x"},
            "--junit and --json report a --plan"},
        Bad{"JsonWithoutPlan", {"P", "x", "--json=r.json"}, "--junit and --json report a --plan"},
        Bad{"EmptyJUnitName", {"--plan", "p", "--junit=", "P"}, "--junit needs a file name"},
        Bad{"PlanWithoutPort", {"--plan", "p"}, "no PORT given"},
        Bad{"ListWithAPort", {"P", "--list"}, "--list takes no PORT or COMMAND"},
        Bad{"StateWithAPlan",
            {"--state", "--plan", "p", "P"},
            "--state and --plan do not go together (a plan's 'state' step reads the state)"},
        Bad{"StateWithHex",
            {"--state", "--hex", "P"},
            "--state sends its own queries; it takes no --hex"},
        Bad{"StateWithJUnit", {"--state", "--junit", "r.xml", "P"}, "--junit reports a --plan"},
        Bad{"StateWithAnExpect",
            {"--state", "P", "Q", "--expect", "ON"},
            "--expect follows a COMMAND; --state takes PORTs"},
        Bad{"StateOnOnePortTwice", {"--state", "P", "P"}, "PORT P is given twice"},
        Bad{"StateWithoutPort", {"--state"}, "no PORT given"},
        Bad{"JsonToStandardOutputWithoutState",
            {"P", "x", "--json=-"},
            "--junit and --json report a --plan"},
        Bad{"ListWithAPlan", {"--list", "--plan", "p"}, "--list takes no other option"},
        Bad{"ListWithHex", {"--hex", "--list"}, "--list takes no other option"},
        // An unknown option is an error before or after --version and --help.
        Bad{"VersionThenUnknown", {"--version", "--bogus"}, "unknown option '--bogus" + kUnknown},
        Bad{"UnknownThenVersion", {"--bogus", "--version"}, "unknown option '--bogus" + kUnknown},
        Bad{"HelpThenUnknown",
            {"P", "x", "--help", "--bogus"},
            "unknown option '--bogus" + kUnknown},
        Bad{"ExpectEchoFirst",
            {"--expect-echo", "A", "P", "x"},
            "--expect-echo must follow a COMMAND"},
        Bad{"ExpectAndExpectEcho",
            {"P", "x", "--expect", "A", "--expect-echo", "B"},
            "one --expect per COMMAND"},
        Bad{"EmptyHex", {"--hex", "P", ""}, "a hex COMMAND needs at least one byte"},
        Bad{"BlankHex", {"P", "--hex", "0D", "  "}, "a hex COMMAND needs at least one byte"},
        Bad{"HexTooLong", {"--hex", "P", Hex(65536)}, "a command is longer than 65535 bytes"},
        Bad{"TextTooLong", {"P", std::string(65534, 'x')}, "a command is longer than 65535 bytes"}),
    CaseName);

}  // namespace
