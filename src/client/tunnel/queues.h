#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "client/proxy/stream_socket.h"
#include "client/tunnel/bytes.h"

namespace client::proxy {

// A one-way flag threads can wait for.
class WsEvent {
  public:
    void set();
    bool is_set() const;
    // True when the flag was set within the wait.
    bool wait_for(double seconds) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool set_ = false;
};

// Received bytes; offset skips a frame header without copying the payload.
struct WsChunk {
    WsBytes data;
    std::size_t offset = 0;
    std::size_t size() const { return data.size() - offset; }
    std::string_view view() const { return data.view().substr(offset); }
};

// Received bytes waiting for the relays of one session, all streams together. Past the limit
// the session stops reading its WebSocket until the relays have taken half of it.
class RecvBudget {
  public:
    explicit RecvBudget(std::size_t limit) : limit_(limit) {}
    void add(std::size_t n);
    void remove(std::size_t n);
    std::size_t total() const;
    std::size_t limit() const { return limit_; }
    // A reader waits for the total to go down to half of the limit.
    bool paused() const;
    // True while below the limit. Otherwise keeps resume and calls it once, on the thread that
    // takes the total down to half of the limit.
    bool below_or_notify(std::function<void()> resume);
    // Drops a kept resume: the reader it would wake is gone.
    void cancel() noexcept;

  private:
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::size_t total_ = 0;
    std::function<void()> resume_;
};

// Bytes from the WebSocket for one reader thread. Filled on the hub thread.
class ChunkQueue {
  public:
    using Clock = std::chrono::steady_clock;

    // budget: the session's, counted with every chunk in and out; limit: this stream's own
    // share, past which it counts as full (see stuck).
    explicit ChunkQueue(std::shared_ptr<RecvBudget> budget = nullptr, std::size_t limit = 0);
    ~ChunkQueue();
    ChunkQueue(const ChunkQueue&) = delete;
    ChunkQueue& operator=(const ChunkQueue&) = delete;

    // Empty chunks and chunks after the end are dropped.
    void push(WsChunk chunk);
    // The peer ended the stream: what is queued is still read, then end of stream.
    void finish() noexcept;
    // The local side ended the stream: what is queued is dropped, readers see the end at once.
    void abort() noexcept;
    // The stream broke (its session was lost, the peer reset it, or it was cut as stuck):
    // readers get a ProxyError instead of end of stream, after what is queued when keep.
    void cut(bool keep) noexcept;
    bool aborted() const;
    std::size_t bytes() const;
    // Holding at least `share` bytes, and nothing read for `after` seconds while it held
    // any: its program is not reading.
    bool stuck(Clock::time_point now, double after, std::size_t share) const;
    // Called on the reading thread with the size of every chunk taken; set before any push.
    void on_taken(std::function<void(std::size_t)> taken);
    // True while fewer than limit bytes are queued. Otherwise keeps resume and calls it once,
    // on the reading thread, when the queue has drained to half of limit or has ended.
    bool below_or_notify(std::size_t limit, std::function<void()> resume);
    // The next chunk; none at end of stream or after the local end. Throws
    // ProxyError::timed_out() when nothing came within the wait (none: no limit).
    std::optional<WsChunk> pop(std::optional<double> wait_seconds);

  private:
    std::function<void()> take_resume_locked();
    void drop_all_locked();

    const std::shared_ptr<RecvBudget> budget_;
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<WsChunk> chunks_;
    std::size_t bytes_ = 0;
    bool finished_ = false;  // also set by a half-close of the peer
    bool aborted_ = false;
    bool cut_ = false;
    Clock::time_point full_since_{};
    Clock::time_point last_read_{};
    std::size_t resume_below_ = 0;
    std::function<void()> resume_;
    std::function<void(std::size_t)> taken_;
};

// The read side of a WebSocket endpoint: carry-over bytes of a chunk that did not fit.
class ChunkReader {
  public:
    // Between 1 and max bytes, or 0 at end of stream. A wait beyond the time-out throws
    // ProxyError::timed_out() and loses nothing.
    std::size_t recv(ChunkQueue& queue, char* out, std::size_t max, std::optional<double> timeout);
    // What recv would return, call after call, sent to `to` from the chunks themselves, each
    // added to meter; the time-out holds for each wait between chunks.
    void forward(ChunkQueue& queue, StreamSocket& to, std::optional<double> timeout, Meter& meter);

