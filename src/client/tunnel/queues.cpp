#include "client/tunnel/queues.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "client/proxy/proxy_error.h"

namespace client::proxy {
namespace {

std::chrono::steady_clock::duration to_duration(double seconds) {
    // Clamp so that a huge wait cannot overflow the clock.
    if (seconds > 1e9) seconds = 1e9;
    if (seconds < 0) seconds = 0;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

}  // namespace

void WsEvent::set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    cv_.notify_all();
}

bool WsEvent::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

bool WsEvent::wait_for(double seconds) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, to_duration(seconds), [this] { return set_; });
}

void ChunkQueue::push(WsChunk chunk) {
    if (chunk.size() == 0) return;
    std::lock_guard lock(mutex_);
    if (finished_ || aborted_) return;
    bytes_ += chunk.size();
    chunks_.push_back(std::move(chunk));
    cv_.notify_one();
}

std::function<void()> ChunkQueue::take_resume_locked() {
    std::function<void()> resume;
    resume.swap(resume_);
    return resume;
}

void ChunkQueue::finish() noexcept {
    std::function<void()> resume;
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
        resume = take_resume_locked();
    }
    cv_.notify_all();
    if (resume) resume();
}

void ChunkQueue::abort() noexcept {
    std::function<void()> resume;
    std::deque<WsChunk> dropped;
    {
        std::lock_guard lock(mutex_);
        aborted_ = true;
        dropped.swap(chunks_);
        bytes_ = 0;
        resume = take_resume_locked();
    }
    cv_.notify_all();
    if (resume) resume();
}

bool ChunkQueue::aborted() const {
    std::lock_guard lock(mutex_);
    return aborted_;
}

std::size_t ChunkQueue::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

bool ChunkQueue::below_or_notify(std::size_t limit, std::function<void()> resume) {
    std::lock_guard lock(mutex_);
    if (bytes_ < limit || finished_ || aborted_) return true;
    resume_below_ = limit / 2;
    resume_ = std::move(resume);
    return false;
}

std::optional<WsChunk> ChunkQueue::pop(std::optional<double> wait_seconds) {
    std::function<void()> resume;
    std::optional<WsChunk> out;
    {
        std::unique_lock lock(mutex_);
        const auto ready = [this] { return aborted_ || finished_ || !chunks_.empty(); };
        if (!wait_seconds) {
            cv_.wait(lock, ready);
        } else if (!cv_.wait_for(lock, to_duration(*wait_seconds), ready)) {
            throw ProxyError::timed_out();
        }
        if (aborted_ || chunks_.empty()) return std::nullopt;
        out = std::move(chunks_.front());
        chunks_.pop_front();
        bytes_ -= out->size();
        if (resume_ && bytes_ <= resume_below_) resume = take_resume_locked();
    }
    if (resume) resume();
    return out;
}

std::size_t ChunkReader::recv(ChunkQueue& queue, char* out, std::size_t max,
                              std::optional<double> timeout) {
    if (max == 0) return 0;
    std::lock_guard lock(mutex_);
    if (carry_.size() == 0) {
        if (queue.aborted()) return 0;
        auto chunk = queue.pop(timeout);
        if (!chunk) return 0;
        carry_ = std::move(*chunk);
    }
    const std::size_t n = std::min(max, carry_.size());
    std::memcpy(out, carry_.view().data(), n);
    carry_.offset += n;
    if (carry_.size() == 0) carry_ = WsChunk{};
    return n;
}

void ChunkReader::forward(ChunkQueue& queue, StreamSocket& to, std::optional<double> timeout,
                          Meter& meter) {
    std::lock_guard lock(mutex_);
    if (carry_.size() > 0) {
        const WsChunk carry = std::exchange(carry_, WsChunk{});
        meter.add(carry.size());
        to.sendall(carry.view());
    }
    while (!queue.aborted()) {
        auto chunk = queue.pop(timeout);
        if (!chunk) return;
        meter.add(chunk->size());
        to.sendall(chunk->view());
    }
}

