// The line settings of the COM port option, both ways: a DCB to the
// commands the server is sent, the server's answers back to the DCB. The
// numbers are those of RFC 2217, written out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/src/com_port.h"

namespace {

using namespace win32impl;
using Bytes = std::vector<std::uint8_t>;

// 115200 8N1, no flow control, DTR and RTS on: what the console sets.
DCB Base() {
    // Zeroed first, so flags not set here, such as fOutX, fInX and fOutxCtsFlow, are off and a
    // case switches on just what it names.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    // The two characters must differ: LineCanHave refuses equal ones as soon as XON/XOFF is on in
    // either direction.
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    return dcb;
}

// All commands in the order they are sent, each as command and value.
std::vector<Bytes> Sent(const DCB& dcb) {
    // Flattens both lists into one, framing before control, so a test can compare values and order
    // in a single step. Each entry is the command byte followed by its value bytes, for example
    // {2, 8} for eight data bits.
    const ComPortSettings s = ComPortSettingsOf(dcb);
    std::vector<Bytes> out;
    for (const ComPortAsk& ask : s.framing) {
        out.push_back({ask.command});
        out.back().insert(out.back().end(), ask.value.begin(), ask.value.end());
    }
    for (const ComPortAsk& ask : s.control) {
        out.push_back({ask.command});
        out.back().insert(out.back().end(), ask.value.begin(), ask.value.end());
    }
    return out;
}

// The framing commands of 115200 8N1 with one value changed.
std::vector<Bytes> Framing(std::uint8_t dataSize, std::uint8_t parity, std::uint8_t stopSize) {
    // The speed goes out as four bytes, high byte first: 115200 is 0x0001C200, hence 0, 1, 0xC2,
    // 0. The other three commands carry one byte each.
    return {{1, 0, 1, 0xC2, 0x00}, {2, dataSize}, {3, parity}, {4, stopSize}};
}

// Takes the first list by value and extends that copy, so a table's own entries stay as they are.
std::vector<Bytes> Joined(std::vector<Bytes> a, const std::vector<Bytes>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The wire numbers are not the DCB's. Parity is shifted by one (NOPARITY 0 goes out as 1,
// SPACEPARITY 4 as 5), while stop bits are reordered: ONE5STOPBITS is 1 in the DCB but 3 on the
// wire, and TWOSTOPBITS is 2 in both.
TEST(NetComPort, EachFramingValueIsItsCommand) {
    struct Case {
        const char* what;
        void (*set)(DCB&);
        // Speeds are split by hand: 9600 is 0x2580, so 0, 0, 0x25, 0x80. In 0x01FF0203 the 255
        // stands once, because values are still unescaped here; doubling it for Telnet is a later
        // step.
        std::vector<Bytes> framing;
    } cases[] = {
        {"no parity", [](DCB& d) { d.Parity = NOPARITY; }, Framing(8, 1, 1)},
        {"odd parity", [](DCB& d) { d.Parity = ODDPARITY; }, Framing(8, 2, 1)},
        {"even parity", [](DCB& d) { d.Parity = EVENPARITY; }, Framing(8, 3, 1)},
        {"mark parity", [](DCB& d) { d.Parity = MARKPARITY; }, Framing(8, 4, 1)},
        {"space parity", [](DCB& d) { d.Parity = SPACEPARITY; }, Framing(8, 5, 1)},
        {"one stop bit", [](DCB& d) { d.StopBits = ONESTOPBIT; }, Framing(8, 1, 1)},
        {"one and a half stop bits", [](DCB& d) { d.StopBits = ONE5STOPBITS; }, Framing(8, 1, 3)},
        {"two stop bits", [](DCB& d) { d.StopBits = TWOSTOPBITS; }, Framing(8, 1, 2)},
        {"5 data bits", [](DCB& d) { d.ByteSize = 5; }, Framing(5, 1, 1)},
        {"6 data bits", [](DCB& d) { d.ByteSize = 6; }, Framing(6, 1, 1)},
        {"7 data bits", [](DCB& d) { d.ByteSize = 7; }, Framing(7, 1, 1)},
        {"8 data bits", [](DCB& d) { d.ByteSize = 8; }, Framing(8, 1, 1)},
        {"9600 baud",
         [](DCB& d) { d.BaudRate = 9600; },
         {{1, 0, 0, 0x25, 0x80}, {2, 8}, {3, 1}, {4, 1}}},
        {"a speed with every byte in use, one of them 255",
         [](DCB& d) { d.BaudRate = 0x01FF0203; },
         {{1, 0x01, 0xFF, 0x02, 0x03}, {2, 8}, {3, 1}, {4, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DCB dcb = Base();
        c.set(dcb);
        // The three commands appended are those of Base: no flow control, DTR on, RTS on.
        // Expecting them in each case shows that a framing change leaves the control commands
        // alone.
        EXPECT_EQ(Sent(dcb), Joined(c.framing, {{5, 1}, {5, 8}, {5, 11}}));
    }
}

// SET-CONTROL: the flow control, then the lines the caller drives itself.
TEST(NetComPort, FlowControlAndModemLinesAreItsControlCommands) {
    struct Case {
        const char* what;
        void (*set)(DCB&);
        // One flow control command comes first (1 none, 2 XON/XOFF, 3 hardware), then DTR (8 on, 9
        // off) and RTS (11 on, 12 off). A line that is driven by a handshake or toggle has no
        // command of its own, so the list gets shorter.
        std::vector<Bytes> control;
    } cases[] = {
        {"no flow control, DTR and RTS on", [](DCB&) {}, {{5, 1}, {5, 8}, {5, 11}}},
        {"XON/XOFF on output", [](DCB& d) { d.fOutX = TRUE; }, {{5, 2}, {5, 8}, {5, 11}}},
        {"XON/XOFF on input", [](DCB& d) { d.fInX = TRUE; }, {{5, 2}, {5, 8}, {5, 11}}},
        {"XON/XOFF both ways", [](DCB& d) { d.fOutX = d.fInX = TRUE; }, {{5, 2}, {5, 8}, {5, 11}}},
        {"CTS output flow: RTS is the server's",
         [](DCB& d) { d.fOutxCtsFlow = TRUE; },
         {{5, 3}, {5, 8}}},
        {"RTS handshake", [](DCB& d) { d.fRtsControl = RTS_CONTROL_HANDSHAKE; }, {{5, 3}, {5, 8}}},
        {"hardware over XON/XOFF",
         [](DCB& d) {
             // With both kinds asked for, a single flow command goes out, and it is 3, not 2.
             d.fOutxCtsFlow = TRUE;
             d.fOutX = TRUE;
         },
         {{5, 3}, {5, 8}}},
        {"DTR off", [](DCB& d) { d.fDtrControl = DTR_CONTROL_DISABLE; }, {{5, 1}, {5, 9}, {5, 11}}},
        {"DTR handshake: left to the server",
         [](DCB& d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; },
         {{5, 1}, {5, 11}}},
        {"RTS off", [](DCB& d) { d.fRtsControl = RTS_CONTROL_DISABLE; }, {{5, 1}, {5, 8}, {5, 12}}},
        {"RTS toggle: left to the server",
         [](DCB& d) { d.fRtsControl = RTS_CONTROL_TOGGLE; },
         {{5, 1}, {5, 8}}},
        {"both lines off",
         [](DCB& d) {
             d.fDtrControl = DTR_CONTROL_DISABLE;
             d.fRtsControl = RTS_CONTROL_DISABLE;
         },
         {{5, 1}, {5, 9}, {5, 12}}},
        {"CTS flow with RTS off: RTS still the server's",
         [](DCB& d) {
             // Disabling RTS would give {5, 12} by itself, but the CTS flow hands RTS to the
             // server, so no RTS command may follow.
             d.fOutxCtsFlow = TRUE;
             d.fRtsControl = RTS_CONTROL_DISABLE;
         },
         {{5, 3}, {5, 8}}},
        {"DTR off with RTS handshake",
         [](DCB& d) {
             // The lines are decided apart from each other: the handshake drops the RTS command,
             // while DTR still goes out as 9.
             d.fDtrControl = DTR_CONTROL_DISABLE;
             d.fRtsControl = RTS_CONTROL_HANDSHAKE;
         },
         {{5, 3}, {5, 9}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DCB dcb = Base();
        c.set(dcb);
        EXPECT_EQ(Sent(dcb), Joined(Framing(8, 1, 1), c.control));
    }
}

// A server that takes every value answers with it: each framing the line can
// have comes back as it was set, onto a DCB that held other values.
TEST(NetComPort, EveryFramingComesBackFromTheServersAnswers) {
    // Counts the innermost rounds, so a loop bound that cut the table short would show: 4 speeds,
    // 4 sizes, 5 parities and 3 stop settings make 240.
    int combinations = 0;
    for (const DWORD baud : {DWORD{110}, DWORD{9600}, DWORD{115200}, DWORD{0xFFFFFFFF}})
        for (BYTE size = 5; size <= 8; ++size)
            for (BYTE parity = NOPARITY; parity <= SPACEPARITY; ++parity)
                for (BYTE stop = ONESTOPBIT; stop <= TWOSTOPBITS; ++stop) {
                    DCB set = Base();
                    set.BaudRate = baud;
                    set.ByteSize = size;
                    set.Parity = parity;
                    // fParity goes with Parity: set for each parity but none. The answers carry no
                    // such flag, so ApplyComPortAnswers has to derive it from the parity value.
                    set.fParity = parity != NOPARITY;
                    set.StopBits = stop;
                    ASSERT_TRUE(LineCanHave(set));
                    // Keyed by command number. Copying each asked value in under its own command
                    // plays a server that agrees to everything.
                    ComPortAnswers answers;
                    for (const ComPortAsk& ask : ComPortSettingsOf(set).framing)
                        answers[ask.command] = ask.value;
                    // Each field starts at a value other than the expected one, so an answer that
                    // was not applied cannot pass. Size 8 starts from 7 and the others from 8,
                    // even parity starts from odd, and 300 is none of the speeds tried.
                    DCB got = Base();
                    got.BaudRate = 300;
                    got.ByteSize = size == 8 ? 7 : 8;
                    got.Parity = parity == EVENPARITY ? ODDPARITY : EVENPARITY;
                    got.fParity = parity == NOPARITY;
                    got.StopBits = stop == TWOSTOPBITS ? ONESTOPBIT : TWOSTOPBITS;
                    ApplyComPortAnswers(answers, got);
                    SCOPED_TRACE(std::to_string(baud) + " " + std::to_string(size) + " parity " +
                                 std::to_string(parity) + " stop " + std::to_string(stop));
                    EXPECT_EQ(got.BaudRate, baud);
                    EXPECT_EQ(got.ByteSize, size);
                    EXPECT_EQ(got.Parity, parity);
                    EXPECT_EQ(bool(got.fParity), parity != NOPARITY);
                    EXPECT_EQ(got.StopBits, stop);
                    ++combinations;
                }
    EXPECT_EQ(combinations, 4 * 4 * 5 * 3);
}

// The bytes are written out instead of coming from ComPortSettingsOf. A wrong number used alike in
// both directions would survive the round trip above but not this test.
TEST(NetComPort, AnswersAreReadByTheirOwnNumbers) {
    struct Case {
        const char* what;
        std::uint8_t command;
        Bytes value;
        void (*expect)(const DCB&);
    } cases[] = {
        {"speed", 1, {0, 0, 0x4B, 0}, [](const DCB& d) { EXPECT_EQ(d.BaudRate, 19200u); }},
        {"5 data bits", 2, {5}, [](const DCB& d) { EXPECT_EQ(d.ByteSize, 5); }},
        {"parity 1: none",
         3,
         {1},
         [](const DCB& d) {
             EXPECT_EQ(d.Parity, NOPARITY);
             EXPECT_FALSE(d.fParity);
         }},
        {"parity 2: odd",
         3,
         {2},
         [](const DCB& d) {
             EXPECT_EQ(d.Parity, ODDPARITY);
             EXPECT_TRUE(d.fParity);
         }},
        {"parity 5: space",
         3,
         {5},
         [](const DCB& d) {
             EXPECT_EQ(d.Parity, SPACEPARITY);
             EXPECT_TRUE(d.fParity);
         }},
        {"stop size 2: two", 4, {2}, [](const DCB& d) { EXPECT_EQ(d.StopBits, TWOSTOPBITS); }},
        {"stop size 3: one and a half",
         4,
         {3},
         [](const DCB& d) { EXPECT_EQ(d.StopBits, ONE5STOPBITS); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DCB dcb = Base();
        // Starts from even parity with fParity set, so the answer for no parity has to change both
        // fields, and the ones for odd and space have to replace the parity.
        dcb.Parity = EVENPARITY;
        dcb.fParity = TRUE;
        ComPortAnswers answers;
        answers[c.command] = c.value;
        ApplyComPortAnswers(answers, dcb);
        c.expect(dcb);
    }
}

// What is not a value of its setting (or no answer at all) changes nothing.
TEST(NetComPort, AnswersThatAreNoValueLeaveTheSettings) {
    // An answer counts when it has the exact length of its setting and lies in its range. The
    // entries sit just outside: 3 or 5 bytes for a speed, 4 or 9 data bits, 0 or 6 for parity.
    const struct {
        const char* what;
        std::uint8_t command;
        Bytes value;
    } cases[] = {
        {"speed of 3 bytes", 1, {0, 0x4B, 0}},
        {"speed of 5 bytes", 1, {0, 0, 0, 0x4B, 0}},
        {"4 data bits", 2, {4}},
        {"9 data bits", 2, {9}},
        {"data size of 2 bytes", 2, {7, 7}},
        {"parity 0", 3, {0}},
        {"parity 6", 3, {6}},
        {"empty parity", 3, {}},
        {"stop size 0", 4, {0}},
        {"stop size 4", 4, {4}},
        {"stop size of 2 bytes", 4, {2, 2}},
        {"an answer to SET-CONTROL", 5, {3}},
    };
    // Unlike Base in size, parity and stop bits, so a bad answer that made the code fall back to
    // defaults would show as a change.
    DCB want = Base();
    want.ByteSize = 7;
    want.Parity = EVENPARITY;
    want.fParity = TRUE;
    want.StopBits = TWOSTOPBITS;
    {
        DCB dcb = want;
        // With no answers at all the whole structure must stay the same, byte for byte, including
        // the fields that the loop below does not compare.
        ApplyComPortAnswers(ComPortAnswers{}, dcb);
        EXPECT_EQ(std::memcmp(&dcb, &want, sizeof dcb), 0) << "no answers";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ComPortAnswers answers;
        // This makes an entry even for an empty value, so the empty parity is an answer without
        // bytes, a different case from no answer.
        answers[c.command] = c.value;
        DCB dcb = want;
        ApplyComPortAnswers(answers, dcb);
        EXPECT_EQ(dcb.BaudRate, want.BaudRate);
        EXPECT_EQ(dcb.ByteSize, want.ByteSize);
        EXPECT_EQ(dcb.Parity, want.Parity);
        EXPECT_EQ(dcb.fParity, want.fParity);
        EXPECT_EQ(dcb.StopBits, want.StopBits);
    }
}

TEST(NetComPort, OnlySettingsALineCanHaveAreTaken) {
    // The table stands on both sides of each limit: 5 data bits pass and 4 do not, SPACEPARITY (4)
    // passes and 5 does not, TWOSTOPBITS (2) passes and 3 does not.
    const struct {
        const char* what;
        void (*set)(DCB&);
        bool taken;
    } cases[] = {
        {"115200 8N1", [](DCB&) {}, true},
        {"5 data bits", [](DCB& d) { d.ByteSize = 5; }, true},
        {"space parity", [](DCB& d) { d.Parity = SPACEPARITY; }, true},
        {"two stop bits", [](DCB& d) { d.StopBits = TWOSTOPBITS; }, true},
        {"XON/XOFF with two characters", [](DCB& d) { d.fOutX = d.fInX = TRUE; }, true},
        {"same XON and XOFF, no XON/XOFF", [](DCB& d) { d.XoffChar = d.XonChar; }, true},
        {"speed 0", [](DCB& d) { d.BaudRate = 0; }, false},
        {"4 data bits", [](DCB& d) { d.ByteSize = 4; }, false},
        {"9 data bits", [](DCB& d) { d.ByteSize = 9; }, false},
        {"parity 5", [](DCB& d) { d.Parity = 5; }, false},
        {"stop bits 3", [](DCB& d) { d.StopBits = 3; }, false},
        {"XON/XOFF out with XON as XOFF",
         [](DCB& d) {
             // Equal characters matter just when a direction uses them, which is why the same pair
             // is taken above with XON/XOFF off. Either direction alone is enough for a refusal.
             d.fOutX = TRUE;
             d.XoffChar = d.XonChar;
         },
         false},
        {"XON/XOFF in with XON as XOFF",
         [](DCB& d) {
             d.fInX = TRUE;
             d.XoffChar = d.XonChar;
         },
         false},
    };
    for (const auto& c : cases) {
        // Each case changes a fresh Base, which is itself acceptable, so a refusal comes from the
        // one change the case makes.
        DCB dcb = Base();
        c.set(dcb);
        EXPECT_EQ(LineCanHave(dcb), c.taken) << c.what;
    }
}

}  // namespace
