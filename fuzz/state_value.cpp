// An answer read into a state item's value (tools/projector-cli/State).
// Properties: a value is the item's own, in lower case and of its form (a
// number item's digits), and the answer holds "*WORD=VALUE#" for it; blocked
// and unsupported come only from an answer that says so and tells no value;
// an unreadable answer is kept as it came; the item's line and the reading's
// JSON are one line each, whatever the bytes.
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "protocol/Commands.h"
#include "tools/projector-cli/State.h"

namespace {

std::string Lowered(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    // The first byte: the item, and in its top bit whether the answer must
    // be bare (one the echo did not set apart).
    const std::uint8_t first = in.Byte();
    const std::size_t index = (first & 0x7F) % protocol::kStateItems.size();
    const bool exact = (first & 0x80) != 0;
    const protocol::StateItem& item = protocol::kStateItems[index];
    const std::string answer(in.Rest());
    const cli::ItemValue value = cli::ReadItemValue(item, answer, exact);
    const std::string word(item.query.substr(1, item.query.find('=') - 1));
    switch (value.kind) {
    case cli::ItemValue::Kind::Value:
        FUZZ_CHECK(!value.text.empty() && value.text != "?");
        FUZZ_CHECK(Lowered(value.text) == value.text);
        FUZZ_CHECK(value.text.find_first_of("*#= \r\n") == std::string::npos);
        if (item.number)
            FUZZ_CHECK(value.text.find_first_not_of("0123456789") == std::string::npos);
        FUZZ_CHECK(Lowered(answer).find("*" + word + "=" + value.text + "#") != std::string::npos);
        if (exact) FUZZ_CHECK(answer.ends_with("#\r\n"));
        break;
    case cli::ItemValue::Kind::Blocked:
        FUZZ_CHECK(answer.find("Block item") != std::string::npos && value.text.empty());
        break;
    case cli::ItemValue::Kind::Unsupported:
        FUZZ_CHECK(answer.find("Unsupported item") != std::string::npos && value.text.empty());
        break;
    case cli::ItemValue::Kind::Unreadable:
        FUZZ_CHECK(value.text == answer && !answer.empty());
        break;
    case cli::ItemValue::Kind::NoReply:
        FUZZ_CHECK(answer.empty());
        break;
    }
    cli::StateReading reading;
    reading.port = answer.substr(0, 8);
    reading.values.assign(protocol::kStateItems.size(), {});
    reading.values[index] = value;
    const std::string lines = cli::StateLines(reading);
    std::size_t breaks = 0;
    for (const char c : lines) breaks += c == '\n';
    FUZZ_CHECK(breaks == protocol::kStateItems.size());
    const std::string json = cli::StateJson(reading);
    FUZZ_CHECK(json.find('\n') == std::string::npos && json.front() == '{' && json.back() == '}');
    return 0;
}
