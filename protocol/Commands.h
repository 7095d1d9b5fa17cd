// The projector's commands as the console's command box lists them, and the
// queries among them that tell the projector's state. One list for the
// console and projector-cli.
#pragma once

#include <array>
#include <string_view>

namespace protocol {

// The 45 commands of the command box, in list order.
inline constexpr const char* kCommands[45] = {
    "*pow=on#",   "*pow=off#",   "*pow=?#",   "*sour=RGB#",   "*sour=RGB2#",  "*sour=hdmi#",
    "*sour=vid#", "*sour=svid#", "*sour=?#",  "*mute=on#",    "*mute=off#",   "*mute=?#",
    "*vol=+#",    "*vol=-#",     "*vol=?#",   "*con=+#",      "*con=-#",      "*con=?#",
    "*bri=+#",    "*bri=-#",     "*bri=?#",   "*asp=4:3#",    "*asp=16:9#",   "*asp=AUTO#",
    "*asp=REAL#", "*asp=FULL#",  "*ltim=?#",  "*lampm=lnor#", "*lampm=eco#",  "*lampm=?#",
    "*blank=on#", "*blank=off#", "*blank=?#", "*freeze=on#",  "*freeze=off#", "*freeze=?#",
    "*menu#",     "*up#",        "*down#",    "*right#",      "*left#",       "*enter#",
    "*auto#",     "*zoomI#",     "*zoomO#",
};

// One item of the projector's state: its name and the query that reads it.
// Every query but the aspect's is one of the list; the list has no aspect
// query, so it is made the same way ("*asp=?#").
struct StateItem {
    std::string_view name;   // "lamp hours"
    std::string_view query;  // "*ltim=?#"
    bool number;             // the value is a whole number
};

// Whether the list holds text as one of its commands.
constexpr bool IsListed(std::string_view text) {
    for (const char* command : kCommands)
        if (text == command) return true;
    return false;
}

// The state items in the order they are read and shown.
inline constexpr std::array<StateItem, 11> kStateItems{{
    {"power", "*pow=?#", false},
    {"source", "*sour=?#", false},
    {"volume", "*vol=?#", true},
    {"mute", "*mute=?#", false},
    {"blank", "*blank=?#", false},
    {"freeze", "*freeze=?#", false},
    {"contrast", "*con=?#", true},
    {"brightness", "*bri=?#", true},
    {"aspect", "*asp=?#", false},
    {"lamp mode", "*lampm=?#", false},
    {"lamp hours", "*ltim=?#", true},
}};

}  // namespace protocol
