// The receive path of the layer's serial driver: the PARMRK mark decoder and
// the receive ring. The input describes data bytes, each plain, received
// with an error, or a break; they are marked as the tty marks them (0xFF as
// FF FF, an error byte X as FF 00 X, a break as FF 00 00), and the marked
// stream is cut anywhere and passed through the ring as the driver does
// (read into the ring's free area, decoded in place, committed) while a
// reader takes pieces off the other end. The reader must get exactly the data
// bytes, and the decoder must count every mark; every single cut of a short
// stream is tried too. The raw input, as one read, is decoded as a model of
// the rules says.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "platform/win32/src/byte_queue.h"
#include "platform/win32/src/mark_decoder.h"

using win32impl::ByteQueue;
using win32impl::MarkDecoder;

namespace {

struct Stream {
    std::vector<std::uint8_t> marked, data;
    unsigned errors = 0, breaks = 0;
};

Stream Make(fuzz::Input& in, std::size_t count) {
    Stream s;
    for (std::size_t i = 0; i < count && !in.Empty(); ++i) {
        const std::uint8_t kind = in.Byte() % 8, v = in.Byte();
        if (kind == 0 && v != 0) {  // received with a parity or framing error
            s.marked.insert(s.marked.end(), {0xFF, 0x00, v});
            s.data.push_back(v);
            ++s.errors;
        } else if (kind <= 1) {  // a break
            s.marked.insert(s.marked.end(), {0xFF, 0x00, 0x00});
            s.data.push_back(0);
            ++s.breaks;
        } else {
            if (v == 0xFF) s.marked.push_back(0xFF);
            s.marked.push_back(v);
            s.data.push_back(v);
        }
    }
    return s;
}

// Decodes the marked stream cut into the given pieces with one decoder.
std::vector<std::uint8_t> DecodeIn(const std::vector<std::uint8_t>& marked,
                                   const std::vector<std::size_t>& cuts, unsigned& errors,
                                   unsigned& breaks) {
    MarkDecoder decoder;
    std::vector<std::uint8_t> out;
    std::size_t from = 0;
    for (std::size_t k = 0; k <= cuts.size(); ++k) {
        const std::size_t to = k < cuts.size() ? cuts[k] : marked.size();
        std::vector<std::uint8_t> piece(marked.begin() + static_cast<long>(from),
                                        marked.begin() + static_cast<long>(to));
        const std::size_t n = decoder.Decode(piece.data(), piece.size(), errors, breaks);
        FUZZ_CHECK(n <= piece.size());
        out.insert(out.end(), piece.begin(), piece.begin() + static_cast<long>(n));
        from = to;
    }
    return out;
}

// What one read of any bytes decodes to: FF FF is FF, FF 00 X is X (counted
// as an error, or a break for X = 0), FF and another byte is both bytes (not
// a mark), a final lone FF waits for the next read.
std::vector<std::uint8_t> ModelOneRead(const std::vector<std::uint8_t>& in, unsigned& errors,
                                       unsigned& breaks) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != 0xFF) {
            out.push_back(in[i]);
        } else if (i + 1 == in.size()) {
            break;
        } else if (in[i + 1] == 0xFF) {
            out.push_back(0xFF);
            ++i;
        } else if (in[i + 1] != 0x00) {
            out.insert(out.end(), {0xFF, in[i + 1]});
            ++i;
        } else if (i + 2 == in.size()) {
            break;
        } else {
            out.push_back(in[i + 2]);
            ++(in[i + 2] == 0 ? breaks : errors);
            i += 2;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::size_t capacity = 1 + in.Byte() % 64;
    const std::uint8_t readStep = in.Byte(), popStep = in.Byte();
    const Stream s = Make(in, 2048);

    // Every single cut of a short stream.
    if (s.marked.size() <= 96) {
        for (std::size_t cut = 0; cut <= s.marked.size(); ++cut) {
            unsigned errors = 0, breaks = 0;
            FUZZ_CHECK(DecodeIn(s.marked, {cut}, errors, breaks) == s.data);
            FUZZ_CHECK(errors == s.errors && breaks == s.breaks);
        }
    }

    // Through the ring: reads of 1..readStep bytes into its free area,
    // decoded in place; the reader takes 1..popStep bytes at a time, or
    // nothing while the reads alternate with it.
    ByteQueue queue(capacity);
    MarkDecoder decoder;
    unsigned errors = 0, breaks = 0;
    std::vector<std::uint8_t> got;
    std::size_t fed = 0, queued = 0, round = 0;
    std::uint8_t buf[256];
    while (fed < s.marked.size() || queue.Size() > 0) {
        ++round;
        std::size_t room = 0;
        std::uint8_t* area = queue.FreeArea(room);
        FUZZ_CHECK(room <= queue.Free());
        const std::size_t want = 1 + (round * 7 + readStep) % (1 + readStep % 32);
        const std::size_t take = std::min({room, want, s.marked.size() - fed});
        if (take > 0) {
            std::memcpy(area, s.marked.data() + fed, take);
            fed += take;
            const std::size_t n = decoder.Decode(area, take, errors, breaks);
            FUZZ_CHECK(n <= take);
            queue.Commit(n);
            queued += n;
        }
        FUZZ_CHECK(queue.Size() + queue.Free() == capacity);
        if (take == 0 || (round + popStep) % 3 != 0) {
            const std::size_t n = queue.Pop(buf, 1 + (round + popStep) % (1 + popStep % 64));
            got.insert(got.end(), buf, buf + n);
            queued -= n;
        }
        FUZZ_CHECK(queue.Size() == queued);
    }
    FUZZ_CHECK(got == s.data);
    FUZZ_CHECK(errors == s.errors && breaks == s.breaks);

    // The whole input as one read of unmarked bytes (a tty whose marking was
    // switched off by someone else): decoded as the model says.
    std::vector<std::uint8_t> raw(data, data + size);
    unsigned rawErrors = 0, rawBreaks = 0, modelErrors = 0, modelBreaks = 0;
    const std::vector<std::uint8_t> expect = ModelOneRead(raw, modelErrors, modelBreaks);
    MarkDecoder one;
    raw.resize(one.Decode(raw.data(), raw.size(), rawErrors, rawBreaks));
    FUZZ_CHECK(raw == expect);
    FUZZ_CHECK(rawErrors == modelErrors && rawBreaks == modelBreaks);
    return 0;
}
