// Comm events, line errors, the device control block and time-outs of a port.
#include <functional>
#include <thread>

#include "tests/win32/serial_fixture.h"

namespace serialtest {
namespace {

using SerialEvents = PortTest;
using SerialState = PortTest;

#if !defined(_WIN32)  // line errors come from the layer's test seam
// Follows one error along both of its paths: the event completes the wait, while the error flags
// stay with the port until ClearCommError collects them.
TEST_F(SerialEvents, InjectedLineErrorReachesAPendingWaitAndClearCommError) {
    ASSERT_TRUE(SetCommMask(port_, EV_ERR));
    DWORD mask = 0;
    GetCommMask(port_, &mask);
    EXPECT_EQ(mask, static_cast<DWORD>(EV_ERR));
    // The pending wait keeps using this structure and the mask variable, so both must live until
    // it has completed.
    Overlapped op;
    ASSERT_FALSE(WaitCommEvent(port_, &mask, &op.ov));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(op.Signalled(50));

    ASSERT_TRUE(win32ext::InjectLineError(port_, CE_FRAME | CE_OVERRUN));
    ASSERT_TRUE(op.Signalled(10000));
    DWORD n = 0;
    // FALSE is enough here, because the event was already seen signalled and there is nothing left
    // to wait for.
    ASSERT_TRUE(GetOverlappedResult(port_, &op.ov, &n, FALSE));
    EXPECT_EQ(mask, static_cast<DWORD>(EV_ERR));

    DWORD errors = 0;
    ASSERT_TRUE(ClearCommError(port_, &errors, nullptr));
    EXPECT_EQ(errors, static_cast<DWORD>(CE_FRAME | CE_OVERRUN));
    // The first call handed out both flags and reset them, so the second finds none.
    ASSERT_TRUE(ClearCommError(port_, &errors, nullptr));
    EXPECT_EQ(errors, 0u);
}
#endif

#if !defined(_WIN32)  // line errors come from the layer's test seam
// A break is no line-status error: alone it fires EV_BREAK and no EV_ERR,
// as on Windows; with a line error both fire.
TEST_F(SerialEvents, BreakFiresEvBreakAndOnlyLineStatusErrorsFireEvErr) {
    struct Case {
        DWORD flags, events;
    } cases[] = {
        {CE_BREAK, EV_BREAK},
        {CE_FRAME, EV_ERR},
        {CE_RXPARITY | CE_BREAK, EV_ERR | EV_BREAK},
        {CE_OVERRUN, EV_ERR},
    };
    // One mask serves all cases. EV_RXCHAR is included to show that an injected error does not
    // count as a received byte.
    ASSERT_TRUE(SetCommMask(port_, EV_ERR | EV_BREAK | EV_RXCHAR));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        ASSERT_TRUE(win32ext::InjectLineError(port_, c.flags));
        DWORD mask = 0;
        Overlapped op;
        // The error is injected before the wait starts, so the wait may complete at once. A
        // pending result is accepted too and is then waited for, so that mask is filled before it
        // is compared.
        if (!WaitCommEvent(port_, &mask, &op.ov)) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
            ASSERT_EQ(Finish(op), 0);
        }
        // Compared as a whole, so an extra event fails as well: CE_BREAK must give EV_BREAK alone,
        // and CE_RXPARITY with CE_BREAK must give both events.
        EXPECT_EQ(mask, c.events);
        DWORD errors = 0;
        // Also resets the flags, so that the next case reads back only what it injected itself.
        ASSERT_TRUE(ClearCommError(port_, &errors, nullptr));
        EXPECT_EQ(errors, c.flags);
    }
}
#endif

#if !defined(_WIN32)  // line errors come from the layer's test seam
// An event that fires with no wait pending is remembered for the next one, so a program loses
// nothing between two waits. That wait uses up the event but not the error flags, which
// ClearCommError still returns at the end.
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
    // The second wait is still pending and refers to next and mask. Closing the port ends it
    // before these locals go out of scope.
    ClosePort();
}
#endif

