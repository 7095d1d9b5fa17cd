/*
 * Looks up the state of one port and lays out a list of ports as a text table, with names made
 * printable before they are shown.
 */
#include "tools/projector-cli/PortList.h"

#include <algorithm>

namespace cli {

PortEntry InspectPort(const std::string& name) {
    // The ports:: prefix picks the platform's function, not this one of the same name. The entry's
    // details stay empty.
    const ports::TPortState state = ports::InspectPort(name);
    PortEntry entry;
    entry.name = name;
    entry.path = state.path;
    entry.free = state.free;
    entry.state = state.state;
    return entry;
}

std::string PrintableName(std::string_view name, std::size_t max) {
    std::string out = Printable(name.substr(0, max));
    if (name.size() > max) out += "... (" + std::to_string(name.size()) + " bytes)";
    return out;
}

std::string FormatPortList(const std::vector<PortEntry>& ports) {
    if (ports.empty()) return "No serial ports found.\n";
    // Works on a copy made printable first, since escapes lengthen a text and the widths must fit
    // what is printed.
    std::vector<PortEntry> shown = ports;
    // The starting widths are the lengths of the headings PORT and DEVICE.
    std::size_t nameWidth = 4, pathWidth = 6;
    for (PortEntry& p : shown) {
        p.name = Printable(p.name);
        p.path = Printable(p.path);
        p.state = Printable(p.state);
        for (std::string& d : p.details) d = Printable(d);
        nameWidth = std::max(nameWidth, p.name.size());
        pathWidth = std::max(pathWidth, p.path.size());
    }
    auto pad = [](std::string s, std::size_t width) {
        s.resize(std::max(s.size(), width), ' ');
        return s;
    };
    std::string out = pad("PORT", nameWidth) + "  " + pad("DEVICE", pathWidth) + "  STATE\n";
    std::size_t free = 0;
    for (const PortEntry& p : shown) {
        out += pad(p.name, nameWidth) + "  " + pad(p.path, pathWidth) + "  " + p.state + "\n";
        // The 2 is the gap between columns, so details line up under DEVICE.
        for (const std::string& d : p.details) out += pad("", nameWidth + 2) + d + "\n";
        if (p.free) ++free;
    }
    out += std::to_string(ports.size()) + (ports.size() == 1 ? " port, " : " ports, ") +
           std::to_string(free) + " free\n";
    return out;
}

}  // namespace cli
