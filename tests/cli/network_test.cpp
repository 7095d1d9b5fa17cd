// projector-cli through a serial device server: the real ser2net serving
// projector-sim's line on the loopback, in its raw TCP and its Telnet
// (RFC 2217) modes; a refused connection, a server that never answers the
// negotiation and a server killed in the middle of a plan.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/win32/win32.h"
#include "tests/cli/process.h"
#include "tests/sim/sim_process.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using clitest::Result;
using clitest::RunCli;

const std::string kQueries = EXAMPLES_DIR "/queries.plan";
const std::string kPowerCycle = EXAMPLES_DIR "/power-cycle.plan";

// A listening loopback socket at a free port; closed, the port is free again
// (a moment's window in which another program could take it).
struct Listener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    Listener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 4);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { Close(); }
    void Close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Whether something listens on 127.0.0.1:port, read from the kernel's table
// (connecting would open the server's device).
bool Listening(int port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    char want[16];
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(tcp, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state;
        in >> slot >> local >> remote >> state;
        if (local == "0100007F" + std::string(want) && state == "0A") return true;
    }
    return false;
}

// ser2net with a configuration of its own in a temporary file, serving one
// device on one loopback port, in the foreground; killed by its pid.
class Ser2net {
public:
    Ser2net(const std::string& device, bool telnet) {
        {
            Listener free;
            port_ = free.port;
        }
        // ser2net reads a file as YAML by its ending.
        char path[] = "/tmp/ser2net-test-XXXXXX.yaml";
        const int fd = mkstemps(path, 5);
        config_ = path;
        std::ofstream(config_) << "connection: &line\n"
                               << "  accepter: " << (telnet ? "telnet(rfc2217),tcp," : "tcp,")
                               << "127.0.0.1," << port_ << "\n"
                               << "  connector: serialdev," << device << ",115200n81,local\n";
        ::close(fd);
        std::vector<std::string> args{"ser2net", "-n", "-d", "-c", config_};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "ser2net", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (pid_ > 0 && !Listening(port_) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
    }
    ~Ser2net() {
        Kill();
        std::remove(config_.c_str());
    }
    bool Ready() const { return pid_ > 0 && Listening(port_); }
    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string Name(const char* scheme) const {
        return std::string(scheme) + "127.0.0.1:" + std::to_string(port_);
    }

private:
    int port_ = 0;
    pid_t pid_ = -1;
    std::string config_;
};

struct Mode {
    const char* scheme;
    bool telnet;
};
const Mode kModes[] = {{"socket://", false}, {"rfc2217://", true}};

TEST(Network, ExchangesAndAPlanThroughSer2netInBothModes) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.scheme);
        simtest::SimProcess sim(PROJECTOR_SIM_PATH, {"--warmup-ms", "500", "--cooldown-ms", "500"});
        const std::string device = sim.FirstLine();
        ASSERT_FALSE(device.empty());
        Ser2net server(device, mode.telnet);
        ASSERT_TRUE(server.Ready()) << "ser2net did not start (scripts/install-deps installs it)";
        const std::string port = server.Name(mode.scheme);

        Result r = RunCli({"--wait", "250", port, "*pow=?#", "--expect", "*POW=OFF#", "*vol=?#"});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        // The reply's bytes as the hex line shows them: *POW=OFF#
        EXPECT_NE(r.out.find("2A 50 4F 57 3D 4F 46 46 23 "), std::string::npos) << r.out;

        r = RunCli({"--wait", "250", "--plan", kQueries, port});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("steps passed: PASSED"), std::string::npos) << r.out;
    }
}

TEST(Network, Ser2netTakesTheLineSettingsOverRfc2217) {
    simtest::SimProcess sim(PROJECTOR_SIM_PATH, {});
    const std::string device = sim.FirstLine();
    Ser2net server(device, true);
    ASSERT_TRUE(server.Ready());
    const std::string name = server.Name("rfc2217://");
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    struct Case {
        DWORD baud;
        BYTE size, parity, stop;
    } cases[] = {{9600, 7, EVENPARITY, TWOSTOPBITS}, {115200, 8, NOPARITY, ONESTOPBIT},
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
        simtest::SimProcess sim(PROJECTOR_SIM_PATH, {"--warmup-ms", "3000", "--cooldown-ms", "3000"});
        Ser2net server(sim.FirstLine(), mode.telnet);
        ASSERT_TRUE(server.Ready());
        const auto start = std::chrono::steady_clock::now();
        const Result r = RunCli({"--wait", "250", "--plan", kPowerCycle, server.Name(mode.scheme)},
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
    simtest::SimProcess sim(PROJECTOR_SIM_PATH, {});
    Ser2net server(sim.FirstLine(), true);
    ASSERT_TRUE(server.Ready());
    const Result r = RunCli({"--wait", "250", "COM40", "*pow=?#", "--expect", "*POW=OFF#"}, {},
                            {"SERIAL_PORT_MAP=COM40=" + server.Name("rfc2217://")});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

}  // namespace
