// projector-cli as a user calls it: options after the port, a command that
// begins with "--", the same file given twice under other names, files that
// cannot serve as a trace, and long texts in messages. The test plays the
// projector on a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/process.h"
#include "tests/util/pty.h"

using namespace std::chrono_literals;
using clitest::Result;
using clitest::RunCli;

namespace {

// A directory of its own for each test, removed with what is in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = testing::TempDir() + "/cli-args-XXXXXX";
        path_ = mkdtemp(pattern.data()) ? pattern : "";
    }
    ~TempDir() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Plays a projector that answers one framed command.
std::function<void()> Answers(testutil::Pty& pty, std::size_t requestBytes, std::string reply,
                              std::string* request = nullptr) {
    return [&pty, requestBytes, reply, request] {
        const std::string got = pty.ReadFromStart(requestBytes, 10s);
        if (request) *request = got;
        pty.Write(reply);
    };
}

TEST(CliOptionsAnywhere, OptionsAfterThePortAndTheCommandsAreTaken) {
    TempDir dir;
    const std::string log = dir / "x.log", plan = dir / "a.plan";
    Write(plan, "send *pow=?# expect *POW=ON#\n");
    {
        testutil::Pty pty;
        std::string request;
        const Result r = RunCli({pty.SlavePath(), "*pow=?#", "--log", log, "--wait=200"},
                                Answers(pty, 9, "*POW=ON#\r\n", &request));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(request, "\r*pow=?#\r");
        EXPECT_EQ(r.out, "2A 50 4F 57 3D 4F 4E 23 0D 0A \n*POW=ON#\n");
        EXPECT_NE(Contents(log).find(">> \"\\r*pow=?#\\r\""), std::string::npos) << Contents(log);
    }
    {
        testutil::Pty pty;
        const Result r = RunCli({pty.SlavePath(), "--plan", plan, "--wait", "200"},
                                Answers(pty, 9, "*POW=ON#\r\n"));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("PASS  step 1, line 1: send \"*pow=?#\" expect \"*POW=ON#\""),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("1 of 1 steps passed: PASSED"), std::string::npos) << r.out;
    }
}

// After a lone "--" every word is a command, one that begins with "--" too.
TEST(CliOptionsAnywhere, AfterALoneDoubleDashEveryWordIsSent) {
    testutil::Pty pty;
    std::string first, second;
    const Result r = RunCli({"--wait", "200", pty.SlavePath(), "--", "--plan", "*a#"}, [&] {
        first = pty.ReadFromStart(8, 10s);
        pty.Write("X\r\n");
        second = pty.Read(5, 10s);
        pty.Write("Y\r\n");
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(first, "\r--plan\r");
    EXPECT_EQ(second, "\r*a#\r");
}

// A usage error anywhere stops the run before the port is touched: nothing
// is sent.
TEST(CliOptionsAnywhere, AnUnknownOptionAfterThePortSendsNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"*pow=?#", "--bogus"}, "unknown option '--bogus'"},
        {{"*pow=?#", "--wait=x"}, "--wait needs a number of milliseconds"},
        {{"--hex", ""}, "a hex COMMAND needs at least one byte"},
        {{"*pow=?#", "--hex=1"}, "option '--hex' takes no value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        testutil::Pty pty;
        std::vector<std::string> args{pty.SlavePath()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string sent;
        const Result r = RunCli(args, [&] { sent = pty.ReadUntilQuiet(300ms, 2s); });
        // What a start slower than the look sent is still on the line.
        sent += pty.ReadUntilQuiet(100ms, 1s);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find("projector-cli: " + c.message), std::string::npos) << r.err;
        EXPECT_EQ(sent, "");
        EXPECT_EQ(r.out, "");
    }
}

