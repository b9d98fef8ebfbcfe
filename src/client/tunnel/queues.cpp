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

void RecvBudget::add(std::size_t n) {
    std::lock_guard lock(mutex_);
    total_ += n;
}

void RecvBudget::remove(std::size_t n) {
    std::function<void()> resume;
    {
        std::lock_guard lock(mutex_);
        total_ -= std::min(total_, n);
        // The callback is swapped out under the lock, so it runs once even when several threads
        // remove together. With a limit of 100, a reader paused at 100 resumes at 50 rather than
        // 99, and so does not stop and start on every chunk.
        if (resume_ && total_ <= limit_ / 2) resume.swap(resume_);
    }
    if (resume) resume();
}

std::size_t RecvBudget::total() const {
    std::lock_guard lock(mutex_);
    return total_;
}

bool RecvBudget::paused() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(resume_);
}

bool RecvBudget::below_or_notify(std::function<void()> resume) {
    std::lock_guard lock(mutex_);
    if (total_ < limit_) return true;
    resume_ = std::move(resume);
    return false;
}

void RecvBudget::cancel() noexcept {
    // Declared before the lock, so it is destroyed after the unlock and the callback's destructor
    // never runs with the mutex held.
    std::function<void()> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(resume_);
}

ChunkQueue::ChunkQueue(std::shared_ptr<RecvBudget> budget, std::size_t limit)
    : budget_(std::move(budget)), limit_(limit) {}

ChunkQueue::~ChunkQueue() {
    // What is still queued leaves the session's count with the stream.
    if (budget_ && bytes_ > 0) budget_->remove(bytes_);
}

void ChunkQueue::push(WsChunk chunk) {
    const std::size_t n = chunk.size();
    if (n == 0) return;
    {
        std::lock_guard lock(mutex_);
        if (finished_ || aborted_ || cut_) return;
        if (bytes_ == 0) full_since_ = Clock::now();  // holding bytes since
        bytes_ += n;
        chunks_.push_back(std::move(chunk));
        if (budget_) budget_->add(n);
    }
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
    std::size_t freed;
    {
        std::lock_guard lock(mutex_);
        // A stream that broke stays broken for its reader; only its bytes go.
        if (!cut_) aborted_ = true;
        dropped.swap(chunks_);
        freed = std::exchange(bytes_, 0);
        resume = take_resume_locked();
    }
    cv_.notify_all();
    if (budget_ && freed > 0) budget_->remove(freed);
    if (resume) resume();
}

