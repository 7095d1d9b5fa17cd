/*
 * Keeps the sizes of the shown pairs and decides how many go.
 */
#include "console/ReplyArea.h"

namespace console {

std::size_t ReplyAreaLimit = kReplyAreaLimit;

void TReplyArea::Clear() {
    FPairs.clear();
    FBytes = 0;
}

std::size_t TReplyArea::Add(std::size_t Size, std::size_t Limit) {
    FPairs.push_back(Size);
    FBytes += Size;
    std::size_t dropped = 0;
    // Limit 100: 60 and 30 plus 50 make 140; dropping 60 leaves 80.
    while (FBytes > Limit && FPairs.size() > 1) {
        FBytes -= FPairs.front();
        FPairs.pop_front();
        ++dropped;
    }
    return dropped;
}

}  // namespace console