// A log or trace that is the plan, the other one, or the file the results go
// to, is refused by what it is, not by its name, and no file is touched.
TEST(CliSameFile, AnOutputThatIsAnotherArgumentsFileIsRefusedUntouched) {
    TempDir dir;
    testutil::Pty pty;
    const std::string plan = dir / "p.plan", results = dir / "results.txt",
                      existing = dir / "kept.txt", fresh = dir / "new.log";
    const std::string planText = "send *pow=?#\n", resultsText = "earlier results\n",
                      keptText = "kept\n";
    ASSERT_EQ(symlink(plan.c_str(), (dir / "plan-link").c_str()), 0);
    ASSERT_EQ(symlink((dir / "missing.log").c_str(), (dir / "dangling").c_str()), 0);
    const std::string port = pty.SlavePath();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"LogIsThePlan", {"--log", plan, "--plan", plan, port}, "--log " + plan + " is the plan"},
        {"LogIsAHardLinkOfThePlan",
         {"--plan", plan, port, "--log", dir / "plan-hard"},
         "--log " + (dir / "plan-hard") + " is the plan"},
        {"TraceIsASymlinkToThePlan",
         {"--plan", plan, "--trace", dir / "plan-link", port},
         "--trace " + (dir / "plan-link") + " is the plan"},
        {"LogAndTraceOneExistingFile",
         {"--log", existing, "--trace", existing, port, "x"},
         "--log and --trace name the same file " + existing},
        {"LogAndTraceOneNewFileUnderTwoNames",
         {"--log", fresh, "--trace", dir / "./new.log", port, "x"},
         "--log and --trace name the same file " + fresh},
        // In a folder not there yet (both would make it).
        {"LogAndTraceOneNewFileInAMissingFolder",
         {"--log", dir / "out/new.log", "--trace", dir / "out/x/.././new.log", port, "x"},
         "--log and --trace name the same file " + (dir / "out/new.log")},
        {"ReportAndLogOneNewFileInAMissingFolder",
         {"--plan", plan, "--junit", dir / "out/sub/r.xml", "--log", dir / "out//sub/r.xml", port},
         "--log and --junit name the same file " + (dir / "out//sub/r.xml")},
        {"TraceThroughADanglingLink",
         {"--log", dir / "missing.log", "--trace", dir / "dangling", port, "x"},
         "--log and --trace name the same file"},
        {"LogIsStandardOutput",
         {"--log", "/dev/stdout", port, "x"},
         "--log /dev/stdout is the file of standard output"},
        {"LogIsStandardOutputByItsDescriptor",
         {port, "x", "--log", "/proc/self/fd/1"},
         "--log /proc/self/fd/1 is the file of standard output"},
        {"TraceIsTheResultsFile",
         {"--trace", results, port, "x"},
         "--trace " + results + " is the file of standard output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write(plan, planText);
        Write(results, resultsText);
        Write(existing, keptText);
        unlink((dir / "plan-hard").c_str());
        ASSERT_EQ(link(plan.c_str(), (dir / "plan-hard").c_str()), 0);
        std::string sent;
        const Result r = clitest::RunCliWith(
            c.args, [&](testutil::Process&) { sent = pty.ReadUntilQuiet(200ms, 2s); },
            clitest::Start{{}, 60s, results});
        // What a start slower than the look sent is still on the line.
        sent += pty.ReadUntilQuiet(100ms, 1s);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find("projector-cli: " + c.message), std::string::npos) << r.err;
        EXPECT_EQ(sent, "");
        EXPECT_EQ(Contents(plan), planText);
        EXPECT_EQ(Contents(results), resultsText);
        EXPECT_EQ(Contents(existing), keptText);
        EXPECT_FALSE(Exists(fresh));
        EXPECT_FALSE(Exists(dir / "missing.log"));
        EXPECT_FALSE(Exists(dir / "out"));
    }
}

