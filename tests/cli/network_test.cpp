// projector-cli through a serial device server: the real ser2net serving
// projector-sim's line on the loopback, in its raw TCP and its Telnet
// (RFC 2217) modes; a refused connection, a server that never answers the
// negotiation and a server killed in the middle of a plan.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/win32/win32.h"
#include "tests/cli/process.h"
#include "tests/util/process.h"
#include "tests/util/ser2net.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using clitest::Result;
using clitest::RunCli;

const std::string kQueries = EXAMPLES_DIR "/queries.plan";
const std::string kPowerCycle = EXAMPLES_DIR "/power-cycle.plan";

using testutil::Listener;
using testutil::Ser2net;

struct Mode {
    const char* scheme;
    bool telnet;
};
const Mode kModes[] = {{"socket://", false}, {"rfc2217://", true}};

TEST(Network, ExchangesAndAPlanThroughSer2netInBothModes) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.scheme);
        testutil::Process sim(PROJECTOR_SIM_PATH, {"--warmup-ms", "500", "--cooldown-ms", "500"});
        const std::string device = sim.ReadLine();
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
    testutil::Process sim(PROJECTOR_SIM_PATH, {});
    const std::string device = sim.ReadLine();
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
        Ser2net server(sim.ReadLine(), mode.telnet);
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
    Ser2net server(sim.ReadLine(), true);
    ASSERT_TRUE(server.Ready());
    const Result r = RunCli({"--wait", "250", "COM40", "*pow=?#", "--expect", "*POW=OFF#"}, {},
                            {"SERIAL_PORT_MAP=COM40=" + server.Name("rfc2217://")});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

}  // namespace
