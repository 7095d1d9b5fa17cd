// The Telnet codec of the network ports: see telnet.h.
#include "platform/win32/src/telnet.h"

namespace win32impl {

// Runs a state machine one byte at a time. state_, verb_, sb_ and sbOverlong_ outlive the call, so
// a sequence cut off at the end of one buffer resumes with the next. Results are appended to data
// and events, and their order relative to each other is not kept. binary_ changes only through
// SetBinary, so a BINARY negotiation found in this buffer cannot affect the CR rule before the
// next call.
void TelnetDecoder::Decode(const std::uint8_t* in, std::size_t n, std::vector<std::uint8_t>& data,
                           std::vector<TelnetEvent>& events) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t c = in[i];
        switch (state_) {
        case State::Cr:
            state_ = State::Data;
            // The CR itself was stored when it arrived, so only the NUL is dropped here: 13 0 65
            // gives 13 65. Any other byte, IAC included, is handled as in Data.
            if (c == 0) break;  // CR NUL is a plain CR
            [[fallthrough]];
        case State::Data:
            if (c == kIac) {
                state_ = State::Iac;
            } else {
                data.push_back(c);
                if (c == '\r' && !binary_) state_ = State::Cr;
            }
            break;
        case State::Iac:
            if (c == kIac) {
                data.push_back(kIac);
                state_ = State::Data;
            } else if (c >= kWill) {
                // 255 was handled above, so this range is exactly the four verbs 251 to 254, which
                // are followed by an option byte.
                verb_ = c;
                state_ = State::Verb;
            } else if (c == kSb) {
                sb_.clear();
                sbOverlong_ = false;
                state_ = State::Sb;
            } else {
                state_ = State::Data;  // NOP, GA, DM, BRK, ...: nothing for the line
            }
            break;
        case State::Verb:
            events.push_back({TelnetEvent::Negotiation, verb_, c, {}});
            state_ = State::Data;
            break;
        case State::Sb:
            if (c == kIac) {
                state_ = State::SbIac;
            } else if (sb_.size() < kMaxSubnegotiation) {
                sb_.push_back(c);
            } else {
                // The bytes are still consumed up to IAC SE, so the rest of the message does not
                // leak into data.
                sbOverlong_ = true;
            }
            break;
        case State::SbIac:
            if (c == kIac) {
                if (sb_.size() < kMaxSubnegotiation) {
                    sb_.push_back(kIac);
                } else {
                    sbOverlong_ = true;
                }
                state_ = State::Sb;
            } else if (c == kSe) {
                // IAC SB IAC SE leaves sb_ empty, and front() needs the option byte. That byte
                // counts towards the limit of 64, so a payload has at most 63 bytes.
                if (!sbOverlong_ && !sb_.empty()) {
                    TelnetEvent e{TelnetEvent::Subnegotiation, 0, sb_.front(), {}};
                    e.payload.assign(sb_.begin() + 1, sb_.end());
                    events.push_back(std::move(e));
                }
                sb_.clear();
                state_ = State::Data;
            } else {
                // IAC and a command inside a subnegotiation: a broken
                // peer; the subnegotiation ends there, unused.
                sb_.clear();
                state_ = State::Data;
            }
            break;
        }
    }
}

void TelnetEscape(const std::uint8_t* in, std::size_t n, bool binary,
                  std::vector<std::uint8_t>& out) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t c = in[i];
        if (c == kIac) out.push_back(kIac);
        out.push_back(c);
        // The test for the last byte comes first and keeps in[i + 1] inside the buffer. Without
        // binary, 13 65 becomes 13 0 65, while 13 10 stays as it is.
        if (!binary && c == '\r' && (i + 1 == n || in[i + 1] != '\n')) out.push_back(0);
    }
}

std::vector<std::uint8_t> ComPortMessage(std::uint8_t command,
                                         const std::vector<std::uint8_t>& value) {
    // The command goes out unescaped, which holds for the ComPortCommand values 1 to 12. Command 1
    // with the value 255 gives 255 250 44 1 255 255 255 240.
    std::vector<std::uint8_t> out{kIac, kSb, kOptComPort, command};
    for (std::uint8_t b : value) {
        if (b == kIac) out.push_back(kIac);
        out.push_back(b);
    }
    out.push_back(kIac);
    out.push_back(kSe);
    return out;
}

bool TelnetOptions::WeOffer(std::uint8_t option) {
    return option == kOptBinary || option == kOptSga || option == kOptComPort;
}

bool TelnetOptions::WeAsk(std::uint8_t option) { return option == kOptBinary || option == kOptSga; }

// The pending flags set here let Receive tell an answer from a new request. On a fresh object this
// makes five requests, 15 bytes; options already on or still pending are skipped, so a repeated
// call asks again only for what was refused.
std::vector<std::uint8_t> TelnetOptions::Start() {
    std::vector<std::uint8_t> out;
    for (std::uint8_t option : {kOptBinary, kOptSga, kOptComPort}) {
        State& s = states_[option];
        if (!s.local && !s.localPending) {
            s.localPending = true;
            out.insert(out.end(), {kIac, kWill, option});
        }
        if (WeAsk(option) && !s.remote && !s.remotePending) {
            s.remotePending = true;
            out.insert(out.end(), {kIac, kDo, option});
        }
    }
    return out;
}

void TelnetOptions::Receive(std::uint8_t verb, std::uint8_t option,
                            std::vector<std::uint8_t>& out) {
    State& s = states_[option];
    switch (verb) {
    case kDo:
        // This DO answers our own WILL, so nothing is sent back.
        if (s.localPending) {
            s.localPending = false;
            s.localAnswered = true;
            s.local = true;
        } else if (!s.local) {
            if (WeOffer(option)) {
                s.local = true;
                out.insert(out.end(), {kIac, kWill, option});
            } else {
                out.insert(out.end(), {kIac, kWont, option});
            }
        }
        break;
    case kDont:
        if (s.localPending) {
            s.localPending = false;
            s.localAnswered = true;
        } else if (s.local) {
            // Confirmed only if the option was on; a DONT for one that is already off stays
            // silent, or both sides could answer each other forever.
            out.insert(out.end(), {kIac, kWont, option});
        }
        s.local = false;
        break;
    // Mirrors the DO and DONT cases for the peer's side, with separate flags, so an option can be
    // on in one direction only.
    case kWill:
        if (s.remotePending) {
            s.remotePending = false;
            s.remoteAnswered = true;
            s.remote = true;
        } else if (!s.remote) {
            if (WeAsk(option)) {
                s.remote = true;
                out.insert(out.end(), {kIac, kDo, option});
            } else {
                out.insert(out.end(), {kIac, kDont, option});
            }
        }
        break;
    case kWont:
        if (s.remotePending) {
            s.remotePending = false;
            s.remoteAnswered = true;
        } else if (s.remote) {
            out.insert(out.end(), {kIac, kDont, option});
        }
        s.remote = false;
        break;
    default:
        break;
    }
}

std::optional<ComPortReply> ParseComPortReply(const TelnetEvent& event) {
    // The empty test must precede payload[0]. Values up to 100 are not server answers; 107 gives
    // command 7, and the value may be empty.
    if (event.kind != TelnetEvent::Subnegotiation || event.option != kOptComPort ||
        event.payload.empty() || event.payload[0] <= kServerOffset)
        return std::nullopt;
    ComPortReply reply{static_cast<std::uint8_t>(event.payload[0] - kServerOffset), {}};
    reply.value.assign(event.payload.begin() + 1, event.payload.end());
    return reply;
}

}  // namespace win32impl
