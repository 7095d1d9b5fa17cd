// The COM port option's line settings: see com_port.h.
#include "platform/win32/src/com_port.h"

#include <utility>

namespace win32impl {

namespace {

constexpr BYTE kMinDataBits = 5, kMaxDataBits = 8;

// Either direction is enough: CTS output flow or an RTS handshake alone counts as hardware flow
// control.
bool HardwareFlow(const DCB& dcb) {
    return dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE;
}

// The one byte of an answer, or nothing when it is not one byte.
std::optional<std::uint8_t> OneByte(const std::optional<std::vector<std::uint8_t>>& answer) {
    if (!answer || answer->size() != 1) return std::nullopt;
    return answer->front();
}

}  // namespace

bool LineCanHave(const DCB& dcb) {
    // Equal XON and XOFF characters matter only when fOutX or fInX uses them.
    return dcb.BaudRate != 0 && dcb.ByteSize >= kMinDataBits && dcb.ByteSize <= kMaxDataBits &&
           dcb.Parity <= SPACEPARITY && dcb.StopBits <= TWOSTOPBITS &&
           !((dcb.fOutX || dcb.fInX) && dcb.XonChar == dcb.XoffChar);
}

std::vector<std::uint8_t> BaudRateValue(DWORD baudRate) {
    // Most significant byte first: 9600 is 0x2580 and gives 00 00 25 80.
    return {static_cast<std::uint8_t>(baudRate >> 24), static_cast<std::uint8_t>(baudRate >> 16),
            static_cast<std::uint8_t>(baudRate >> 8), static_cast<std::uint8_t>(baudRate)};
}

std::uint8_t ParityValue(BYTE parity) {
    switch (parity) {
    case ODDPARITY:
        return kParityOdd;
    case EVENPARITY:
        return kParityEven;
    case MARKPARITY:
        return kParityMark;
    case SPACEPARITY:
        return kParitySpace;
    default:
        // NOPARITY ends here, and so would a value out of range, which LineCanHave refuses.
        return kParityNone;
    }
}

std::uint8_t StopSizeValue(BYTE stopBits) {
    switch (stopBits) {
    case TWOSTOPBITS:
        return kStopTwo;
    case ONE5STOPBITS:
        return kStopOneAndHalf;
    default:
        return kStopOne;
    }
}

std::uint8_t FlowControlValue(const DCB& dcb) {
    // A single flow control value is sent, so hardware wins when the DCB asks for XON/XOFF as
    // well.
    if (HardwareFlow(dcb)) return kFlowHardware;
    return dcb.fOutX || dcb.fInX ? kFlowXonXoff : kFlowNone;
}

std::optional<std::uint8_t> DtrValue(const DCB& dcb) {
    if (dcb.fDtrControl == DTR_CONTROL_ENABLE) return kDtrOn;
    if (dcb.fDtrControl == DTR_CONTROL_DISABLE) return kDtrOff;
    // DTR_CONTROL_HANDSHAKE gives no value, so no DTR command is sent.
    return std::nullopt;
}

std::optional<std::uint8_t> RtsValue(const DCB& dcb) {
    // Checked first, because with CTS flow fRtsControl may still say enable or disable, and an RTS
    // command would then interfere with the server's handshake.
    if (HardwareFlow(dcb)) return std::nullopt;
    if (dcb.fRtsControl == RTS_CONTROL_ENABLE) return kRtsOn;
    if (dcb.fRtsControl == RTS_CONTROL_DISABLE) return kRtsOff;
    return std::nullopt;
}

ComPortSettings ComPortSettingsOf(const DCB& dcb) {
    ComPortSettings s{{{
                          {kSetBaudRate, BaudRateValue(dcb.BaudRate)},
                          {kSetDataSize, {dcb.ByteSize}},
                          {kSetParity, {ParityValue(dcb.Parity)}},
                          {kSetStopSize, {StopSizeValue(dcb.StopBits)}},
                      }},
                      {{kSetControl, {FlowControlValue(dcb)}}}};
    // Lines without a value are skipped: DTR enabled with an RTS handshake gives the control
    // values 3, 8.
    for (const auto line : {DtrValue(dcb), RtsValue(dcb)})
        if (line) s.control.push_back({kSetControl, {*line}});
    return s;
}

void ApplyComPortAnswers(const ComPortAnswers& answers, DCB& dcb) {
    // Each byte is widened to DWORD before its shift, since a byte promoted to int could overflow
    // at 24 bits. A value of any other length leaves BaudRate alone.
    if (const auto& v = answers[kSetBaudRate]; v && v->size() == 4)
        dcb.BaudRate =
            (DWORD{(*v)[0]} << 24) | (DWORD{(*v)[1]} << 16) | (DWORD{(*v)[2]} << 8) | (*v)[3];
    // The range check keeps an answer such as 0 from replacing ByteSize.
    if (const auto size = OneByte(answers[kSetDataSize]);
        size && *size >= kMinDataBits && *size <= kMaxDataBits)
        dcb.ByteSize = *size;
    if (const auto parity = OneByte(answers[kSetParity])) {
        static constexpr std::array<std::pair<std::uint8_t, BYTE>, 5> kParities = {{
            {kParityNone, NOPARITY},
            {kParityOdd, ODDPARITY},
            {kParityEven, EVENPARITY},
            {kParityMark, MARKPARITY},
            {kParitySpace, SPACEPARITY},
        }};
        // An unknown value matches no pair, so Parity and fParity both stay as they were and never
        // disagree through this loop.
        for (const auto& [value, setting] : kParities)
            if (*parity == value) {
                dcb.Parity = setting;
                dcb.fParity = setting != NOPARITY;
            }
    }
    if (const auto stop = OneByte(answers[kSetStopSize])) {
        // The two numberings differ, so each value is mapped by name; an unknown one passes all
        // three tests and changes nothing.
        if (*stop == kStopOne) dcb.StopBits = ONESTOPBIT;
        if (*stop == kStopTwo) dcb.StopBits = TWOSTOPBITS;
        if (*stop == kStopOneAndHalf) dcb.StopBits = ONE5STOPBITS;
    }
}

}  // namespace win32impl
