// The Telnet decoder of the network ports, on what a server sends. The
// first input byte chooses the NVT or the binary rules, the next ones where
// the rest is cut; the rest is the received stream. Properties: the decoder
// gives the same data and events however the stream is cut; no
// subnegotiation it reports is longer than its bound; and data escaped for
// sending decodes to itself (IAC doubled; CR NUL without binary).
#include "platform/win32/src/telnet.h"

#include <vector>

#include "fuzz/check.h"

using win32impl::TelnetDecoder;
using win32impl::TelnetEvent;

namespace {

struct Decoded {
    std::vector<std::uint8_t> data;
    std::vector<TelnetEvent> events;
};

Decoded Decode(const std::uint8_t* in, std::size_t n, bool binary, std::size_t cut1,
               std::size_t cut2) {
    TelnetDecoder d;
    d.SetBinary(binary);
    Decoded out;
    cut1 = cut1 > n ? n : cut1;
    cut2 = cut2 > n ? n : cut2;
    if (cut2 < cut1) std::swap(cut1, cut2);
    d.Decode(in, cut1, out.data, out.events);
    d.Decode(in + cut1, cut2 - cut1, out.data, out.events);
    d.Decode(in + cut2, n - cut2, out.data, out.events);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const bool binary = in.Byte() & 1;
    const std::size_t cut1 = in.Byte(), cut2 = in.Byte() * 3u;
    const std::string_view rest = in.Rest();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(rest.data());

    const Decoded whole = Decode(bytes, rest.size(), binary, 0, 0);
    const Decoded cut = Decode(bytes, rest.size(), binary, cut1, cut2);
    FUZZ_CHECK(whole.data == cut.data);
    FUZZ_CHECK(whole.events == cut.events);
    FUZZ_CHECK(whole.data.size() <= rest.size());
    for (const TelnetEvent& e : whole.events)
        FUZZ_CHECK(e.payload.size() < TelnetDecoder::kMaxSubnegotiation);

    std::vector<std::uint8_t> escaped;
    win32impl::TelnetEscape(bytes, rest.size(), binary, escaped);
    const Decoded back = Decode(escaped.data(), escaped.size(), binary, cut1, cut2);
    FUZZ_CHECK(back.events.empty());
    std::vector<std::uint8_t> expected(bytes, bytes + rest.size());
    FUZZ_CHECK(back.data == expected);
    return 0;
}
