// --list on Linux: the port names resolve through the port map; what the
// console's open would say is read from the device file, sysfs, /proc, and
// an open that configures nothing.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/ports/PortState.h"
#include "platform/win32/win32ext.h"
#include "tools/projector-cli/PortList.h"
#include "tools/projector-cli/UsbInfo.h"

namespace cli {

namespace {

// For example, n = 8 gives COM8 and n = 9 gives \\.\COM9, the same split the Windows listing
// makes, so a port is shown under the same name on both systems.
std::string ConsoleName(int n) { return (n <= 8 ? "COM" : "\\\\.\\COM") + std::to_string(n); }

// The cast to unsigned char is needed because std::tolower is undefined for a negative char, which
// a byte above 0x7F may be.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// How long a host name's look-up may hold up the check of the PORTs.
constexpr auto kLookupWait = std::chrono::seconds(3);

// Shared by the caller that waits and the detached thread that resolves. Both hold it through a
// shared_ptr, so whichever ends last frees it; mutex guards finished and addresses.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::vector<std::string> addresses;
};

// The addresses a network port name (scheme://HOST:PORT) connects to, each
// as "network ADDRESS port PORT": an IPv4-mapped IPv6 address as the IPv4
// one. Empty when the name does not parse or its host does not resolve
// within kLookupWait (the resolver's thread then ends on its own).
std::vector<std::string> NetworkIdentities(const std::string& name) {
    const std::size_t scheme = name.find("://");
    if (scheme == std::string::npos) return {};
    std::string_view rest = std::string_view(name).substr(scheme + 3);
    std::string host, port;
    // An IPv6 address needs its brackets: [::1]:4001 gives host ::1 and port 4001. Without them
    // the first colon splits, so ::1:4001 has an empty host and is refused below.
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos || rest.substr(close + 1).rfind(':', 0) != 0) return {};
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else {
        const std::size_t colon = rest.find(':');
        if (colon == std::string_view::npos) return {};
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (host.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
        return {};
    auto lookup = std::make_shared<Lookup>();
    // Captured by value, since the thread may still be running after this function has returned on
    // a timeout.
    auto resolve = [lookup, host, port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        // The port is known to be digits by now, so no service name needs looking up.
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* list = nullptr;
        std::vector<std::string> found;
        if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) == 0) {
            for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
                char text[INET6_ADDRSTRLEN] = "";
                unsigned short number = 0;
                if (ai->ai_family == AF_INET) {
                    const auto* a = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
                    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
                    number = ntohs(a->sin_port);
                } else if (ai->ai_family == AF_INET6) {
                    const auto* a = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
                    number = ntohs(a->sin6_port);
                    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr))
                        inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
                    else
                        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
                } else {
                    continue;
                }
                found.push_back("network " + std::string(text) + " port " + std::to_string(number));
            }
            freeaddrinfo(list);
        }
        // The list and the flag change under one lock, so a waiter that sees finished also sees
        // the whole list.
        std::lock_guard hold(lookup->mutex);
        lookup->addresses = std::move(found);
        lookup->finished = true;
        lookup->done.notify_all();
    };
    try {
        std::thread(resolve).detach();
    } catch (const std::system_error&) {
        // No thread could be started, so the look-up runs here. The call then lasts as long as the
        // resolver takes, and the wait below finds finished already set.
        resolve();
    }
    std::unique_lock hold(lookup->mutex);
    // The predicate covers a look-up that ended before the wait began as well as spurious
    // wake-ups.
    if (!lookup->done.wait_for(hold, kLookupWait, [&] { return lookup->finished; })) return {};
    return lookup->addresses;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Whether SERIAL_PORT_MAP names port n (either form of its name, any case).
