// The trace log: its lines byte for byte, the life of the trace file, and
// lines from several threads at once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#endif

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "comm/Comm32.h"
#include "comm/TraceLog.h"
#include "tests/comm/system_text.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

using linktest::SystemText;

// Each test starts and ends with tracing off and no trace file open.
class TraceLog : public ::testing::Test {
protected:
    void SetUp() override {
        Reset();
        static std::atomic<int> counter{0};
        const fs::path dir = fs::temp_directory_path() / ("trace_test_" + std::to_string(getpid()) +
                                                          "_" + std::to_string(counter++));
        fs::remove_all(dir);
        ASSERT_TRUE(fs::create_directory(dir));
        FDir = dir.string();
    }
    void TearDown() override {
        Reset();
        std::error_code ec;
        fs::remove_all(FDir, ec);
    }
    static void Reset() {
        TraceFileName = "";
        try {
            CloseTraceFile();
        } catch (const EInOutError&) {
        }
    }
    std::string Path(const std::string& name) const { return FDir + "/" + name; }

    // Runs body with tracing on into a fresh file and gives the file's bytes.
    std::string Trace(const std::function<void()>& body) {
        const std::string path = Path("trace.log");
        TraceFileName = path;
        OpenTraceFile(path);
        body();
        CloseTraceFile();
        return ReadFile(path);
    }

    std::string FDir;
};

TEST_F(TraceLog, WriteTraceLineAddsCrLfAndNothingElse) {
    const std::string longLine(10000, 'L');  // no length limit
    const std::string file = Trace([&] {
        WriteTraceLine("Stopping the Comm");
        WriteTraceLine("");
        WriteTraceLine("100% %s %n \"quoted\"");
        WriteTraceLine(longLine.c_str());
        WriteTraceLine("Closing Read Thread ");
    });
    EXPECT_EQ(file, "Stopping the Comm\r\n\r\n100% %s %n \"quoted\"\r\n" + longLine +
                        "\r\nClosing Read Thread \r\n");
}

TEST_F(TraceLog, OffWhileNameIsEmptyEvenWithFileOpen) {
    // No name: lines go nowhere and nothing fails.
    WriteTraceLine("dropped");
    TraceLastError(ERROR_ACCESS_DENIED, "dropped: ");
    EXPECT_THROW(CloseTraceFile(), EInOutError);

    // An empty name stops lines at once, though the file stays open.
    const std::string path = Path("open.log");
    TraceFileName = path;
    OpenTraceFile(path);
    WriteTraceLine("kept");
    TraceFileName = "";
    WriteTraceLine("dropped");
    TraceLastError(ERROR_ACCESS_DENIED, "dropped: ");
    CloseTraceFile();
    EXPECT_EQ(ReadFile(path), "kept\r\n");
}

TEST_F(TraceLog, NameTakesEffectAtNextOpenWhichEmptiesTheFile) {
    const std::string path = Path("old.log");
    WriteFile(path, "left over from an earlier run\r\n");
    TraceFileName = path;
    WriteTraceLine("no file open yet: lost");
    EXPECT_EQ(ReadFile(path), "left over from an earlier run\r\n");

    OpenTraceFile(path);
    EXPECT_EQ(ReadFile(path), "");
    WriteTraceLine("new");
    CloseTraceFile();
    EXPECT_EQ(ReadFile(path), "new\r\n");
}

TEST_F(TraceLog, ALineIsInTheFileOnceItsCallReturns) {
    const std::string path = Path("through.log");
    TraceFileName = path;
    OpenTraceFile(path);
    WriteTraceLine("first");
    EXPECT_EQ(ReadFile(path), "first\r\n");
    TraceLastError(ERROR_ACCESS_DENIED, "second: ");
    // The system's own text, which differs between implementations.
    const std::string both =
        "first\r\nsecond: GetLastError returned: \"" + SystemText(ERROR_ACCESS_DENIED) + "\"\r\n";
    EXPECT_EQ(ReadFile(path), both);
    CloseTraceFile();
    EXPECT_EQ(ReadFile(path), both);
}

TEST_F(TraceLog, OpenClosesAFileStillOpen) {
    const std::string first = Path("first.log");
    const std::string second = Path("second.log");
    TraceFileName = "any";
    OpenTraceFile(first);
    WriteTraceLine("a");
    OpenTraceFile(second);
    EXPECT_EQ(ReadFile(first), "a\r\n");
    WriteTraceLine("b");
    CloseTraceFile();
    EXPECT_EQ(ReadFile(first), "a\r\n");
    EXPECT_EQ(ReadFile(second), "b\r\n");
    EXPECT_THROW(CloseTraceFile(), EInOutError);
}

