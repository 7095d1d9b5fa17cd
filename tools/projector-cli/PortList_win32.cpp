// --list on Windows: each of \\.\COM1 to \\.\COM32 looked at as
// platform/ports looks at it; the DOS device name tells where a port leads.
#include <cctype>
#include <string>

#include "platform/ports/PortState.h"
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

}  // namespace

std::vector<PortEntry> ListPorts() {
    std::vector<PortEntry> ports;
    for (int n = 1; n <= 32; ++n) {
        const std::string dosName = "COM" + std::to_string(n);
        char target[512] = "";
        const bool known = QueryDosDeviceA(dosName.c_str(), target, sizeof target) != 0;
        const std::string device = "\\\\.\\" + dosName;
        const ports::TPortState state = ports::InspectPort(device);
        if (!known && (state.error == ERROR_FILE_NOT_FOUND || state.error == ERROR_PATH_NOT_FOUND))
            continue;
        PortEntry entry;
        entry.name = ConsoleName(n);
        entry.path = known ? std::string(target) : device;
        entry.free = state.free;
        entry.state = state.state;
        ports.push_back(std::move(entry));
    }
    return ports;
}

}  // namespace cli
