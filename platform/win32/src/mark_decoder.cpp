#include "platform/win32/src/mark_decoder.h"

namespace win32impl {

std::size_t MarkDecoder::Decode(std::uint8_t* data, std::size_t n, unsigned& errorMarks,
                                unsigned& breakMarks) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t c = data[i];
        switch (state_) {
        case 0:
            if (c == 0xFF) {
                state_ = 1;
            } else {
                data[out++] = c;
            }
            break;
        case 1:
            if (c == 0xFF) {
                data[out++] = 0xFF;
                state_ = 0;
            } else if (c == 0x00) {
                state_ = 2;
            } else {
                // Not a mark the tty makes (someone switched PARMRK off):
                // keep both bytes where decoding in place leaves room,
                // which it does except right at the start of a read.
                if (out < i) data[out++] = 0xFF;
                data[out++] = c;
                state_ = 0;
            }
            break;
        default:
            if (c == 0) {
                ++breakMarks;
            } else {
                ++errorMarks;
            }
            data[out++] = c;
            state_ = 0;
            break;
        }
    }
    return out;
}

}  // namespace win32impl