// Setting a mask ends the pending wait even when the new mask equals the old one. The wait then
// ends as a success with no events, not as an error, so callers must be ready for a mask of 0.
TEST_F(SerialEvents, NewMaskEndsThePendingWaitWithMaskZero) {
    ASSERT_TRUE(SetCommMask(port_, EV_ERR));
    // A start value other than 0 shows that the ended wait really wrote the 0.
    DWORD mask = 0xDEAD;
    Overlapped op;
    ASSERT_FALSE(WaitCommEvent(port_, &mask, &op.ov));
    ASSERT_TRUE(SetCommMask(port_, EV_ERR));
    DWORD n = 0;
    EXPECT_TRUE(GetOverlappedResult(port_, &op.ov, &n, TRUE))  // it may end a little later
        << "error " << GetLastError();
    EXPECT_EQ(mask, 0u);
#if !defined(_WIN32)  // line errors come from the layer's test seam
    // The ended wait's mask variable is not written by a later event.
    mask = 0xBEEF;
    // No wait is pending now, so the event must not be written through the pointer that the ended
    // wait was given.
    ASSERT_TRUE(win32ext::InjectLineError(port_, CE_FRAME));
    EXPECT_EQ(mask, 0xBEEFu);
#endif
}

TEST_F(SerialEvents, ReceivedBytesFireRxcharWhenAsked) {
    ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR | EV_ERR));
    DWORD mask = 0;
    Overlapped op;
    // Must be pending before the byte is written, so that the arrival itself completes the wait.
    ASSERT_FALSE(WaitCommEvent(port_, &mask, &op.ov));
    pty_.Write("z");
    ASSERT_TRUE(op.Signalled(10000));
    DWORD n = 0;
    ASSERT_TRUE(GetOverlappedResult(port_, &op.ov, &n, FALSE));
    // Only the event that happened is reported, although EV_ERR was asked for too.
    EXPECT_EQ(mask, static_cast<DWORD>(EV_RXCHAR));
}

