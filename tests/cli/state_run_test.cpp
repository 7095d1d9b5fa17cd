// --state and the plan steps "until" and "state" against the real
// projector-sim, in each of its states and under its faults.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/process.h"
#include "tests/util/process.h"
#include "tools/projector-cli/Files.h"

using clitest::Result;
using clitest::RunCli;
using namespace std::chrono_literals;

namespace {

// EXAMPLES_DIR is a macro holding a string literal, joined to the file name at compile time, so
// the test runs the example plan itself and not a copy.
const std::string kPowerCycle = EXAMPLES_DIR "/power-cycle.plan";

// A simulator for one test; its device is ready once made.
struct Sim {
    // ASSERT_* cannot be used in a constructor, so a failed start shows as an empty device. Each
    // test therefore asserts that device is not empty right after it makes a Sim.
    explicit Sim(const std::vector<std::string>& args) : process(PROJECTOR_SIM_PATH, args) {
        device = process.ReadyLine();
    }
    // Owned by the Sim, so it lives until the end of the test's scope, which spans every CLI run
    // that talks to the device.
    testutil::Process process;
    std::string device;
};

// The process id keeps test processes that run side by side apart. Within one process the caller
// must choose distinct names and remove the file afterwards.
std::string TempFile(const std::string& name) {
    return testing::TempDir() + "/state-" + std::to_string(getpid()) + "-" + name;
}

std::string WritePlan(const std::string& name, const std::string& text) {
    const std::string path = TempFile(name);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. The plan is therefore complete on disk before the CLI is started to read it.
    std::ofstream(path) << text;
    return path;
}

// A file that cannot be opened gives an empty string, so a report that was not written shows up as
// a failed text check in the caller.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The JSON object without its time of reading, which changes.
std::string WithoutTime(const std::string& json) {
    std::string out = json;
    // Removes every occurrence, since output for several ports holds one object, and one time, for
    // each. The key with its quotes and colon is 11 characters long, so the search for the end
    // starts inside the value. Example: {"port":"p","read_at":"T","power":"on"} becomes
    // {"port":"p","power":"on"}.
    for (std::size_t at; (at = out.find("\"read_at\":\"")) != std::string::npos;) {
        const std::size_t end = out.find("\",", at + 11);
        // Without this exit a value with no closing quote and comma would be found again on each
        // pass and the loop would not end.
        if (end == std::string::npos) break;
        out.erase(at, end + 2 - at);
    }
    return out;
}

// The last line gets its newline too, so a result compares equal to a whole output and blocks can
// be joined without adding separators.
std::string Lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

// With the lamp off the projector still answers for power, lamp mode and lamp hours; the other
// items are refused. 1234 is the count the tests pass with --lamp-hours.
const std::string kOffLines =
    Lines({"power: off", "source: blocked", "volume: blocked", "mute: blocked", "blank: blocked",
           "freeze: blocked", "contrast: blocked", "brightness: blocked", "aspect: blocked",
           "lamp mode: lnor", "lamp hours: 1234"});
// Starts after the port and the removed time, and ends with the closing brace and newline. A test
// puts {"port":"...", in front to get the full line. The hours are a bare number, while words are
// quoted.
const std::string kOffJson =
    "\"power\":\"off\",\"source\":\"blocked\",\"volume\":\"blocked\",\"mute\":\"blocked\","
    "\"blank\":\"blocked\",\"freeze\":\"blocked\",\"contrast\":\"blocked\",\"brightness\":"
    "\"blocked\",\"aspect\":\"blocked\",\"lamp_mode\":\"lnor\",\"lamp_hours\":1234}\n";

struct StateCase {
    // Becomes part of the test's name and of its plan's file name, so it must be unique in the
    // suite and hold only letters and digits.
    const char* name;
    std::vector<std::string> simArgs;
    // Commands sent (by projector-cli) before the state is read.
    std::vector<std::string> before;
    // The whole of standard output, compared exactly, so an added, missing or reordered item fails
    // the case.
    std::string lines;
    std::string json;  // the object after "port"
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StateCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class StateTest : public testing::TestWithParam<StateCase> {};

// Every item as the simulator holds it, in words and in JSON.
TEST_P(StateTest, TellsEveryItemAsTheProjectorHoldsIt) {
    const StateCase& c = GetParam();
    // The value 0 for --lamp-hour-ms keeps the count still: the cases with a lit lamp also expect
    // exactly 1234, however long the test takes.
    std::vector<std::string> args = {"--lamp-hours", "1234", "--lamp-hour-ms", "0"};
    args.insert(args.end(), c.simArgs.begin(), c.simArgs.end());
    Sim sim(args);
    ASSERT_FALSE(sim.device.empty());
    if (!c.before.empty()) {
        // Each command until its answer (one of the command's form) came.
        std::string steps;
        // A refusal reads "Block item" and holds no '#', so such an answer does not pass the step
        // and the command is tried again. An accepted one, such as *POW=ON#, does pass.
        for (const std::string& command : c.before)
            steps += "until " + command + " expect # within 10s\n";
        const std::string plan = WritePlan(std::string(c.name) + ".plan", steps);
        const Result r = RunCli({"--wait", "2000", "--plan", plan, sim.device});
        std::remove(plan.c_str());
        // Stops the test here, because a state read after a failed preparation would only give
        // misleading differences.
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    // Each answer ends with its CR LF: the wait only bounds a missing one.
    const Result text = RunCli({"--wait", "2000", "--state", sim.device});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.out, c.lines);
    EXPECT_EQ(text.err, "");
    // Standard output holds the JSON alone.
    const Result json = RunCli({"--state", "--json", "-", "--wait", "2000", sim.device});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    // An exact comparison, so any other text on standard output, such as progress messages, would
    // fail it as well.
    EXPECT_EQ(WithoutTime(json.out), "{\"port\":\"" + sim.device + "\"," + c.json);
    // The time of reading: "YYYY-MM-DDTHH:MM:SSZ".
    const std::size_t at = json.out.find("\"read_at\":\"");
    ASSERT_NE(at, std::string::npos) << json.out;
    // Skips the 11 characters of the key and takes the 20 of the time. If the output ends early
    // substr gives fewer, which the size check below reports.
    const std::string stamp = json.out.substr(at + 11, 20);
    EXPECT_EQ(stamp.size(), 20u);
    for (std::size_t i = 0; i < stamp.size(); ++i) {
        const char c = stamp[i];
        // Builds the pattern 0000-00-00T00:00:00Z one position at a time, where '0' accepts any
        // digit and the other characters must match exactly. Index 4 wants '-', index 10 wants 'T'
        // and index 5 wants a digit.
        const char want = i == 4 || i == 7     ? '-'
                          : i == 10            ? 'T'
                          : i == 13 || i == 16 ? ':'
                          : i == 19            ? 'Z'
                                               : '0';
        EXPECT_TRUE(want == '0' ? c >= '0' && c <= '9' : c == want) << stamp;
    }
    // 31 is the 11 characters of the key plus the 20 of the time: the value must close right
    // there, with another member after it.
    EXPECT_EQ(json.out.substr(at + 31, 2), "\",") << json.out;
}

// The simulator's settings when it is switched on and nothing else is changed. The case with an
// open menu expects the same, since moving in the menu must not alter any item.
const std::string kOnLines = Lines({"power: on", "source: rgb", "volume: 10", "mute: off",
                                    "blank: off", "freeze: off", "contrast: 50", "brightness: 50",
                                    "aspect: auto", "lamp mode: lnor", "lamp hours: 1234"});
const std::string kOnJson =
    "\"power\":\"on\",\"source\":\"rgb\",\"volume\":10,\"mute\":\"off\",\"blank\":\"off\","
    "\"freeze\":\"off\",\"contrast\":50,\"brightness\":50,\"aspect\":\"auto\",\"lamp_mode\":"
    "\"lnor\",\"lamp_hours\":1234}\n";

// A warm-up or cool-down of 600000 ms is ten minutes, far longer than a test, so the projector is
// surely still in that phase when read. With 0 it is ready at once. The changed settings move one
// step from their defaults: volume 10 to 11, contrast 50 to 49, brightness 50 to 51.
INSTANTIATE_TEST_SUITE_P(
    State, StateTest,
    testing::Values(
        StateCase{"Off", {}, {}, kOffLines, kOffJson},
        // Noise after every answer does not hide the next one.
        StateCase{"OffOnANoisyLine", {"--noise"}, {}, kOffLines, kOffJson},
        // The power query reads on while the lamp warms up; the rest is refused.
        StateCase{
            "WarmingUp",
            {"--warmup-ms", "600000"},
            {"*pow=on#"},
            Lines({"power: on", "source: blocked", "volume: blocked", "mute: blocked",
                   "blank: blocked", "freeze: blocked", "contrast: blocked", "brightness: blocked",
                   "aspect: blocked", "lamp mode: lnor", "lamp hours: 1234"}),
            "\"power\":\"on\",\"source\":\"blocked\",\"volume\":\"blocked\",\"mute\":"
            "\"blocked\",\"blank\":\"blocked\",\"freeze\":\"blocked\",\"contrast\":"
            "\"blocked\",\"brightness\":\"blocked\",\"aspect\":\"blocked\",\"lamp_mode\":"
            "\"lnor\",\"lamp_hours\":1234}\n"},
        StateCase{"On", {"--warmup-ms", "0"}, {"*pow=on#"}, kOnLines, kOnJson},
        StateCase{"OnWithSettingsChanged",
                  {"--warmup-ms", "0"},
                  {"*pow=on#", "*sour=hdmi#", "*vol=+#", "*mute=on#", "*blank=on#", "*freeze=on#",
                   "*con=-#", "*bri=+#", "*asp=16:9#", "*lampm=eco#"},
                  Lines({"power: on", "source: hdmi", "volume: 11", "mute: on", "blank: on",
                         "freeze: on", "contrast: 49", "brightness: 51", "aspect: 16:9",
                         "lamp mode: eco", "lamp hours: 1234"}),
                  "\"power\":\"on\",\"source\":\"hdmi\",\"volume\":11,\"mute\":\"on\","
                  "\"blank\":\"on\",\"freeze\":\"on\",\"contrast\":49,\"brightness\":51,"
                  "\"aspect\":\"16:9\",\"lamp_mode\":\"eco\",\"lamp_hours\":1234}\n"},
        StateCase{
            "MenuOpen", {"--warmup-ms", "0"}, {"*pow=on#", "*menu#", "*down#"}, kOnLines, kOnJson},
        StateCase{"CoolingDown",
                  {"--warmup-ms", "0", "--cooldown-ms", "600000"},
                  {"*pow=on#", "*pow=off#"},
                  kOffLines,
                  kOffJson}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(State, LampHoursCountWhileTheLampIsLit) {
    Sim sim({"--warmup-ms", "0", "--lamp-hours", "7", "--lamp-hour-ms", "1"});
    ASSERT_FALSE(sim.device.empty());
    // Read first with the lamp off: the count must stay at 7 although an hour lasts only 1 ms
    // here.
    const Result off = RunCli({"--wait", "2000", "--state", sim.device});
    EXPECT_NE(off.out.find("lamp hours: 7\n"), std::string::npos) << off.out;
    // Waits for the answer to the command, so the lamp is known to be lit before the second
    // reading starts.
    ASSERT_EQ(RunCli({"--wait", "1000", sim.device, "*pow=on#", "--expect", "*POW=ON#"}).exitCode,
              0);
    const Result on = RunCli({"--wait", "2000", "--state", sim.device});
    const std::size_t at = on.out.find("lamp hours: ");
    ASSERT_NE(at, std::string::npos) << on.out;
    // Skips the 12 characters of the label; stoull then stops at the newline. The exact count
    // depends on timing, so the test asks only for more than 7, for which a few milliseconds of
    // light are enough.
    EXPECT_GT(std::stoull(on.out.substr(at + 12)), 7u) << on.out;
}

TEST(State, ASilentProjectorGivesNoReplyForEveryItemAndStatus3) {
    Sim sim({"--silent"});
    ASSERT_FALSE(sim.device.empty());
    // The wait runs out for each item in turn, so it is kept short: eleven items at 100 ms take
    // about a second.
    const Result r = RunCli({"--wait", "100", "--state", sim.device});
    EXPECT_EQ(r.exitCode, 3);
    // A silent item does not end the reading; the remaining ones are still asked and listed.
    EXPECT_EQ(r.out, Lines({"power: no reply", "source: no reply", "volume: no reply",
                            "mute: no reply", "blank: no reply", "freeze: no reply",
                            "contrast: no reply", "brightness: no reply", "aspect: no reply",
                            "lamp mode: no reply", "lamp hours: no reply"}));
    EXPECT_NE(r.err.find(": no reply for power, source, volume,"), std::string::npos) << r.err;
    // Also covers the joined spelling --json=-, where the other tests pass the dash as an argument
    // of its own.
    const Result json = RunCli({"--wait", "100", "--state", "--json=-", sim.device});
    EXPECT_EQ(json.exitCode, 3);
    EXPECT_NE(json.out.find("\"power\":\"no reply\","), std::string::npos) << json.out;
    // A missing answer is a quoted string even for an item that is otherwise a number, so a reader
    // of the JSON must accept both types.
    EXPECT_NE(json.out.find("\"lamp_hours\":\"no reply\"}"), std::string::npos) << json.out;
}

TEST(State, AHangUpMidwayIsALinkFailure) {
    Sim sim({"--hangup-after", "2", "--lamp-hours", "5", "--lamp-hour-ms", "0"});
    ASSERT_FALSE(sim.device.empty());
    const Result r = RunCli({"--wait", "2000", "--state", sim.device});
    // Status 1 for the broken link wins over status 3, although the items after the hang-up are
    // listed as "no reply" too.
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    // With a start position of 0, rfind can match only at the beginning, so comparing with 0 means
    // "starts with". The two answers given before the hang-up must be kept.
    EXPECT_EQ(r.out.rfind("power: off\nsource: blocked\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("lamp hours: no reply\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("the line was hung up"), std::string::npos) << r.err;
}

// An interrupt ends the reading; the items not asked are left out, not
// shown as unanswered.
TEST(State, AnInterruptLeavesTheItemsNotAskedOut) {
    Sim sim({"--silent"});
    ASSERT_FALSE(sim.device.empty());
    const Result r = clitest::RunCliWith({"--wait", "500", "--state", sim.device},
                                         [](testutil::Process& cli) {
                                             // Eleven silent items at 500 ms each would take about
                                             // 5.5 s, so a signal after 1.5 s arrives in the
                                             // middle of the reading, with some items already
                                             // given up and others not yet asked.
                                             std::this_thread::sleep_for(1500ms);
                                             cli.Signal(SIGINT);
                                         },
                                         {});
    // 130 is 128 plus 2, the number of SIGINT, as shells report a process ended by that signal.
    EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("power: no reply\n", 0), 0u) << r.out;
    // Lamp hours is the last item of a full reading, so its absence shows that the rest was left
    // out.
    EXPECT_EQ(r.out.find("lamp hours"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("interrupted (SIGINT) while reading the state"), std::string::npos)
        << r.err;
}

// Every port has its JSON object; one that did not open tells why.
TEST(State, APortThatDoesNotOpenHasAnObjectWithItsError) {
    Sim sim({"--lamp-hours", "1234", "--lamp-hour-ms", "0"});
    ASSERT_FALSE(sim.device.empty());
    const std::string missing = "/dev/pts/no-such-port";
    // The port that fails comes first, to show that the one after it is still read. The objects
    // follow the order of the arguments.
    const Result r = RunCli({"--wait", "2000", "--state", "--json", "-", missing, sim.device});
    // One port that does not open decides the status, even though the other was read completely.
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(WithoutTime(r.out), "{\"port\":\"" + missing +
                                      "\",\"error\":\"Ошибка открытия порта: missing (no "
                                      "such device)\"}\n{\"port\":\"" +
                                      sim.device + "\"," + kOffJson)
        << r.out;
    EXPECT_NE(r.err.find(missing), std::string::npos) << r.err;
}

TEST(State, SeveralPortsGiveABlockEachWithThePortFirst) {
    Sim a({"--lamp-hours", "1234", "--lamp-hour-ms", "0"});
    Sim b({"--silent"});
    ASSERT_FALSE(a.device.empty());
    ASSERT_FALSE(b.device.empty());
    const std::string json = TempFile("many.json");
    // The CLI replaces {port} for each port, so two ports do not write to one log. The test calls
    // PortFileOf with the same pattern to learn the resulting names.
    const std::string log = TempFile("{port}.log");
    const Result r =
        RunCli({"--wait", "500", "--state", a.device, b.device, "--json", json, "--log", log});
    // The worst port's status: one projector said nothing.
    EXPECT_EQ(r.exitCode, 3) << r.err;
    // kOffLines already ends with a newline, so the one before the second "port: " makes an empty
    // line between the blocks.
    EXPECT_EQ(r.out.rfind("port: " + a.device + "\n" + kOffLines + "\nport: " + b.device +
                              "\npower: no reply\n",
                          0),
              0u)
        << r.out;
    const std::string lines = ReadAll(json);
    // One object per line in the order of the ports. Only the start of the second is compared, as
    // its other items are checked in the silent projector's own test.
    EXPECT_EQ(WithoutTime(lines).rfind("{\"port\":\"" + a.device + "\"," + kOffJson +
                                           "{\"port\":\"" + b.device + "\",\"power\":\"no reply\"",
                                       0),
              0u)
        << lines;
    // Each port's log tells its reading.
    const std::string logA = ReadAll(cli::PortFileOf(log, a.device));
    EXPECT_NE(logA.find("# state: power: off\n"), std::string::npos) << logA;
    EXPECT_NE(logA.find("# state: lamp hours: 1234\n"), std::string::npos) << logA;
    const std::string logB = ReadAll(cli::PortFileOf(log, b.device));
    EXPECT_NE(logB.find("# state: lamp hours: no reply\n"), std::string::npos) << logB;
    std::remove(cli::PortFileOf(log, a.device).c_str());
    std::remove(cli::PortFileOf(log, b.device).c_str());
    std::remove(json.c_str());
}

// An until step's result line: its time and its tries.
struct UntilLine {
    // Stays false when the output holds no until line; the other fields then keep their defaults
    // and mean nothing.
    bool found = false;
    bool passed = false;
    long ms = 0;
    int tries = 0;
};

UntilLine FindUntil(const std::string& out) {
    UntilLine line;
    for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
         start = end + 1) {
        const std::string text = out.substr(start, end - start);
        const bool passed = text.starts_with("PASS  step ");
        if (!passed && !text.starts_with("FAIL  step ")) continue;
        if (text.find(": until ") == std::string::npos) continue;
        // "... (N ms, N tries)" or, failed, "... (N ms, N tries): why"
        const std::size_t ms = text.find(" ms, ");
        if (ms == std::string::npos) continue;
        // The first " ms, " is the right one, because a failure's reason may hold another, as in
        // "within 2000 ms, last answer". Searching backwards from it finds the bracket that opens
        // the times, even if the step's own text holds brackets.
        const std::size_t open = text.rfind(" (", ms);
        line.found = true;
        line.passed = passed;
        // stol and stoi stop at the first character that is not a digit, so the text after each
        // number needs no cutting. The offsets 2 and 5 skip " (" and " ms, ".
        line.ms = std::stol(text.substr(open + 2));
        line.tries = std::stoi(text.substr(ms + 5));
        return line;
    }
    return line;
}

// The example plan waits for the warm-up as long as it takes, not a fixed
// time: a short warm-up passes at the first or second try, a long one only
// once it is over.
TEST(Until, ThePowerCycleWaitsAsLongAsTheWarmUpTakes) {
    for (const char* warmup : {"500", "4000"}) {
        // Adds the warm-up time to each failure message, since both rounds run the same checks.
        SCOPED_TRACE(warmup);
        Sim sim({"--warmup-ms", warmup, "--cooldown-ms", "500"});
        ASSERT_FALSE(sim.device.empty());
        const Result r = RunCli({"--wait", "1000", "--plan", kPowerCycle, sim.device});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        const UntilLine until = FindUntil(r.out);
        ASSERT_TRUE(until.found) << r.out;
        EXPECT_TRUE(until.passed) << r.out;
        if (std::string(warmup) == "500") {
            EXPECT_LE(until.tries, 3) << r.out;
        } else {
            // Step 1 took about a second of the 4 s (its reply, then the
            // quiet wait).
            EXPECT_GE(until.ms, 2500) << r.out;
            EXPECT_GE(until.tries, 3) << r.out;
        }
        // A loose upper bound: well above the 4 s warm-up to allow for a slow machine, yet low
        // enough to notice a step that waits on long after the projector is ready.
        EXPECT_LT(until.ms, 20000) << r.out;
    }
}

TEST(Until, OneThatNeverMatchesFailsWhenWithinRunsOut) {
    Sim sim({});
    ASSERT_FALSE(sim.device.empty());
    const std::string plan = WritePlan(
        "never.plan", "until *pow=?# expect *POW=ON# within 2s every 500ms\nsend *pow=?#\n");
    const auto start = std::chrono::steady_clock::now();
    const Result r = RunCli({"--wait", "250", "--plan", plan, sim.device});
    const auto took = std::chrono::steady_clock::now() - start;
    // Status 4 means that answers came but did not hold the expected text, unlike 3 for no answer
    // at all.
    EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
    const UntilLine until = FindUntil(r.out);
    ASSERT_TRUE(until.found) << r.out;
    EXPECT_FALSE(until.passed);
    EXPECT_GE(until.ms, 2000) << r.out;
    // Tries every 500 ms within 2 s start at about 0, 0.5, 1 and 1.5 s; asking for three leaves
    // room for delays.
    EXPECT_GE(until.tries, 3) << r.out;
    // The answer is shown with its line end written as visible escapes, so the doubled backslashes
    // here stand for single ones in the output.
    EXPECT_NE(r.out.find("): the answer did not hold \"*POW=ON#\" within 2000 ms, last answer "
                         "\"*POW=OFF#\\r\\n\""),
              std::string::npos)
        << r.out;
    // A failed step does not stop the plan: the send after it still runs and passes, while the
    // exit status keeps the failure.
    EXPECT_NE(r.out.find("PASS  step 2,"), std::string::npos) << r.out;
    EXPECT_LT(took, 15s);
    std::remove(plan.c_str());
}

// The echo of the command holds the expected text; only the answer counts.
TEST(Until, TheEchoOfTheCommandDoesNotPass) {
    Sim sim({});
    ASSERT_FALSE(sim.device.empty());
    // The projector answers *POW=OFF#, which does not hold "pow=?". A pass could therefore come
    // only from the echo.
    const std::string plan =
        WritePlan("echo.plan", "until *pow=?# expect pow=? within 1s every 300ms\n");
    const Result r = RunCli({"--wait", "100", "--plan", plan, sim.device});
    EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
    EXPECT_FALSE(FindUntil(r.out).passed) << r.out;
    std::remove(plan.c_str());
}

// The tries are never closer than the reply's own wait.
TEST(Until, TriesAreAtLeastTheReplyWaitApart) {
    Sim sim({});
    ASSERT_FALSE(sim.device.empty());
    const std::string plan =
        WritePlan("every.plan", "until *pow=?# expect *POW=ON# within 2s every 100ms\n");
    // The wait of 800 ms is longer than the plan's "every 100ms", so the wait must set the pace.
    const Result r = RunCli({"--wait", "800", "--plan", plan, sim.device});
    EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
    const UntilLine until = FindUntil(r.out);
    ASSERT_TRUE(until.found) << r.out;
    // At 0, 0.8 and 1.6 s and when within runs out; every 100 ms would be 20.
    EXPECT_LE(until.tries, 4) << r.out;
    EXPECT_GE(until.tries, 2) << r.out;
    std::remove(plan.c_str());
}

struct UntilFault {
    const char* name;
    std::vector<std::string> simArgs;
    // 3 if nothing at all came back, 1 if the link broke, and 4 if something came back but never
    // the expected text, for which a mere echo is enough.
    int exitCode;
    std::string text;
};

void PrintTo(const UntilFault& c, std::ostream* os) { *os << c.name; }

// A fixture of its own, because a parameterized suite has one parameter type and these cases
// differ from StateCase.
class UntilFaultTest : public testing::TestWithParam<UntilFault> {};

TEST_P(UntilFaultTest, FailsWithItsStatus) {
    const UntilFault& c = GetParam();
    Sim sim(c.simArgs);
    ASSERT_FALSE(sim.device.empty());
    // The projector is never switched on here, so it refuses the source query with "Block item"
    // and no try can pass, whatever the fault.
    const std::string plan = WritePlan(std::string(c.name) + ".plan",
                                       "until *sour=?# expect *SOUR= within 2s every 500ms\n");
    const Result r = RunCli({"--wait", "200", "--plan", plan, sim.device});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(": FAILED ("), std::string::npos) << r.out;
    std::remove(plan.c_str());
}

// The cases differ in what had arrived when the step ended: nothing, a hang-up, one refusal and
// then silence, or only an echo. In the last, a delay of 3000 ms exceeds the 2 s of the step, so
// no answer can arrive in time.
INSTANTIATE_TEST_SUITE_P(
    Until, UntilFaultTest,
    testing::Values(UntilFault{"Silent", {"--silent"}, 3, "no reply to any try"},
                    UntilFault{"HangUp", {"--hangup-after", "1"}, 1, "the line was hung up"},
                    // The projector stops reading after the first try's answer.
                    UntilFault{"StallAfterTheFirstTry",
                               {"--stall-after", "1"},
                               4,
                               "last answer \"Block item\\r\\n\", no reply to the last try"},
                    // Each answer comes after its try's wait; within it only
                    // the echo of the leading CR.
                    UntilFault{"OnlyTheEcho",
                               {"--delay-ms", "3000"},
                               4,
                               "only the echo of the command came back"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Until, ABadUntilIsRefusedBeforeThePortIsOpened) {
    const std::string plan = WritePlan("bad.plan", "send *pow=on#\nuntil *sour=?# expect *SOUR=\n");
    // The port does not exist, so opening it first would give status 1 and an error about the
    // port. Status 2 with exactly the plan's error shows that the plan is checked before.
    const Result r = RunCli({"--plan", plan, "/dev/pts/no-such-port"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err,
              "projector-cli: " + plan + ":2: 'until' needs 'expect TEXT' and 'within TIME'\n");
    // The first line of the plan is valid, yet nothing of it may run: the whole plan is refused
    // for the error in its second line.
    EXPECT_EQ(r.out, "");
    std::remove(plan.c_str());
}

// A plan's state step: under its result line, in the log and in both reports.
TEST(StateStep, RecordsTheStateInTheLogAndTheReports) {
    Sim sim({"--warmup-ms", "0", "--lamp-hours", "1234", "--lamp-hour-ms", "0"});
    ASSERT_FALSE(sim.device.empty());
    // The same step before and after switching on, so a state kept from the first reading would be
    // noticed in the second. The warm-up of 0 lets the source be read at once.
    const std::string plan = WritePlan("step.plan", "state\nsend *pow=on#\nstate\n");
    const std::string json = TempFile("step.json"), junit = TempFile("step.xml"),
                      log = TempFile("step.log");
    const Result r = RunCli({"--wait", "2000", "--plan", plan, sim.device, "--json", json,
                             "--junit", junit, "--log", log});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("PASS  step 1, line 1: state ("), std::string::npos) << r.out;
    // On standard output the items are indented by six spaces under their step's result line; the
    // log and the JUnit report carry them without the indent.
    EXPECT_NE(r.out.find("\n      power: off\n      source: blocked\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n      power: on\n      source: rgb\n"), std::string::npos) << r.out;
    const std::string lines = WithoutTime(ReadAll(json));
    EXPECT_NE(lines.find("\"kind\":\"state\""), std::string::npos) << lines;
    // The step's record nests the same object that --state --json writes, with its port and time.
    // The time was removed above, so power follows the port directly.
    EXPECT_NE(lines.find(",\"state\":{\"port\":\"" + sim.device +
                         "\",\"power\":\"on\",\"source\":\"rgb\",\"volume\":10,"),
              std::string::npos)
        << lines;
    const std::string xml = ReadAll(junit);
    // The items must start right after the opening tag, and the closing tag must follow the last
    // item's newline, so the element holds the state text and nothing around it.
    EXPECT_NE(xml.find("<system-out>power: off\nsource: blocked\n"), std::string::npos) << xml;
    EXPECT_NE(xml.find("lamp hours: 1234\n</system-out>"), std::string::npos) << xml;
    const std::string logged = ReadAll(log);
    EXPECT_NE(logged.find("# state: power: on\n"), std::string::npos) << logged;
    for (const std::string& file : {plan, json, junit, log}) std::remove(file.c_str());
}

// A state step that gets no answers fails, with its status.
TEST(StateStep, FailsOnASilentProjector) {
    Sim sim({"--silent"});
    ASSERT_FALSE(sim.device.empty());
    const std::string plan = WritePlan("silent.plan", "state\n");
    const Result r = RunCli({"--wait", "100", "--plan", plan, sim.device});
    // The same status as --state gives for a silent projector, and the step's reason names the
    // unanswered items in the order they were asked.
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("FAIL  step 1, line 1: state ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("): no reply for power, source,"), std::string::npos) << r.out;
    std::remove(plan.c_str());
}

}  // namespace
