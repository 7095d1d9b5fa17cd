// The Telnet codec of the network ports: decoding, escaping, the option
// negotiation and the COM port option's messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/src/telnet.h"

namespace {

using namespace win32impl;
using Bytes = std::vector<std::uint8_t>;

// What one decoding run gathers. Data and events go to separate lists, so their order relative to
// each other is lost: 'a', IAC DO option, 'b' gives the data "ab" and one event, with no record
// that it came between them.
struct Decoded {
    Bytes data;
    std::vector<TelnetEvent> events;
};

// Feeds one decoder the input in slices, so its state has to survive from one Decode call to the
// next. Five bytes with a piece of 2 go in as 2, 2 and 1; the min keeps the last slice inside the
// input. A piece must be above 0, or the loop would not advance.
Decoded DecodeInPieces(const Bytes& in, std::size_t piece, bool binary = true) {
    TelnetDecoder d;
    d.SetBinary(binary);
    Decoded out;
    for (std::size_t i = 0; i < in.size(); i += piece)
        d.Decode(in.data() + i, std::min(piece, in.size() - i), out.data, out.events);
    return out;
}

TelnetEvent Neg(std::uint8_t verb, std::uint8_t option) {
    return {TelnetEvent::Negotiation, verb, option, {}};
}
// The verb is 0, as a subnegotiation has none. The payload is expected in its decoded form, with a
// doubled 255 already made single.
TelnetEvent Sub(std::uint8_t option, Bytes payload) {
    return {TelnetEvent::Subnegotiation, 0, option, std::move(payload)};
}

TEST(NetTelnet, DecodesDataAndCommandsInAnyPieces) {
    // The payload runs five bytes past the decoder's limit, followed by a proper IAC SE and a 'z'.
    // The 'z' proves that the decoder still looks for the end after it has given up storing,
    // instead of swallowing the data that follows.
    const Bytes longSb = [] {
        Bytes b{kIac, kSb, kOptComPort};
        b.insert(b.end(), TelnetDecoder::kMaxSubnegotiation + 5, 'x');
        b.insert(b.end(), {kIac, kSe, 'z'});
        return b;
    }();
    struct Case {
        const char* what;
        Bytes in;
        Bytes data;
        std::vector<TelnetEvent> events;
    } cases[] = {
        {"plain bytes", {'a', 0, 'b', 0xFE}, {'a', 0, 'b', 0xFE}, {}},
        {"IAC IAC is the byte 255", {'a', kIac, kIac, 'b'}, {'a', 0xFF, 'b'}, {}},
        {"two 255s", {kIac, kIac, kIac, kIac}, {0xFF, 0xFF}, {}},
        {"negotiation between data",
         {'a', kIac, kDo, kOptComPort, 'b'},
         {'a', 'b'},
         {Neg(kDo, kOptComPort)}},
        {"all four verbs",
         {kIac, kWill, 1, kIac, kWont, 2, kIac, kDo, 3, kIac, kDont, 255},
         {},
         {Neg(kWill, 1), Neg(kWont, 2), Neg(kDo, 3), Neg(kDont, 255)}},
        {"NOP and GA dropped", {'a', kIac, 241, 'b', kIac, 249}, {'a', 'b'}, {}},
        {"subnegotiation with an escaped 255",
         {kIac, kSb, kOptComPort, 101, 0, 0, kIac, kIac, 0, kIac, kSe, 'q'},
         {'q'},
         {Sub(kOptComPort, {101, 0, 0, 0xFF, 0})}},
        {"overlong subnegotiation dropped, data after it kept", longSb, {'z'}, {}},
        {"IAC and a command inside a subnegotiation ends it unused",
         {kIac, kSb, kOptComPort, 106, kIac, 241, 'k'},
         {'k'},
         {}},
        {"CR NUL kept as is in binary", {'\r', 0}, {'\r', 0}, {}},
    };
    for (const Case& c : cases) {
        // Pieces of one byte cut between IAC and its command, and between a verb and its option;
        // the full size puts everything in one call. A piece longer than the input is fine, since
        // the helper shortens it.
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, c.in.size()}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            const Decoded got = DecodeInPieces(c.in, piece);
            EXPECT_EQ(got.data, c.data);
            EXPECT_EQ(got.events, c.events);
        }
    }
}