  private:
    std::mutex mutex_;
    WsChunk carry_;
};

// One item for a WebSocket writer. Session data carries its 4-byte stream id in front of the
// payload, so that a binary frame goes out from this one buffer.
struct WsItem {
    // end: the per-connection tunnel's last item; half_close: a session stream's write side
    // has ended; credit: `port` more bytes granted to a session stream.
    enum class Kind : std::uint8_t { data, open, close, end, half_close, credit };
    Kind kind = Kind::data;
    std::uint32_t id = 0;
    WsBytes bytes;
    std::string host;
    int port = 0;
    std::size_t header = 0;  // bytes in front of the payload
    std::size_t payload_size() const { return bytes.size() - header; }
    std::string_view payload() const { return bytes.view().substr(header); }
};

// Items for one writer on the hub. A push wakes an idle writer by calling the waker (which
// posts to the writer's strand), so the writer never polls.
//
// Opens go ahead of everything. Data, close and end items of one stream keep their order in
// the stream's own lane, and the lanes take turns, one item each, so that a stream with much
// queued delays another by one item at most. Data waits for room: a stream with nothing
// queued gets in while the queue holds less than twice the high-water mark (in arrival order
// when it is full); one with bytes queued only while the queue is below the mark and its own
// bytes below its share of it.
// Quiet streams hold no room at all, and a busy one cannot take the others' turns.
class WsOutQueue {
  public:
    explicit WsOutQueue(std::size_t high_water);
    ~WsOutQueue();
    void set_waker(std::function<void()> waker);
    // False when the queue is closed and the item was dropped. A data item that waits longer
    // than the time-out for room throws ProxyError::timed_out() and is not queued.
    bool push(WsItem item, std::optional<double> timeout = std::nullopt);
    // Writer side. Nothing queued: none, and the writer counts as idle until a push wakes it.
    std::optional<WsItem> pop_or_idle();
    // Nothing queued: none, the writer stays active.
    std::optional<WsItem> try_pop();
    // As try_pop, but a data item of more than max_payload bytes stays where it is.
    std::optional<WsItem> try_pop_within(std::size_t max_payload);
    // An item just taken goes back to the head of its lane, and the lane waits for its next
    // turn.
    void unpop(WsItem item);
    // Waits until a data item of stream id would get in, without taking the room; false once
    // closed. Throws ProxyError::timed_out() after the time-out.
    bool wait_room(std::uint32_t id, std::optional<double> timeout = std::nullopt);
    // How much one stream should read for its next item: its share of the high-water mark.
    std::size_t share() const;
    // Room for a read of up to want bytes: what four times the mark leaves beside the queued
    // bytes and the other reads, but never less than min_read. Give it back with end_read.
    std::size_t begin_read(std::size_t want, std::size_t min_read);
    void end_read(std::size_t granted) noexcept;
    // Drops what is queued and every later item; releases waiting senders.
    void close() noexcept;
    bool closed() const;
    std::size_t size() const;
    std::size_t bytes() const;

  private:
    struct Lane;
    std::optional<WsItem> pop_locked(std::size_t max_payload);
    Lane& lane_locked(std::uint32_t id);
    // Waits as the rules above say, within the time-out; false once closed.
    bool wait_for_room_locked(std::unique_lock<std::mutex>& lock, std::uint32_t id,
                              std::optional<double> timeout);
    void admit_next_locked();
    std::size_t share_locked() const;
    void forget_if_unused_locked(std::uint32_t id, Lane& lane);
    void wake_locked(std::function<void()>& wake);

    const std::size_t high_water_;
    mutable std::mutex mutex_;
    std::deque<WsItem> control_;
    std::unordered_map<std::uint32_t, std::unique_ptr<Lane>> lanes_;
    std::deque<std::uint32_t> turns_;  // lanes with items, next turn first
    // Senders of streams with nothing queued, waiting for the queue to go below twice the mark.
    std::deque<std::condition_variable*> room_queue_;
    std::size_t bytes_ = 0;
    std::size_t reading_ = 0;  // granted to reads under way
    std::size_t items_ = 0;
    bool closed_ = false;
    bool idle_ = false;
    std::function<void()> waker_;
};

// Reads `from` until end of stream straight into data items shaped like `prototype` (its bytes
// are the header in front of each payload), adds each read to meter and pushes the item on
// queue when send() allows, else drops it. A read takes no room in the queue while it waits;
// its bytes wait for room (at most the time-out) only once they are there. Once the queue is
// closed the fill ends with a ProxyError, so nothing more is taken from `from` that could not
// go out. Read sizes follow what arrives, between 16 KiB and WS_IO_SIZE, and stay within the
// larger of the stream's share of the queue and 128 KiB.
void fill_items(StreamSocket& from, const WsItem& prototype, WsOutQueue& queue,
                const std::function<bool()>& send, Meter& meter,
                std::optional<double> timeout = std::nullopt);

// What a reader of a stream that broke gets.
inline constexpr const char* STREAM_CUT_TEXT = "代理流已中断";

// The text of a write into a tunnel that has ended.
inline constexpr const char* TUNNEL_ENDED_TEXT = "代理隧道已关闭";

}  // namespace client::proxy
