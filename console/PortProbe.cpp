/*
 * Finds usable ports by opening each candidate name and closing it at once.
 */
#include "console/PortProbe.h"

#include "platform/win32/win32.h"

namespace console {

// 8 gives "COM8", 9 gives "\\.\COM9"; Win32 needs the long form from 10 up.
std::string PortName(int Number) {
    return (Number <= 8 ? "COM" : "\\\\.\\COM") + std::to_string(Number);
}

// A port another program holds open fails too, so it goes unlisted.
bool CanOpenPort(const std::string& Name) {
    HANDLE handle = CreateFileA(Name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    CloseHandle(handle);
    return true;
}

std::vector<std::string> ProbePorts(const std::function<bool(const std::string&)>& CanOpen) {
    std::vector<std::string> names;
    for (int n = kFirstProbedPort; n <= kLastProbedPort; ++n) {
        std::string name = PortName(n);
        if (CanOpen(name)) names.push_back(std::move(name));
    }
    return names;
}

}  // namespace console
