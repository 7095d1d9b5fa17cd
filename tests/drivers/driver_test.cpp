// What differs between drivers: the line settings each takes and refuses,
// and a BREAK from the far end. Inside the drivers bench BENCH_DRIVER names
// the driver behind BENCH_PORT ("8250" or "ftdi_sio") and the host plays the
// far end; in a plain build the port is a pty.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#if defined(BENCH_PEER)
#include "tests/drivers/bench.h"
#endif
#include "tests/win32/serial_fixture.h"

namespace serialtest {
namespace {

std::string Driver() {
#if defined(BENCH_PEER)
    const char* d = std::getenv("BENCH_DRIVER");
    return d ? d : "";
#else
    return "pty";
#endif
}

using DriverSettings = PortTest;
using DriverBreak = PortTest;

// Each setting and whether each driver takes it. A pty takes any speed but
// keeps neither data bits other than 8 nor parity.
struct SettingCase {
    const char* what;
    DWORD baud;
    BYTE byteSize, parity, stopBits;
    bool on8250, onFtdi, onPty;
};

const SettingCase kSettings[] = {
    {"115200 8N1", 115200, 8, NOPARITY, ONESTOPBIT, true, true, true},
    {"9600 8N2", 9600, 8, NOPARITY, TWOSTOPBITS, true, true, true},
    {"230400 baud", 230400, 8, NOPARITY, ONESTOPBIT, false, true, true},
    {"3000000 baud", 3000000, 8, NOPARITY, ONESTOPBIT, false, true, true},
    {"250000 baud (not in the table)", 250000, 8, NOPARITY, ONESTOPBIT, false, true, true},
    {"5 data bits", 9600, 5, NOPARITY, ONESTOPBIT, true, true, false},
    {"6 data bits", 9600, 6, NOPARITY, ONESTOPBIT, true, false, false},
    {"7 data bits, even parity", 9600, 7, EVENPARITY, ONESTOPBIT, true, true, false},
    {"odd parity", 9600, 8, ODDPARITY, ONESTOPBIT, true, true, false},
    {"mark parity", 9600, 8, MARKPARITY, ONESTOPBIT, true, true, false},
    {"space parity", 9600, 8, SPACEPARITY, ONESTOPBIT, true, true, false},
};

// A taken setting reads back as set; a refused one fails with
// ERROR_INVALID_PARAMETER and leaves the earlier settings and the line as
// they were.
TEST_F(DriverSettings, TakenReadBackAndRefusedKeepTheEarlierOnes) {
    const std::string driver = Driver();
    ASSERT_TRUE(driver == "8250" || driver == "ftdi_sio" || driver == "pty")
        << "BENCH_DRIVER=" << driver;
    for (const SettingCase& c : kSettings) {
        SCOPED_TRACE(c.what);
        DCB base{};
        ASSERT_TRUE(GetCommState(port_, &base));
        base.BaudRate = 38400;
        base.ByteSize = 8;
        base.Parity = NOPARITY;
        base.StopBits = ONESTOPBIT;
        ASSERT_TRUE(SetCommState(port_, &base)) << "error " << GetLastError();

        DCB dcb = base;
        dcb.BaudRate = c.baud;
        dcb.ByteSize = c.byteSize;
        dcb.Parity = c.parity;
        dcb.fParity = c.parity != NOPARITY;
        dcb.StopBits = c.stopBits;
        const bool taken = driver == "8250" ? c.on8250 : driver == "ftdi_sio" ? c.onFtdi : c.onPty;
        const BOOL ok = SetCommState(port_, &dcb);
        const DWORD error = GetLastError();
        DCB back{};
        ASSERT_TRUE(GetCommState(port_, &back));
        if (taken) {
            EXPECT_TRUE(ok) << "refused, error " << error;
            EXPECT_EQ(back.BaudRate, c.baud);
            EXPECT_EQ(back.ByteSize, c.byteSize);
            EXPECT_EQ(back.Parity, c.parity);
            EXPECT_EQ(back.StopBits, c.stopBits);
        } else {
            EXPECT_FALSE(ok) << "taken";
            EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            EXPECT_EQ(back.BaudRate, 38400u);
            EXPECT_EQ(back.ByteSize, 8);
            EXPECT_EQ(back.Parity, NOPARITY);
            EXPECT_EQ(back.StopBits, ONESTOPBIT);
            // The line still carries data both ways at the earlier settings.
            Overlapped op;
            DWORD n = 0;
            if (!WriteFile(port_, "alive", 5, &n, &op.ov)) {
                ASSERT_EQ(Finish(op), 5);
            }
            EXPECT_EQ(pty_.Read(5, std::chrono::seconds(5)), "alive");
        }
    }
}

// Which drivers keep the error counters (TIOCGICOUNT) that the layer reads
// for line errors: the 8250 and ftdi_sio do, a pty does not.
TEST_F(DriverSettings, ErrorCountersAreKeptByRealDriversOnly) {
    const int fd = open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    serial_icounter_struct c{};
    const bool kept = ioctl(fd, TIOCGICOUNT, &c) == 0;
    close(fd);
    EXPECT_EQ(kept, Driver() != "pty") << Driver();
}

// A write four times the driver's transmit buffer completes whole and in
// order, whether it went pending or not (QEMU paces neither device, so
// both drivers may take it at once).
TEST_F(DriverSettings, LargeWriteCompletesWholeAfterThePeerDrains) {
    std::string data(16 * 1024, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    Overlapped op;
    DWORD n = 0;
    const BOOL atOnce = WriteFile(port_, data.data(), static_cast<DWORD>(data.size()), &n, &op.ov);
    if (!atOnce) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    const std::string received = pty_.Read(data.size(), std::chrono::seconds(30));
    if (!atOnce) {
        EXPECT_EQ(Finish(op), static_cast<long>(data.size()));
    } else {
        EXPECT_EQ(n, data.size());
    }
    EXPECT_TRUE(received == data) << "received " << received.size() << " bytes";
}

#if defined(BENCH_PEER)  // the host sends the BREAK
std::string Hex(std::string_view data) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : data) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// A BREAK in the middle of a reply, as a 16550 reports it: a 0 byte in the
// data, CE_BREAK in ClearCommError, EV_BREAK and no EV_ERR; nothing else of
// the data lost or reordered. QEMU brings a BREAK to the 16550 only.
TEST_F(DriverBreak, BreakMidReplyIsAZeroByteCeBreakAndNoEvErr) {
    if (Driver() != "8250") GTEST_SKIP() << "no BREAK reaches " << Driver();
    SetTimeouts(100);
    ASSERT_TRUE(SetCommMask(port_, EV_ERR | EV_BREAK));
    DWORD mask = 0;
    Overlapped wait;
    const BOOL atOnce = WaitCommEvent(port_, &mask, &wait.ov);
    if (!atOnce) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }

