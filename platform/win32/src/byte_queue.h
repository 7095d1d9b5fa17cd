// Internal to the layer: the receive queue of a serial port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace win32impl {

// A fixed ring of bytes.
class ByteQueue {
public:
    explicit ByteQueue(std::size_t capacity) : data_(capacity) {}
    std::size_t Size() const { return size_; }
    std::size_t Free() const { return data_.size() - size_; }
    // The contiguous free area after the last byte; Commit(n) adds n bytes
    // written there.
    std::uint8_t* FreeArea(std::size_t& length);
    void Commit(std::size_t n) { size_ += n; }
    // Moves up to n bytes to out; gives the number moved.
    std::size_t Pop(std::uint8_t* out, std::size_t n);
    void Clear() { head_ = size_ = 0; }

private:
    std::vector<std::uint8_t> data_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace win32impl
