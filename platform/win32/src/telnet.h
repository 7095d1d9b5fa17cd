// Internal to the layer: the Telnet byte stream (RFC 854/855) with the
// options a serial line over the network uses: BINARY (856), SUPPRESS-GO-AHEAD
// (858) and COM-PORT-OPTION (RFC 2217). Pure codec, no I/O: the network
// port (net_port.cpp) feeds it what the socket gives and sends what it makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace win32impl {

inline constexpr std::uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251;
inline constexpr std::uint8_t kSb = 250, kSe = 240;
inline constexpr std::uint8_t kOptBinary = 0, kOptSga = 3, kOptComPort = 44;

// RFC 2217 commands, client to server; the server answers with the same
// command plus 100.
enum ComPortCommand : std::uint8_t {
    kSetBaudRate = 1,
    kSetDataSize = 2,
    kSetParity = 3,
    kSetStopSize = 4,
    kSetControl = 5,
    kNotifyLineState = 6,
    kNotifyModemState = 7,
    kFlowControlSuspend = 8,
    kFlowControlResume = 9,
    kSetLineStateMask = 10,
    kSetModemStateMask = 11,
    kPurgeData = 12,
};
inline constexpr std::uint8_t kServerOffset = 100;

// Line state bits of NOTIFY-LINESTATE.
inline constexpr std::uint8_t kLineOverrun = 0x02, kLineParity = 0x04, kLineFraming = 0x08,
                              kLineBreak = 0x10;

// Something other than data that the peer sent.
struct TelnetEvent {
    enum Kind { Negotiation, Subnegotiation } kind;
    std::uint8_t verb = 0;              // kWill, kWont, kDo, kDont (Negotiation)
    std::uint8_t option = 0;            // the option it is about (both kinds)
    std::vector<std::uint8_t> payload;  // after the option byte, unescaped (Subnegotiation)
    bool operator==(const TelnetEvent&) const = default;
};

// Splits a received stream into data and events. Sequences may be split
// anywhere across calls. IAC IAC is the data byte 255; other commands (NOP,
// GA, ...) are dropped; a subnegotiation longer than kMaxSubnegotiation is
// dropped whole, so a peer cannot make the decoder grow. Without BINARY in
// the receive direction, CR NUL is CR (NVT rules).
class TelnetDecoder {
public:
    static constexpr std::size_t kMaxSubnegotiation = 64;

    void SetBinary(bool binary) { binary_ = binary; }
    void Decode(const std::uint8_t* in, std::size_t n, std::vector<std::uint8_t>& data,
                std::vector<TelnetEvent>& events);

private:
    enum class State { Data, Cr, Iac, Verb, Sb, SbIac };
    State state_ = State::Data;
    bool binary_ = false;
    std::uint8_t verb_ = 0;
    bool sbOverlong_ = false;
    std::vector<std::uint8_t> sb_;
};

// Data to send: 255 doubled; without BINARY in the send direction a CR not
// followed by LF in the same call is sent as CR NUL. A CR that ends the call
// gets its NUL at once, so no write leaves a bare CR for a later one (an LF
// that comes next then follows as CR NUL LF, which decodes the same).
void TelnetEscape(const std::uint8_t* in, std::size_t n, bool binary,
                  std::vector<std::uint8_t>& out);

// IAC SB COM-PORT-OPTION command value... IAC SE, the value escaped.
std::vector<std::uint8_t> ComPortMessage(std::uint8_t command,
                                         const std::vector<std::uint8_t>& value);

// The option states of one connection and the answers they call for, with
// the loop-avoiding rules of RFC 854: an answer only where the state changes,
// none to the answer of one's own request. We offer BINARY, SGA and
// COM-PORT-OPTION, and ask the peer for BINARY and SGA; everything else is
// refused.
class TelnetOptions {
public:
    // The requests that start the negotiation.
    std::vector<std::uint8_t> Start();
    // Handles one negotiation of the peer; the answer goes to out.
    void Receive(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& out);

    // We do option (the peer said DO), it does option (it said WILL).
    bool Local(std::uint8_t option) const { return Find(option).local; }
    bool Remote(std::uint8_t option) const { return Find(option).remote; }
    // The peer answered our request about option (either way).
    bool LocalAnswered(std::uint8_t option) const { return Find(option).localAnswered; }
    bool RemoteAnswered(std::uint8_t option) const { return Find(option).remoteAnswered; }

private:
    struct State {
        bool local = false, remote = false;
        bool localPending = false, remotePending = false;
        bool localAnswered = false, remoteAnswered = false;
    };
    static bool WeOffer(std::uint8_t option);
    static bool WeAsk(std::uint8_t option);
    const State& Find(std::uint8_t option) const { return states_[option]; }
    State states_[256];
};

// A server's answer to a COM-PORT-OPTION command: the command (without the
// offset of 100) and its value, or nothing when the payload is not one.
struct ComPortReply {
    std::uint8_t command;
    std::vector<std::uint8_t> value;
};
std::optional<ComPortReply> ParseComPortReply(const TelnetEvent& event);

}  // namespace win32impl
