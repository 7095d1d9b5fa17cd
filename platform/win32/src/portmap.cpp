// Port names: which device file a Win32 port name stands for.
//
// "COMn" and "\\.\COMn" (n = 1..255 without leading zeros, letters in any
// case) are looked up first in the environment variable SERIAL_PORT_MAP, a
// comma-separated list of NAME=PATH pairs such as
//     SERIAL_PORT_MAP="COM1=/dev/pts/3,COM9=/dev/ttyUSB0"
// where NAME takes either form in any case and PATH must be absolute. Entries
// that do not parse are ignored; of two entries for one port the later wins.
// A port the map does not name comes from the fixed default table:
//
//     COM1  .. COM8   ->  /dev/ttyS0   .. /dev/ttyS7
//     COM9  .. COM24  ->  /dev/ttyUSB0 .. /dev/ttyUSB15
//     COM25 .. COM32  ->  /dev/ttyACM0 .. /dev/ttyACM7
//
// COM33 and above exist only through the map. An absolute path is taken as it
// stands, and so is a network port name (socket://HOST:PORT,
// rfc2217://HOST:PORT; net_port.cpp), which may also be a map entry's PATH:
//     SERIAL_PORT_MAP="COM3=rfc2217://10.0.0.7:4001"
// Anything else (relative paths, other names) resolves to nothing.
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win32/win32ext.h"

namespace win32impl {
namespace {

// The port number of "COMn" or "\\.\COMn", or 0 when the text is neither.
int PortNumber(std::string_view name) {
    constexpr std::string_view kDevicePrefix = "\\\\.\\";
    if (name.substr(0, kDevicePrefix.size()) == kDevicePrefix)
        name.remove_prefix(kDevicePrefix.size());
    if (name.size() < 4 || name.size() > 6) return 0;
    for (int i = 0; i < 3; ++i) {
        if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return 0;
    }
    name.remove_prefix(3);
    if (name[0] == '0') return 0;
    int n = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (c - '0');
    }
    return n >= 1 && n <= 255 ? n : 0;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<std::string> FromEnvironment(int port) {
    const char* env = std::getenv("SERIAL_PORT_MAP");
    if (env == nullptr) return std::nullopt;
    std::optional<std::string> found;
    std::string_view rest = env;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string_view entry = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        const std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = Trim(entry.substr(0, eq));
        const std::string_view path = Trim(entry.substr(eq + 1));
        if ((path.empty() || path.front() != '/') &&
            !win32ext::IsNetworkPortName(std::string(path)))
            continue;
        if (PortNumber(key) == port) found = std::string(path);
    }
    return found;
}

std::optional<std::string> FromDefaultTable(int port) {
    if (port >= 1 && port <= 8) return "/dev/ttyS" + std::to_string(port - 1);
    if (port >= 9 && port <= 24) return "/dev/ttyUSB" + std::to_string(port - 9);
    if (port >= 25 && port <= 32) return "/dev/ttyACM" + std::to_string(port - 25);
    return std::nullopt;
}

}  // namespace
}  // namespace win32impl

using namespace win32impl;

namespace win32ext {

std::optional<std::string> ResolvePortName(const std::string& name) {
    if (!name.empty() && name.front() == '/') return name;
    if (IsNetworkPortName(name)) return name;
    const int port = PortNumber(name);
    if (port == 0) return std::nullopt;
    if (auto mapped = FromEnvironment(port)) return mapped;
    return FromDefaultTable(port);
}

}  // namespace win32ext
