// projector-cli against a pseudo-terminal: the test plays the projector on
// the master side. The wait rules, missing replies, expected texts, the line
// log and the usage errors.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/process.h"
#include "tests/util/pty.h"

using namespace std::chrono_literals;
using clitest::Result;
using clitest::RunCli;

namespace {

std::string TempPath(const char* name) {
    return testing::TempDir() + "/" + name + "-" + std::to_string(getpid());
}

std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// A wait of 40 ms or less used to end before the link could deliver any
// reply, every time. Now the reply comes within it; a machine under heavy
// load may still miss such a short wait now and then, so one of three tries
// must get it (before the mend none ever did).
TEST(CliWait, AShortWaitStillGetsAPromptReply) {
    std::string last;
    for (int attempt = 0; attempt < 3; ++attempt) {
        testutil::Pty pty;
        const Result r = RunCli({"--wait", "40", pty.SlavePath(), "*pow=?#"}, [&] {
            pty.Read(9, 10s);
            pty.Write("*POW=ON#\r\n");
        });
        if (r.exitCode == 0 && r.out == "2A 50 4F 57 3D 4F 4E 23 0D 0A \n*POW=ON#\n") return;
        last =
            "exit " + std::to_string(r.exitCode) + ", out \"" + r.out + "\", err \"" + r.err + "\"";
    }
    ADD_FAILURE() << "no try got the reply within --wait 40; last: " << last;
}

// The echo and the answer in one block: a CR or LF inside the text line is
// spelled out, so that every block stays one hex line and one text line.
TEST(CliReplies, ABlockIsTwoLinesEvenWithCrAndLfInsideItsText) {
    testutil::Pty pty;
    const Result r = RunCli({"--wait", "300", pty.SlavePath(), "*pow=?#"}, [&] {
        pty.Read(9, 10s);
        pty.Write("*pow=?#\r*POW=ON#\n\rX\r\n");
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "2A 70 6F 77 3D 3F 23 0D 2A 50 4F 57 3D 4F 4E 23 0A 0D 58 0D 0A \n"
              "*pow=?#\\r*POW=ON#\\n\\rX\n");
}

TEST(CliWait, GapsShorterThanTheWaitKeepTheReplyGoing) {
    testutil::Pty pty;
    const Result r = RunCli({"--wait", "400", pty.SlavePath(), "*pow=?#"}, [&] {
        pty.Read(9, 10s);
        for (const char* piece : {"A\r", "B\r", "C\r"}) {
            std::this_thread::sleep_for(150ms);
            pty.Write(piece);
        }
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "41 0D \nA\n42 0D \nB\n43 0D \nC\n");
}

TEST(CliWait, TheLimitEndsAReplyThatNeverGoesQuiet) {
    testutil::Pty pty;
    const auto start = std::chrono::steady_clock::now();
    const Result r = RunCli({"--wait", "1000", "--limit", "600", pty.SlavePath(), "*pow=?#"}, [&] {
        pty.Read(9, 10s);
        // A byte every 50 ms for 3 s: never quiet for the wait.
        for (int i = 0; i < 60; ++i) {
            pty.Write("x");
            std::this_thread::sleep_for(50ms);
        }
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_GE(Count(r.out, "78 "), 1u);
    EXPECT_LT(Count(r.out, "78 "), 60u) << r.out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(CliReplies, NoReplyIsReportedWithItsOwnStatus) {
    testutil::Pty pty;
    const Result r = RunCli({"--wait", "150", pty.SlavePath(), "*pow=?#", "*ltim=?#"},
                            [&] { pty.Read(19, 10s); });  // both framed commands
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("projector-cli: no reply to *pow=?# within 150 ms\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("projector-cli: no reply to *ltim=?# within 150 ms\n"), std::string::npos)
        << r.err;
}

// A limit shorter than the wait is what ended the wait, and the message names it.
TEST(CliReplies, NoReplyNamesTheLimitWhenItEndedTheWait) {
    testutil::Pty pty;
    const Result r = RunCli({"--wait", "5000", "--limit", "200", pty.SlavePath(), "*pow=?#"},
                            [&] { pty.Read(9, 10s); });
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("projector-cli: no reply to *pow=?# within 200 ms\n"), std::string::npos)
        << r.err;
}

TEST(CliReplies, ExpectChecksEachCommandsReply) {
    struct Case {
        const char* name;
        std::vector<std::string> expects;  // one per command, "" for none
        int exitCode;
        const char* message;
    } cases[] = {
        {"BothHold", {"*POW=ON#", "*LTIM={number}#"}, 0, ""},
        {"SecondLacksItsText",
         {"*POW=ON#", "*LTIM=9#"},
         4,
         "projector-cli: the reply to *ltim=?# does not hold \"*LTIM=9#\": got "
         "\"*LTIM=42#\\r\\n\"\n"},
        {"CaseCounts", {"*pow=on#", ""}, 4, "does not hold \"*pow=on#\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::Pty pty;
        std::vector<std::string> args{"--wait", "200", pty.SlavePath(), "*pow=?#"};
        if (!c.expects[0].empty()) args.insert(args.end(), {"--expect", c.expects[0]});
        args.push_back("*ltim=?#");
        if (!c.expects[1].empty()) args.insert(args.end(), {"--expect", c.expects[1]});
        const Result r = RunCli(args, [&] {
            pty.Read(9, 10s);
            pty.Write("*POW=ON#\r\n");
            pty.Read(10, 10s);
            pty.Write("*LTIM=42#\r\n");
        });
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("*LTIM=42#\n"), std::string::npos) << r.out;
    }
}

TEST(CliReplies, TheFirstFailureGivesTheStatus) {
    testutil::Pty pty;
    const Result r =
        RunCli({"--wait", "150", pty.SlavePath(), "*pow=?#", "--expect", "ON", "*ltim=?#"}, [&] {
            pty.Read(9, 10s);
            pty.Write("*POW=OFF#\r\n");
            pty.Read(10, 10s);  // and no reply to the second
        });
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_NE(r.err.find("no reply to *ltim=?#"), std::string::npos) << r.err;
}

TEST(CliLog, RecordsEveryBlockBothWaysWithTimeAndDirection) {
    testutil::Pty pty;
    const std::string log = TempPath("cli-line.log");
    const Result r = RunCli({"--log", log, "--wait", "200", pty.SlavePath(), "*pow=?#"}, [&] {
        pty.Read(9, 10s);
        pty.Write(std::string("\r>\0*POW=ON#\r\n", 13));
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto lines = Lines(log);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0].rfind("# projector-cli " PROJECTOR_VERSION ", port " + pty.SlavePath(), 0),
              0u)
        << lines[0];
    const std::regex stamp(R"(\[ *(\d+) ms\] (>>|<<|#) (.*))");
    std::vector<std::string> blocks;
    long last = -1;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, stamp)) << lines[i];
        const long ms = std::stol(m[1]);
        EXPECT_GE(ms, last) << lines[i];
        last = ms;
        if (m[2] != "#") blocks.push_back(m[2].str() + " " + m[3].str());
    }
    const std::vector<std::string> expected{
        ">> 0D 2A 70 6F 77 3D 3F 23 0D ",
        ">> \"\\r*pow=?#\\r\"",
        "<< 0D 3E 00 2A 50 4F 57 3D 4F 4E 23 0D 0A ",
        "<< \"\\r>\\0*POW=ON#\\r\\n\"",
    };
    EXPECT_EQ(blocks, expected);
    std::remove(log.c_str());
}

TEST(CliArguments, BadArgumentsGiveAClearMessageAndStatus2) {
    testutil::Pty pty;
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--expect", "ON", pty.SlavePath(), "*pow=?#"}, "--expect must follow a COMMAND"},
        {{pty.SlavePath(), "--expect", "ON"}, "--expect must follow a COMMAND"},
        {{pty.SlavePath(), "*pow=?#", "--expect"}, "--expect needs a text"},
        {{pty.SlavePath(), "*pow=?#", "--expect", "A", "--expect", "B"},
         "one --expect per COMMAND"},
        {{"--limit", "0", pty.SlavePath(), "x"}, "--limit needs"},
        {{"--wait", "601s", pty.SlavePath(), "x"}, "--wait needs"},
        {{"--log", "", pty.SlavePath(), "x"}, "--log needs a file name"},
        {{"--log", "/no-such-dir/x.log", pty.SlavePath(), "x"},
         "cannot write the log file /no-such-dir/x.log: No such file or directory"},
        {{"--plan", "/no-such-dir/p.plan", pty.SlavePath()},
         "cannot read the plan /no-such-dir/p.plan"},
        {{"--plan", EXAMPLES_DIR "/power-cycle.plan", pty.SlavePath(), "*pow=?#", "--expect", "ON"},
         "--expect follows a COMMAND; --plan takes PORTs"},
        {{"--plan", EXAMPLES_DIR "/power-cycle.plan"}, "no PORT given"},
        {{"--list", pty.SlavePath()}, "--list takes no PORT or COMMAND"},
        {{"--log", TempPath("cli-same.log"), "--trace", TempPath("cli-same.log"), pty.SlavePath(),
          "x"},
         "--log and --trace name the same file"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const Result r = RunCli(c.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    std::remove(TempPath("cli-same.log").c_str());
}

// The log must never block the start (a FIFO without a reader), never write
// into a device (the port itself would echo the log back for ever), and a
// plan is read only as far as a plan can reach; each refusal says why.
TEST(CliFiles, LogAndPlanFilesThatCannotServeAreRefusedAtOnce) {
    testutil::Pty pty;
    const std::string dir = TempPath("cli-files");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--log", fifo, pty.SlavePath(), "x"},
         "cannot write the log file " + fifo + ": it is a FIFO, not a regular file"},
        {{"--log", dir, pty.SlavePath(), "x"},
         "cannot write the log file " + dir + ": it is a directory, not a regular file"},
        {{"--log", pty.SlavePath(), pty.SlavePath(), "x"},
         "cannot write the log file " + pty.SlavePath() + ": it is a device, not a regular file"},
        {{"--plan", dir, pty.SlavePath()}, "cannot read the plan " + dir + ": it is a directory"},
        {{"--plan", "/dev/zero", pty.SlavePath()},
         "cannot read the plan /dev/zero: it is a device, not a regular file or a pipe"},
        {{"--plan", pty.SlavePath(), pty.SlavePath()},
         "cannot read the plan " + pty.SlavePath() + ": it is a terminal, not a regular file or a pipe"},
        {{"--plan", fifo, pty.SlavePath()},
         "cannot read the plan " + fifo + ": it is a FIFO that nothing was written to"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const Result r = RunCli(c.args, {}, {}, std::chrono::seconds(20));
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    std::remove(fifo.c_str());
    rmdir(dir.c_str());
}

// A plan from a pipe is read, but only as far as a plan can reach.
TEST(CliFiles, APlanFromAPipeIsReadUpToItsBound) {
    testutil::Pty pty;
    const std::string fifo = TempPath("cli-plan-fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string text;
        int exitCode;
        std::string message;
    } cases[] = {
        {std::string((4u << 20) + 1, '#'), 2, "cannot read the plan " + fifo + ": it is larger than 4 MiB"},
        {"bogus\n", 2, fifo + ":1: unknown step 'bogus'"},
        {"# nothing\n", 2, "projector-cli: " + fifo + ": the plan has no steps\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Held open for writing before the program starts, as a shell's
        // <(make-plan) is.
        // A reader of its own keeps what was written while the program starts.
        const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        const int keeper = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        ASSERT_GE(keeper, 0);
        std::thread feed([&] {
            for (std::size_t at = 0; at < c.text.size();) {
                const ssize_t n = write(writer, c.text.data() + at, c.text.size() - at);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            close(writer);
        });
        const Result r = RunCli({"--plan", fifo, pty.SlavePath()}, {}, {}, std::chrono::seconds(30));
        feed.join();
        close(keeper);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    std::remove(fifo.c_str());
}

// A log that could not be written to its end (a full disk; here a file size
// limit) is reported, not taken for the session's record.
TEST(CliFiles, ALogWriteThatFailsIsReported) {
    testutil::Pty pty;
    const std::string log = TempPath("cli-full.log");
    // The limit holds for this process too while the program runs; what
    // passes it fails with EFBIG instead of raising a signal.
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 300;  // the header and a line or two
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const Result r = RunCli({"--log", log, "--wait", "200", pty.SlavePath(), "*pow=?#"}, [&] {
        pty.Read(9, 10s);
        pty.Write("*POW=ON#\r\n");
    });
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);
    std::remove(log.c_str());
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("projector-cli: writing the log file " + log + " failed: File too large"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "2A 50 4F 57 3D 4F 4E 23 0D 0A \n*POW=ON#\n");
}

TEST(CliArguments, VersionAndHelp) {
    const Result version = RunCli({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "projector-cli " PROJECTOR_VERSION "\n");
    const Result help = RunCli({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* word :
         {"--wait MS", "--limit MS", "--expect TEXT", "--plan FILE", "--log FILE", "--list",
          "--version", "3 no reply", "4 a reply without"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
}

}  // namespace
