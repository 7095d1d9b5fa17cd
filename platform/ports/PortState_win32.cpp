// What a port name leads to on Windows: the port opened as the console's
// probe opens it (a port another program holds is refused by the system
// before anything of it is touched); the system's error text says why not.
#include <windows.h>

#include <cctype>
#include <string>
#include <string_view>

#include "platform/ports/PortState.h"

namespace ports {

namespace {

// The system's text for an error, in UTF-8 whatever the code page.
std::string SystemText(DWORD error) {
    wchar_t text[512] = L"";
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, text, sizeof text / sizeof text[0], nullptr);
    std::string s;
    if (n > 0) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0,
                                             nullptr, nullptr);
        if (size > 0) {
            s.resize(static_cast<std::size_t>(size));
            WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), s.data(), size, nullptr,
                                nullptr);
        }
    }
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

TPortState InspectPort(const std::string& name) {
    TPortState entry;
    entry.path = name;
    if (IsNetworkName(name)) {
        entry.state =
            "network port names (socket://, rfc2217://) work on Linux only; on Windows install "
            "the device server's virtual COM port driver and give the COMn it makes";
        return entry;
    }
    if (name.empty()) {
        entry.state = "not a port name (COMn or \\\\.\\COMn)";
        return entry;
    }
    entry.error = TryOpen(name);
    entry.free = entry.error == ERROR_SUCCESS;
    entry.state = entry.free ? "free" : WhyNot(entry.error);
    return entry;
}

}  // namespace ports
