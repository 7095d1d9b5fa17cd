// Line settings through SetCommState on a pseudo-terminal, as a program sets
// them. A refused setting must leave the line exactly as it was: the
// control block GetCommState gives and the terminal's own settings. An
// accepted setting must read back as asked (SetCommState compares what the
// device took); the first one that does not is told and fails the run.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/check.h"
#include "platform/win32/win32.h"

namespace {

struct Line {
    int master = -1;
    int peek = -1;  // a second descriptor of the device side, for tcgetattr
    HANDLE port = INVALID_HANDLE_VALUE;
};

Line& TheLine() {
    static Line line = [] {
        Line l;
        l.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (l.master < 0 || grantpt(l.master) != 0 || unlockpt(l.master) != 0) std::abort();
        const char* name = ptsname(l.master);
        FUZZ_CHECK(name != nullptr);
        l.port = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
        FUZZ_CHECK(l.port != INVALID_HANDLE_VALUE);
        l.peek = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        FUZZ_CHECK(l.peek >= 0);
        return l;
    }();
    return line;
}

// The fields SetCommState sets.
bool SameSettings(const DCB& a, const DCB& b) {
    return a.BaudRate == b.BaudRate && a.ByteSize == b.ByteSize && a.Parity == b.Parity &&
           a.StopBits == b.StopBits && a.fOutxCtsFlow == b.fOutxCtsFlow &&
           a.fRtsControl == b.fRtsControl && a.fDtrControl == b.fDtrControl && a.fOutX == b.fOutX &&
           a.fInX == b.fInX && a.XonChar == b.XonChar && a.XoffChar == b.XoffChar;
}

bool SameTermios(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

constexpr DWORD kSpeeds[] = {110,    300,    600,     1200,    2400,    4800,    9600,   14400,
                             19200,  38400,  57600,   115200,  128000,  230400,  256000, 460800,
                             500000, 921600, 1000000, 1500000, 3000000, 4000000, 0,      7};

unsigned long g_accepted = 0, g_refused = 0, g_notTaken = 0;
std::string g_firstNotTaken;

void Tell() {
    std::fprintf(stderr,
                 "dcb_pty: %lu accepted, %lu refused, %lu accepted but read back otherwise%s%s\n",
                 g_accepted, g_refused, g_notTaken, g_notTaken ? " (first: " : "",
                 g_notTaken ? (g_firstNotTaken + ")").c_str() : "");
}

std::string Describe(const DCB& d) {
    char s[160];
    std::snprintf(s, sizeof s,
                  "%lu baud, %u bits, parity %u, stop %u, cts %u, rts %u, dtr %u, x %u/%u",
                  static_cast<unsigned long>(d.BaudRate), d.ByteSize, d.Parity, d.StopBits,
                  d.fOutxCtsFlow, d.fRtsControl, d.fDtrControl, d.fOutX, d.fInX);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TheLine();
    std::atexit(Tell);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Line& line = TheLine();
    fuzz::Input in(data, size);
    // One or more settings in a row, each from the line the last one left.
    while (!in.Empty()) {
        DCB before{};
        before.DCBlength = sizeof before;
        FUZZ_CHECK(GetCommState(line.port, &before));
        termios tBefore{};
        FUZZ_CHECK(tcgetattr(line.peek, &tBefore) == 0);

        DCB want = before;
        const std::uint8_t pick = in.Byte();
        want.BaudRate =
            pick < 2 * std::size(kSpeeds) ? kSpeeds[pick % std::size(kSpeeds)] : in.U32();
        want.ByteSize = static_cast<BYTE>(4 + in.Byte() % 6);
        want.Parity = static_cast<BYTE>(in.Byte() % 6);
        want.StopBits = static_cast<BYTE>(in.Byte() % 4);
        const std::uint8_t flags = in.Byte();
        want.fOutxCtsFlow = flags & 1;
        want.fRtsControl = (flags >> 1) & 3;
        want.fDtrControl = (flags >> 3) & 3;
        want.fOutX = (flags >> 5) & 1;
        want.fInX = (flags >> 6) & 1;
        if (flags & 0x80) {
            want.XonChar = static_cast<char>(in.Byte());
            want.XoffChar = static_cast<char>(in.Byte());
        }

        SetLastError(0);
        const BOOL ok = SetCommState(line.port, &want);
        const DWORD error = GetLastError();
        DCB after{};
        after.DCBlength = sizeof after;
        FUZZ_CHECK(GetCommState(line.port, &after));
        termios tAfter{};
        FUZZ_CHECK(tcgetattr(line.peek, &tAfter) == 0);
        if (!ok) {
            ++g_refused;
            FUZZ_CHECK(error == ERROR_INVALID_PARAMETER);
            FUZZ_CHECK(SameSettings(after, before));
            FUZZ_CHECK(SameTermios(tAfter, tBefore));
            continue;
        }
        ++g_accepted;
        // Whatever was asked, the line stays raw.
        FUZZ_CHECK((tAfter.c_lflag & (ICANON | ECHO | ISIG)) == 0);
        DCB asked = want;
        if (asked.StopBits == ONE5STOPBITS) asked.StopBits = TWOSTOPBITS;  // termios has 1 or 2
        if (asked.fRtsControl == RTS_CONTROL_HANDSHAKE || asked.fOutxCtsFlow) {
            asked.fOutxCtsFlow = 1;
            asked.fRtsControl = RTS_CONTROL_HANDSHAKE;
        }
        // A pty has no modem lines: DTR and RTS read back as the layer
        // reports a line without them.
        asked.fDtrControl = after.fDtrControl;
        if (asked.fRtsControl != RTS_CONTROL_HANDSHAKE) asked.fRtsControl = after.fRtsControl;
        if (!SameSettings(after, asked)) {
            if (g_notTaken++ == 0)
                g_firstNotTaken = "asked " + Describe(want) + "; read back " + Describe(after);
            Tell();
            FUZZ_CHECK(false);
        }
    }
    return 0;
}
