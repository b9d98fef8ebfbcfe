#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/proxy/proxy_error.h"
#include "client/tunnel/connection.h"
#include "client/tunnel/queues.h"

namespace client::proxy {

// One stream of a session: what the server sent, and the answer to its open.
struct StreamEntry {
    StreamEntry(std::shared_ptr<RecvBudget> budget, std::size_t limit)
        : inbound(std::move(budget), limit) {}
    ChunkQueue inbound;
    WsEvent answered;                   // the server answered the open, or the session ended
    std::atomic<std::size_t> taken{0};  // read by the program since the last credit sent
    bool opening = true;                // guarded by the session lock
    std::string open_error;             // the server's refusal; guarded by the session lock
};

class SessionTask;

// What a session shares between its owner, its task on the hub and its stream sockets.
struct SessionCore {
    SessionCore(std::string url, std::string tok, WsOptions opts)
        : ws_url(std::move(url)),
          token(std::move(tok)),
          options(std::move(opts)),
          recv_budget(std::make_shared<RecvBudget>(options.session_recv_budget)),
          out_q(options.write_high_water) {}

    // Drops the item once the session is over.
    // Data waits for room at most the time-out, then throws ProxyError::timed_out().
    void enqueue(WsItem item, std::optional<double> timeout = std::nullopt);
    void send_stream(std::uint32_t id, std::string_view data,
                     std::optional<double> timeout = std::nullopt);
    void close_stream(std::uint32_t id) noexcept;
    // As close_stream, but its program gets a reset: the stream broke.
    void reset_stream(std::uint32_t id) noexcept;
    // The stream's write side has ended; queued behind its data.
    void half_close(std::uint32_t id) noexcept;
    std::shared_ptr<StreamEntry> find(std::uint32_t id) const;  // null when absent
    // While the reading waits for the receive budget: resets every stream that holds at least
    // an equal share of it and whose program has read nothing for stuck_after seconds.
    void reset_stuck_streams() noexcept;
    // Grants the server more room for stream id once its program has read half a window.
    void taken(std::uint32_t id, StreamEntry& entry, std::size_t n) noexcept;
    // Over: no item is queued any more, pending opens are woken, and every stream breaks;
    // by_peer keeps what was received readable first, the local stop drops it.
    void end_session(bool by_peer) noexcept;
    void add_error(ProxyError error);
    std::optional<ProxyError> first_error() const;
    // Why the session ended, for the log; the first reason given stays.
    void set_end_reason(const std::string& reason) noexcept;
    std::string end_reason() const;

    const std::string ws_url;
    const std::string token;
    const WsOptions options;
    const std::shared_ptr<RecvBudget> recv_budget;

    std::atomic<bool> use_b64{false};
    std::atomic<bool> up{false};  // the set-up succeeded
    // Offered by the server's first answer; fixed before the first stream opens.
    std::atomic<bool> credit{false};
    std::atomic<bool> end{false};
    WsEvent ready;
    std::atomic<bool> stop_event{false};

    std::mutex id_lock;
    std::uint32_t next_id = 1;

    mutable std::mutex lock;  // guards streams and the entries' open state
    std::map<std::uint32_t, std::shared_ptr<StreamEntry>> streams;

    WsOutQueue out_q;

    std::mutex task_mutex;
    std::shared_ptr<SessionTask> task;

  private:
    mutable std::mutex errors_mutex_;  // guards both below
    std::vector<ProxyError> errors_;
    std::string end_reason_;
};

// Starts the set-up and run of the session on the hub.
std::shared_ptr<SessionTask> start_session_task(std::shared_ptr<SessionCore> core, double timeout);
void cancel_session_task(const std::shared_ptr<SessionTask>& task) noexcept;
// done(true) once the session's WebSocket answers a ping, done(false) when it does not within
// `seconds` (the WebSocket is then dropped, and the session ends) or the session is not up.
void ping_session_task(const std::shared_ptr<SessionTask>& task, double seconds,
                       std::function<void(bool)> done) noexcept;

}  // namespace client::proxy
