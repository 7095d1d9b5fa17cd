// projector-cli through a serial device server: the real ser2net serving
// projector-sim's line on the loopback, in its raw TCP and its Telnet
// (RFC 2217) modes; a refused connection, a server that never answers the
// negotiation and a server killed in the middle of a plan.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/win32.h"
#include "tests/cli/process.h"
#include "tests/util/process.h"
#include "tests/util/ser2net.h"
#include "tests/util/temp_file.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using clitest::Result;
using clitest::RunCli;

const std::string kQueries = EXAMPLES_DIR "/queries.plan";
const std::string kPowerCycle = EXAMPLES_DIR "/power-cycle.plan";

using testutil::Listener;
using testutil::Ser2net;
using namespace std::string_literals;

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A device server the test writes itself, on a loopback port, for one
// connection at a time. In Telnet mode it agrees to the COM port option and
// answers SET-BAUDRATE with the speed asked for, with keptBaud, or not at
// all (answerSettings false); the other settings as asked. With a reply it
// echoes each request (up to its last CR), answers, and closes closeAfter
// later; with a greeting it says it at once and closes.
class HandServer {
public:
    struct Setup {
        bool telnet = false;
        std::string reply, greeting;
        std::chrono::milliseconds closeAfter{0};
        std::uint32_t keptBaud = 0;
        bool answerSettings = true;
    };
    explicit HandServer(Setup setup) : setup_(std::move(setup)) {
        thread_ = std::thread([this] { Run(); });
    }
    ~HandServer() {
        stop_ = true;
        thread_.join();
    }
    std::string Name() const {
        return std::string(setup_.telnet ? "rfc2217://" : "socket://") +
               "127.0.0.1:" + std::to_string(listener_.port);
    }
    // The data bytes received (the Telnet commands taken out).
    std::string Data() {
        std::lock_guard hold(mutex_);
        return data_;
    }

private:
    static constexpr std::uint8_t IAC = 255, SB = 250, SE = 240;
    void Run() {
        while (!stop_) {
            pollfd p{listener_.fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            Serve(c);
            ::close(c);
        }
    }
    void Send(int c, const std::string& bytes) {
        ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    void Serve(int c) {
        if (!setup_.greeting.empty()) {
            Send(c, setup_.greeting);
            return;
        }
        if (setup_.telnet)  // DO/WILL BINARY, DO/WILL SGA, DO COM-PORT
            Send(c, "\xFF\xFD\x00\xFF\xFB\x00\xFF\xFD\x03\xFF\xFB\x03\xFF\xFD\x2C"s);
        std::string in, request;
        std::size_t at = 0;
        char buf[4096];
        while (!stop_) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 20) <= 0) continue;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<std::size_t>(n));
            // Data bytes and COM port commands, as far as they are complete.
            while (at < in.size()) {
                const auto b = static_cast<std::uint8_t>(in[at]);
                if (!setup_.telnet || b != IAC) {
                    Take(request, in[at++]);
                    continue;
                }
                if (at + 1 >= in.size()) break;
                const auto verb = static_cast<std::uint8_t>(in[at + 1]);
                if (verb == IAC) {
                    Take(request, in[at]);
                    at += 2;
                } else if (verb == SB) {
                    const std::size_t end = in.find("\xFF\xF0", at + 2);
                    if (end == std::string::npos) break;
                    Answer(c, in.substr(at + 2, end - at - 2));
                    at = end + 2;
                } else if (verb >= 251) {
                    if (at + 2 >= in.size()) break;
                    at += 3;
                } else {
                    at += 2;
                }
            }
            if (!setup_.reply.empty() && request.size() > 1 && request.back() == '\r') {
                Send(c, request + setup_.reply);
                std::this_thread::sleep_for(setup_.closeAfter);
                return;
            }
        }
    }
    void Take(std::string& request, char b) {
        if (setup_.telnet && b == 0 && !request.empty() && request.back() == '\r') return;
        request += b;
        std::lock_guard hold(mutex_);
        data_ += b;
    }
    // A COM port command (44, command, value): its answer (command + 100).
    void Answer(int c, std::string value) {
        if (value.size() < 2 || static_cast<std::uint8_t>(value[0]) != 44) return;
        const auto command = static_cast<std::uint8_t>(value[1]);
        if (command >= 1 && command <= 4 && !setup_.answerSettings) return;
        if (command == 1 && setup_.keptBaud != 0) {
            const std::uint32_t b = setup_.keptBaud;
            value =
                std::string("\x2C\x01", 2) + char(b >> 24) + char(b >> 16) + char(b >> 8) + char(b);
        }
        value[1] = static_cast<char>(command + 100);
        std::string answer = "\xFF\xFA";
        answer += value.substr(0, 2);
        for (char b : value.substr(2)) {
            if (static_cast<std::uint8_t>(b) == IAC) answer += b;
            answer += b;
        }
        Send(c, answer + "\xFF\xF0");
    }

    Setup setup_;
    Listener listener_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string data_;
    std::thread thread_;
};

