#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace client::proxy {

namespace detail {
// Large blocks come from a small process-wide cache: a fresh block of half a megabyte costs
// the kernel a page fault and a zero-fill per page, on every message. capacity is rounded up
// to the block size actually given.
char* take_block(std::size_t& capacity);
void give_block(char* block, std::size_t capacity) noexcept;
// Called once a second: when a burst of large blocks has ended (some were taken since the last
// call but none in the last second), the cache and the allocator's free memory go back to the
// system, so that memory returns to its resting size after the burst.
void release_after_burst() noexcept;
// Hands the allocator's free pages back to the system; best effort.
void trim_free_memory() noexcept;
// Every relay has threads of its own; an allocator that gives each thread its own heap keeps
// the freed blocks of a burst spread over dozens of heaps. A few shared heaps hold them once.
void share_allocator_heaps() noexcept;
}  // namespace detail

// The bytes of one message. Unlike a std::string, room made for a read is not zero-filled
// first: on the one loop thread that carries every WebSocket, that fill cost as much as a copy
// of every byte received.
class WsBytes {
  public:
    WsBytes() = default;
    explicit WsBytes(std::string_view bytes) { append(bytes); }
    WsBytes(WsBytes&& other) noexcept
        : block_(std::exchange(other.block_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    WsBytes& operator=(WsBytes&& other) noexcept {
        if (this != &other) {
            release();
            block_ = std::exchange(other.block_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    WsBytes(const WsBytes&) = delete;
    WsBytes& operator=(const WsBytes&) = delete;
    ~WsBytes() { release(); }

    const char* data() const noexcept { return block_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    std::string_view view() const noexcept { return {block_, size_}; }

    // Uninitialised room for n more bytes behind size(); what is there stays.
    char* room(std::size_t n) {
        if (capacity_ - size_ < n) {
            std::size_t capacity = std::max(size_ + n, 2 * capacity_);
            char* block = detail::take_block(capacity);
            if (size_ > 0) std::memcpy(block, block_, size_);
            if (block_) detail::give_block(block_, capacity_);
            block_ = block;
            capacity_ = capacity;
        }
        return block_ + size_;
    }
    void assign(const char* bytes, std::size_t n) {
        size_ = 0;
        append(std::string_view(bytes, n));
    }
    void append(std::string_view bytes) {
        if (bytes.empty()) return;
        std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
        size_ += bytes.size();
    }
    // Capacity for n bytes in all, without filling it.
    void reserve(std::size_t n) {
        if (n > size_) room(n - size_);
    }
    // Gives back the unused room of a block mostly empty.
    void shrink_to_fit() {
        if (capacity_ <= 2 * size_) return;
        WsBytes smaller(view());
        *this = std::move(smaller);
    }
    // n bytes of the room now hold data.
    void commit(std::size_t n) noexcept { size_ += std::min(n, capacity_ - size_); }
    void consume(std::size_t n) noexcept {
        n = std::min(n, size_);
        if (n < size_) std::memmove(block_, block_ + n, size_ - n);
        size_ -= n;
    }

  private:
    void release() noexcept {
        if (block_) detail::give_block(block_, capacity_);
        block_ = nullptr;
        capacity_ = 0;
        size_ = 0;
    }

    char* block_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace client::proxy
