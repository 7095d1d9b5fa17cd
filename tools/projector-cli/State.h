// The projector's state as data: each item of protocol::kStateItems read
// from the answer to its query, shown as "NAME: VALUE" lines or as one JSON
// object.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/Commands.h"

namespace cli {

struct ItemValue {
    enum class Kind {
        Value,        // the projector told it: text holds it in lower case
        Blocked,      // "Block item": refused in the projector's present state
        Unsupported,  // "Unsupported item"
        NoReply,      // no answer came
        Unreadable,   // an answer of another form: text holds it as it came
    };
    Kind kind = Kind::NoReply;
    std::string text;
};

// The value an answer gives the item (the answer: what followed the echo of
// the query; nothing when no answer came). An answer holds the item's own
// word ("*POW=ON#" for "*pow=?#", any case), "Block item" or
// "Unsupported item", with CR LF and the prompt around it; a number item's
// value is digits only. Anything else is unreadable. With exact (an answer
// not set apart from the rest of the reply by the query's echo) only an
// answer that is nothing but one of these, CR LF and the prompt around it,
// is read; other bytes in it may be another command's.
ItemValue ReadItemValue(const protocol::StateItem& item, const std::optional<std::string>& answer,
                        bool exact = false);

struct StateReading {
    std::string port;
    std::time_t readAt = 0;         // wall-clock time the reading began
    std::vector<ItemValue> values;  // one per item of protocol::kStateItems, in order
};

// "NAME: VALUE" lines, one per item.
std::string StateLines(const StateReading& reading);
// One JSON object (no line end): "port", "read_at" (UTC, ISO 8601), then the
// items with blanks in their names as underscores; numbers as JSON numbers,
// the other values as strings.
std::string StateJson(const StateReading& reading);

// 0 when every item was answered (blocked and unsupported are answers);
// 3 when none was, or any item got no answer; 4 when an answer was
// unreadable and every item got one.
int StateStatus(const StateReading& reading);

// A one-line account of what was not answered, for a failed plan step or a
// message; empty when every item was.
std::string StateProblem(const StateReading& reading);

}  // namespace cli