struct Mode {
    const char* scheme;
    bool telnet;
};
const Mode kModes[] = {{"socket://", false}, {"rfc2217://", true}};

TEST(Network, ExchangesAndAPlanThroughSer2netInBothModes) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.scheme);
        testutil::Process sim(PROJECTOR_SIM_PATH, {"--warmup-ms", "500", "--cooldown-ms", "500"});
        const std::string device = sim.ReadyLine();
        ASSERT_FALSE(device.empty());
        Ser2net server(device, mode.telnet);
        ASSERT_TRUE(server.Ready()) << "ser2net did not start (scripts/install-deps installs it)";
        const std::string port = server.Name(mode.scheme);

        // A wait that a busy machine keeps under the sanitizers too (the
        // simulator's answer through ser2net took 394 ms once): this checks
        // the exchange, not its speed.
        Result r = RunCli({"--wait", "1000", port, "*pow=?#", "--expect", "*POW=OFF#", "*vol=?#"});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        // The reply's bytes as the hex line shows them: *POW=OFF#
        EXPECT_NE(r.out.find("2A 50 4F 57 3D 4F 46 46 23 "), std::string::npos) << r.out;

        r = RunCli({"--wait", "1000", "--plan", kQueries, port});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("steps passed: PASSED"), std::string::npos) << r.out;
    }
}

TEST(Network, Ser2netTakesTheLineSettingsOverRfc2217) {
    testutil::Process sim(PROJECTOR_SIM_PATH, {});
    const std::string device = sim.ReadyLine();
    Ser2net server(device, true);
    ASSERT_TRUE(server.Ready());
    const std::string name = server.Name("rfc2217://");
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    struct Case {
        DWORD baud;
        BYTE size, parity, stop;
    } cases[] = {{9600, 7, EVENPARITY, TWOSTOPBITS},
                 {115200, 8, NOPARITY, ONESTOPBIT},
                 {57600, 8, ODDPARITY, ONESTOPBIT}};
    for (const Case& c : cases) {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(h, &dcb));
        dcb.BaudRate = c.baud;
        dcb.ByteSize = c.size;
        dcb.Parity = c.parity;
        dcb.fParity = c.parity != NOPARITY;
        dcb.StopBits = c.stop;
        EXPECT_TRUE(SetCommState(h, &dcb)) << c.baud << " error " << GetLastError();
        DCB now{};
        now.DCBlength = sizeof now;
        ASSERT_TRUE(GetCommState(h, &now));
        EXPECT_EQ(now.BaudRate, c.baud);
        EXPECT_EQ(now.ByteSize, c.size);
        EXPECT_EQ(now.Parity, c.parity);
        EXPECT_EQ(now.StopBits, c.stop);
    }
    CloseHandle(h);
}

TEST(Network, ServerKilledMidPlanEndsWithStatusOne) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.scheme);
        testutil::Process sim(PROJECTOR_SIM_PATH, {"--warmup-ms", "3000", "--cooldown-ms", "3000"});
        Ser2net server(sim.ReadyLine(), mode.telnet);
        ASSERT_TRUE(server.Ready());
        const auto start = std::chrono::steady_clock::now();
        const Result r = RunCli(
            {"--wait", "250", "--plan", kPowerCycle, server.Name(mode.scheme)},
            [&] {
                std::this_thread::sleep_for(1500ms);
                server.Kill();
            },
            {}, 60s);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    }
}

