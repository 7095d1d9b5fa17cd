#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/win32/src/kernel.h"

namespace win32impl {
namespace {

// Looked up on every call, registered rarely: lookups share a lock, so
// threads calling at once do not queue behind each other, and the table is
// split into shards by handle value, so that threads opening and closing
// their own objects at once (one link per port) do not either.
struct HandleShard {
    std::shared_mutex mutex;
    std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects;
};

struct HandleTable {
    static constexpr std::size_t kShards = 16;
    HandleShard shards[kShards];
    // Starts well away from 0 and INVALID_HANDLE_VALUE and steps by 4, as
    // Windows handles do; 64 bits never wrap in practice.
    std::atomic<std::uintptr_t> next{0x1000};

    HandleShard& ShardOf(std::uintptr_t value) { return shards[(value / 4) % kShards]; }
};

HandleTable& Table() {
    static HandleTable* table = new HandleTable;  // never destroyed: used until exit
    return *table;
}

}  // namespace

HANDLE RegisterHandle(std::shared_ptr<KernelObject> object) {
    auto& table = Table();
    const std::uintptr_t value = table.next.fetch_add(4);
    HandleShard& shard = table.ShardOf(value);
    std::lock_guard lock(shard.mutex);
    shard.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    HandleShard& shard = Table().ShardOf(value);
    std::shared_lock lock(shard.mutex);
    auto it = shard.objects.find(value);
    return it == shard.objects.end() ? nullptr : it->second;
}

std::shared_ptr<KernelObject> UnregisterHandle(HANDLE handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    HandleShard& shard = Table().ShardOf(value);
    std::lock_guard lock(shard.mutex);
    auto it = shard.objects.find(value);
    if (it == shard.objects.end()) return nullptr;
    auto object = std::move(it->second);
    shard.objects.erase(it);
    return object;
}

}  // namespace win32impl