void ChunkQueue::cut(bool keep) noexcept {
    std::function<void()> resume;
    std::deque<WsChunk> dropped;
    std::size_t freed = 0;
    {
        std::lock_guard lock(mutex_);
        if (aborted_ || cut_) return;
        cut_ = true;
        if (!keep) {
            dropped.swap(chunks_);
            freed = std::exchange(bytes_, 0);
        }
        resume = take_resume_locked();
    }
    cv_.notify_all();
    if (budget_ && freed > 0) budget_->remove(freed);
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

void ChunkQueue::on_taken(std::function<void(std::size_t)> taken) {
    std::lock_guard lock(mutex_);
    taken_ = std::move(taken);
}

bool ChunkQueue::stuck(Clock::time_point now, double after, std::size_t share) const {
    std::lock_guard lock(mutex_);
    if (bytes_ == 0 || bytes_ < share || aborted_ || cut_) return false;
    const auto since = std::max(full_since_, last_read_);
    return now - since >= to_duration(after);
}

bool ChunkQueue::below_or_notify(std::size_t limit, std::function<void()> resume) {
    std::lock_guard lock(mutex_);
    if (bytes_ < limit || finished_ || aborted_ || cut_) return true;
    resume_below_ = limit / 2;
    resume_ = std::move(resume);
    return false;
}

std::optional<WsChunk> ChunkQueue::pop(std::optional<double> wait_seconds) {
    std::function<void()> resume;
    std::function<void(std::size_t)> taken;
    std::optional<WsChunk> out;
    {
        std::unique_lock lock(mutex_);
        const auto ready = [this] { return aborted_ || finished_ || cut_ || !chunks_.empty(); };
        if (!wait_seconds) {
            cv_.wait(lock, ready);
        } else if (!cv_.wait_for(lock, to_duration(*wait_seconds), ready)) {
            throw ProxyError::timed_out();
        }
        if (aborted_) return std::nullopt;
        if (chunks_.empty()) {
            if (cut_) throw ProxyError(STREAM_CUT_TEXT);
            return std::nullopt;
        }
        out = std::move(chunks_.front());
        chunks_.pop_front();
        bytes_ -= out->size();
        if (budget_) last_read_ = Clock::now();
        if (resume_ && bytes_ <= resume_below_) resume = take_resume_locked();
        taken = taken_;
    }
    if (taken) taken(out->size());
    if (budget_) budget_->remove(out->size());
    if (resume) resume();
    return out;
}

// A chunk larger than the buffer stays in carry_ and is used up before the queue is touched again:
// 10 bytes read with max 4 come back as 4, 4 and 2. The mutex is held through the wait, so a
// second reader cannot take bytes in between.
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
    // Bytes left over by an earlier recv go first, or they would arrive after newer chunks. They
    // leave carry_ before the send, so a sendall that throws cannot cause them to be sent twice.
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
    // With many busy streams a share of the mark gets small, and every read is a message
    // through both ends of the WebSocket: reads stay this large while data keeps coming.
    // begin_read still bounds what all reads hold together.
    constexpr std::size_t share_floor = 131072;
    const std::size_t header = prototype.bytes.size();
    std::size_t size = smallest;
    for (;;) {
        // Room is waited for before the read but taken only after it: a read that waits for
        // bytes holds none, and bytes once read are never lost to a time-out.
        if (!queue.wait_room(prototype.id, timeout)) throw ProxyError(TUNNEL_ENDED_TEXT);
        // Gives the grant back at end of stream, on an exception and at the normal end of a pass.
        // That comes after the push, so the bytes are never uncounted between read and queue.
        struct Grant {
            WsOutQueue& queue;
            std::size_t bytes;
            ~Grant() { queue.end_read(bytes); }
        } grant{queue,
                queue.begin_read(std::min(size, std::max(queue.share(), share_floor)), smallest)};
        const std::size_t want = grant.bytes;
        WsItem item;
        item.id = prototype.id;
        item.header = header;
        // Uninitialised: the read fills what it returns, and the rest is never sent.
        char* room = item.bytes.room(header + want);
        if (header > 0) std::memcpy(room, prototype.bytes.data(), header);
        const std::size_t n = from.recv(room + header, want);
        if (n == 0) return;
        meter.add(n);
        item.bytes.commit(header + n);
        // A mostly empty buffer would sit in the queue at its full size.
        item.bytes.shrink_to_fit();
        // The next size follows what was granted, not what was asked for. A full read of 65536
        // asks for 131072 next, if WS_IO_SIZE allows; 10000 out of 65536 is under a quarter and
        // asks for 32768; anything between leaves the size alone.
        if (n == want) {
            size = std::min(2 * want, WS_IO_SIZE);
        } else if (n < want / 4) {
            size = std::max(want / 2, smallest);
        }
        // When send() refuses, the bytes are already read and metered but are dropped, and the
        // loop goes on draining the source. The push gets no time-out, because its bytes cannot be
        // read from the socket again.
        if (send() && !queue.push(std::move(item))) throw ProxyError(TUNNEL_ENDED_TEXT);
    }
}

struct WsOutQueue::Lane {
    std::deque<WsItem> items;
    std::size_t bytes = 0;
    bool has_turn = false;  // in turns_
    int waiters = 0;
    std::condition_variable room;  // this stream's senders, woken when its lane moves
};

WsOutQueue::WsOutQueue(std::size_t high_water) : high_water_(high_water) {}

WsOutQueue::~WsOutQueue() = default;

void WsOutQueue::set_waker(std::function<void()> waker) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
}

WsOutQueue::Lane& WsOutQueue::lane_locked(std::uint32_t id) {
    auto& lane = lanes_[id];
    if (!lane) lane = std::make_unique<Lane>();
    return *lane;
}

// Splits the mark among the lanes that have items now: a mark of 1000 and four lanes give 250
// each. With no such lane the share is the whole mark.
std::size_t WsOutQueue::share_locked() const {
    return high_water_ / std::max<std::size_t>(1, turns_.size());
}

std::size_t WsOutQueue::share() const {
    std::lock_guard lock(mutex_);
    return share_locked();
}

