// --list on Windows: each of \\.\COM1 to \\.\COM32 opened as the console's
// probe opens it; the DOS device name tells where a port leads.
#include <string>

#include "platform/win32/win32.h"
#include "tools/projector-cli/PortList.h"

namespace cli {

// Windows names its ports itself; there is no map.
std::vector<std::string> PortMapNotes() { return {}; }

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

std::string WhyNot(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return "missing (no such device)";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return "busy (open in another program)";
    case ERROR_GEN_FAILURE:
        return "the device does not answer (its driver reports a failure)";
    default:
        return SystemText(error) + " (error " + std::to_string(error) + ")";
    }
}

}  // namespace

std::vector<PortEntry> ListPorts() {
    std::vector<PortEntry> ports;
    for (int n = 1; n <= 32; ++n) {
        PortEntry entry;
        entry.name = ConsoleName(n);
        const std::string dosName = "COM" + std::to_string(n);
        char target[512] = "";
        const bool known = QueryDosDeviceA(dosName.c_str(), target, sizeof target) != 0;
        entry.path = known ? std::string(target) : "\\\\.\\" + dosName;
        const std::string device = "\\\\.\\" + dosName;
        HANDLE handle = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
            entry.free = true;
            entry.state = "free";
        } else {
            const DWORD error = GetLastError();
            if (!known && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND))
                continue;
            entry.state = WhyNot(error);
        }
        ports.push_back(std::move(entry));
    }
    return ports;
}

}  // namespace cli