TEST_F(TraceLog, OpenFailureRaisesAndLeavesTheLogClosed) {
    const std::string first = Path("first.log");
    TraceFileName = first;
    OpenTraceFile(first);
    WriteTraceLine("before");

    const std::string bad = Path("missing-dir/trace.log");
    try {
        OpenTraceFile(bad);
        FAIL() << "no exception";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode, ENOENT);
        EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
        EXPECT_EQ(e.Message(), e.what());
    }
    EXPECT_FALSE(fs::exists(bad));
    // The earlier file was closed with its lines; nothing is open now.
    EXPECT_EQ(ReadFile(first), "before\r\n");
    WriteTraceLine("lost");
    try {
        CloseTraceFile();
        FAIL() << "no exception";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode, EBADF);
    }
    EXPECT_EQ(ReadFile(first), "before\r\n");
}

// File size limits, FIFOs and sockets are POSIX's.
#if !defined(_WIN32)
TEST_F(TraceLog, WriteFailuresAreDroppedAndCloseReportsThem) {
    // A file size limit of 100 bytes makes every write past it fail with
    // EFBIG (the signal it would also raise is ignored meanwhile).
    const std::string path = Path("limited.log");
    TraceFileName = path;
    OpenTraceFile(path);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string line(1000, 'x');
    for (int i = 0; i < 20; ++i) WriteTraceLine(line.c_str());  // overflows the buffer
    WriteTraceLine("still buffered");
    int code = 0;
    try {
        CloseTraceFile();
    } catch (const EInOutError& e) {
        code = e.ErrorCode;
    }
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(code, EFBIG);
    EXPECT_THROW(CloseTraceFile(), EInOutError);  // closed all the same
}

