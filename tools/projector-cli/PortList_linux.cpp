// --list on Linux: the port names resolve through the port map; each port
// is looked at as platform/ports looks at it, with its USB adapter's lines.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/ports/PortState.h"
#include "platform/win32/win32ext.h"
#include "tools/projector-cli/PortList.h"
#include "tools/projector-cli/UsbInfo.h"

namespace cli {

namespace {

std::string ConsoleName(int n) { return (n <= 8 ? "COM" : "\\\\.\\COM") + std::to_string(n); }

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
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
    const std::string shortName = "com" + std::to_string(n), longName = "\\\\.\\" + shortName;
    std::string_view rest = env;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view entry = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        const std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string key = Lower(Trim(entry.substr(0, eq)));
        if (key == shortName || key == longName) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> PortMapNotes() {
    std::vector<std::string> notes;
    const char* env = std::getenv("SERIAL_PORT_MAP");
    std::string_view rest = env ? env : "";
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view entry = Trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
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
            notes.push_back("'" + Printable(entry) +
                            "' is not listed: the console looks at COM1 to COM32 only");
        }
    }
    return notes;
}

std::string PortIdentity(const std::string& name) {
    const auto path = win32ext::ResolvePortName(name);
    if (!path) return name;
    if (win32ext::IsNetworkPortName(*path)) return "network " + Lower(*path);
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0 && S_ISCHR(st.st_mode))
        return "device " + std::to_string(st.st_rdev);
    return "path " + *path;
}

std::vector<PortEntry> ListPorts() {
    std::vector<PortEntry> ports;
    for (int n = 1; n <= 32; ++n) {
        const std::string name = ConsoleName(n);
        const auto path = win32ext::ResolvePortName(name);
        if (!path) continue;
        struct stat st {};
        if (::lstat(path->c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR) && !Mapped(n))
            continue;
        PortEntry entry = InspectPort(name);
        if (!win32ext::IsNetworkPortName(*path)) entry.details = UsbDetails(*path);
        ports.push_back(std::move(entry));
    }
    return ports;
}

}  // namespace cli