// The erase destroys the lane, so callers must not use their reference afterwards. A waiter keeps
// the lane alive, since a blocked sender still refers to it.
void WsOutQueue::forget_if_unused_locked(std::uint32_t id, Lane& lane) {
    if (lane.items.empty() && lane.waiters == 0 && !lane.has_turn) lanes_.erase(id);
}

void WsOutQueue::wake_locked(std::function<void()>& wake) {
    if (idle_) {
        idle_ = false;
        wake = waker_;
    }
}

// Returns or throws with the mutex held, so a push can add its bytes before another sender sees
// the room. A lane with bytes queued waits for its own next pop, an empty one in room_queue_. With
// a mark of 1000 and two lanes having turns, a lane holding 400 gets in while the total is below
// 1000, one holding 500 waits, and an empty one gets in up to a total of 1999 if nobody is queued
// before it.
bool WsOutQueue::wait_for_room_locked(std::unique_lock<std::mutex>& lock, std::uint32_t id,
                                      std::optional<double> timeout) {
    const auto deadline = std::chrono::steady_clock::now() + to_duration(timeout.value_or(1e9));
    const auto wait = [&](std::condition_variable& cv, const auto& ready) {
        if (!cv.wait_until(lock, deadline, ready)) throw ProxyError::timed_out();
    };
    for (;;) {
        if (closed_) return false;
        Lane& lane = lane_locked(id);
        if (lane.bytes > 0) {
            if (bytes_ < high_water_ && lane.bytes < share_locked()) return true;
            // Woken when this lane moves.
            ++lane.waiters;
            const std::size_t before = lane.bytes;
            try {
                wait(lane.room, [&] { return closed_ || lane.bytes != before; });
            } catch (...) {
                --lane.waiters;
                throw;
            }
            --lane.waiters;
            continue;
        }
        if (bytes_ < 2 * high_water_ && room_queue_.empty()) return true;
        // Streams with nothing queued wait in arrival order, so that none starves.
        std::condition_variable turn;
        room_queue_.push_back(&turn);
        ++lane.waiters;
        struct Leave {
            WsOutQueue& q;
            Lane& lane;
            std::condition_variable* turn;
            // Runs under the mutex and before turn is destroyed, so room_queue_ never keeps a
            // pointer to a dead stack variable. A sender that times out at the front also wakes
            // its successor here, which could otherwise sleep although there is room.
            ~Leave() {
                --lane.waiters;
                std::erase(q.room_queue_, turn);
                q.admit_next_locked();
            }
        } leave{*this, lane, &turn};
        wait(turn,
             [&] { return closed_ || (room_queue_.front() == &turn && bytes_ < 2 * high_water_); });
        return !closed_;
    }
}

// With a mark of 1000 the ceiling is 4000: at 3900 in use, a wish for 500 gets 100, or min_read if
// that is larger. The minimum may carry the sum past the ceiling, but no stream is left with a
// read of nothing.
std::size_t WsOutQueue::begin_read(std::size_t want, std::size_t min_read) {
    std::lock_guard lock(mutex_);
    const std::size_t used = bytes_ + reading_;
    const std::size_t left = used < 4 * high_water_ ? 4 * high_water_ - used : 0;
    const std::size_t granted = std::max(min_read, std::min(want, left));
    reading_ += granted;
    return granted;
}

void WsOutQueue::end_read(std::size_t granted) noexcept {
    std::lock_guard lock(mutex_);
    reading_ -= std::min(reading_, granted);
}

bool WsOutQueue::wait_room(std::uint32_t id, std::optional<double> timeout) {
    std::unique_lock lock(mutex_);
    try {
        const bool open = wait_for_room_locked(lock, id, timeout);
        forget_if_unused_locked(id, lane_locked(id));
        return open;
    } catch (...) {
        forget_if_unused_locked(id, lane_locked(id));
        throw;
    }
}

void WsOutQueue::admit_next_locked() {
    if (!room_queue_.empty() && bytes_ < 2 * high_water_) room_queue_.front()->notify_one();
}

