/*
 * Keeps bytes in a ring whose storage doubles on demand up to the capacity. A writer fills the
 * contiguous stretch that FreeArea gives, then commits the count. Pop copies out from the head.
 */
#include "platform/win32/src/byte_queue.h"

#include <algorithm>
#include <cstring>

namespace win32impl {

void ByteQueue::Grow() {
    const std::size_t size = std::min(capacity_, std::max(kFirstStep, data_.size() * 2));
    std::vector<std::uint8_t> grown(size);
    const std::size_t held = size_;
    // Pop straightens a wrapped ring into the new block but leaves size_ at 0, so the count is
    // saved first.
    Pop(grown.data(), held);
    data_.swap(grown);
    head_ = 0;
    size_ = held;
}

std::uint8_t* ByteQueue::FreeArea(std::size_t& length) {
    if (size_ == data_.size() && data_.size() < capacity_) Grow();
    const std::size_t cap = data_.size();
    if (cap == size_) {
        length = 0;
        return data_.data();
    }
    const std::size_t tail = (head_ + size_) % cap;
    // With cap 4096, head_ 4000 and size_ 50, tail is 4050 and length 46; the space before head_
    // takes another call.
    length = std::min(cap - size_, cap - tail);
    return data_.data() + tail;
}

std::size_t ByteQueue::Pop(std::uint8_t* out, std::size_t n) {
    const std::size_t cap = data_.size();
    std::size_t moved = 0;
    while (moved < n && size_ > 0) {
        const std::size_t chunk = std::min({n - moved, size_, cap - head_});
        std::memcpy(out + moved, data_.data() + head_, chunk);
        moved += chunk;
        head_ = (head_ + chunk) % cap;
        size_ -= chunk;
    }
    if (size_ == 0) head_ = 0;
    return moved;
}

}  // namespace win32impl
