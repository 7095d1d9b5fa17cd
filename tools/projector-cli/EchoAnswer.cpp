#include "tools/projector-cli/EchoAnswer.h"

namespace cli {

std::optional<std::string> AnswerAfterEcho(std::string_view sent, std::string_view received) {
    static constexpr std::string_view kPrompt{">\0", 2};
    std::size_t echoed = 0, i = 0;
    std::string answer;
    while (i < received.size() && echoed < sent.size()) {
        if (received[i] == sent[echoed]) {
            ++echoed, ++i;
        } else if (received.substr(i).starts_with(kPrompt)) {
            i += kPrompt.size();  // the prompt between the echoed bytes
        } else if (echoed == 0 && i == 0) {
            return std::string(received);  // a peer without echo: all of it answers
        } else {
            return std::nullopt;  // not the echo of this command
        }
    }
    if (echoed < sent.size() || i == received.size()) return std::nullopt;
    return std::string(received.substr(i));
}

}  // namespace cli
