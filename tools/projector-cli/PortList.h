// --list: the ports the console's probe looks at (COM1 to COM32), where each
// leads, whether it could be opened now and, if not, why.
#pragma once

#include <string>
#include <vector>

namespace cli {

struct PortEntry {
    std::string name;                  // as the console lists it: COM1, \\.\COM9
    std::string path;                  // the device it stands for
    bool free = false;                 // it could be opened now
    std::string state;                 // "free", or why not, in words
    std::vector<std::string> details;  // more lines: the adapter's stable name, vendor, product
};

// The ports worth a line: those whose device is there, and those the user
// mapped (missing or not). Platform code: PortList_linux.cpp, PortList_win32.cpp.
std::vector<PortEntry> ListPorts();

// The SERIAL_PORT_MAP entries that have no effect on the list, each with why
// (the console ignores them too), so that a mistyped map is seen.
std::vector<std::string> PortMapNotes();

// The table --list prints.
std::string FormatPortList(const std::vector<PortEntry>& ports);

}  // namespace cli
