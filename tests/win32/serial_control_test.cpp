// Comm events, line errors, the device control block and time-outs of a port.
#include <thread>

#include "tests/win32/serial_fixture.h"

namespace serialtest {
namespace {

using SerialEvents = PortTest;
using SerialState = PortTest;

#if !defined(_WIN32)  // line errors come from the layer's test seam
TEST_F(SerialEvents, InjectedLineErrorReachesAPendingWaitAndClearCommError) {
    ASSERT_TRUE(SetCommMask(port_, EV_ERR));
    DWORD mask = 0;
    GetCommMask(port_, &mask);
    EXPECT_EQ(mask, static_cast<DWORD>(EV_ERR));
    Overlapped op;
    ASSERT_FALSE(WaitCommEvent(port_, &mask, &op.ov));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(op.Signalled(50));

    ASSERT_TRUE(win32ext::InjectLineError(port_, CE_FRAME | CE_OVERRUN));
    ASSERT_TRUE(op.Signalled(10000));
    DWORD n = 0;
    ASSERT_TRUE(GetOverlappedResult(port_, &op.ov, &n, FALSE));
    EXPECT_EQ(mask, static_cast<DWORD>(EV_ERR));

    DWORD errors = 0;
    ASSERT_TRUE(ClearCommError(port_, &errors, nullptr));
    EXPECT_EQ(errors, static_cast<DWORD>(CE_FRAME | CE_OVERRUN));
    ASSERT_TRUE(ClearCommError(port_, &errors, nullptr));
    EXPECT_EQ(errors, 0u);
}
#endif

#if !defined(_WIN32)  // line errors come from the layer's test seam
TEST_F(SerialEvents, ErrorBeforeTheWaitCompletesTheNextWaitAtOnce) {
    ASSERT_TRUE(SetCommMask(port_, EV_ERR));
    ASSERT_TRUE(win32ext::InjectLineError(port_, CE_RXPARITY));
    Overlapped op;
    DWORD mask = 0;
    ASSERT_TRUE(WaitCommEvent(port_, &mask, &op.ov));
    EXPECT_EQ(mask, static_cast<DWORD>(EV_ERR));
    EXPECT_TRUE(op.Signalled());
    // The event is used up; the next wait is pending again.
    Overlapped next;
    EXPECT_FALSE(WaitCommEvent(port_, &mask, &next.ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    DWORD errors = 0;
    ASSERT_TRUE(ClearCommError(port_, &errors, nullptr));
    EXPECT_EQ(errors, static_cast<DWORD>(CE_RXPARITY));
    ClosePort();
}
#endif

TEST_F(SerialEvents, NewMaskEndsThePendingWaitWithMaskZero) {
    ASSERT_TRUE(SetCommMask(port_, EV_ERR));
    DWORD mask = 0xDEAD;
    Overlapped op;
    ASSERT_FALSE(WaitCommEvent(port_, &mask, &op.ov));
    ASSERT_TRUE(SetCommMask(port_, EV_ERR));
    DWORD n = 0;
    EXPECT_TRUE(GetOverlappedResult(port_, &op.ov, &n, TRUE));  // it may end a little later
    EXPECT_EQ(mask, 0u);
#if !defined(_WIN32)  // line errors come from the layer's test seam
    // The ended wait's mask variable is not written by a later event.
    mask = 0xBEEF;
    ASSERT_TRUE(win32ext::InjectLineError(port_, CE_FRAME));
    EXPECT_EQ(mask, 0xBEEFu);
#endif
}

TEST_F(SerialEvents, ReceivedBytesFireRxcharWhenAsked) {
    ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR | EV_ERR));
    DWORD mask = 0;
    Overlapped op;
    ASSERT_FALSE(WaitCommEvent(port_, &mask, &op.ov));
    pty_.Write("z");
    ASSERT_TRUE(op.Signalled(10000));
    DWORD n = 0;
    ASSERT_TRUE(GetOverlappedResult(port_, &op.ov, &n, FALSE));
    EXPECT_EQ(mask, static_cast<DWORD>(EV_RXCHAR));
}

#if !defined(_WIN32)  // line errors come from the layer's test seam
TEST_F(SerialEvents, RefusedWaitsAndInjections) {
    DWORD mask = 0;
    Overlapped op;
    EXPECT_FALSE(WaitCommEvent(port_, &mask, &op.ov));  // no mask set
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ASSERT_TRUE(SetCommMask(port_, EV_ERR));
    EXPECT_FALSE(WaitCommEvent(port_, &mask, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ASSERT_FALSE(WaitCommEvent(port_, &mask, &op.ov));
    Overlapped second;
    DWORD mask2 = 0;
    EXPECT_FALSE(WaitCommEvent(port_, &mask2, &second.ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    EXPECT_FALSE(win32ext::InjectLineError(port_, 0x100));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(win32ext::InjectLineError(event, CE_FRAME));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(event);
    ClosePort();
}
#endif

TEST_F(SerialEvents, ClearCommErrorReportsQueueSizes) {
    pty_.Write("1234567");
    ASSERT_TRUE(testutil::WaitUntil([&] {
        COMSTAT st{};
        DWORD errors = 0;
        return ClearCommError(port_, &errors, &st) && st.cbInQue == 7;
    }));
}

TEST_F(SerialState, CommonSettingsApplyAndReadBack) {
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port_, &dcb));
    EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
    EXPECT_EQ(dcb.fBinary, 1u);
    struct Case {
        DWORD baud;
        BYTE stopBits, expectStop;
    };
    for (const Case c : {Case{115200, ONESTOPBIT, ONESTOPBIT}, Case{9600, TWOSTOPBITS, TWOSTOPBITS},
                         Case{250000, ONE5STOPBITS, TWOSTOPBITS}, Case{57600, ONESTOPBIT, ONESTOPBIT}}) {
        dcb.BaudRate = c.baud;
        dcb.ByteSize = 8;
        dcb.StopBits = c.stopBits;
        ASSERT_TRUE(SetCommState(port_, &dcb)) << c.baud << " error " << GetLastError();
        DCB back{};
        ASSERT_TRUE(GetCommState(port_, &back));
        EXPECT_EQ(back.BaudRate, c.baud);
        EXPECT_EQ(back.StopBits, c.expectStop) << c.baud;
        EXPECT_EQ(back.ByteSize, 8);
    }
}

TEST_F(SerialState, RefusedSettingsKeepTheEarlierOnesAndTheLine) {
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port_, &dcb));
    dcb.BaudRate = 38400;
    dcb.ByteSize = 8;
    ASSERT_TRUE(SetCommState(port_, &dcb));

    struct Case {
        const char* what;
        DWORD baud;
        BYTE byteSize, parity, stopBits;
    };
    const Case refused[] = {
        {"baud 0", 0, 8, NOPARITY, ONESTOPBIT},    {"byte size 3", 38400, 3, NOPARITY, ONESTOPBIT},
        {"byte size 9", 38400, 9, NOPARITY, ONESTOPBIT}, {"parity 5", 38400, 8, 5, ONESTOPBIT},
        {"stop bits 3", 38400, 8, NOPARITY, 3},    {"both bad", 0, 0, NOPARITY, ONESTOPBIT},
    };
    for (const auto& c : refused) {
        DCB bad = dcb;
        bad.BaudRate = c.baud;
        bad.ByteSize = c.byteSize;
        bad.Parity = c.parity;
        bad.StopBits = c.stopBits;
        EXPECT_FALSE(SetCommState(port_, &bad)) << c.what;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.what;
        DCB now{};
        ASSERT_TRUE(GetCommState(port_, &now));
        EXPECT_EQ(now.BaudRate, 38400u) << c.what;
        EXPECT_EQ(now.ByteSize, 8) << c.what;
    }
    // The line was never hung up (B0 would have done that).
    Overlapped op;
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(port_, "alive", 5, &n, &op.ov));
    EXPECT_EQ(pty_.Read(5, std::chrono::seconds(5)), "alive");
}

TEST_F(SerialState, FlowControlFieldsRoundTrip) {
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port_, &dcb));
    EXPECT_EQ(dcb.fOutX, 0u);  // raw mode: no software flow control
    EXPECT_EQ(dcb.fInX, 0u);
    dcb.fOutX = 1;
    dcb.fInX = 1;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.fOutxCtsFlow = 1;
    ASSERT_TRUE(SetCommState(port_, &dcb));
    DCB back{};
    ASSERT_TRUE(GetCommState(port_, &back));
    EXPECT_EQ(back.fOutX, 1u);
    EXPECT_EQ(back.fInX, 1u);
    EXPECT_EQ(back.XonChar, 0x11);
    EXPECT_EQ(back.XoffChar, 0x13);
    // Same XON and XOFF characters cannot work.
    dcb.XoffChar = 0x11;
    EXPECT_FALSE(SetCommState(port_, &dcb));
}

TEST_F(SerialState, TimeoutsAreStoredPerPort) {
    COMMTIMEOUTS t{1, 1, 1, 1, 1};
    ASSERT_TRUE(GetCommTimeouts(port_, &t));
    EXPECT_EQ(t.ReadIntervalTimeout, 0u);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 0u);
    COMMTIMEOUTS set{25, 2, 3, 4, 5};
    ASSERT_TRUE(SetCommTimeouts(port_, &set));
    ASSERT_TRUE(GetCommTimeouts(port_, &t));
    EXPECT_EQ(t.ReadIntervalTimeout, 25u);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 2u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 3u);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 4u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 5u);

    testutil::Pty other;
    HANDLE second = OpenPort(other.SlavePath());
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(GetCommTimeouts(second, &t));
    EXPECT_EQ(t.ReadIntervalTimeout, 0u);
    CloseHandle(second);
}

}  // namespace
}  // namespace serialtest
