// What a port name leads to and whether the serial link's open would take it
// now, or why not, in words: the look that projector-cli's port list and its
// open failures use, and the console's error box. One source per platform
// (PortState_linux.cpp: the port map, the device file, sysfs and /proc;
// PortState_win32.cpp: the system's own open and its error text).
#pragma once

#include <string>
#include <string_view>

namespace ports {

struct TPortState {
    std::string path;   // the device the name stands for
    bool free = false;  // it could be opened now
    std::string state;  // "free", or why not, in words
    // Windows: the open's system error code (0 when it opened); Linux: 0.
    unsigned long error = 0;
};

// Looks without touching: no setting of the device is changed and none of its
// pending input is taken or discarded, also of a terminal that a program
// without our lock holds.
TPortState InspectPort(const std::string& name);

// Why the link's open of name just failed, as one printable line: the state
// InspectPort finds for it now.
std::string OpenFailureReason(const std::string& name);

// Text as it may go to a terminal or a box: control characters (C0, DEL, C1)
// and bytes that are no UTF-8 become "\xHH" (one per byte), so that no text
// can fake a line or send the terminal a control sequence; the rest, Cyrillic
// included, stays as it is.
std::string Printable(std::string_view text);

// The n of "COMn" or "\\.\COMn" (any case, 1 to 255, no leading zero) as
// the port map reads it; 0 for any other name. Linux only.
int PortMapNumber(std::string_view name);

}  // namespace ports