#if !defined(_WIN32)  // line errors come from the layer's test seam
// Goes through the refusals in the order the port's state allows: no mask yet, a mask but no
// OVERLAPPED, and then a second wait while the first is pending.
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
    // A port takes one wait at a time. The second is refused outright and neither queues up nor
    // replaces the first.
    EXPECT_FALSE(WaitCommEvent(port_, &mask2, &second.ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    EXPECT_FALSE(win32ext::InjectLineError(port_, 0x100));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The handle is valid but belongs to an event, not a port, so the error is about the handle
    // and not the parameter.
    EXPECT_FALSE(win32ext::InjectLineError(event, CE_FRAME));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(event);
    // The first wait is still pending on op and mask, so the port is closed while they exist.
    ClosePort();
}
#endif

#if !defined(_WIN32)  // failing calls come from the layer's test seam
// The seam for failing calls: each fault hits the next call of its service
// once, starts nothing, and the call after it works again.
TEST_F(SerialEvents, AFailedCallFailsOnceAndStartsNothing) {
    using win32ext::PortCall;
    // Nothing is sent to the port in this test, so a read with any other time-out could stay
    // pending and not count as a success.
    SetTimeouts(MAXDWORD);  // reads return at once
    ASSERT_TRUE(SetCommMask(port_, EV_ERR));
    char buffer[8];
    DWORD n = 0, mask = 0, errors = 0;
    struct Case {
        const char* name;
        PortCall call;
        // Returns TRUE when the call worked and must leave nothing pending, because the OVERLAPPED
        // it gets lasts for one round only.
        std::function<BOOL(OVERLAPPED*)> invoke;
    };
    const Case cases[] = {
        {"ReadFile", PortCall::ReadFile,
         [&](OVERLAPPED* ov) { return ReadFile(port_, buffer, 8, &n, ov); }},
        {"WriteFile", PortCall::WriteFile,
         [&](OVERLAPPED* ov) { return WriteFile(port_, "w", 1, &n, ov); }},
        {"GetOverlappedResult", PortCall::GetOverlappedResult,
         [&](OVERLAPPED* ov) {
             // The write comes first and is not the call set to fail, so a 'g' goes out even in
             // the round where GetOverlappedResult fails.
             return WriteFile(port_, "g", 1, &n, ov) && GetOverlappedResult(port_, ov, &n, TRUE);
         }},
        {"ClearCommError", PortCall::ClearCommError,
         [&](OVERLAPPED*) { return ClearCommError(port_, &errors, nullptr); }},
        {"WaitCommEvent", PortCall::WaitCommEvent,
         [&](OVERLAPPED* ov) {
             // With no event due, a working wait ends up pending, and that counts as success here.
             // The injected fault shows as any other error.
             if (WaitCommEvent(port_, &mask, ov)) return TRUE;
             const DWORD error = GetLastError();
             SetCommMask(port_, EV_ERR);  // ends the wait it started, a little later
             // The wait must be over before returning, as it still refers to the caller's
             // OVERLAPPED.
             if (error == ERROR_IO_PENDING) {
                 DWORD ignored = 0;
                 GetOverlappedResult(port_, ov, &ignored, TRUE);
             }
             // The clean-up calls can change the last error, so the one from WaitCommEvent is put
             // back for the caller to check.
             SetLastError(error);
             return error == ERROR_IO_PENDING ? TRUE : FALSE;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (DWORD error : {DWORD(ERROR_GEN_FAILURE), DWORD(ERROR_INVALID_HANDLE)}) {
            Overlapped op;
            ASSERT_TRUE(win32ext::FailNextCall(port_, c.call, error));
            EXPECT_FALSE(c.invoke(&op.ov));
            EXPECT_EQ(GetLastError(), error);
            // The same OVERLAPPED is used again at once, which works only because the failed call
            // started nothing on it.
            EXPECT_TRUE(c.invoke(&op.ov)) << "error " << GetLastError();
        }
    }
    // Each of the two error codes makes one failing and one working call. WriteFile sends only in
    // the working one, which gives 2 'w'; the GetOverlappedResult case writes in both, which gives
    // 4 'g'.
    EXPECT_EQ(pty_.ReadUntilQuiet(100ms), "wwgggg");  // the failed writes sent nothing

    // Refused: partial forms for another call than WriteFile, a closed port.
    EXPECT_FALSE(win32ext::FailNextCall(port_, PortCall::ReadFile, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(win32ext::FailNextCall(port_, PortCall::ClearCommError, ERROR_IO_PENDING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Keeps the handle's value, so that the closed port can still be named below.
    HANDLE stale = port_;
    ClosePort();
    EXPECT_FALSE(win32ext::FailNextCall(stale, PortCall::ReadFile, ERROR_GEN_FAILURE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// The device takes only a part of the next write: at once (short), or as a
// pending write that is already complete.
TEST_F(SerialEvents, APartialWriteTakesAtMostTheGivenCount) {
    DWORD n = 0;
    Overlapped shortOp;
    // Error 0 with a count means a short success: WriteFile returns TRUE but reports 2 of the 6
    // bytes.
    ASSERT_TRUE(win32ext::FailNextCall(port_, win32ext::PortCall::WriteFile, 0, 2));
    ASSERT_TRUE(WriteFile(port_, "abcdef", 6, &n, &shortOp.ov));
    EXPECT_EQ(n, 2u);
    Overlapped pendingOp;
    // With ERROR_IO_PENDING the write returns FALSE, yet its event is already signalled and the
    // result gives the count, here 3 of 4.
    ASSERT_TRUE(win32ext::FailNextCall(port_, win32ext::PortCall::WriteFile, ERROR_IO_PENDING, 3));
    ASSERT_FALSE(WriteFile(port_, "cdef", 4, &n, &pendingOp.ov));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_TRUE(pendingOp.Signalled());
    ASSERT_TRUE(GetOverlappedResult(port_, &pendingOp.ov, &n, TRUE));
    EXPECT_EQ(n, 3u);
    Overlapped rest;
    // The earlier writes took "ab" and "cde", so only 'f' is left. It goes through whole, as each
    // limit held for one write, and the device has then received "abcdef" with no gap or repeat.
    ASSERT_TRUE(WriteFile(port_, "f", 1, &n, &rest.ov));
    EXPECT_EQ(pty_.Read(6, 5s), "abcdef");
}

// A driver that never completes a cancelled request: each way of cancelling
// leaves it pending until the hold ends or the port closes, which complete
// it as aborted.
TEST_F(SerialEvents, HeldCancelsEndOnlyWhenLetGoOrAtTheClose) {
    SetTimeouts(0);  // reads end only when full
    // The round that closes the port comes last, since it leaves none open for another.
    for (const bool byClose : {false, true}) {
        SCOPED_TRACE(byClose ? "ended by the close" : "ended by letting go");
        Overlapped read, wait;
        char buffer[8];
        // Starts as EV_ERR so that the 0 checked at the end must have been written by the ended
        // wait.
        DWORD mask = EV_ERR;
        ASSERT_TRUE(SetCommMask(port_, EV_ERR));
        StartPendingRead(read, buffer, sizeof buffer);
        ASSERT_FALSE(WaitCommEvent(port_, &mask, &wait.ov));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        // The hold has to be in place before anything is cancelled, or the two calls below would
        // end the requests at once.
        ASSERT_TRUE(win32ext::HoldCancelledCalls(port_, TRUE));
        // The purge cancels the read and the new mask cancels the wait, so both ways of cancelling
        // are covered.
        ASSERT_TRUE(PurgeComm(port_, PURGE_RXABORT));
        ASSERT_TRUE(SetCommMask(port_, EV_ERR));
        EXPECT_FALSE(read.Signalled(300));
        EXPECT_FALSE(wait.Signalled(0));
        DWORD n = 0;
        // The cancelled read still counts as running, so its buffer and OVERLAPPED must not be
        // reused or freed yet.
        EXPECT_FALSE(GetOverlappedResult(port_, &read.ov, &n, FALSE));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
        const HANDLE port = port_;
        if (byClose)
            ClosePort();
        else
            ASSERT_TRUE(win32ext::HoldCancelledCalls(port_, FALSE));
        EXPECT_TRUE(read.Signalled(5000));
        EXPECT_TRUE(wait.Signalled(5000));
        EXPECT_EQ(mask, 0u);
        if (!byClose) {
            // The two requests end differently: the read fails as aborted, while the wait reports
            // a mask of 0. The read's result is asked for only in this round, as it needs an open
            // port.
            EXPECT_FALSE(GetOverlappedResult(port_, &read.ov, &n, FALSE));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
        } else {
            EXPECT_FALSE(win32ext::HoldCancelledCalls(port, TRUE));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        }
    }
}

#endif

TEST_F(SerialEvents, ClearCommErrorReportsQueueSizes) {
    pty_.Write("1234567");
    // The bytes take a moment to pass through the pty, so the count is polled. Asking does not
    // remove them, so it can grow to 7 over several calls.
    ASSERT_TRUE(testutil::WaitUntil([&] {
        COMSTAT st{};
        DWORD errors = 0;
        return ClearCommError(port_, &errors, &st) && st.cbInQue == 7;
    }));
}

TEST_F(SerialState, CommonSettingsApplyAndReadBack) {
    DCB dcb{};
    // Starting from the port's own block keeps the fields that the cases do not set at values the
    // port already has.
    ASSERT_TRUE(GetCommState(port_, &dcb));
    EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
    EXPECT_EQ(dcb.fBinary, 1u);
    struct Case {
        DWORD baud;
        // What is read back can differ from what was asked: 1.5 stop bits are accepted but come
        // back as 2.
        BYTE stopBits, expectStop;
    };
    for (const Case c :
         {Case{115200, ONESTOPBIT, ONESTOPBIT}, Case{9600, TWOSTOPBITS, TWOSTOPBITS},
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
    // A known starting point of 38400 baud and 8 data bits, which each refusal below must leave
    // untouched.
    dcb.BaudRate = 38400;
    dcb.ByteSize = 8;
    ASSERT_TRUE(SetCommState(port_, &dcb));

    struct Case {
        const char* what;
        DWORD baud;
        BYTE byteSize, parity, stopBits;
    };
    const Case refused[] = {
        {"baud 0", 0, 8, NOPARITY, ONESTOPBIT},
        {"byte size 3", 38400, 3, NOPARITY, ONESTOPBIT},
        {"byte size 9", 38400, 9, NOPARITY, ONESTOPBIT},
        {"parity 5", 38400, 8, 5, ONESTOPBIT},
        {"stop bits 3", 38400, 8, NOPARITY, 3},
        {"both bad", 0, 0, NOPARITY, ONESTOPBIT},
        // Values a pty takes without an error but does not keep.
        {"6 data bits", 38400, 6, NOPARITY, ONESTOPBIT},
        {"7 data bits at a speed set by number", 250000, 7, NOPARITY, ONESTOPBIT},
        {"even parity", 38400, 8, EVENPARITY, ONESTOPBIT},
        {"mark parity at another speed", 9600, 8, MARKPARITY, ONESTOPBIT},
    };
    for (const auto& c : refused) {
        // A fresh copy of the good block for each case, so that one bad value does not carry over
        // into the next.
        DCB bad = dcb;
        bad.BaudRate = c.baud;
        bad.ByteSize = c.byteSize;
        bad.Parity = c.parity;
        bad.StopBits = c.stopBits;
        EXPECT_FALSE(SetCommState(port_, &bad)) << c.what;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.what;
        DCB now{};
        ASSERT_TRUE(GetCommState(port_, &now));
        // A refusal must be complete. Mark parity at 9600 baud has a valid speed, but the speed
        // must not stick when the parity is turned down, so 38400 is still expected.
        EXPECT_EQ(now.BaudRate, 38400u) << c.what;
        EXPECT_EQ(now.ByteSize, 8) << c.what;
    }
    // Settings the device takes still apply after refusals, at any speed.
    for (DWORD baud : {250000u, 9600u, 38400u}) {
        DCB good = dcb;
        good.BaudRate = baud;
        EXPECT_TRUE(SetCommState(port_, &good)) << baud << " error " << GetLastError();
        DCB now{};
        ASSERT_TRUE(GetCommState(port_, &now));
        EXPECT_EQ(now.BaudRate, baud);
    }
    // The line was never hung up (B0 would have done that).
    Overlapped op;
    DWORD n = 0;
    // Sends real data as the last proof, because a line that was hung up could still report good
    // settings.
    EXPECT_TRUE(WriteFile(port_, "alive", 5, &n, &op.ov));
    EXPECT_EQ(pty_.Read(5, std::chrono::seconds(5)), "alive");
}

TEST_F(SerialState, FlowControlFieldsRoundTrip) {
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port_, &dcb));
    EXPECT_EQ(dcb.fOutX, 0u);  // raw mode: no software flow control
    EXPECT_EQ(dcb.fInX, 0u);
    // Turns software flow control on for both directions, with two different characters, and
    // expects the flags and the characters back.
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
    // XonChar is still 0x11 from above, so both are now equal and the whole block is refused.
    EXPECT_FALSE(SetCommState(port_, &dcb));
}

TEST_F(SerialState, TimeoutsAreStoredPerPort) {
    // Filled with ones, so that the zeros below must come from the call. A new port starts with
    // all time-outs at 0.
    COMMTIMEOUTS t{1, 1, 1, 1, 1};
    ASSERT_TRUE(GetCommTimeouts(port_, &t));
    EXPECT_EQ(t.ReadIntervalTimeout, 0u);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 0u);
    // Five different values, so that two fields swapped on the way in or out would show.
    COMMTIMEOUTS set{25, 2, 3, 4, 5};
    ASSERT_TRUE(SetCommTimeouts(port_, &set));
    ASSERT_TRUE(GetCommTimeouts(port_, &t));
    EXPECT_EQ(t.ReadIntervalTimeout, 25u);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 2u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 3u);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 4u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 5u);

    testutil::Pty other;
    // Opened after the first port's time-outs were changed. Its read interval is 0 and not 25, so
    // the values belong to the port and are no shared default.
    HANDLE second = OpenPort(other.SlavePath());
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(GetCommTimeouts(second, &t));
    EXPECT_EQ(t.ReadIntervalTimeout, 0u);
    CloseHandle(second);
}

}  // namespace
}  // namespace serialtest
