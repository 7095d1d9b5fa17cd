// ser2net, the serial device server, run by a test on the loopback with a
// configuration of its own, in front of a device (the simulator's pty).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/util/process.h"

namespace testutil {

using namespace std::chrono_literals;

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
inline bool Listening(int port) {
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
// device on one loopback port, in the foreground (a testutil::Process).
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
        ProcessOptions quiet;
        quiet.stdoutFile = "/dev/null";
        quiet.stderrFile = "/dev/null";
        try {
            process_.emplace("ser2net", std::vector<std::string>{"-n", "-d", "-c", config_}, quiet);
        } catch (const std::runtime_error&) {
        }
        const auto until = std::chrono::steady_clock::now() + kStartupBound;
        while (process_ && !Listening(port_) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
    }
    ~Ser2net() {
        Kill();
        std::remove(config_.c_str());
    }
    bool Ready() const { return process_ && Listening(port_); }
    void Kill() { process_.reset(); }  // killed and waited for
    std::string Name(const char* scheme) const {
        return std::string(scheme) + "127.0.0.1:" + std::to_string(port_);
    }

private:
    int port_ = 0;
    std::optional<Process> process_;
    std::string config_;
};

}  // namespace testutil