// A path that names anything but a regular file is refused at once with the
// input/output exception, and what it names is left as it was. A FIFO that
// nobody reads would otherwise keep the open waiting for ever.
TEST_F(TraceLog, OpenRefusesEveryPathThatIsNotARegularFileAtOnce) {
    const std::string fifo = Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string socketPath = Path("socket");
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string linkToFifo = Path("link-to-fifo");
    ASSERT_EQ(symlink(fifo.c_str(), linkToFifo.c_str()), 0);

    struct Case {
        std::string path;
        const char* kind;
        int code;
    } cases[] = {
        {fifo, "a FIFO", EINVAL},          {linkToFifo, "a FIFO", EINVAL},
        {socketPath, "a socket", EINVAL},  {"/dev/null", "a device", EINVAL},
        {"/dev/full", "a device", EINVAL}, {FDir, "a directory", EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        TraceFileName = c.path;
        auto open = std::async(std::launch::async, [&] {
            try {
                OpenTraceFile(c.path);
            } catch (const EInOutError& e) {
                return std::make_pair(e.ErrorCode, std::string(e.what()));
            }
            return std::make_pair(0, std::string("opened"));
        });
        if (open.wait_for(5s) != std::future_status::ready) {
            // Let a writer waiting for a reader go, so the test can end.
            const int reader = ::open(c.path.c_str(), O_RDONLY | O_NONBLOCK);
            open.wait();
            if (reader >= 0) ::close(reader);
            ADD_FAILURE() << "the open waited";
            Reset();
            continue;
        }
        const auto [code, text] = open.get();
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(text, "Cannot create trace file \"" + c.path + "\": it is " + c.kind +
                            ", not a regular file (I/O error " + std::to_string(c.code) + ")");
        EXPECT_THROW(CloseTraceFile(), EInOutError);  // nothing is open
    }
    struct stat st {};
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    close(sock);

    // A new file is still created, and an existing regular one emptied.
    const std::string fresh = Path("fresh.log");
    EXPECT_EQ(Trace([] { WriteTraceLine("new"); }), "new\r\n");
    TraceFileName = fresh;
    OpenTraceFile(fresh);
    CloseTraceFile();
    EXPECT_TRUE(fs::is_regular_file(fresh));
}

#endif

// ---- TraceLastError ---------------------------------------------------------

TEST_F(TraceLog, TraceLastErrorLines) {
    // The system's own wording (our layer's is Windows' English one).
    const std::string denied = SystemText(ERROR_ACCESS_DENIED);
#if !defined(_WIN32)
    ASSERT_EQ(denied, "Access is denied.\r\n");
#endif
    const std::string quoted = "GetLastError returned: \"" + denied + "\"\r\n";
    const struct {
        DWORD code;
        const char* prefix;
        std::string line;
    } cases[] = {
        // The quote closing a system text stands at the start of the next line.
        {ERROR_ACCESS_DENIED, "Unable to create Read thread",
         "Unable to create Read thread" + quoted},
        {ERROR_ACCESS_DENIED, nullptr, quoted},
        {ERROR_ACCESS_DENIED, "Unable to SetCommMask: ", "Unable to SetCommMask: " + quoted},
        // Per-cent signs are ordinary characters.
        {ERROR_ACCESS_DENIED, "50% %s%d%n: ", "50% %s%d%n: " + quoted},
        // No system text: the fall-back text of FormatLastError.
        {12345, "Read WAIT_FAILED: ",
         "Read WAIT_FAILED: GetLastError returned: \"FormatMessage failed on error 12345 for the "
         "following reason: 317\"\r\n"},
        {0xFFFFFFFFu, "",
         "GetLastError returned: \"FormatMessage failed on error 4294967295 for the "
         "following reason: 317\"\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Trace([&] { TraceLastError(c.code, c.prefix); }), c.line);
    }
}

TEST_F(TraceLog, TraceLastErrorCutsTo1023Characters) {
    const std::string body = "GetLastError returned: \"" + SystemText(ERROR_ACCESS_DENIED) + "\"";
    // Cut inside the body, at its end, within the prefix.
    const std::size_t atBodyEnd = 1023 - body.size();
    for (std::size_t prefixLength :
         {atBodyEnd - 1, atBodyEnd, atBodyEnd + 20, std::size_t(1023), std::size_t(3000)}) {
        SCOPED_TRACE(prefixLength);
        const std::string prefix(prefixLength, 'p');
        const std::string full = prefix + body;
        const std::string expected = full.substr(0, 1023) + "\r\n";
        EXPECT_EQ(Trace([&] { TraceLastError(ERROR_ACCESS_DENIED, prefix.c_str()); }), expected);
    }
}

// ---- Threads ----------------------------------------------------------------

TEST_F(TraceLog, LinesFromConcurrentThreadsStayWhole) {
    constexpr int kThreads = 4;
    constexpr int kLines = 2000;
    // Lines of varying length, so that many straddle the write buffer's end.
    auto lineText = [](int thread, int i) {
        return "thread " + std::to_string(thread) + " line " + std::to_string(i) + " " +
               std::string(static_cast<std::size_t>((i * 37 + thread * 11) % 300),
                           char('a' + thread));
    };
    const std::string file = Trace([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t, &lineText] {
                for (int i = 0; i < kLines; ++i) {
                    if (i % 100 == 50)
                        TraceLastError(12345, ("thread " + std::to_string(t) + " error ").c_str());
                    else
                        WriteTraceLine(lineText(t, i).c_str());
                }
            });
        for (auto& thread : threads) thread.join();
    });

    ASSERT_GE(file.size(), 2u);
    ASSERT_EQ(file.substr(file.size() - 2), "\r\n");
    std::vector<int> next(kThreads, 0);
    std::size_t pos = 0;
    int lines = 0;
    while (pos < file.size()) {
        const std::size_t end = file.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = file.substr(pos, end - pos);
        pos = end + 2;
        ++lines;
        int t = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d", &t), 1) << line;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        const int i = next[t]++;
        const std::string expected =
            i % 100 == 50 ? "thread " + std::to_string(t) +
                                " error GetLastError returned: \"FormatMessage failed on error "
                                "12345 for the following reason: 317\""
                          : lineText(t, i);
        ASSERT_EQ(line, expected);
    }
    EXPECT_EQ(lines, kThreads * kLines);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

// ---- Program end ------------------------------------------------------------

// A fresh process (the test binary started anew) has tracing off.
TEST(TraceLogStart, TracingIsOffAtStart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(TraceFileName.empty() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(TraceLog, LinesWrittenWhileTheProgramEndsNormallyStayWhole) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child (a process of its own, which runs this test from its start
    // again) takes the file's name from the parent's environment.
    if (std::getenv("TRACE_EXIT_FILE") == nullptr) {
        const std::string name =
            ::testing::TempDir() + "trace_exit_" + std::to_string(getpid()) + ".log";
#if defined(_WIN32)
        _putenv_s("TRACE_EXIT_FILE", name.c_str());
#else
        setenv("TRACE_EXIT_FILE", name.c_str(), 0);
#endif
    }
    const std::string path = std::getenv("TRACE_EXIT_FILE");
    EXPECT_EXIT(
        {
            const std::string childPath = std::getenv("TRACE_EXIT_FILE");
            std::error_code ec;
            fs::remove_all(FDir, ec);  // the child's own, TearDown does not run
            TraceFileName = childPath;
            OpenTraceFile(childPath);
            WriteTraceLine("first");
            TraceLastError(ERROR_ACCESS_DENIED, "second: ");
            // Both lines are in the file already.
            struct stat st {};
            const std::size_t both =
                std::strlen("first\r\nsecond: GetLastError returned: \"\"\r\n") +
                SystemText(ERROR_ACCESS_DENIED).size();
            if (stat(childPath.c_str(), &st) != 0 || std::size_t(st.st_size) != both) std::exit(3);
            // A thread that still writes lines while the program ends.
            std::atomic<bool> running{false};
            std::thread([&running] {
                running = true;
                for (;;) WriteTraceLine("worker");
            }).detach();
            while (!running) std::this_thread::yield();
            std::exit(0);  // normal end, trace file still open
        },
        ::testing::ExitedWithCode(0), "");
    const std::string expected =
        "first\r\nsecond: GetLastError returned: \"" + SystemText(ERROR_ACCESS_DENIED) + "\"\r\n";
    const std::string file = ReadFile(path);
    ASSERT_EQ(file.substr(0, expected.size()), expected);
    // After them only whole lines of the worker.
    const std::string rest = file.substr(expected.size());
    for (std::size_t pos = 0; pos < rest.size(); pos += 8)
        ASSERT_EQ(rest.substr(pos, 8), "worker\r\n") << pos;
    std::remove(path.c_str());
}

#if !defined(_WIN32)
// However the program ends (its own exit, a kill, a terminal's SIGTERM, a
// crash), every line whose call returned is in the file, whole.
TEST_F(TraceLog, EveryWrittenLineSurvivesTheEndOfTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (std::getenv("TRACE_END_FILE") == nullptr) {
        const std::string name = ::testing::TempDir() + "trace_end_" + std::to_string(getpid());
        setenv("TRACE_END_FILE", name.c_str(), 0);
    }
    const std::string base = std::getenv("TRACE_END_FILE");
    const std::string longLine(10000, 'L');
    const std::string expected = "main 1\r\n" + longLine + "\r\nmain 2\r\n" +
                                 "error: GetLastError returned: \"Access is denied.\r\n\"\r\n" +
                                 "worker 1\r\nworker 2\r\n";
    const struct {
        const char* name;
        int signal;  // 0: std::exit(0)
    } cases[] = {{"exit", 0}, {"kill", SIGKILL}, {"term", SIGTERM}, {"abort", SIGABRT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = base + "." + c.name + ".log";
        auto body = [&] {
            std::error_code ec;
            fs::remove_all(FDir, ec);  // the child's own, TearDown does not run
            TraceFileName = path;
            OpenTraceFile(path);
            WriteTraceLine("main 1");
            WriteTraceLine(longLine.c_str());
            WriteTraceLine("main 2");
            TraceLastError(ERROR_ACCESS_DENIED, "error: ");
            std::thread([] {
                WriteTraceLine("worker 1");
                WriteTraceLine("worker 2");
            }).join();
            if (c.signal == SIGABRT) std::abort();
            if (c.signal != 0) raise(c.signal);
            std::exit(0);
        };
        if (c.signal == 0)
            EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
        else
            EXPECT_EXIT(body(), ::testing::KilledBySignal(c.signal), "");
        EXPECT_EQ(ReadFile(path), expected);
        std::remove(path.c_str());
    }
}
#endif

// ---- CommsLogFileName --------------------------------------------------------

TEST_F(TraceLog, CommsLogFileNameSetsTheUnitWideNameAndNothingElse) {
    const std::string path = Path("component.log");
    TComm32 comm(nullptr);
    comm.SetCommsLogFileName(path);
    EXPECT_EQ(comm.CommsLogFileName(), path);
    EXPECT_EQ(TraceFileName, path);
    EXPECT_FALSE(fs::exists(path));  // no file opened
    EXPECT_THROW(CloseTraceFile(), EInOutError);

    // A second component empties the unit-wide name for all of them.
    TComm32 second(nullptr);
    EXPECT_TRUE(TraceFileName.empty());
    EXPECT_EQ(comm.CommsLogFileName(), path);
    comm.SetCommsLogFileName("");
    EXPECT_TRUE(TraceFileName.empty());
    EXPECT_EQ(comm.CommsLogFileName(), "");
}

}  // namespace
