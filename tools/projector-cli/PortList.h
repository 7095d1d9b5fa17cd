// --list: the ports the console's probe looks at (COM1 to COM32), where each
// leads, whether it could be opened now and, if not, why. The same look
// gives the reason of a failed open.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/ports/PortState.h"

namespace cli {

struct PortEntry {
    std::string name;                  // as the console lists it: COM1, \\.\COM9
    std::string path;                  // the device it stands for
    bool free = false;                 // it could be opened now
    std::string state;                 // "free", or why not, in words
    std::vector<std::string> details;  // more lines: the adapter's stable name, vendor, product
};

// What one port name leads to and whether it could be opened now, or why
// not, as ports::InspectPort sees it (without touching the device).
PortEntry InspectPort(const std::string& name);

// The ports worth a line: those whose device is there, and those the user
// mapped (missing or not), each as InspectPort sees it, with the adapter's
// lines. Platform code.
std::vector<PortEntry> ListPorts();

// The SERIAL_PORT_MAP entries that have no effect on the list, each with why
// (the console ignores them too), so that a mistyped map is seen. Printable
// text. Platform code.
std::vector<std::string> PortMapNotes();

// The table --list prints; every text in it made printable.
std::string FormatPortList(const std::vector<PortEntry>& ports);

// Text as it may go to a terminal (ports::Printable): control characters
// and bytes that are no UTF-8 become "\xHH".
using ports::Printable;

// A name given on the command line as a message shows it: Printable, and cut
// after max bytes with its length.
std::string PrintableName(std::string_view name, std::size_t max);

// What a port name opens, so that two names of one port share an identity:
// on Linux the device (a symbolic link, a SERIAL_PORT_MAP name and the
// device's own path are one port), a network name by each address its host
// resolves to and the TCP port, whatever the scheme (a name that does not
// resolve: the name without regard to case); on Windows COMn and \\.\COMn
// alike. A name that opens nothing stands for itself. Platform code.
std::vector<std::string> PortIdentities(const std::string& name);

// Two PORTs that are one port would fight over it (the second open finds it
// busy, or both read its replies): said before any port is opened.
inline std::string SamePortProblem(const std::vector<std::string>& ports) {
    if (ports.size() < 2) return "";
    std::vector<std::vector<std::string>> identities;
    for (const std::string& port : ports) identities.push_back(PortIdentities(port));
    const auto shared = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
        for (const std::string& id : a)
            for (const std::string& other : b)
                if (id == other) return true;
        return false;
    };
    for (std::size_t i = 0; i < ports.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (shared(identities[j], identities[i]))
                return "PORT " + PrintableName(ports[j], 60) + " and PORT " +
                       PrintableName(ports[i], 60) + " are the same port";
    return "";
}

// The message of the link's failed open ("Ошибка открытия порта").
inline constexpr std::string_view kOpenFailure = "Ошибка открытия порта";

// An error message of opening the port, with the reason after the link's open
// failure: the state InspectPort finds for the port. Other messages stay as
// they are.
inline std::string ExplainOpenFailure(const std::string& message, const std::string& port) {
    if (message != kOpenFailure) return message;
    return message + ": " + ports::OpenFailureReason(port);
}

}  // namespace cli