bool WsOutQueue::push(WsItem item, std::optional<double> timeout) {
    std::function<void()> wake;
    {
        std::unique_lock lock(mutex_);
        if (closed_) return false;
        if (item.kind == WsItem::Kind::open || item.kind == WsItem::Kind::credit) {
            control_.push_back(std::move(item));
        } else {
            const std::uint32_t id = item.id;
            bool admitted = true;
            if (item.kind == WsItem::Kind::data) {
                try {
                    admitted = wait_for_room_locked(lock, id, timeout);
                } catch (...) {
                    forget_if_unused_locked(id, lane_locked(id));
                    throw;
                }
            }
            if (!admitted) {
                forget_if_unused_locked(id, lane_locked(id));
                return false;
            }
            Lane& lane = lane_locked(id);
            lane.bytes += item.payload_size();
            bytes_ += item.payload_size();
            lane.items.push_back(std::move(item));
            if (!lane.has_turn) {
                lane.has_turn = true;
                turns_.push_back(id);
            }
            admit_next_locked();
        }
        ++items_;
        wake_locked(wake);
    }
    if (wake) wake();
    return true;
}

// A lane with more items goes to the back: a1 and a2 in one lane and b1 in another come out as a1,
// b1, a2. An oversized data item keeps its turn at the front, so smaller items in other lanes wait
// behind it too.
std::optional<WsItem> WsOutQueue::pop_locked(std::size_t max_payload) {
    if (!control_.empty()) {
        WsItem item = std::move(control_.front());
        control_.pop_front();
        --items_;
        return item;
    }
    if (turns_.empty()) return std::nullopt;
    const std::uint32_t id = turns_.front();
    Lane& lane = *lanes_.at(id);
    if (lane.items.front().kind == WsItem::Kind::data &&
        lane.items.front().payload_size() > max_payload) {
        return std::nullopt;
    }
    WsItem item = std::move(lane.items.front());
    lane.items.pop_front();
    --items_;
    lane.bytes -= item.payload_size();
    bytes_ -= item.payload_size();
    turns_.pop_front();
    if (lane.items.empty()) {
        lane.has_turn = false;
    } else {
        turns_.push_back(id);
    }
    if (lane.waiters > 0) lane.room.notify_all();
    admit_next_locked();
    forget_if_unused_locked(id, lane);
    return item;
}

std::optional<WsItem> WsOutQueue::pop_or_idle() {
    std::lock_guard lock(mutex_);
    auto item = pop_locked(SIZE_MAX);
    // Set under the same lock as the failed pop. A push slipping in between would see an active
    // writer, skip the waker and leave its item unsent.
    idle_ = !item && !closed_;
    return item;
}

std::optional<WsItem> WsOutQueue::try_pop() {
    std::lock_guard lock(mutex_);
    return pop_locked(SIZE_MAX);
}

std::optional<WsItem> WsOutQueue::try_pop_within(std::size_t max_payload) {
    std::lock_guard lock(mutex_);
    return pop_locked(max_payload);
}

void WsOutQueue::unpop(WsItem item) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    ++items_;
    if (item.kind == WsItem::Kind::open || item.kind == WsItem::Kind::credit) {
        control_.push_front(std::move(item));
        return;
    }
    const std::uint32_t id = item.id;
    Lane& lane = lane_locked(id);
    lane.bytes += item.payload_size();
    bytes_ += item.payload_size();
    lane.items.push_front(std::move(item));
    if (lane.has_turn) std::erase(turns_, id);
    lane.has_turn = true;
    turns_.push_back(id);
}

void WsOutQueue::close() noexcept {
    std::deque<WsItem> dropped_control;
    std::unordered_map<std::uint32_t, std::unique_ptr<Lane>> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // reading_ is not reset with the other counts: reads under way still hand their grants
        // back through end_read.
        idle_ = false;
        dropped_control.swap(control_);
        turns_.clear();
        bytes_ = 0;
        items_ = 0;
        waker_ = nullptr;
        // Lanes with waiting senders stay until they have left.
        for (auto it = lanes_.begin(); it != lanes_.end();) {
            it->second->items.clear();
            it->second->bytes = 0;
            it->second->has_turn = false;
            if (it->second->waiters > 0) {
                it->second->room.notify_all();
                ++it;
            } else {
                // The iterator steps on before extract invalidates its old position. Extracted
                // lanes are destroyed after the unlock.
                dropped.insert(lanes_.extract(it++));
            }
        }
        for (auto* turn : room_queue_) turn->notify_one();
    }
}

bool WsOutQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::size_t WsOutQueue::size() const {
    std::lock_guard lock(mutex_);
    return items_;
}

std::size_t WsOutQueue::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace client::proxy