TEST(Network, RefusedAndSilentServersGiveAClearError) {
    Listener silent;  // accepts (the kernel does) and never says a word
    std::string refused;
    {
        Listener gone;
        refused = "socket://127.0.0.1:" + std::to_string(gone.port);
    }
    struct Case {
        std::string port;
        const char* reason;
    } cases[] = {
        {refused, "connection refused by 127.0.0.1:"},
        {"rfc2217://127.0.0.1:" + std::to_string(silent.port),
         "did not answer the Telnet option negotiation"},
        {"socket://no-such-host.invalid:4000", "unknown host no-such-host.invalid"},
        {"socket://127.0.0.1:99999", "not a network port name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        const Result r = RunCli({c.port, "*pow=?#"}, {}, {}, 60s);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.err.find("Ошибка открытия порта: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

TEST(Network, ThePortMapNamesANetworkPort) {
    testutil::Process sim(PROJECTOR_SIM_PATH, {});
    Ser2net server(sim.ReadyLine(), true);
    ASSERT_TRUE(server.Ready());
    const Result r = RunCli({"--wait", "250", "COM40", "*pow=?#", "--expect", "*POW=OFF#"}, {},
                            {"SERIAL_PORT_MAP=COM40=" + server.Name("rfc2217://")});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// A server that answers and closes at once (within some 20 ms): the answer
// is shown, logged and matched before the hang-up is told, as raw TCP and
// through Telnet, for a command and for a plan step.
TEST(NetworkHangUp, AnAnswerJustBeforeTheServerClosesIsKept) {
    testutil::TempFile plan("hangup-plan");
    std::ofstream(plan.path) << "send *pow=on# expect *POW=ON#\n";
    for (const bool telnet : {false, true})
        for (const auto closeAfter : {0ms, 5ms, 20ms}) {
            SCOPED_TRACE(std::string(telnet ? "rfc2217" : "socket") + " closing after " +
                         std::to_string(closeAfter.count()) + " ms");
            HandServer::Setup setup;
            setup.telnet = telnet;
            setup.reply = "*POW=ON#\r\n";
            setup.closeAfter = closeAfter;
            HandServer server(setup);
            testutil::TempFile log("hangup-log");
            Result r = RunCli({"--wait", "1000", "--log", log.path, server.Name(), "*pow=on#",
                               "--expect", "ON#"});
            EXPECT_EQ(r.exitCode, 1) << r.out << r.err;  // the link failed after the answer
            EXPECT_NE(r.out.find("*POW=ON#"), std::string::npos) << r.out << r.err;
            EXPECT_NE(Contents(log.path).find("<< \"\\r*pow=on#\\r*POW=ON#\\r\\n\""),
                      std::string::npos)
                << Contents(log.path);

            r = RunCli({"--wait", "1000", "--plan", plan.path, server.Name()});
            EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
            EXPECT_NE(r.out.find("PASS  step 1"), std::string::npos) << r.out << r.err;
        }
}

// ser2net's own word to a second client ("Port already in use") comes just
// before it closes (in Telnet mode during the negotiation): it is shown, not
// only the hang-up.
TEST(NetworkHangUp, Ser2netsBusyTextIsShown) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.scheme);
        testutil::Process sim(PROJECTOR_SIM_PATH, {});
        Ser2net server(sim.ReadyLine(), mode.telnet);
        ASSERT_TRUE(server.Ready());
        const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string name = server.Name(mode.scheme);
        a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(name.substr(name.rfind(':') + 1))));
        ASSERT_EQ(::connect(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        std::this_thread::sleep_for(300ms);  // ser2net has given the line to the first client
        for (int round = 0; round < 3; ++round) {
            const Result r = RunCli({"--wait", "500", name, "*pow=?#"});
            EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
            // Shown as a reply, or (when ser2net closes before the Telnet
            // negotiation is done) as what the server said in the open's reason.
            EXPECT_TRUE(r.out.find("Port already in use") != std::string::npos ||
                        r.err.find("saying \"Port already in use\"") != std::string::npos)
                << r.out << r.err;
        }
        ::close(holder);
    }
}

// An RFC 2217 server that keeps its own speed, or never answers the
// settings: the open fails with the reason, status 1, and nothing is sent.
TEST(NetworkSettings, ASettingTheServerDidNotTakeFailsTheOpen) {
    struct Case {
        const char* name;
        std::uint32_t keptBaud;
        bool answers;
        const char* reason;
    } cases[] = {
        {"keeps 9600", 9600, true, "the server kept 9600 baud"},
        {"never answers", 0, false, "the server did not confirm the line settings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandServer::Setup setup;
        setup.telnet = true;
        setup.reply = "*POW=ON#\r\n";
        setup.keptBaud = c.keptBaud;
        setup.answerSettings = c.answers;
        HandServer server(setup);
        testutil::TempFile log("settings-log");
        const Result r = RunCli({"--log", log.path, server.Name(), "*pow=on#"});
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(server.Name() + ": " + c.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(server.Data(), "");  // nothing was sent
    }
}

// One server port under two names is one port: refused before either opens,
// as two names of one local port are.
TEST(NetworkNames, OneServerPortUnderTwoNamesIsRefused) {
    testutil::Process sim(PROJECTOR_SIM_PATH, {});
    Ser2net server(sim.ReadyLine(), true);
    ASSERT_TRUE(server.Ready());
    const std::string port = server.Name("rfc2217://");
    const std::string number = port.substr(port.rfind(':') + 1);
    testutil::TempFile plan("names-plan");
    std::ofstream(plan.path) << "send *pow=?#\n";
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"socket://127.0.0.1:" + number, "socket://localhost:" + number},
        {"socket://127.0.0.1:" + number, "socket://127.1:" + number},
        {"socket://127.0.0.1:" + number, "socket://[::ffff:127.0.0.1]:" + number},
        {"rfc2217://127.0.0.1:" + number, "socket://127.0.0.1:" + number},
        {"rfc2217://LOCALHOST:" + number, "rfc2217://127.0.0.1:" + number},
    };
    for (const auto& [first, second] : pairs) {
        SCOPED_TRACE(first + " " + second);
        const Result r = RunCli({"--plan", plan.path, first, second});
        EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
        EXPECT_EQ(r.err, "projector-cli: PORT " + first + " and PORT " + second +
                             " are the same port\nTry 'projector-cli --help'.\n");
        EXPECT_EQ(r.out, "");
    }
    // Another port of the same host is another port.
    Listener other;
    const Result r = RunCli({"--wait", "250", "--plan", plan.path, port,
                             "socket://127.0.0.1:" + std::to_string(other.port)});
    EXPECT_EQ(r.err.find("the same port"), std::string::npos) << r.err;
}

}  // namespace
