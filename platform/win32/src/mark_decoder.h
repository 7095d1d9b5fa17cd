// Internal to the layer: the line errors a tty marks in the received data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace win32impl {

// Undoes the marking of line errors that the tty does with PARMRK: 0xFF 0xFF
// is a data byte 0xFF, 0xFF 0x00 X is the byte X received with a parity or
// framing error (X = 0 also stands for a break). Sequences may be split over
// several reads.
class MarkDecoder {
public:
    // Decodes n bytes in place and gives the number of data bytes left.
    // errorMarks/breakMarks count the marked bytes seen.
    std::size_t Decode(std::uint8_t* data, std::size_t n, unsigned& errorMarks,
                       unsigned& breakMarks);
    void Reset() { state_ = 0; }

private:
    int state_ = 0;  // 0 plain, 1 after 0xFF, 2 after 0xFF 0x00
};

}  // namespace win32impl
