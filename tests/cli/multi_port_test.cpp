// One plan on several simulated projectors at once: each port gets its own
// verdict, a stalled or hung-up port holds up none of the others, the exit
// status is the worst of theirs, the reports are read by a real JUnit
// consumer, and a killed run leaves the last complete report.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/process.h"
#include "tests/util/process.h"
#include "tests/util/pty.h"

using namespace std::chrono_literals;
using clitest::Result;
using clitest::RunCli;

namespace {

namespace fs = std::filesystem;

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A fresh directory for one test's files.
struct TempDir {
    fs::path path;
    explicit TempDir(const std::string& name)
        : path(fs::path(testing::TempDir()) / (name + "-" + std::to_string(getpid()))) {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string operator/(const std::string& file) const { return (path / file).string(); }
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The lines a reader of the reports prints (tests/cli/read_reports.py).
std::string ReadReport(const char* kind, const std::string& file) {
    const std::string command = std::string("/usr/bin/python3 " TESTS_DIR "/read_reports.py ") +
                                kind + " '" + file + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
    return out;
}

// Simulators, one per set of arguments, and their device paths.
struct Sims {
    std::vector<std::unique_ptr<testutil::Process>> sims;
    std::vector<std::string> devices;
    explicit Sims(const std::vector<std::vector<std::string>>& args) {
        for (const auto& a : args) {
            sims.push_back(std::make_unique<testutil::Process>(PROJECTOR_SIM_PATH, a));
            devices.push_back(sims.back()->ReadyLine());
        }
    }
};

// The first step holds a stalled port for 10 s, long past the rest of the
// plan on a working one.
constexpr const char* kPlan =
    "send *pow=on#  expect *POW=ON# within 10s\n"
    "wait 500ms\n"
    "send *pow=?#   expect *POW=ON#\n"
    "send *ltim=?#  expect *LTIM={number}#\n"
    "send *pow=off# expect *POW=OFF#\n";

const std::vector<std::string> kHealthy{"--warmup-ms", "300", "--cooldown-ms", "300"};

TEST(MultiPort, EightProjectorsEachGetTheirOwnVerdict) {
    TempDir dir("cli-multi-eight");
    const std::string plan = dir / "bench.plan";
    std::ofstream(plan) << kPlan;
    // One stalled (first, so that a run of one port after another shows),
    // five that work, one that hangs up after its second answer, one still
    // warming up (it refuses the switch-off).
    std::vector<std::vector<std::string>> args{{"--stall"}};
    args.insert(args.end(), 5, kHealthy);
    args.push_back({"--warmup-ms", "300", "--hangup-after", "2"});
    args.push_back({"--warmup-ms", "60000"});
    Sims sims(args);
    for (const std::string& device : sims.devices) ASSERT_FALSE(device.empty());
    const std::string& stalled = sims.devices[0];
    const std::string& hungUp = sims.devices[6];
    const std::string& warming = sims.devices[7];

    std::vector<std::string> cli{
        "--wait",           "250",     "--plan",           plan,     "--log",
        dir / "{port}.log", "--junit", dir / "report.xml", "--json", dir / "report.jsonl"};
    cli.insert(cli.end(), sims.devices.begin(), sims.devices.end());
    const Result r = RunCli(cli);
    // The worst status: the hung-up link.
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;

    const auto lines = Lines(r.out);
    std::map<std::string, std::string> summary;
    std::size_t stalledFirstFail = 0, lastHealthyStep = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.rfind("plan " + plan + " on 8 ports: ", 0) == 0) continue;
        const auto colon = line.find(": ");
        ASSERT_NE(colon, std::string::npos) << line;
        const std::string port = line.substr(0, colon), rest = line.substr(colon + 2);
        ASSERT_NE(std::find(sims.devices.begin(), sims.devices.end(), port), sims.devices.end())
            << line;
        if (rest.rfind("plan ", 0) == 0) summary[port] = rest;
        if (port == stalled && rest.rfind("FAIL  step 1,", 0) == 0) stalledFirstFail = i;
        if (rest.rfind("PASS  step 5,", 0) == 0 && port != warming) lastHealthyStep = i;
    }
    EXPECT_EQ(
        lines.back().rfind("plan " + plan + " on 8 ports: 5 of 8 passed, 3 failed: FAILED (", 0),
        0u)
        << r.out;
    // The working ports finished while the stalled one still waited.
    EXPECT_GT(stalledFirstFail, lastHealthyStep) << r.out;
    ASSERT_EQ(summary.size(), 8u) << r.out;
    for (std::size_t i = 1; i <= 5; ++i)
        EXPECT_EQ(
            summary[sims.devices[i]].rfind("plan " + plan + ": 5 of 5 steps passed: PASSED (", 0),
            0u)
            << summary[sims.devices[i]];
    EXPECT_EQ(summary[stalled].rfind("plan " + plan + ": 1 of 5 steps passed, 4 failed: FAILED", 0),
              0u)
        << summary[stalled];
    EXPECT_NE(summary[hungUp].find(": FAILED ("), std::string::npos) << summary[hungUp];
    EXPECT_NE(r.err.find(hungUp + ": the line was hung up (the device or server closed it)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(summary[warming].rfind("plan " + plan + ": 4 of 5 steps passed, 1 failed: FAILED", 0),
              0u)
        << summary[warming];

    // A log per port, each naming its port.
    for (const std::string& device : sims.devices) {
        std::string name = device.substr(1);
        std::replace(name.begin(), name.end(), '/', '_');
        const std::string log = Contents(dir / (name + ".log"));
        EXPECT_NE(log.find(", port " + device + ", "), std::string::npos) << device;
    }

    // The JUnit file as a consumer reads it: one suite per port.
    const std::string junit = ReadReport("junit", dir / "report.xml");
    for (std::size_t i = 1; i <= 5; ++i)
        EXPECT_NE(
            junit.find("suite " + sims.devices[i] + " tests=5 failures=0 errors=0 skipped=0\n"),
            std::string::npos)
            << junit;
    EXPECT_NE(junit.find("suite " + stalled + " tests=5 failures=4 errors=0 skipped=0\n"),
              std::string::npos)
        << junit;
    EXPECT_NE(junit.find("case " + stalled +
                         " | send \"*pow=on#\" expect \"*POW=ON#\" within 10000ms | "
                         "line=1 | failure | no reply | no reply within 10000 ms\n"),
              std::string::npos)
        << junit;
    EXPECT_NE(junit.find("suite " + warming + " tests=5 failures=1 errors=0 skipped=0\n"),
              std::string::npos)
        << junit;
    EXPECT_NE(
        junit.find("case " + warming +
                   " | send \"*pow=off#\" expect \"*POW=OFF#\" | line=5 | "
                   "failure | unexpected reply | got \"\\r>\\0*pow=off#\\rBlock item\\r\\n\"\n"),
        std::string::npos)
        << junit;
    EXPECT_NE(junit.find("case " + hungUp +
                         " | the link | line= | error | link failure | "
                         "the line was hung up (the device or server closed it)\n"),
              std::string::npos)
        << junit;

    // The JSON Lines: every step and port, the reply's bytes as they came.
    const std::string json = ReadReport("json", dir / "report.jsonl");
    const std::map<std::string, int> statuses{{stalled, 3}, {hungUp, 1}, {warming, 4}};
    for (const std::string& device : sims.devices) {
        const int status = statuses.count(device) ? statuses.at(device) : 0;
        EXPECT_NE(json.find("port " + device + " status=" + std::to_string(status) + " "),
                  std::string::npos)
            << device << "\n"
            << json;
    }
    EXPECT_NE(json.find("step " + sims.devices[1] +
                        " 4 line=4 passed status=0 reply=b'\\r>\\x00*ltim=?#\\r*LTIM=0#\\r\\n'\n"),
              std::string::npos)
        << json;
    EXPECT_EQ(Lines(json).size(), 8u * 6u) << json;
}

// How many lines of text holds.
std::size_t Count(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(line + "\r\n", at)) != std::string::npos; ++at) ++n;
    return n;
}

