// Local memory: fixed blocks from malloc. The layer keeps the set of live
// blocks, so LocalFree of a pointer it never gave (or gave and took back)
// fails cleanly instead of corrupting the heap. The set holds the addresses
// inverted, so it does not count as a reference and a block that nobody
// frees is still reported by the leak checker.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "platform/win32/src/kernel.h"

namespace win32impl {
namespace {

// In shards by address, so that threads allocating at once (a write request
// each, on many links) do not queue behind one lock.
struct LiveBlocks {
    std::mutex mutex;
    std::unordered_set<std::uintptr_t> masked;
};

constexpr std::size_t kBlockShards = 16;

std::uintptr_t Mask(const void* p) { return ~reinterpret_cast<std::uintptr_t>(p); }

LiveBlocks& Blocks(const void* p) {
    static LiveBlocks* shards = new LiveBlocks[kBlockShards];  // never destroyed: used until exit
    // malloc's blocks are 16-byte aligned: the bits above that vary.
    return shards[(reinterpret_cast<std::uintptr_t>(p) >> 4) % kBlockShards];
}

}  // namespace
}  // namespace win32impl

using namespace win32impl;

// Only fixed memory exists here (LMEM_FIXED, optionally LMEM_ZEROINIT);
// other flags (movable blocks) fail with ERROR_INVALID_PARAMETER. A request
// for 0 bytes still gives a valid, distinct block.
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    if ((uFlags & ~static_cast<UINT>(LMEM_ZEROINIT)) != 0)
        return Fail(ERROR_INVALID_PARAMETER, nullptr);
    const SIZE_T size = uBytes == 0 ? 1 : uBytes;
    void* block = (uFlags & LMEM_ZEROINIT) != 0 ? std::calloc(1, size) : std::malloc(size);
    if (block == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    auto& blocks = Blocks(block);
    try {
        std::lock_guard lock(blocks.mutex);
        blocks.masked.insert(Mask(block));
    } catch (...) {
        std::free(block);
        return Fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
    return block;
}

HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    if (hMem == nullptr) return nullptr;
    auto& blocks = Blocks(hMem);
    {
        std::lock_guard lock(blocks.mutex);
        if (blocks.masked.erase(Mask(hMem)) == 0) return Fail(ERROR_INVALID_HANDLE, hMem);
    }
    std::free(hMem);
    return nullptr;
}