bool Mapped(int n) {
    const char* env = std::getenv("SERIAL_PORT_MAP");
    if (env == nullptr) return false;
    // Both forms are in lower case because each key goes through Lower before it is compared.
    const std::string shortName = "com" + std::to_string(n), longName = "\\\\.\\" + shortName;
    std::string_view rest = env;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view entry = rest.substr(0, comma);
        // After the last entry rest becomes empty, which ends the loop; substr(0, npos) has then
        // taken all that was left.
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        const std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string key = Lower(Trim(entry.substr(0, eq)));
        if (key == shortName || key == longName) return true;
    }
    return false;
}

}  // namespace

// Gives at most one note per entry, from the first test it fails: the missing =, then the name,
// then the path, then the listing's range. COM3=ttyUSB0 has a good name but a relative path, so it
// gets the PATH note.
std::vector<std::string> PortMapNotes() {
    std::vector<std::string> notes;
    const char* env = std::getenv("SERIAL_PORT_MAP");
    std::string_view rest = env ? env : "";
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view entry = Trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        // Empty entries, as a doubled or trailing comma leaves them, pass without a note.
        if (entry.empty()) continue;
        const std::string shown = "'" + Printable(entry) + "' is ignored: ";
        const std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos) {
            notes.push_back(shown + "an entry is NAME=PATH");
            continue;
        }
        const int port = ports::PortMapNumber(Trim(entry.substr(0, eq)));
        const std::string_view path = Trim(entry.substr(eq + 1));
        if (port == 0) {
            notes.push_back(shown + "NAME is COMn or \\\\.\\COMn, n from 1 to 255");
        } else if ((path.empty() || path.front() != '/') &&
                   !win32ext::IsNetworkPortName(std::string(path))) {
            notes.push_back(shown + "PATH must be absolute, e.g. /dev/ttyUSB0");
        } else if (port > 32) {
            // Does not use shown, because such an entry is not ignored, merely outside the range
            // that ListPorts walks. The two limits of 32 must change together.
            notes.push_back("'" + Printable(entry) +
                            "' is not listed: the console looks at COM1 to COM32 only");
        }
    }
    return notes;
}

// Gives strings by which two port names can be compared: a shared one means they lead to the same
// place. The prefixes "network", "device" and "path" keep the kinds apart, and a name that does
// not resolve stands for itself.
std::vector<std::string> PortIdentities(const std::string& name) {
    const auto path = win32ext::ResolvePortName(name);
    if (!path) return {name};
    if (win32ext::IsNetworkPortName(*path)) {
        std::vector<std::string> ids = NetworkIdentities(*path);
        // With no address to compare, the name itself serves, in lower case so that spellings
        // differing just in case still match.
        if (ids.empty()) ids.push_back("network " + Lower(*path));
        return ids;
    }
    // stat follows symbolic links, so a link and the device it leads to give the same device
    // number: /dev/ttyUSB0 and a by-id link to it both become "device 48128" (major 188, minor 0).
    // Anything that is not a character device, or cannot be read, is compared by its path below.
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0 && S_ISCHR(st.st_mode))
        return {"device " + std::to_string(st.st_rdev)};
    return {"path " + *path};
}

std::vector<PortEntry> ListPorts() {
    std::vector<PortEntry> ports;
    for (int n = 1; n <= 32; ++n) {
        const std::string name = ConsoleName(n);
        const auto path = win32ext::ResolvePortName(name);
        if (!path) continue;
        struct stat st {};
        // lstat looks at the link itself, so a dangling link still counts as present. A port is
        // left out only when its path does not exist and the map does not name it; a mapped port
        // whose device is unplugged stays in the list, as does one whose lstat fails for another
        // reason, such as a denied folder.
        if (::lstat(path->c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR) && !Mapped(n))
            continue;
        PortEntry entry = InspectPort(name);
        // A network port has no local device file to look up USB details for.
        if (!win32ext::IsNetworkPortName(*path)) entry.details = UsbDetails(*path);
        ports.push_back(std::move(entry));
    }
    return ports;
}

}  // namespace cli