    const std::string head = "*POW=", tail = "ON#\r";
    ASSERT_EQ(bench::Request("X " + Hex(head) + " " + Hex(tail)), "OK");
    if (!atOnce) {
        ASSERT_EQ(Finish(wait), 0);
    }
    EXPECT_EQ(mask, static_cast<DWORD>(EV_BREAK));

    // ClearCommError also takes the errors: gather them while waiting.
    DWORD errors = 0;
    ASSERT_TRUE(testutil::WaitUntil([&] {
        COMSTAT st{};
        DWORD now = 0;
        if (!ClearCommError(port_, &now, &st)) return false;
        errors |= now;
        return st.cbInQue >= head.size() + tail.size() + 1;
    }));
    char buffer[64];
    Overlapped read;
    DWORD n = 0;
    if (!ReadFile(port_, buffer, sizeof buffer, &n, &read.ov)) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        const long got = Finish(read);
        ASSERT_GE(got, 0);
        n = static_cast<DWORD>(got);
    }
    std::string data(buffer, n);
    EXPECT_EQ(std::count(data.begin(), data.end(), '\0'), 1) << Hex(data);
    std::erase(data, '\0');
    EXPECT_EQ(data, head + tail);

    EXPECT_EQ(errors, static_cast<DWORD>(CE_BREAK));
    // Reported once: the driver's break counter is the baseline now.
    ASSERT_TRUE(ClearCommError(port_, &errors, nullptr));
    EXPECT_EQ(errors, 0u);
}

#endif

}  // namespace
}  // namespace serialtest
