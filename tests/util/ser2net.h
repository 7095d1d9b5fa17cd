// ser2net, the serial device server, run by a test on the loopback with a
// configuration of its own, in front of a device (the simulator's pty).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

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

}  // namespace testutil