void fill_items(StreamSocket& from, const WsItem& prototype, WsOutQueue& queue,
                const std::function<bool()>& send, Meter& meter, std::optional<double> timeout) {
    constexpr std::size_t smallest = 16384;
    const std::size_t header = prototype.bytes.size();
    std::size_t size = smallest;
    for (;;) {
        struct Room {
            WsOutQueue& queue;
            std::size_t bytes;
            bool held;
            ~Room() {
                if (held) queue.release(bytes);
            }
        } room{queue, size, queue.reserve(size, timeout)};
        if (!room.held) throw ProxyError(TUNNEL_ENDED_TEXT);
        WsItem item = prototype;
        item.header = header;
        item.bytes.resize(header + size);
        const std::size_t n = from.recv(item.bytes.data() + header, size);
        if (n == 0) return;
        meter.add(n);
        item.bytes.resize(header + n);
        // A mostly empty buffer would sit in the queue at its full size.
        if (item.bytes.capacity() > 2 * item.bytes.size()) item.bytes.shrink_to_fit();
        if (n == size) {
            size = std::min(2 * size, WS_IO_SIZE);
        } else if (n < size / 4) {
            size = std::max(size / 2, smallest);
        }
        if (send()) {
            room.held = false;
            if (!queue.push_reserved(std::move(item), room.bytes))
                throw ProxyError(TUNNEL_ENDED_TEXT);
        }
    }
}

void WsOutQueue::set_waker(std::function<void()> waker) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
}

void WsOutQueue::wait_turn_locked(std::unique_lock<std::mutex>& lock,
                                  std::optional<double> timeout) {
    if (closed_ || (bytes_ < high_water_ && waiting_.empty())) return;
    std::condition_variable turn;
    waiting_.push_back(&turn);
    const auto admitted = [&] {
        return closed_ || (waiting_.front() == &turn && bytes_ < high_water_);
    };
    bool in_time = true;
    if (!timeout) {
        turn.wait(lock, admitted);
    } else {
        in_time = turn.wait_for(lock, to_duration(*timeout), admitted);
    }
    std::erase(waiting_, &turn);
    admit_next_locked();
    if (!in_time) throw ProxyError::timed_out();
}

void WsOutQueue::add_locked(WsItem item, std::function<void()>& wake) {
    bytes_ += item.payload_size();
    items_.push_back(std::move(item));
    if (idle_) {
        idle_ = false;
        wake = waker_;
    }
}

bool WsOutQueue::push(WsItem item, std::optional<double> timeout) {
    std::function<void()> wake;
    {
        std::unique_lock lock(mutex_);
        if (item.kind == WsItem::Kind::data) wait_turn_locked(lock, timeout);
        if (closed_) return false;
        add_locked(std::move(item), wake);
    }
    if (wake) wake();
    return true;
}

bool WsOutQueue::reserve(std::size_t bytes, std::optional<double> timeout) {
    std::unique_lock lock(mutex_);
    wait_turn_locked(lock, timeout);
    if (closed_) return false;
    bytes_ += bytes;
    return true;
}

bool WsOutQueue::push_reserved(WsItem item, std::size_t reserved) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        bytes_ -= std::min(bytes_, reserved);
        add_locked(std::move(item), wake);
        admit_next_locked();
    }
    if (wake) wake();
    return true;
}

void WsOutQueue::release(std::size_t reserved) noexcept {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    bytes_ -= std::min(bytes_, reserved);
    admit_next_locked();
}

std::optional<WsItem> WsOutQueue::pop_locked() {
    if (items_.empty()) return std::nullopt;
    WsItem item = std::move(items_.front());
    items_.pop_front();
    bytes_ -= item.payload_size();
    admit_next_locked();
    return item;
}

void WsOutQueue::admit_next_locked() {
    if (!waiting_.empty() && (closed_ || bytes_ < high_water_)) waiting_.front()->notify_one();
}

std::optional<WsItem> WsOutQueue::pop_or_idle() {
    std::lock_guard lock(mutex_);
    auto item = pop_locked();
    idle_ = !item && !closed_;
    return item;
}

std::optional<WsItem> WsOutQueue::try_pop() {
    std::lock_guard lock(mutex_);
    return pop_locked();
}

std::optional<WsItem> WsOutQueue::try_pop_within(std::size_t max_payload) {
    std::lock_guard lock(mutex_);
    if (!items_.empty() && items_.front().kind == WsItem::Kind::data &&
        items_.front().payload_size() > max_payload) {
        return std::nullopt;
    }
    return pop_locked();
}

void WsOutQueue::push_tail(WsItem item) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    bytes_ += item.payload_size();
    items_.push_back(std::move(item));
}

void WsOutQueue::close() noexcept {
    std::deque<WsItem> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        idle_ = false;
        dropped.swap(items_);
        bytes_ = 0;
        waker_ = nullptr;
        for (auto* turn : waiting_) turn->notify_one();
    }
}

bool WsOutQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::size_t WsOutQueue::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace client::proxy
