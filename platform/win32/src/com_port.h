// Internal to the layer: the line settings of a DCB as the COM port option
// (RFC 2217) carries them, both ways. Pure functions, no I/O: the network
// port (net_port.cpp) sends the commands made here and gives the server's
// answers back to its caller through ApplyComPortAnswers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/win32/src/telnet.h"
#include "platform/win32/win32.h"

namespace win32impl {

// Values of SET-PARITY.
inline constexpr std::uint8_t kParityNone = 1, kParityOdd = 2, kParityEven = 3, kParityMark = 4,
                              kParitySpace = 5;
// Values of SET-STOPSIZE.
inline constexpr std::uint8_t kStopOne = 1, kStopTwo = 2, kStopOneAndHalf = 3;
// Values of SET-CONTROL: the flow control and the lines DTR and RTS.
inline constexpr std::uint8_t kFlowNone = 1, kFlowXonXoff = 2, kFlowHardware = 3;
inline constexpr std::uint8_t kDtrOn = 8, kDtrOff = 9, kRtsOn = 11, kRtsOff = 12;

// One command to the server with its value (unescaped).
struct ComPortAsk {
    std::uint8_t command;
    std::vector<std::uint8_t> value;
    bool operator==(const ComPortAsk&) const = default;
};

// What a DCB asks of the server, in the order it is sent.
struct ComPortSettings {
    // SET-BAUDRATE, SET-DATASIZE, SET-PARITY and SET-STOPSIZE: the server
    // answers each with the value it then has.
    std::array<ComPortAsk, 4> framing;
    // SET-CONTROL: the flow control, then DTR and RTS where the caller
    // drives them itself (not with DTR_CONTROL_HANDSHAKE, RTS_CONTROL_TOGGLE
    // or hardware flow control, which leaves RTS to the server).
    std::vector<ComPortAsk> control;
};

// Whether a line can have dcb's settings: a speed, 5 to 8 data bits, a
// parity and stop bits of their ranges, and with XON/XOFF flow control two
// different characters for it.
bool LineCanHave(const DCB& dcb);

// What the server is asked for a DCB that a line can have.
ComPortSettings ComPortSettingsOf(const DCB& dcb);

// Each setting by itself, as ComPortSettingsOf makes it.
std::vector<std::uint8_t> BaudRateValue(DWORD baudRate);  // 4 bytes, network order
std::uint8_t ParityValue(BYTE parity);
std::uint8_t StopSizeValue(BYTE stopBits);
std::uint8_t FlowControlValue(const DCB& dcb);
std::optional<std::uint8_t> DtrValue(const DCB& dcb);
std::optional<std::uint8_t> RtsValue(const DCB& dcb);

// The value the server last answered to each command (by command number),
// or nothing.
using ComPortAnswers = std::array<std::optional<std::vector<std::uint8_t>>, 16>;

// Puts what the server says it has into dcb: BaudRate, ByteSize, Parity
// with fParity, StopBits. An answer missing or not a value of its setting
// leaves that setting as it is.
void ApplyComPortAnswers(const ComPortAnswers& answers, DCB& dcb);

}  // namespace win32impl
