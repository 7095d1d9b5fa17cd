// Device control block <-> termios.
#include "platform/win32/src/serial_termios.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/win32/src/kernel.h"
#include "platform/win32/src/serial_speed.h"

namespace win32impl {
namespace {

struct SpeedCode {
    unsigned bps;
    speed_t code;
};

// Speeds that have a Bnnn constant; any other is set by number (BOTHER).
constexpr SpeedCode kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

bool StandardSpeed(unsigned bps, speed_t& code) {
    for (const auto& s : kSpeeds) {
        if (s.bps == bps) {
            code = s.code;
            return true;
        }
    }
    return false;
}

// The kernel's "speed given by number" code in c_cflag (BOTHER), which
// <termios.h> does not name.
constexpr tcflag_t kSpeedByNumber = 0010000;

// Puts back settings saved before a refused change.
void Restore(int fd, const termios& old, unsigned oldSpeed) {
    tcsetattr(fd, TCSANOW, &old);
    if ((old.c_cflag & CBAUD) == kSpeedByNumber && oldSpeed != 0) SetLineSpeed(fd, oldSpeed);
}

// Whether the device now has every field that WriteDcb sets: speed (within
// what a UART divisor normally misses by), byte size, parity, stop bits and
// flow control.
bool TookSettings(int fd, const DCB* dcb) {
    DCB now{};
    DWORD ignored = 0;
    if (!ReadDcb(fd, &now, ignored)) return false;
    const unsigned long long wanted = dcb->BaudRate, actual = now.BaudRate;
    const unsigned long long diff = actual > wanted ? actual - wanted : wanted - actual;
    if (actual == 0 || diff * 100 > wanted * 3) return false;
    const bool rtscts = dcb->fOutxCtsFlow || dcb->fRtsControl == RTS_CONTROL_HANDSHAKE;
    const BYTE stopBits = dcb->StopBits == ONESTOPBIT ? ONESTOPBIT : TWOSTOPBITS;
    return now.ByteSize == dcb->ByteSize && now.Parity == dcb->Parity && now.StopBits == stopBits &&
           (now.fOutxCtsFlow != 0) == rtscts && (now.fOutX != 0) == (dcb->fOutX != 0) &&
           (now.fInX != 0) == (dcb->fInX != 0) && now.XonChar == dcb->XonChar &&
           now.XoffChar == dcb->XoffChar;
}

// The character frame, hardware flow control and XON/XOFF of dcb, in t.
void SetFrame(const DCB& dcb, termios& t) {
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= kSizes[dcb.ByteSize - 5];
    switch (dcb.Parity) {
    case ODDPARITY:
        t.c_cflag |= PARENB | PARODD;
        break;
    case EVENPARITY:
        t.c_cflag |= PARENB;
        break;
    case MARKPARITY:
        t.c_cflag |= PARENB | CMSPAR | PARODD;
        break;
    case SPACEPARITY:
        t.c_cflag |= PARENB | CMSPAR;
        break;
    default:
        break;
    }
    // One and a half stop bits exist only for 5-bit characters; termios has
    // one or two, so 1.5 becomes 2.
    if (dcb.StopBits != ONESTOPBIT) t.c_cflag |= CSTOPB;
    if (dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) t.c_cflag |= CRTSCTS;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
    if (dcb.fOutX) t.c_iflag |= IXON;
    if (dcb.fInX) t.c_iflag |= IXOFF;
    t.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
    t.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
}

// Modem lines: honoured where the device has them (a pty has none).
void SetModemLines(int fd, const DCB& dcb) {
    int bits = TIOCM_DTR;
    if (dcb.fDtrControl == DTR_CONTROL_ENABLE) ioctl(fd, TIOCMBIS, &bits);
    if (dcb.fDtrControl == DTR_CONTROL_DISABLE) ioctl(fd, TIOCMBIC, &bits);
    bits = TIOCM_RTS;
    if (dcb.fRtsControl == RTS_CONTROL_ENABLE) ioctl(fd, TIOCMBIS, &bits);
    if (dcb.fRtsControl == RTS_CONTROL_DISABLE) ioctl(fd, TIOCMBIC, &bits);
}

}  // namespace

bool MakeRaw(int fd, bool markErrors) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    // No input or output processing, no echo, no signals. Where asked,
    // parity checking is on and errors are marked in the data (PARMRK), a
    // break too (neither IGNBRK nor BRKINT), so line errors can be reported.
    // Size, parity, stop bits, hardware flow control and speed are kept;
    // software flow control, which the kernel enables for text terminals,
    // is switched off.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | IMAXBEL | IUCLC);
    if (markErrors) {
        t.c_iflag |= INPCK | PARMRK;
    } else {
        t.c_iflag &= ~static_cast<tcflag_t>(INPCK | PARMRK);
    }
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN |
                                        NOFLSH | TOSTOP);
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