// Outside binary mode a NUL straight after a CR is padding and is dropped, while the CR is passed
// on. With one-byte pieces the NUL comes in a later call, so the decoder must remember the CR. CR
// IAC IAC checks that this memory does not eat an escaped 255.
TEST(NetTelnet, WithoutBinaryCrNulIsCr) {
    struct Case {
        Bytes in, data;
    } cases[] = {
        {{'a', '\r', 0, 'b'}, {'a', '\r', 'b'}},
        {{'\r', '\n'}, {'\r', '\n'}},
        {{'\r', 0, '\r', 0}, {'\r', '\r'}},
        {{'\r', kIac, kIac}, {'\r', 0xFF}},
    };
    for (const Case& c : cases)
        for (std::size_t piece : {std::size_t{1}, c.in.size()})
            EXPECT_EQ(DecodeInPieces(c.in, piece, false).data, c.data);
}

// A 255 is doubled in both modes. Without binary, a CR also gets a NUL unless an LF follows it in
// the same write, so CR 'x' becomes CR NUL 'x' but CR LF stays as it is.
TEST(NetTelnet, EscapesWhatItSends) {
    struct Case {
        bool binary;
        Bytes in, out;
    } cases[] = {
        {true, {'a', 0xFF, 'b'}, {'a', 0xFF, 0xFF, 'b'}},
        {true, {0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}},
        {true, {'\r', 'x'}, {'\r', 'x'}},
        {false, {'\r', 'x'}, {'\r', 0, 'x'}},
        {false, {'\r', '\n'}, {'\r', '\n'}},
        {false, {'\r', '\r', 0xFF}, {'\r', 0, '\r', 0, 0xFF, 0xFF}},
        // A command's last CR takes its NUL along: none is left for a later write.
        {false, {'\r', '*', '#', '\r'}, {'\r', 0, '*', '#', '\r', 0}},
        {true, {'*', '#', '\r'}, {'*', '#', '\r'}},
    };
    for (const Case& c : cases) {
        Bytes whole;
        TelnetEscape(c.in.data(), c.in.size(), c.binary, whole);
        EXPECT_EQ(whole, c.out);
        // What the peer decodes is what was sent, also when each byte is a
        // write of its own (a CR then never waits for the next write).
        EXPECT_EQ(DecodeInPieces(whole, 1, c.binary).data, c.in);
        Bytes split;
        // The split output is compared only after decoding, because it may differ from the whole
        // one: CR LF in a single write stays CR LF, but as two writes the CR is padded before the
        // LF is known. Both decode to CR LF.
        for (std::uint8_t b : c.in) {
            // The output is appended to, so split grows into the full stream over the single-byte
            // writes.
            TelnetEscape(&b, 1, c.binary, split);
            EXPECT_TRUE(c.binary || split.back() != '\r');
        }
        EXPECT_EQ(DecodeInPieces(split, 1, c.binary).data, c.in);
    }
}

TEST(NetTelnet, ComPortMessageEscapesItsValue) {
    // The value goes out high byte first: 0x2580 is 9600 baud. No value byte is 255, so nothing is
    // doubled.
    EXPECT_EQ(ComPortMessage(kSetBaudRate, {0, 0, 0x25, 0x80}),
              (Bytes{kIac, kSb, kOptComPort, 1, 0, 0, 0x25, 0x80, kIac, kSe}));
    // Each 255 in the value is doubled, but the IACs of the frame are not. An undoubled one would
    // look like the start of a command and end the message early.
    EXPECT_EQ(ComPortMessage(kSetBaudRate, {0, 0, 0xFF, 0xFF}),
              (Bytes{kIac, kSb, kOptComPort, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, kIac, kSe}));
    // Round trip through the decoder, as a server's answer.
    const Decoded d = DecodeInPieces(ComPortMessage(101, {0, 0x01, 0xFF, 0x00}), 1);
    // Must stop the test on failure, as the first event is read next.
    ASSERT_EQ(d.events.size(), 1u);
    const auto reply = ParseComPortReply(d.events[0]);
    ASSERT_TRUE(reply);
    // The server answers with the client's command number plus 100, and the parser takes the 100
    // off again: 101 comes back as 1, the baud rate command.
    EXPECT_EQ(reply->command, kSetBaudRate);
    EXPECT_EQ(reply->value, (Bytes{0, 0x01, 0xFF, 0x00}));
    // A client's command (below 100) or another option is no reply.
    EXPECT_FALSE(ParseComPortReply(Sub(kOptComPort, {1, 0})));
    EXPECT_FALSE(ParseComPortReply(Sub(kOptBinary, {101, 0})));
    // An empty payload has no command byte, so it must be refused before anything is read from it.
    EXPECT_FALSE(ParseComPortReply(Sub(kOptComPort, {})));
}

