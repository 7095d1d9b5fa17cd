// --list on Windows: each of \\.\COM1 to \\.\COM32 opened as the console's
// probe opens it (a port another program holds is refused by the system
// before anything of it is touched); the DOS device name tells where a port
// leads, the system's error text why it cannot be opened.
#include <cctype>
#include <string>
#include <string_view>

#include "platform/win32/win32.h"
#include "tools/projector-cli/PortList.h"

namespace cli {

// Windows names its ports itself; there is no map.
std::vector<std::string> PortMapNotes() { return {}; }

std::vector<std::string> PortIdentities(const std::string& name) {
    std::string id = name.rfind("\\\\.\\", 0) == 0 ? name.substr(4) : name;
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return {id};
}

namespace {

std::string ConsoleName(int n) { return (n <= 8 ? "COM" : "\\\\.\\COM") + std::to_string(n); }

std::string SystemText(DWORD error) {
    char text[512] = "";
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, text, sizeof text, nullptr);
    std::string s(text, n);
    while (!s.empty() &&
           (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
        s.pop_back();
    return s.empty() ? "error " + std::to_string(error) : s;
}

// The reason in words where it is a common one, and always the system's own
// text with its number.
std::string WhyNot(DWORD error) {
    const std::string system = SystemText(error) + " (error " + std::to_string(error) + ")";
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return "missing (no such device): " + system;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return "busy (open in another program): " + system;
    case ERROR_GEN_FAILURE:
        return "the device does not answer (its driver reports a failure): " + system;
    default:
        return system;
    }
}

// The open's error, or ERROR_SUCCESS when the port could be opened now.
DWORD TryOpen(const std::string& name) {
    HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(handle);
    return ERROR_SUCCESS;
}

PortEntry Described(std::string name, std::string path, DWORD error) {
    PortEntry entry;
    entry.name = std::move(name);
    entry.path = std::move(path);
    entry.free = error == ERROR_SUCCESS;
    entry.state = entry.free ? "free" : WhyNot(error);
    return entry;
}

// The system has no network port names; a device server's virtual COM port
// driver gives its remote line a COMn name instead.
bool IsNetworkName(const std::string& name) {
    auto starts = [&](std::string_view scheme) {
        if (name.size() < scheme.size()) return false;
        for (std::size_t i = 0; i < scheme.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(name[i])) != scheme[i]) return false;
        return true;
    };
    return starts("socket://") || starts("rfc2217://");
}

}  // namespace

PortEntry InspectPort(const std::string& name) {
    if (IsNetworkName(name)) {
        PortEntry entry;
        entry.name = entry.path = name;
        entry.state =
            "network port names (socket://, rfc2217://) work on Linux only; on Windows install "
            "the device server's virtual COM port driver and give the COMn it makes";
        return entry;
    }
    return Described(name, name, TryOpen(name));
}

std::vector<PortEntry> ListPorts() {
    std::vector<PortEntry> ports;
    for (int n = 1; n <= 32; ++n) {
        const std::string dosName = "COM" + std::to_string(n);
        char target[512] = "";
        const bool known = QueryDosDeviceA(dosName.c_str(), target, sizeof target) != 0;
        const std::string device = "\\\\.\\" + dosName;
        const DWORD error = TryOpen(device);
        if (!known && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)) continue;
        ports.push_back(Described(ConsoleName(n), known ? std::string(target) : device, error));
    }
    return ports;
}

}  // namespace cli
