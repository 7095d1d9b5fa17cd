// Port-name resolution with SERIAL_PORT_MAP against a model of its rules.
// The input is the map's text (up to the first 0 byte; a first byte 0x01
// leaves the variable unset) and then the port name.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/win32/win32ext.h"

namespace {

// The port number of COMn or \\.\COMn: n from 1 to 255 written without a
// leading zero, the letters in any case; 0 otherwise.
int ModelPort(std::string_view s) {
    if (s.size() >= 4 && s.substr(0, 4) == "\\\\.\\") s = s.substr(4);
    if (s.size() < 4 || s.size() > 6) return 0;
    if ((s[0] | 0x20) != 'c' || (s[1] | 0x20) != 'o' || (s[2] | 0x20) != 'm') return 0;
    const std::string_view digits = s.substr(3);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos || digits[0] == '0')
        return 0;
    const int n = std::atoi(std::string(digits).c_str());
    return n <= 255 ? n : 0;
}

std::string_view ModelTrim(std::string_view s) {
    const std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// A network port name, by its scheme in any case.
bool ModelNetwork(std::string_view s) {
    auto starts = [&](std::string_view scheme) {
        if (s.size() < scheme.size()) return false;
        for (std::size_t i = 0; i < scheme.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(s[i])) != scheme[i]) return false;
        return true;
    };
    return starts("socket://") || starts("rfc2217://");
}

std::optional<std::string> Model(const char* map, const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    if (ModelNetwork(name)) return name;
    const int port = ModelPort(name);
    if (port == 0) return std::nullopt;
    std::optional<std::string> found;
    if (map != nullptr) {
        std::string_view rest = map;
        for (;;) {
            const std::size_t comma = rest.find(',');
            const std::string_view entry = rest.substr(0, comma);
            const std::size_t eq = entry.find('=');
            if (eq != std::string_view::npos) {
                const std::string_view path = ModelTrim(entry.substr(eq + 1));
                if (!path.empty() && (path[0] == '/' || ModelNetwork(path)) &&
                    ModelPort(ModelTrim(entry.substr(0, eq))) == port)
                    found = std::string(path);
            }
            if (comma == std::string_view::npos) break;
            rest = rest.substr(comma + 1);
        }
    }
    if (found) return found;
    if (port <= 8) return "/dev/ttyS" + std::to_string(port - 1);
    if (port <= 24) return "/dev/ttyUSB" + std::to_string(port - 9);
    if (port <= 32) return "/dev/ttyACM" + std::to_string(port - 25);
    return std::nullopt;
}

// The variable's text lives in this buffer (putenv keeps the pointer), so
// no run leaves an old value behind in the environment.
constexpr std::size_t kMaxMap = 4096;
char g_entry[sizeof "SERIAL_PORT_MAP=" + kMaxMap] = "SERIAL_PORT_MAP=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = all.find('\0');
    if (nul == std::string_view::npos || nul > kMaxMap) return 0;
    const std::string_view map = all.substr(0, nul);
    const std::string name(all.substr(nul + 1));
    const bool unset = map == "\x01";
    if (unset) {
        unsetenv("SERIAL_PORT_MAP");
    } else {
        const std::size_t prefix = std::strlen("SERIAL_PORT_MAP=");
        std::memcpy(g_entry + prefix, map.data(), map.size());
        g_entry[prefix + map.size()] = '\0';
        putenv(g_entry);
    }
    const char* env = unset ? nullptr : std::getenv("SERIAL_PORT_MAP");
    const std::optional<std::string> got = win32ext::ResolvePortName(name);
    FUZZ_CHECK(got == Model(env, name));
    if (got) FUZZ_CHECK(!got->empty() && (got->front() == '/' || ModelNetwork(*got)));
    return 0;
}