// Binary and SGA are requested for both directions, with WILL for our side and DO for the
// server's. The COM port option is offered with WILL alone.
TEST(NetTelnet, StartRequestsOurOptions) {
    TelnetOptions o;
    EXPECT_EQ(o.Start(), (Bytes{kIac, kWill, kOptBinary, kIac, kDo, kOptBinary, kIac, kWill,
                                kOptSga, kIac, kDo, kOptSga, kIac, kWill, kOptComPort}));
    // Asked once only.
    EXPECT_TRUE(o.Start().empty());
}

TEST(NetTelnet, NegotiationAnswersOnlyChanges) {
    struct Step {
        std::uint8_t verb, option;
        // Empty means that nothing may be sent back. Answering a message that changes nothing
        // could make both sides reply to each other for ever.
        Bytes answer;
    };
    struct Case {
        const char* what;
        // Decides whether our requests are already out. If so, a DO for the COM port option is the
        // reply to our WILL and gets no answer; if not, it is the server's request and gets a
        // WILL.
        bool started;
        std::vector<Step> steps;
        bool comPort, binaryLocal, binaryRemote;
    } cases[] = {
        {"a server that agrees to everything",
         true,
         {{kDo, kOptBinary, {}}, {kWill, kOptBinary, {}}, {kDo, kOptComPort, {}}},
         true,
         true,
         true},
        {"refusal of the COM port option is no loop",
         true,
         {{kDont, kOptComPort, {}}, {kDont, kOptComPort, {}}},
         false,
         false,
         false},
        {"an unknown option asked for is refused",
         true,
         {{kDo, 1, {kIac, kWont, 1}}, {kWill, 1, {kIac, kDont, 1}}},
         false,
         false,
         false},
        {"a repeated DO after agreement gets no answer",
         true,
         {{kDo, kOptComPort, {}}, {kDo, kOptComPort, {}}},
         true,
         false,
         false},
        {"a server that asks first is answered",
         false,
         {{kDo, kOptComPort, {kIac, kWill, kOptComPort}},
          {kWill, kOptBinary, {kIac, kDo, kOptBinary}},
          {kDo, kOptBinary, {kIac, kWill, kOptBinary}}},
         true,
         true,
         true},
        {"WONT after agreement is acknowledged once",
         true,
         {{kWill, kOptBinary, {}},
          {kWont, kOptBinary, {kIac, kDont, kOptBinary}},
          {kWont, kOptBinary, {}}},
         false,
         false,
         false},
        {"DONT after agreement is acknowledged once",
         true,
         {{kDo, kOptBinary, {}},
          {kDont, kOptBinary, {kIac, kWont, kOptBinary}},
          {kDont, kOptBinary, {}}},
         false,
         false,
         false},
        {"WONT to our DO is the answer", true, {{kWont, kOptSga, {}}}, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One object serves all steps of a case, since the right answer depends on what came
        // before: the first WONT after an agreement is acknowledged, the second is not.
        TelnetOptions o;
        if (c.started) o.Start();
        for (const Step& s : c.steps) {
            Bytes answer;
            o.Receive(s.verb, s.option, answer);
            EXPECT_EQ(answer, s.answer)
                << "after verb " << int(s.verb) << " option " << int(s.option);
        }
        // An option counts as on only after the other side agreed. DO and DONT move our side, WILL
        // and WONT the server's, so a WILL for binary leaves the local state off even though we
        // asked for it.
        EXPECT_EQ(o.Local(kOptComPort), c.comPort);
        EXPECT_EQ(o.Local(kOptBinary), c.binaryLocal);
        EXPECT_EQ(o.Remote(kOptBinary), c.binaryRemote);
    }
}

// Both silence and a refusal leave the option off; only the answered state tells them apart. A
// DONT sets it, and the reply for one option leaves the others unanswered.
TEST(NetTelnet, AnsweredTellsARefusalFromSilence) {
    TelnetOptions o;
    o.Start();
    EXPECT_FALSE(o.LocalAnswered(kOptComPort));
    Bytes answer;
    o.Receive(kDont, kOptComPort, answer);
    EXPECT_TRUE(o.LocalAnswered(kOptComPort));
    EXPECT_FALSE(o.Local(kOptComPort));
    EXPECT_FALSE(o.RemoteAnswered(kOptBinary));
}

}  // namespace