// The file name a port's name gives in place of "{port}".
std::string FileNameOf(const std::string& device) {
    std::string name = device.substr(1);
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

// Each port's link traces to a file of its own: its threads' lines and no
// other port's. A port that does not open, because another projector-cli
// holds it or because it is missing, leaves its earlier trace as it was and
// makes none where there was none.
TEST(MultiPortTraces, EachPortTracesToItsOwnFile) {
    TempDir dir("cli-multi-traces");
    const std::string plan = dir / "p.plan";
    std::ofstream(plan) << "send *pow=on# expect *POW=ON# within 2s\n"
                           "wait 400ms\n"
                           "send *pow=?# expect *POW=ON#\n"
                           "send *pow=off# expect *POW=OFF#\n";
    Sims sims({kHealthy, {"--silent"}, {"--warmup-ms", "300", "--hangup-after", "1"}, kHealthy});
    for (const std::string& device : sims.devices) ASSERT_FALSE(device.empty());
    const std::string &healthy = sims.devices[0], &silent = sims.devices[1],
                      &hungUp = sims.devices[2], &busy = sims.devices[3];
    const std::string missing = "/dev/pts/no-such-port", missingToo = "/dev/pts/no-such-port-2";
    const std::string earlier = "an earlier trace\r\n";
    const auto traceOf = [&](const std::string& port) {
        return dir / ("t-" + FileNameOf(port) + ".trace");
    };
    std::ofstream(traceOf(busy)) << earlier;
    std::ofstream(traceOf(missing)) << earlier;

    // The busy port is held by another run, which traces it to a file of its
    // own; the run under test starts once that one has its port open.
    const std::string holderPlan = dir / "hold.plan", holderTrace = dir / "holder.trace";
    std::ofstream(holderPlan) << "wait 60s\n";
    Result r;
    const Result holder = clitest::RunCliWith(
        {"--plan", holderPlan, "--trace", holderTrace, busy},
        [&](testutil::Process& running) {
            const auto until = std::chrono::steady_clock::now() + 20s;
            while (Contents(holderTrace).find("Waiting for data") == std::string::npos &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(20ms);
            r = RunCli({"--wait", "250", "--plan", plan, "--trace", dir / "t-{port}.trace", healthy,
                        silent, hungUp, busy, missing, missingToo});
            running.Signal(SIGINT);
        },
        clitest::Start{{}, 60s, ""});
    EXPECT_EQ(holder.exitCode, 130) << holder.err;
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("projector-cli: " + busy + ": Ошибка открытия порта"), std::string::npos)
        << r.err;

    // Every trace of a port that opened holds one run of its link: its
    // threads start and stop once, and it writes one line per command sent.
    struct Expected {
        std::string port;
        std::size_t writes;
        bool received;
    };
    for (const Expected& e :
         {Expected{healthy, 3, true}, Expected{silent, 3, false}, Expected{hungUp, 1, true}}) {
        SCOPED_TRACE(e.port);
        const std::string trace = Contents(traceOf(e.port));
        EXPECT_EQ(Count(trace, "Writing to comm port"), e.writes) << trace;
        EXPECT_EQ(Count(trace, "Got something from Comm port!!!") > 0, e.received) << trace;
        EXPECT_EQ(Count(trace, "Stopping the Comm"), 1u) << trace;
        EXPECT_EQ(Count(trace, "Read thread shutting down"), 1u) << trace;
        EXPECT_EQ(Count(trace, "Write thread shutting down"), 1u) << trace;
        EXPECT_EQ(trace.find("an earlier"), std::string::npos);
    }
    EXPECT_EQ(Contents(traceOf(busy)), earlier);
    EXPECT_EQ(Contents(traceOf(missing)), earlier);
    EXPECT_FALSE(fs::exists(traceOf(missingToo)));
    // The holder's trace is its own too: its link ran once and sent nothing.
    const std::string held = Contents(holderTrace);
    EXPECT_EQ(Count(held, "Stopping the Comm"), 1u) << held;
    EXPECT_EQ(Count(held, "Writing to comm port"), 0u) << held;
}

struct WorstCase {
    const char* name;
    std::vector<std::vector<std::string>> sims;
    bool missingPort;  // one more port that does not open
    int exitCode;
};

void PrintTo(const WorstCase& c, std::ostream* os) { *os << c.name; }

class MultiPortStatus : public testing::TestWithParam<WorstCase> {};

// The order: 130 interrupted, 1 link, 4 wrong reply, 3 no reply, 2 a file, 0.
TEST_P(MultiPortStatus, IsTheWorstOfThePorts) {
    const WorstCase& c = GetParam();
    TempDir dir("cli-multi-worst");
    const std::string plan = dir / "short.plan";
    // The wait outlasts a healthy simulator's warm-up, whatever the reply end.
    std::ofstream(plan)
        << "send *pow=on# expect *POW=ON#\nwait 500ms\nsend *pow=off# expect *POW=OFF#\n";
    Sims sims(c.sims);
    std::vector<std::string> cli{"--wait", "250", "--plan", plan};
    cli.insert(cli.end(), sims.devices.begin(), sims.devices.end());
    if (c.missingPort) cli.push_back("/dev/pts/no-such-port");
    const Result r = RunCli(cli);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    const std::size_t ports = c.sims.size() + (c.missingPort ? 1 : 0);
    EXPECT_NE(r.out.find("plan " + plan + " on " + std::to_string(ports) + " ports: "),
              std::string::npos)
        << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Order, MultiPortStatus,
    testing::Values(
        WorstCase{"AllPass", {kHealthy, kHealthy}, false, 0},
        WorstCase{"NoReplyOverPass", {kHealthy, {"--silent"}}, false, 3},
        WorstCase{"WrongReplyOverNoReply", {{"--silent"}, {"--warmup-ms", "60000"}}, false, 4},
        WorstCase{"LinkOverWrongReply", {{"--warmup-ms", "60000"}}, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct FileCase {
    const char* name;
    std::vector<std::string> args;  // before the plan and the ports
    std::vector<std::string> ports;
    std::string message;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class MultiPortFiles : public testing::TestWithParam<FileCase> {};

// Refused before anything is opened, made or emptied.
TEST_P(MultiPortFiles, AreRefusedBeforeAnythingIsTouched) {
    const FileCase& c = GetParam();
    TempDir dir("cli-multi-files");
    const std::string plan = dir / "p.plan";
    std::ofstream(plan) << "send *pow=?#\n";
    std::ofstream(dir / "old.xml") << "old";
    std::vector<std::string> args;
    for (std::string a : c.args) {
        if (const auto at = a.find("DIR/"); at != std::string::npos)
            a.replace(at, 4, dir.path.string() + "/");
        args.push_back(a);
    }
    args.insert(args.end(), {"--plan", plan});
    args.insert(args.end(), c.ports.begin(), c.ports.end());
    const auto before = dir.Files();
    const Result r = RunCli(args);
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    std::string message = c.message;
    while (message.find("DIR/") != std::string::npos)
        message.replace(message.find("DIR/"), 4, dir.path.string() + "/");
    EXPECT_EQ(r.err, "projector-cli: " + message + "\nTry 'projector-cli --help'.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dir.Files(), before);
    EXPECT_EQ(Contents(dir / "old.xml"), "old");
}

INSTANTIATE_TEST_SUITE_P(
    Reports, MultiPortFiles,
    testing::Values(FileCase{"OneLogForSeveralPorts",
                             {"--log", "DIR/x.log"},
                             {"/dev/pts/a", "/dev/pts/b"},
                             "--log with several PORTs needs \"{port}\" in its name"},
                    FileCase{"TwoPortsOneLogName",
                             {"--log", "DIR/{port}.log"},
                             {"/a/b", "a_b"},
                             "--log names the same file DIR/a_b.log for PORT /a/b and PORT a_b"},
                    FileCase{"TwoNamesOfAComPortOneLogName",
                             {"--log", "DIR/{port}.log"},
                             {"COM7", "\\\\.\\COM7"},
                             "--log names the same file DIR/COM7.log for PORT COM7 and PORT "
                             "\\\\.\\COM7"},
                    FileCase{"JUnitIsTheJson",
                             {"--junit", "DIR/old.xml", "--json", "DIR/old.xml"},
                             {"/dev/pts/a"},
                             "--junit and --json name the same file DIR/old.xml"},
                    FileCase{"JUnitIsALog",
                             {"--log", "DIR/{port}", "--junit", "DIR/b"},
                             {"/dev/pts/a", "b"},
                             "--log and --junit name the same file DIR/b"},
                    FileCase{"JsonIsThePlan",
                             {"--json", "DIR/p.plan"},
                             {"/dev/pts/a"},
                             "--json DIR/p.plan is the plan"},
                    FileCase{"OneTraceForSeveralPorts",
                             {"--trace", "DIR/x.trace"},
                             {"/dev/pts/a", "/dev/pts/b"},
                             "--trace with several PORTs needs \"{port}\" in its name"},
                    FileCase{"TwoPortsOneTraceName",
                             {"--trace", "DIR/{port}.trace"},
                             {"/a/b", "a_b"},
                             "--trace names the same file DIR/a_b.trace for PORT /a/b and PORT "
                             "a_b"},
                    // One port's trace is another port's log.
                    FileCase{"TraceIsAnotherPortsLog",
                             {"--log", "DIR/{port}", "--trace", "DIR/t-{port}"},
                             {"a", "t-a"},
                             "--log and --trace name the same file DIR/t-a"},
                    FileCase{"TraceIsTheJUnit",
                             {"--trace", "DIR/{port}.xml", "--junit", "DIR/old.xml"},
                             {"old", "b"},
                             "--trace and --junit name the same file DIR/old.xml"},
                    FileCase{"TraceIsThePlan",
                             {"--trace", "DIR/{port}"},
                             {"/dev/pts/a", "p.plan"},
                             "--trace DIR/p.plan is the plan"},
                    FileCase{"TraceIsStandardOutput",
                             {"--trace", "/proc/self/fd/{port}"},
                             {"1", "2"},
                             "--trace /proc/self/fd/1 is the file of standard output"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MultiPortFiles, AReportThatIsADirectoryIsRefused) {
    TempDir dir("cli-multi-dir");
    const std::string plan = dir / "p.plan";
    std::ofstream(plan) << "send *pow=?#\n";
    fs::create_directory(dir / "r.xml");
    const Result r = RunCli({"--plan", plan, "--junit", dir / "r.xml", "/dev/pts/a", "/dev/pts/b"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "projector-cli: cannot write the JUnit report " + (dir / "r.xml") +
                         ": it is a directory, not a regular file\n");
}

// One port under two names would be opened twice: refused before either is
// opened, with the names as typed.
TEST(MultiPortNames, OnePortUnderTwoNamesIsRefused) {
    TempDir dir("cli-multi-same");
    const std::string plan = dir / "p.plan";
    std::ofstream(plan) << "send *pow=?#\n";
    testutil::Pty pty;
    fs::create_symlink(pty.SlavePath(), dir / "projector");
    const std::string map = "SERIAL_PORT_MAP=COM7=" + pty.SlavePath();
    struct Case {
        const char* name;
        std::vector<std::string> ports;
        std::string shown;
    } cases[] = {
        {"ALinkAndItsDevice",
         {dir / "projector", "/dev/null", pty.SlavePath()},
         dir / "projector" + " and PORT " + pty.SlavePath()},
        {"AMappedNameAndItsDevice", {pty.SlavePath(), "COM7"}, pty.SlavePath() + " and PORT COM7"},
        {"BothComForms", {"\\\\.\\com7", "COM7"}, "\\\\.\\com7 and PORT COM7"},
        {"ANetworkNameInAnotherCase",
         {"socket://Projector-1:4000", "SOCKET://projector-1:4000"},
         "socket://Projector-1:4000 and PORT SOCKET://projector-1:4000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--plan", plan};
        args.insert(args.end(), c.ports.begin(), c.ports.end());
        const Result r = RunCli(args, {}, {map});
        EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
        EXPECT_EQ(r.err, "projector-cli: PORT " + c.shown +
                             " are the same port\nTry 'projector-cli --help'.\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(pty.Read(64, 100ms), "");  // nothing was sent to the port
}

// A report is written once, whole: a run killed before the end leaves the
// last complete one; an interrupted run writes what it did; a report that
// is a symbolic link has the file it leads to replaced.
TEST(MultiPortReports, AKilledRunLeavesTheLastCompleteReport) {
    TempDir dir("cli-multi-atomic");
    const std::string plan = dir / "p.plan";
    std::ofstream(plan) << "send *pow=on# expect *POW=ON# within 20s\n";
    fs::create_directory(dir / "kept");
    std::ofstream(dir / "kept/report.xml") << "the last report";
    fs::create_symlink(dir / "kept/report.xml", dir / "link.xml");
    Sims sims({{"--stall"}, kHealthy});
    const std::vector<std::string> cli{"--wait",        "100",
                                       "--plan",        plan,
                                       "--junit",       dir / "link.xml",
                                       "--json",        dir / "report.jsonl",
                                       sims.devices[0], sims.devices[1]};
    const auto runAndSignal = [&](int signal) {
        return clitest::RunCliWith(
            cli,
            [&](testutil::Process& p) { std::this_thread::sleep_for(1500ms), p.Signal(signal); },
            clitest::Start{{}, 60s, ""});
    };
    const Result killed = runAndSignal(SIGKILL);
    EXPECT_EQ(killed.exitCode, 128 + SIGKILL);
    EXPECT_EQ(Contents(dir / "kept/report.xml"), "the last report");
    EXPECT_FALSE(fs::exists(dir / "report.jsonl"));
    const std::vector<std::string> untouched{"kept", "link.xml", "p.plan"};
    EXPECT_EQ(dir.Files(), untouched);

    const Result interrupted = runAndSignal(SIGINT);
    EXPECT_EQ(interrupted.exitCode, 130) << interrupted.out << interrupted.err;
    EXPECT_TRUE(fs::is_symlink(dir / "link.xml"));
    const std::string junit = ReadReport("junit", dir / "link.xml");
    EXPECT_NE(junit.find("case " + sims.devices[0] +
                         " | send \"*pow=on#\" expect \"*POW=ON#\" within "
                         "20000ms | line=1 | error | interrupted | interrupted (SIGINT)\n"),
              std::string::npos)
        << junit;
    EXPECT_NE(junit.find("suite " + sims.devices[1] + " tests=1 failures=0 errors=0 skipped=0\n"),
              std::string::npos)
        << junit;
    EXPECT_NE(
        ReadReport("json", dir / "report.jsonl").find("port " + sims.devices[0] + " status=130 "),
        std::string::npos);
    const std::vector<std::string> written{"kept", "link.xml", "p.plan", "report.jsonl"};
    EXPECT_EQ(dir.Files(), written);
}

}  // namespace

namespace {

// A port's name drives no terminal: its control characters are shown as
// \xHH in the result lines and messages; a backslash stays as typed.
TEST(MultiPortNames, ControlCharactersAreShownNotSent) {
    TempDir dir("cli-multi-names");
    const std::string plan = dir / "p.plan";
    std::ofstream(plan) << "send *pow=?#\n";
    const Result r = RunCli({"--plan", plan, "/dev/pts/\x1b[2J", "\\\\.\\COM99"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_NE(
        r.out.find("/dev/pts/\\x1B[2J: plan " + plan + ": 0 of 1 steps passed, 1 not run: FAILED"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\\\\.\\COM99: plan "), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("projector-cli: /dev/pts/\\x1B[2J: "), std::string::npos) << r.err;
}

}  // namespace