bool TakeTerminal(int fd) { return ioctl(fd, TIOCEXCL) == 0; }

void ReleaseTerminal(int fd) {
    // The mode belongs to the terminal, not to the descriptor: a pty slave
    // keeps it after its last close while its master is open.
    ioctl(fd, TIOCNXCL);
    ::close(fd);
}

bool ReadDcb(int fd, DCB* dcb, DWORD& error) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        error = ErrorFromErrno(errno);
        return false;
    }
    *dcb = DCB{};
    dcb->DCBlength = sizeof(DCB);
    dcb->BaudRate = GetLineSpeed(fd);
    dcb->fBinary = 1;
    switch (t.c_cflag & CSIZE) {
    case CS5:
        dcb->ByteSize = 5;
        break;
    case CS6:
        dcb->ByteSize = 6;
        break;
    case CS7:
        dcb->ByteSize = 7;
        break;
    default:
        dcb->ByteSize = 8;
        break;
    }
    if (!(t.c_cflag & PARENB)) {
        dcb->Parity = NOPARITY;
    } else if (t.c_cflag & CMSPAR) {
        dcb->Parity = (t.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    } else {
        dcb->Parity = (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    }
    dcb->fParity = (t.c_cflag & PARENB) ? 1 : 0;
    dcb->StopBits = (t.c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
    const bool rtscts = (t.c_cflag & CRTSCTS) != 0;
    dcb->fOutxCtsFlow = rtscts ? 1 : 0;
    dcb->fRtsControl = rtscts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    dcb->fDtrControl = DTR_CONTROL_ENABLE;
    int lines = 0;
    if (ioctl(fd, TIOCMGET, &lines) == 0) {
        if (!(lines & TIOCM_DTR)) dcb->fDtrControl = DTR_CONTROL_DISABLE;
        if (!rtscts && !(lines & TIOCM_RTS)) dcb->fRtsControl = RTS_CONTROL_DISABLE;
    }
    dcb->fOutX = (t.c_iflag & IXON) ? 1 : 0;
    dcb->fInX = (t.c_iflag & IXOFF) ? 1 : 0;
    dcb->fTXContinueOnXoff = 1;
    dcb->XonLim = 2048;
    dcb->XoffLim = 512;
    dcb->XonChar = static_cast<char>(t.c_cc[VSTART]);
    dcb->XoffChar = static_cast<char>(t.c_cc[VSTOP]);
    return true;
}

bool WriteDcb(int fd, const DCB* dcb, DWORD& error) {
    // Refuse what cannot be applied before touching the device: a speed of 0
    // would mean B0, which hangs up the line.
    error = ERROR_INVALID_PARAMETER;
    if (dcb->BaudRate == 0 || dcb->ByteSize < 5 || dcb->ByteSize > 8 || dcb->Parity > SPACEPARITY ||
        dcb->StopBits > TWOSTOPBITS)
        return false;
    if ((dcb->fOutX || dcb->fInX) && dcb->XonChar == dcb->XoffChar) return false;

    termios old{};
    if (tcgetattr(fd, &old) != 0) {
        error = ErrorFromErrno(errno);
        return false;
    }
    const unsigned oldSpeed = GetLineSpeed(fd);
    termios t = old;

    SetFrame(*dcb, t);

    speed_t code;
    const bool standard = StandardSpeed(dcb->BaudRate, code);
    if (standard) {
        cfsetispeed(&t, code);
        cfsetospeed(&t, code);
    }
    // A refused change puts back what the device had.
    const auto refuse = [&](DWORD reason) {
        error = reason;
        Restore(fd, old, oldSpeed);
        return false;
    };
    const auto refusal = [] {
        return errno == EINVAL ? ERROR_INVALID_PARAMETER : ErrorFromErrno(errno);
    };
    if (tcsetattr(fd, TCSANOW, &t) != 0) return refuse(refusal());
    if (!standard && !SetLineSpeed(fd, dcb->BaudRate)) return refuse(refusal());
    // A driver may store other settings than asked for without an error (a
    // pty keeps 8 data bits and no parity whatever it is given): read them
    // back, and refuse the block when the device did not take it.
    if (!TookSettings(fd, dcb)) return refuse(ERROR_INVALID_PARAMETER);

    SetModemLines(fd, *dcb);
    return true;
}

}  // namespace win32impl
