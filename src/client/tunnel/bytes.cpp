#include "client/tunnel/bytes.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

namespace client::proxy::detail {
namespace {

// Classes of 64 KiB to 4 MiB, each with room for a frame header and some slack on top, so that
// a full message of WS_IO_SIZE and its id fit the 512 KiB class.
constexpr std::size_t SMALLEST_SHIFT = 16;
constexpr std::size_t CLASSES = 7;
constexpr std::size_t SLACK = 4096;
// Kept free at most, all classes together; a burst's blocks beyond it go back to the system.
constexpr std::size_t CACHE_LIMIT = 8 * 1024 * 1024;

std::size_t class_size(std::size_t c) { return (std::size_t{1} << (SMALLEST_SHIFT + c)) + SLACK; }

struct Cache {
    std::mutex mutex;
    std::array<std::vector<char*>, CLASSES> free;
    std::size_t cached = 0;
    std::uint64_t taken = 0;          // large blocks taken, ever
    std::uint64_t taken_seen = 0;     // as seen by the last release_after_burst
    std::uint64_t taken_trimmed = 0;  // as of the last release
};

// Never destroyed: blocks may come back from detached threads at exit.
Cache& cache() {
    static auto* c = new Cache;
    return *c;
}

// The class whose blocks hold capacity bytes, or CLASSES when none is used for it.
std::size_t class_of(std::size_t capacity) {
    if (capacity < (std::size_t{1} << SMALLEST_SHIFT)) return CLASSES;
    for (std::size_t c = 0; c < CLASSES; ++c) {
        if (capacity <= class_size(c)) return c;
    }
    return CLASSES;
}

}  // namespace

char* take_block(std::size_t& capacity) {
    const std::size_t c = class_of(capacity);
    if (c < CLASSES) {
        capacity = class_size(c);
        Cache& cached = cache();
        std::lock_guard lock(cached.mutex);
        ++cached.taken;
        if (!cached.free[c].empty()) {
            char* block = cached.free[c].back();
            cached.free[c].pop_back();
            cached.cached -= capacity;
            return block;
        }
    }
    return static_cast<char*>(::operator new(capacity));
}

void give_block(char* block, std::size_t capacity) noexcept {
    const std::size_t c = class_of(capacity);
    if (c < CLASSES && capacity == class_size(c)) {
        Cache& cached = cache();
        std::lock_guard lock(cached.mutex);
        if (cached.cached + capacity <= CACHE_LIMIT) {
            try {
                cached.free[c].push_back(block);
                cached.cached += capacity;
                return;
            } catch (...) {
                // No room in the list: the block goes back to the system below.
            }
        }
    }
    ::operator delete(block);
}

void release_after_burst() noexcept {
    std::vector<char*> released;
    {
        Cache& cached = cache();
        std::lock_guard lock(cached.mutex);
        const bool quiet = cached.taken == cached.taken_seen;
        const bool burst = cached.taken != cached.taken_trimmed;
        cached.taken_seen = cached.taken;
        if (!quiet || !burst) return;
        cached.taken_trimmed = cached.taken;
        try {
            for (auto& list : cached.free) {
                released.insert(released.end(), list.begin(), list.end());
                list.clear();
            }
            cached.cached = 0;
        } catch (...) {
            // Out of memory: the blocks stay cached.
            return;
        }
    }
    for (char* block : released) ::operator delete(block);
    trim_free_memory();
}

}  // namespace client::proxy::detail