// A port that does not open leaves the log and the trace as they were.
TEST(CliSameFile, APortThatDoesNotOpenTouchesNoFile) {
    TempDir dir;
    testutil::Pty pty;
    // Held as another program holds a port in use.
    const int holder = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    const std::string log = dir / "old.log", trace = dir / "old.trace";
    for (const std::string& port : {pty.SlavePath(), std::string("/dev/pts/no-such-port")}) {
        SCOPED_TRACE(port);
        Write(log, "an earlier session\n");
        Write(trace, "an earlier trace\n");
        const Result r = RunCli({"--log", log, "--trace", trace, port, "*pow=?#"});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("projector-cli: " + port + ": Ошибка открытия порта"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(Contents(log), "an earlier session\n");
        EXPECT_EQ(Contents(trace), "an earlier trace\n");
        const Result fresh =
            RunCli({"--log", dir / "new.log", "--trace", dir / "new.trace", port, "x"});
        EXPECT_EQ(fresh.exitCode, 1);
        EXPECT_FALSE(Exists(dir / "new.log"));
        EXPECT_FALSE(Exists(dir / "new.trace"));
    }
    close(holder);
}

// A trace file that cannot be made or written is a file error (status 2),
// found before the port is tried, like the log's.
TEST(CliTraceFile, ATraceThatCannotServeIsAFileError) {
    TempDir dir;
    testutil::Pty pty;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink((dir / "loop-b").c_str(), (dir / "loop-a").c_str()), 0);
    ASSERT_EQ(symlink((dir / "loop-a").c_str(), (dir / "loop-b").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    Write(dir / "plain", "x");
    const std::string cannot = "projector-cli: cannot write the trace file ";
    struct Case {
        std::string trace;
        std::string message;
    } cases[] = {
        {dir / "fifo", cannot + (dir / "fifo") + ": it is a FIFO, not a regular file\n"},
        {dir / "sub", cannot + (dir / "sub") + ": it is a directory, not a regular file\n"},
        {dir / "loop-a", cannot + (dir / "loop-a") + ": Too many levels of symbolic links\n"},
        // A folder that is missing is made; one that a file stands for cannot be.
        {dir / "plain/t.log", cannot + (dir / "plain/t.log") + ": Not a directory\n"},
        // A place where no file can be made, though it looks writable.
        {"/proc/x.trace",
         "projector-cli: Cannot create trace file \"/proc/x.trace\": No such file or directory "
         "(I/O "
         "error 2)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace);
        std::string sent;
        const Result r = RunCli({"--trace", c.trace, pty.SlavePath(), "*pow=?#"},
                                [&] { sent = pty.ReadUntilQuiet(200ms, 2s); });
        // What a start slower than the look sent is still on the line.
        sent += pty.ReadUntilQuiet(100ms, 1s);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(sent, "");
    }
}

// A trace whose lines could not all be written (a full disk; here a file
// size limit) is reported as the file's failure, status 2.
TEST(CliTraceFile, ATraceWriteThatFailsIsAFileError) {
    TempDir dir;
    testutil::Pty pty;
    const std::string trace = dir / "full.trace";
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const Result r = RunCli({"--trace", trace, "--wait", "200", pty.SlavePath(), "*pow=?#"},
                            Answers(pty, 9, "*POW=ON#\r\n"));
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.err.rfind("projector-cli: Cannot write trace file: File too large", 0), 0u)
        << r.err;
    EXPECT_EQ(r.out, "2A 50 4F 57 3D 4F 4E 23 0D 0A \n*POW=ON#\n");
}

// Messages show a long command, expected text or reply cut, with its length.
TEST(CliMessages, LongTextsAreShownCutWithTheirLength) {
    testutil::Pty pty;
    const std::string expect(131000, 'E');
    const std::string command = "*" + std::string(3000, 'c') + "#";
    const Result r = RunCli({"--wait", "200", pty.SlavePath(), command, "--expect", expect},
                            Answers(pty, command.size() + 2, "*NO#\r\n"));
    EXPECT_EQ(r.exitCode, 4) << r.err.substr(0, 300);
    EXPECT_LT(r.err.size(), 500u) << r.err.substr(0, 500);
    EXPECT_NE(r.err.find("... (3002 bytes) does not hold"), std::string::npos)
        << r.err.substr(0, 500);
    EXPECT_NE(r.err.find("... (131000 bytes)\": got \"*NO#\\r\\n\""), std::string::npos)
        << r.err.substr(0, 500);
}

}  // namespace

namespace {

// Results that could not be written (standard output on a full disk) are no
// success: the run says so and ends with status 2.
TEST(CliResults, ResultsThatCannotBeWrittenAreAFileError) {
    TempDir dir;
    const std::string plan = dir / "p.plan";
    Write(plan, "send *pow=?# expect ON\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;  // after the port
    } cases[] = {
        {"Commands", {"--wait", "200", "*pow=?#"}},
        {"Plan", {"--wait", "200", "--plan", plan}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::Pty pty;
        std::vector<std::string> args{pty.SlavePath()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = clitest::RunCliWith(
            args, [&](testutil::Process&) { Answers(pty, 9, "*POW=ON#\r\n")(); },
            clitest::Start{{}, 60s, "/dev/full"});
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("projector-cli: writing to standard output failed"), std::string::npos)
            << r.err;
    }
    const Result list = clitest::RunCliWith({"--list"}, {}, clitest::Start{{}, 60s, "/dev/full"});
    EXPECT_EQ(list.exitCode, 2) << list.err;
}

// A standard output left closed (>&-) is refused before the port is
// touched: the results would be lost, and the next file opened (the port,
// an event of the link) would take its place and get them.
TEST(CliResults, AClosedStandardOutputIsRefusedUpFront) {
    TempDir dir;
    Write(dir / "p.plan", "send *pow=?# expect ON\n");
    for (const std::vector<std::string>& rest :
         {std::vector<std::string>{"*pow=?#"},
          std::vector<std::string>{"--plan", dir / "p.plan"}}) {
        SCOPED_TRACE(rest.back());
        testutil::Pty pty;
        std::vector<std::string> args{
            "-c",          "exec \"$0\" \"$@\" >&-", clitest::CliPath(), "--wait", "200", "--junit",
            dir / "r.xml", pty.SlavePath()};
        if (rest.size() == 1) args.erase(args.begin() + 5, args.begin() + 7);
        args.insert(args.end(), rest.begin(), rest.end());
        std::string sent;
        const Result r = testutil::Run(
            "/bin/sh", args, [&](testutil::Process&) { sent = pty.ReadUntilQuiet(300ms, 2s); }, {},
            60s);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_EQ(r.err,
                  "projector-cli: standard output is closed: the results would be lost (give "
                  ">/dev/null to drop them)\n");
        EXPECT_EQ(sent, "");
        EXPECT_FALSE(Exists(dir / "r.xml"));
    }
}

}  // namespace

namespace {

// A name given on the command line reaches messages and the summary with its
// control characters spelled out: it cannot fake a result line or send the
// terminal a control sequence.
TEST(CliMessages, NamesWithControlCharactersAreShownEscaped) {
    TempDir dir;
    const std::string odd = "a\nPASS  step 9\x1B[2J";
    const std::string shown = "a\\x0APASS  step 9\\x1B[2J";
    const std::string plan = dir / odd, badPlan = dir / (odd + ".bad");
    Write(plan, "send *pow=?#\n");
    Write(badPlan, "bogus\n");
    testutil::Pty pty;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::function<void()> device;
        std::string out, err;  // expected in each
    } cases[] = {
        {"Port", {"/dev/" + odd, "x"}, {}, "", "projector-cli: /dev/" + shown + ": "},
        {"Log",
         {"--log", dir / (odd + "/x.log"), pty.SlavePath(), "x"},
         {},
         "",
         "cannot write the log file " + (dir / (shown + "/x.log")) + ": "},
        {"BadPlanLine",
         {"--plan", badPlan, pty.SlavePath()},
         {},
         "",
         "projector-cli: " + (dir / (shown + ".bad")) + ":1: unknown step"},
        {"Summary",
         {"--wait", "200", "--plan", plan, pty.SlavePath()},
         Answers(pty, 9, "*POW=ON#\r\n"),
         "plan " + (dir / shown) + ": 1 of 1 steps passed",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = RunCli(c.args, c.device);
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        for (const std::string* text : {&r.out, &r.err}) {
            EXPECT_EQ(text->find('\x1B'), std::string::npos) << *text;
            EXPECT_EQ(text->find("\nPASS  step 9"), std::string::npos) << *text;
        }
    }
}

}  // namespace

namespace {

bool IsLink(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool IsRegular(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Missing folders of the logs, the traces and the reports are made, as test
// runners do for their reports; relative names (the README's CI job) are
// taken from the folder the run starts in.
TEST(CliOutputFiles, MissingFoldersAreMade) {
    TempDir dir;
    Write(dir / "p.plan", "send *pow=?# expect ON\n");
    struct Case {
        const char* name;
        bool relative;
        std::vector<std::string> files;  // --junit, --json, --log, --trace
    } cases[] = {
        {"ReadmeJob", true, {"out/report.xml", "report.jsonl", "logs/{port}.log", ""}},
        {"Nested",
         false,
         {dir / "a/b/c/r.xml", dir / "a/b/d/r.jsonl", dir / "l/x/{port}.log",
          dir / "t/y/{port}.trace"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::Pty pty;
        const std::string port = "pts_" + pty.SlavePath().substr(pty.SlavePath().rfind('/') + 1);
        char before[4096];
        ASSERT_NE(getcwd(before, sizeof before), nullptr);
        if (c.relative) {
            ASSERT_EQ(chdir((dir / "").c_str()), 0);
        }
        std::vector<std::string> args{"--wait", "200", "--plan", dir / "p.plan", pty.SlavePath()};
        const char* options[] = {"--junit", "--json", "--log", "--trace"};
        for (std::size_t i = 0; i < 4; ++i)
            if (!c.files[i].empty()) args.insert(args.end(), {options[i], c.files[i]});
        const Result r = RunCli(args, Answers(pty, 9, "*POW=ON#\r\n"));
        ASSERT_EQ(chdir(before), 0);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto at = [&](const std::string& file) {
            const std::string path = c.relative ? dir / file : file;
            const auto mark = path.find("{port}");
            return mark == std::string::npos
                       ? path
                       : path.substr(0, mark) + "dev_" + port + path.substr(mark + 6);
        };
        EXPECT_NE(Contents(at(c.files[0])).find("<testsuites "), std::string::npos);
        EXPECT_NE(Contents(at(c.files[1])).find("\"type\":\"port\""), std::string::npos);
        EXPECT_NE(Contents(at(c.files[2])).find("# port closed\n"), std::string::npos);
        if (!c.files[3].empty()) {
            EXPECT_NE(Contents(at(c.files[3])).find("Stopping the Comm"), std::string::npos);
        }
    }
}

// Through a symbolic link whose target is not there yet, the target is made
// (with its missing folders) and the link kept.
TEST(CliOutputFiles, ALinkToAFileNotThereYetGetsItsTargetMade) {
    TempDir dir;
    Write(dir / "p.plan", "send *pow=?# expect ON\n");
    struct Case {
        const char* option;
        std::string link, target;  // the link points to target (relative or absolute)
        std::string made;          // the file made
        std::string holds;
    } cases[] = {
        {"--junit", "r.xml", "real.xml", "real.xml", "<testsuites "},
        {"--junit", "r2.xml", "out/real.xml", "out/real.xml", "<testsuites "},
        {"--json", "r.jsonl", dir / "real.jsonl", "real.jsonl", "\"type\":\"port\""},
        {"--log", "l.log", "logs/real.log", "logs/real.log", "# port closed\n"},
        // A chain of two links.
        {"--trace", "t.trace", "t2", "traces/real.trace", "Stopping the Comm"},
    };
    ASSERT_EQ(symlink("traces/real.trace", (dir / "t2").c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        ASSERT_EQ(symlink(c.target.c_str(), (dir / c.link).c_str()), 0);
        testutil::Pty pty;
        const Result r = RunCli(
            {"--wait", "200", "--plan", dir / "p.plan", pty.SlavePath(), c.option, dir / c.link},
            Answers(pty, 9, "*POW=ON#\r\n"));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(IsLink(dir / c.link));
        EXPECT_TRUE(IsRegular(dir / c.made));
        EXPECT_NE(Contents(dir / c.link).find(c.holds), std::string::npos);
    }
    EXPECT_TRUE(IsLink(dir / "t2"));
}

// A folder that cannot be made (a regular file stands in its way) refuses
// the run before the port is tried, and nothing is made.
TEST(CliOutputFiles, AFolderThatCannotBeMadeIsRefusedUpFront) {
    TempDir dir;
    Write(dir / "p.plan", "send *pow=?# expect ON\n");
    Write(dir / "plain", "x");
    ASSERT_EQ(symlink("plain/real.xml", (dir / "through-file.xml").c_str()), 0);
    struct Case {
        const char* option;
        std::string file;
        std::string message;
    } cases[] = {
        {"--junit", dir / "plain/r.xml",
         "cannot write the JUnit report " + (dir / "plain/r.xml") + ": Not a directory\n"},
        {"--json", dir / "new/plain/x/r.jsonl", ""},
        {"--junit", dir / "through-file.xml",
         "cannot write the JUnit report " + (dir / "through-file.xml") + ": Not a directory\n"},
        {"--log", dir / "plain/sub/{port}.log", ""},
        {"--trace", dir / "plain/t.trace", ""},
    };
    Write(dir / "new", "x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        testutil::Pty pty;
        std::string sent;
        const Result r =
            RunCli({"--wait", "200", "--plan", dir / "p.plan", pty.SlavePath(), c.option, c.file},
                   [&] { sent = pty.ReadUntilQuiet(200ms, 2s); });
        EXPECT_EQ(r.exitCode, 2);
        if (!c.message.empty()) {
            EXPECT_EQ(r.err, "projector-cli: " + c.message);
        }
        EXPECT_NE(r.err.find(": Not a directory\n"), std::string::npos) << r.err;
        EXPECT_EQ(sent, "");
    }
}

}  // namespace
