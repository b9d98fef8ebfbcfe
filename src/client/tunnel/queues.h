#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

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

// Bytes from the WebSocket for one reader thread. Filled on the hub thread.
class ChunkQueue {
  public:
    // Empty chunks and chunks after the end are dropped.
    void push(WsChunk chunk);
    // The peer ended the stream: what is queued is still read, then end of stream.
    void finish() noexcept;
    // The local side ended the stream: what is queued is dropped, readers see the end at once.
    void abort() noexcept;
    bool aborted() const;
    std::size_t bytes() const;
    // True while fewer than limit bytes are queued. Otherwise keeps resume and calls it once,
    // on the reading thread, when the queue has drained to half of limit or has ended.
    bool below_or_notify(std::size_t limit, std::function<void()> resume);
    // The next chunk; none at end of stream or after the local end. Throws
    // ProxyError::timed_out() when nothing came within the wait (none: no limit).
    std::optional<WsChunk> pop(std::optional<double> wait_seconds);

  private:
    std::function<void()> take_resume_locked();

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<WsChunk> chunks_;
    std::size_t bytes_ = 0;
    bool finished_ = false;
    bool aborted_ = false;
    std::size_t resume_below_ = 0;
    std::function<void()> resume_;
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
    enum class Kind : std::uint8_t { data, open, close, end };
    Kind kind = Kind::data;
    std::uint32_t id = 0;
    std::string bytes;
    std::string host;
    int port = 0;
    std::size_t header = 0;  // bytes in front of the payload
    std::size_t payload_size() const { return bytes.size() - header; }
};

// Items for one writer on the hub. A push wakes an idle writer by calling the waker (which
// posts to the writer's strand), so the writer never polls. Data waits while high_water bytes
// are queued: that is the write back-pressure; control items never wait.
class WsOutQueue {
  public:
    explicit WsOutQueue(std::size_t high_water) : high_water_(high_water) {}
    void set_waker(std::function<void()> waker);
    // False when the queue is closed and the item was dropped. A data item that waits longer
    // than the time-out for room throws ProxyError::timed_out() and is not queued.
    bool push(WsItem item, std::optional<double> timeout = std::nullopt);
    // Writer side. Nothing queued: none, and the writer counts as idle until a push wakes it.
    std::optional<WsItem> pop_or_idle();
    // Nothing queued: none, the writer stays active.
    std::optional<WsItem> try_pop();
    // As try_pop, but a data item of more than max_payload bytes stays at the head.
    std::optional<WsItem> try_pop_within(std::size_t max_payload);
    // Back at the tail without waiting.
    void push_tail(WsItem item);
    // Waits as push does for data, then counts bytes as queued; false, without waiting, once
    // closed. A sender that takes room before it reads holds no buffer while it waits.
    bool reserve(std::size_t bytes, std::optional<double> timeout = std::nullopt);
    // A data item within room reserved before; the reservation ends in any case.
    bool push_reserved(WsItem item, std::size_t reserved);
    void release(std::size_t reserved) noexcept;
    // Drops what is queued and every later item; releases waiting senders.
    void close() noexcept;
    bool closed() const;
    std::size_t size() const;

  private:
    void wait_turn_locked(std::unique_lock<std::mutex>& lock, std::optional<double> timeout);
    void add_locked(WsItem item, std::function<void()>& wake);
    std::optional<WsItem> pop_locked();
    void admit_next_locked();

    const std::size_t high_water_;
    mutable std::mutex mutex_;
    // Senders waiting for room, served in arrival order so that no stream starves.
    std::deque<std::condition_variable*> waiting_;
    std::deque<WsItem> items_;
    std::size_t bytes_ = 0;
    bool closed_ = false;
    bool idle_ = false;
    std::function<void()> waker_;
};

// Reads `from` until end of stream straight into data items shaped like `prototype` (its bytes
// are the header in front of each payload), adds each read to meter and pushes the item on
// queue when send() allows, else drops it. Room is reserved before each read, waiting at most
// the time-out; once the queue is closed the fill ends with a ProxyError, so nothing more is
// taken from `from` that could not go out. Read sizes follow what arrives, between 16 KiB
// and WS_IO_SIZE, so a quiet connection never costs a large buffer.
void fill_items(StreamSocket& from, const WsItem& prototype, WsOutQueue& queue,
                const std::function<bool()>& send, Meter& meter,
                std::optional<double> timeout = std::nullopt);

// The text of a write into a tunnel that has ended.
inline constexpr const char* TUNNEL_ENDED_TEXT = "代理隧道已关闭";

}  // namespace client::proxy
