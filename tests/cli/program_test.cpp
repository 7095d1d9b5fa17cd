// projector-cli run as a process against a pseudo-terminal (on Windows the
// peer service's), on both systems; the test plays the projector on the
// master side.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/process.h"
#include "tests/util/pty.h"
#include "tests/util/temp_file.h"

using clitest::Result;
using clitest::RunCli;
using namespace std::chrono_literals;

namespace {

#if defined(_WIN32)
// A path that names no device on either system.
const char kNoSuchPort[] = "\\\\.\\no-such-port";
#else
// Pseudo-terminals there have numbers for names, so none can turn up under this one.
const char kNoSuchPort[] = "/dev/pts/no-such-port";
#endif

using testutil::TempFile;

// Compares whole lines, so a trace line with anything before or after the text does not count.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const auto& l : lines)
        if (l == line) return true;
    return false;
}

}  // namespace

TEST(ProjectorCli, SendsACommandFramedByCrAndPrintsTheReply) {
    testutil::Pty pty;
    std::string request;
    const Result r = RunCli({"--wait", "300", pty.SlavePath(), "*pow=?#"}, [&] {
        // Nine bytes are the seven of *pow=?# and a carriage return on either side. Reading them
        // before writing makes the reply come after the command.
        request = pty.ReadFromStart(9, 10s);
        pty.Write("  *POW=ON#\r\n");
    });
    EXPECT_EQ(request, "\r*pow=?#\r");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The hex line shows the block as it came; the text line drops the two blanks in front and the
    // line end.
    EXPECT_EQ(r.out, "20 20 2A 50 4F 57 3D 4F 4E 23 0D 0A \n*POW=ON#\n");
    EXPECT_EQ(r.err, "");
}

TEST(ProjectorCli, HexCommandsAreSentAsTheButtonsSendThem) {
    testutil::Pty pty;
    std::string first, second;
    // Hex commands get no added carriage returns, so the six bytes given are the six expected. In
    // the second command ZZ, which is no hex number, goes out as a 0 byte, and 0dh is read as 0D.
    const Result r =
        RunCli({"--hex", "--wait", "300", pty.SlavePath(), "0D 2A 75 70 23 0D", "0D ZZ 0dh"}, [&] {
            first = pty.ReadFromStart(6, 10s);
            pty.Write("OK\r");
            second = pty.Read(3, 10s);
            // The length is given because the 0 byte would end the literal early. In the output
            // the hex line has all three bytes, while the text line stops before the 0 and shows
            // A.
            pty.Write(std::string("A\0B", 3));
        });
    EXPECT_EQ(first, "\r*up#\r");
    EXPECT_EQ(second, std::string("\r\0\r", 3));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "4F 4B 0D \nOK\n41 00 42 \nA\n");
}

TEST(ProjectorCli, TraceOptionWritesTheTraceLog) {
    testutil::Pty pty;
    TempFile trace("cli");
    const Result r =
        RunCli({"--trace", trace.path, "--wait", "100", pty.SlavePath(), "*menu#"}, [&] {
            pty.ReadFromStart(8, 10s);
            pty.Write("*MENU#\r\n");
        });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Read after the tool has ended, so that the line about stopping can be in the file too.
    const auto lines = trace.Lines();
    EXPECT_TRUE(Contains(lines, "Writing to comm port"));
    EXPECT_TRUE(Contains(lines, "Stopping the Comm"));
}

TEST(ProjectorCli, APeerThatHangsUpIsAPortError) {
    testutil::Pty pty;
    // The long wait tells a hang-up from silence: status 1 has to come from the closed line, not
    // from the wait running out.
    const Result r = RunCli({"--wait", "5000", pty.SlavePath(), "*pow=on#"}, [&] {
        pty.ReadFromStart(10, 10s);
        pty.CloseMaster();
    });
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("the line was hung up"), std::string::npos) << r.err;
}

TEST(ProjectorCli, BadArgumentsAndPortsGiveAClearMessageAndExitCode) {
    // Cases such as --bogus name a port that works, so the argument is what stops the tool. Status
    // 2 stands for wrong usage, 1 for a port that fails.
    testutil::Pty pty;
    TempFile regularFile("cli-regular");
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // tool sees it.
    std::ofstream(regularFile.path) << "x";
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* message;
    } cases[] = {
        {{}, 2, "no PORT given"},
        {{"--bogus", pty.SlavePath(), "x"}, 2, "unknown option '--bogus'"},
        {{"--wait", "soon", pty.SlavePath(), "x"}, 2, "--wait needs"},
        {{"--trace"}, 2, "--trace needs a file name"},
        {{pty.SlavePath()}, 2, "no COMMAND given"},
        {{kNoSuchPort, "x"}, 1, "Ошибка открытия порта"},
        {{"COM255", "x"}, 1, "Ошибка открытия порта"},
        {{regularFile.path, "x"}, 1, "Неверный указатель. "},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const Result r = RunCli(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(ProjectorCli, HelpDescribesTheUsage) {
    const Result r = RunCli({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    for (const char* word :
         {"Usage: projector-cli", "--hex", "--trace FILE", "--wait MS", "Exit status"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

#if defined(_WIN32)
// A report and a log at the root of a drive ("C:\name"): the folder is the
// drive's root, not "C:" (the drive's current folder), so the files are
// taken. The port does not open: the report is still written, status 1.
TEST(ProjectorCli, FilesAtTheRootOfADriveAreTaken) {
    TempFile plan("cli-root-plan");
    std::ofstream(plan.path) << "send *pow=?#\n";
    // The drive the temporary folder is on, which takes new files.
    const std::string root = plan.path.substr(0, 3);
    ASSERT_EQ(root.substr(1), ":\\") << plan.path;
    const std::string name = root + "projector-cli-root-" + std::to_string(getpid());
    const std::string junit = name + ".xml", log = name + ".log";
    const Result r = RunCli({"--plan", plan.path, "--junit", junit, "--log", log, kNoSuchPort});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("Ошибка открытия порта"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("cannot write"), std::string::npos) << r.err;
    std::ifstream in(junit, std::ios::binary);
    std::stringstream report;
    report << in.rdbuf();
    EXPECT_NE(report.str().find("<testsuites "), std::string::npos) << junit;
    // Windows does not delete a file that is still open this way, so the stream must close first.
    in.close();
    std::remove(junit.c_str());
    std::remove(log.c_str());
}
#endif
