#include "client/tunnel/session.h"

#include <algorithm>
#include <chrono>
#include <future>

#include "client/tunnel/codec.h"
#include "client/tunnel/hub.h"
#include "client/tunnel/per_connection.h"
#include "client/tunnel/session_core.h"
#include "client/tunnel/url.h"

namespace client::proxy {
namespace {

const char* const OPEN_TIMED_OUT = "代理流建立超时";

}  // namespace

void SessionCore::enqueue(WsItem item, std::optional<double> timeout) {
    if (stop_event) return;
    out_q.push(std::move(item), timeout);
}

// The time-out holds for each piece, not for the whole call, so pieces queued before a time-out
// still go out. Data of two and a half times WS_IO_SIZE becomes three frames, each with its own
// header; empty data sends nothing.
void SessionCore::send_stream(std::uint32_t id, std::string_view data,
                              std::optional<double> timeout) {
    // Pieces of at most WS_IO_SIZE keep every message within what the peer accepts.
    while (!data.empty()) {
        const std::string_view piece = data.substr(0, WS_IO_SIZE);
        data.remove_prefix(piece.size());
        WsItem item;
        item.id = id;
        item.header = 4;
        // The frame header goes in front so that the frame leaves from this one buffer.
        char header[4];
        put_stream_id(header, id);
        item.bytes.reserve(4 + piece.size());
        item.bytes.append(std::string_view(header, 4));
        item.bytes.append(piece);
        enqueue(std::move(item), timeout);
    }
}

void SessionCore::close_stream(std::uint32_t id) noexcept {
    std::shared_ptr<StreamEntry> entry;
    {
        std::lock_guard guard(lock);
        if (auto it = streams.find(id); it != streams.end()) {
            entry = std::move(it->second);
            streams.erase(it);
        }
    }
    // Aborted outside the lock, because abort can run resume callbacks. The close item below is
    // queued even when the id was no longer in the table.
    if (entry) entry->inbound.abort();
    try {
        WsItem close;
        close.kind = WsItem::Kind::close;
        close.id = id;
        enqueue(std::move(close));
    } catch (...) {
        // Out of memory: the server then keeps the stream until the session ends.
    }
}

void SessionCore::reset_stream(std::uint32_t id) noexcept {
    if (auto entry = find(id)) entry->inbound.cut(false);
    close_stream(id);
}

void SessionCore::half_close(std::uint32_t id) noexcept {
    try {
        WsItem item;
        item.kind = WsItem::Kind::half_close;
        item.id = id;
        enqueue(std::move(item));
    } catch (...) {
        // Out of memory: the stream then ends with its close.
    }
}

void SessionCore::taken(std::uint32_t id, StreamEntry& entry, std::size_t n) noexcept {
    const std::size_t half = options.stream_window / 2;
    if (entry.taken.fetch_add(n) + n < half) return;
    const std::size_t grant = entry.taken.exchange(0);
    if (grant == 0) return;
    try {
        WsItem item;
        item.kind = WsItem::Kind::credit;
        item.id = id;
        item.port = static_cast<int>(grant);
        enqueue(std::move(item));
    } catch (...) {
        // Out of memory: the stream waits until the next read grants it.
        entry.taken += grant;
    }
}

std::shared_ptr<StreamEntry> SessionCore::find(std::uint32_t id) const {
    std::lock_guard guard(lock);
    const auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
}

void SessionCore::reset_stuck_streams() noexcept {
    // Paused, not full: the reading resumes only at half the limit, so the streams that hold
    // the rest must go too, tick by tick, while their programs stay away.
    if (options.stuck_after <= 0 || !recv_budget->paused()) return;
    const auto now = ChunkQueue::Clock::now();
    std::vector<std::uint32_t> stuck;
    {
        std::lock_guard guard(lock);
        std::size_t holding = 0;
        for (const auto& [id, entry] : streams) holding += entry->inbound.bytes() > 0 ? 1 : 0;
        // An equal share of what is held now: at least one holder has that much, so every
        // tick that finds its program away frees some of the budget.
        const std::size_t share = recv_budget->total() / std::max<std::size_t>(1, holding);
        for (const auto& [id, entry] : streams) {
            if (entry->inbound.stuck(now, options.stuck_after, share)) stuck.push_back(id);
        }
    }
    // Its relay then resets the program's connection; a stream whose program reads stays.
    for (const std::uint32_t id : stuck) reset_stream(id);
}

void SessionCore::end_session(bool by_peer) noexcept {
    stop_event = true;
    out_q.close();
    recv_budget->cancel();
    std::vector<std::shared_ptr<StreamEntry>> entries;
    {
        std::lock_guard guard(lock);
        for (const auto& [id, entry] : streams) entries.push_back(entry);
    }
    for (const auto& entry : entries) {
        entry->inbound.cut(by_peer);
        entry->answered.set();
    }
}

void SessionCore::add_error(ProxyError error) {
    std::lock_guard guard(errors_mutex_);
    errors_.push_back(std::move(error));
}

void SessionCore::set_end_reason(const std::string& reason) noexcept {
    try {
        std::lock_guard guard(errors_mutex_);
        if (end_reason_.empty()) end_reason_ = reason;
    } catch (...) {
        // Only the log misses the reason.
    }
}

std::string SessionCore::end_reason() const {
    std::lock_guard guard(errors_mutex_);
    return end_reason_;
}

std::optional<ProxyError> SessionCore::first_error() const {
    std::lock_guard guard(errors_mutex_);
    if (errors_.empty()) return std::nullopt;
    // A copy of the text, not of the error: its reference-counted text is then never shared
    // with the hub thread, which drops the original.
    const ProxyError& first = errors_.front();
    return ProxyError(std::string(first.what()), first.timeout_mark());
}

WsSession::WsSession(std::string ws_url, std::string token, WsOptions options)
    : core_(std::make_shared<SessionCore>(std::string(trim_ws(ws_url)), std::string(trim_ws(token)),
                                          std::move(options))) {}

WsSession::~WsSession() { stop(); }

void WsSession::start(double timeout) {
    if (core_->stop_event) throw ProxyError("WebSocket 会话已结束");
    {
        std::lock_guard guard(core_->task_mutex);
        if (core_->task) throw ProxyError("WebSocket 会话已启动");
        // The hub's own failure text reaches the caller unchanged.
        AsyncLoopHub::loop();
        core_->task = start_session_task(core_, timeout);
    }
    if (!core_->ready.wait_for(timeout + core_->options.ready_grace)) {
        stop();
        throw ProxyError("WebSocket 会话建立超时");
    }
    // ready only says that starting is over, not that it worked: a recorded error is reported
    // first, then a session that is not up. Both paths stop the session before throwing.
    if (auto error = core_->first_error()) {
        stop();
        throw ProxyError(error->what());
    }
    if (!core_->up) {
        // Stopped from another thread while starting.
        stop();
        throw ProxyError("WebSocket 会话已结束");
    }
    WS_USE_B64 = core_->use_b64 ? WsEncoding::b64 : WsEncoding::plain;
}

void WsSession::stop() noexcept {
    core_->set_end_reason("stopped here");
    core_->end_session(false);
    std::shared_ptr<SessionTask> task;
    {
        std::lock_guard guard(core_->task_mutex);
        task = std::move(core_->task);
        core_->task = nullptr;
    }
    cancel_session_task(task);
}

std::unique_ptr<StreamSocket> WsSession::open_stream(const std::string& host, int port,
                                                     double timeout) {
    // An over session is never restarted: opens fail at once rather than after the time-out.
    if (core_->stop_event) throw ProxyError(OPEN_TIMED_OUT);
    std::uint32_t id;
    {
        std::lock_guard guard(core_->id_lock);
        id = core_->next_id++;
    }
    auto entry =
        std::make_shared<StreamEntry>(core_->recv_budget, core_->options.stream_recv_budget);
    if (core_->credit) {
        std::weak_ptr<SessionCore> weak = core_;
        entry->inbound.on_taken([weak, id, raw = entry.get()](std::size_t n) {
            if (auto core = weak.lock()) core->taken(id, *raw, n);
        });
    }
    {
        std::lock_guard guard(core_->lock);
        core_->streams.emplace(id, entry);
    }
    WsItem open;
    open.kind = WsItem::Kind::open;
    open.id = id;
    open.host = host;
    open.port = port;
    core_->enqueue(std::move(open));
    // The session may have ended between the test above and the entry going in.
    if (core_->stop_event) entry->answered.set();

    const bool answered = entry->answered.wait_for(timeout);
    std::string refusal;
    bool opened = false;
    {
        std::lock_guard guard(core_->lock);
        refusal = std::move(entry->open_error);
        opened = !entry->opening;
    }
    if (!answered || !opened) {
        core_->close_stream(id);
        throw ProxyError(OPEN_TIMED_OUT);
    }
    if (!refusal.empty()) {
        core_->close_stream(id);
        throw ProxyError(refusal);
    }
    return std::make_unique<MuxStreamSocket>(core_, id, std::move(entry), core_->options.read_wait);
}

void WsSession::send_stream(std::uint32_t id, std::string_view data) {
    core_->send_stream(id, data);
}

void WsSession::close_stream(std::uint32_t id) noexcept { core_->close_stream(id); }

bool WsSession::use_b64() const { return core_->use_b64; }

bool WsSession::over() const { return core_->stop_event; }

std::string WsSession::end_reason() const { return core_->end_reason(); }

bool WsSession::ping(double timeout) {
    std::shared_ptr<SessionTask> task;
    {
        std::lock_guard guard(core_->task_mutex);
        task = core_->task;
    }
    auto answer = std::make_shared<std::promise<bool>>();
    auto got = answer->get_future();
    ping_session_task(task, timeout, [answer](bool alive) {
        try {
            answer->set_value(alive);
        } catch (...) {
            // Answered once already.
        }
    });
    // The connection's own timer answers; this wait only guards against a hub that stopped.
    if (got.wait_for(std::chrono::duration<double>(timeout + core_->options.ready_grace)) !=
        std::future_status::ready) {
        core_->set_end_reason("no answer to a ping");
        stop();
        return false;
    }
    return got.get();
}

std::size_t WsSession::stream_entries() const {
    std::lock_guard guard(core_->lock);
    return core_->streams.size();
}

std::size_t WsSession::received_unread() const { return core_->recv_budget->total(); }

MuxStreamSocket::MuxStreamSocket(std::shared_ptr<SessionCore> core, std::uint32_t id,
                                 std::shared_ptr<StreamEntry> entry, std::optional<double> timeout)
    : core_(std::move(core)), id_(id), entry_(std::move(entry)), timeout_(timeout) {}

MuxStreamSocket::~MuxStreamSocket() { close(); }

void MuxStreamSocket::sendall(std::string_view data) {
    if (!closed_) core_->send_stream(id_, data, timeout_.get());
}

std::size_t MuxStreamSocket::recv(char* buf, std::size_t max) {
    return reader_.recv(entry_->inbound, buf, max, timeout_.get());
}

bool MuxStreamSocket::forward_to(StreamSocket& to, Meter& meter) {
    reader_.forward(entry_->inbound, to, timeout_.get(), meter);
    return true;
}

// fill_items takes the header length from the prototype's bytes, so these four bytes go in front
// of each payload. Once this socket is closed, further reads are discarded until the source ends
// or the session stops.
bool MuxStreamSocket::fill_from(StreamSocket& from, Meter& meter) {
    WsItem prototype;
    prototype.id = id_;
    char header[4];
    put_stream_id(header, id_);
    prototype.bytes.append(std::string_view(header, 4));
    // A stopped session has closed out_q, which ends the fill.
    fill_items(
        from, prototype, core_->out_q, [this] { return !closed_.load(); }, meter, timeout_.get());
    return true;
}

void MuxStreamSocket::close() noexcept {
    // The exchange lets one caller through, so an explicit close followed by the destructor queues
    // one close item. The inbound queue is aborted here as well because the table may no longer
    // hold the entry.
    if (closed_.exchange(true)) return;
    entry_->inbound.abort();
    core_->close_stream(id_);
}

void MuxStreamSocket::reset() noexcept {
    if (closed_.exchange(true)) return;
    // The server has no reset of a stream: it hears the close, the local side the break.
    entry_->inbound.cut(false);
    core_->close_stream(id_);
}

void MuxStreamSocket::shutdown_write() noexcept {
    if (core_->end && !closed_ && !write_ended_.exchange(true)) core_->half_close(id_);
}

bool MuxStreamSocket::half_close_reaches_peer() const noexcept { return core_->end; }

}  // namespace client::proxy
