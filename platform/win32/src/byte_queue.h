// Internal to the layer: the receive queue of a serial port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace win32impl {

// A fixed ring of bytes.
class ByteQueue {
public:
    // The storage grows in steps up to capacity as bytes are held, so an
    // idle queue, or one that only ever holds replies, stays small.
    explicit ByteQueue(std::size_t capacity) : capacity_(capacity) {}
    std::size_t Size() const { return size_; }
    std::size_t Free() const { return capacity_ - size_; }
    // The storage held now.
    std::size_t Allocated() const { return data_.size(); }
    // The contiguous free area after the last byte, growing the storage when
    // it is full; Commit(n) adds n bytes written there.
    std::uint8_t* FreeArea(std::size_t& length);
    void Commit(std::size_t n) { size_ += n; }
    // Moves up to n bytes to out; gives the number moved.
    std::size_t Pop(std::uint8_t* out, std::size_t n);
    void Clear() { head_ = size_ = 0; }

private:
    // The first step of the storage: one page, what a tty read gives at most
    // at a time.
    static constexpr std::size_t kFirstStep = 4096;
    void Grow();

    std::size_t capacity_;
    std::vector<std::uint8_t> data_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace win32impl
