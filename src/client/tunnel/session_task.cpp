#include <algorithm>
#include <nlohmann/json.hpp>

#include "client/json_text.h"
#include "client/tunnel/codec.h"
#include "client/tunnel/session_core.h"
#include "client/tunnel/url.h"

namespace client::proxy {
namespace {

constexpr int BATCH_ITEMS = 64;

const char* control_op(WsItem::Kind kind) {
    switch (kind) {
        case WsItem::Kind::open:
            return "open";
        case WsItem::Kind::credit:
            return "credit";
        case WsItem::Kind::half_close:
            return "end";
        default:
            return "close";
    }
}
constexpr std::size_t BATCH_BYTES = 1 << 20;

}  // namespace

// The set-up and run of one session on the hub: up to two attempts, then the reader and the
// writer until the WebSocket ends. Bound to its connection's strand.
class SessionTask : public std::enable_shared_from_this<SessionTask> {
  public:
    SessionTask(std::shared_ptr<SessionCore> core, double timeout)
        : core_(std::move(core)), timeout_(timeout) {}

    void attempt(int n) {
        attempt_ = n;
        if (core_->stop_event || cancelled_) return finish_setup(std::nullopt);
        std::shared_ptr<WsConnection> conn;
        try {
            // The one WebSocket of every stream: a bigger frame buffer costs memory only once
            // and saves write calls.
            WsOptions options = core_->options;
            options.frame_buffer = std::max<std::size_t>(options.frame_buffer, 512 * 1024);
            conn =
                make_ws_connection(ws_connect_url(core_->ws_url, core_->token), timeout_, options);
        } catch (const ProxyError& e) {
            return attempt_failed(e);
        } catch (const std::exception& e) {
            return attempt_failed(ProxyError(e.what()));
        }
        {
            // cancel() reads conn_ from another thread; whichever of the two comes second
            // sees the other.
            std::lock_guard guard(conn_mutex_);
            conn_ = conn;
            if (cancelled_) {
                conn->post([conn] { conn->close(); });
                return finish_setup(std::nullopt);
            }
        }
        conn->post([self = shared_from_this()] { self->open(); });
    }

    void cancel() noexcept {
        try {
            std::shared_ptr<WsConnection> conn;
            {
                std::lock_guard guard(conn_mutex_);
                cancelled_ = true;
                conn = conn_;
            }
            if (conn) conn->post([conn] { conn->close(); });
        } catch (...) {
            // Only allocation can fail here; the WebSocket then ends with its idle time-out.
        }
    }

    // The session's own WebSocket is pinged; done runs on the hub with the answer.
    void ping(double seconds, std::function<void(bool)> done) noexcept {
        try {
            std::shared_ptr<WsConnection> conn;
            {
                std::lock_guard guard(conn_mutex_);
                conn = conn_;
            }
            if (!conn || !core_->up || core_->stop_event) return done(false);
            conn->post([conn, core = core_, seconds, done] {
                conn->ping(seconds, [conn, core, done](WsError error) {
                    if (error) {
                        core->set_end_reason(std::string("ping: ") + error->what());
                        conn->close();
                    }
                    done(!error);
                });
            });
        } catch (...) {
            done(false);
        }
    }

  private:
    void open() {
        if (cancelled_) {
            // start() waits for the set-up to finish, also when stop() won the race.
            conn_->close();
            return finish_setup(std::nullopt);
        }
        conn_->open([self = shared_from_this()](WsError error) {
            if (error) return self->attempt_failed(*error);
            self->send_first();
        });
    }

    void send_first() {
        nlohmann::ordered_json first;
        first["op"] = "session";
        if (attempt_ == 1) first["encoding"] = "b64";
        // Offers a server may take up in its answer; one that does not ignores them.
        if (core_->options.stream_window > 0) first["credit"] = core_->options.stream_window;
        first["end"] = true;
        text_ = to_json_text(first);
        conn_->write(false, {text_}, [self = shared_from_this()](WsError error) {
            if (error) return self->attempt_failed(*error);
            self->conn_->read(
                [self](WsError error, bool binary, WsBytes data) {
                    if (error) return self->attempt_failed(*error);
                    self->answered(binary, data.view());
                },
                self->timeout_);
        });
    }

    void answered(bool binary, std::string_view data) {
        nlohmann::json answer;
        try {
            answer = parse_ws_json(data, binary);
        } catch (const ProxyError& e) {
            return attempt_failed(e);
        }
        if (json_text_field(answer, "op") != "ok" || json_text_field(answer, "mode") != "session") {
            const std::string message = json_text_field(answer, "message");
            return attempt_failed(ProxyError(message.empty() ? "会话模式不可用" : message));
        }
        core_->use_b64 = attempt_ == 1 || json_text_field(answer, "encoding") == "b64";
        use_b64_ = core_->use_b64;
        core_->credit = core_->options.stream_window > 0 && answer.value("credit", false) == true;
        core_->end = answer.value("end", false) == true;
        core_->up = true;
        core_->ready.set();
        reading_ = writing_ = true;
        std::weak_ptr<SessionTask> weak = shared_from_this();
        core_->out_q.set_waker([weak] {
            if (auto self = weak.lock()) self->conn_->post([self] { self->write_next(); });
        });
        if (core_->options.stuck_after > 0 && !core_->credit) {
            conn_->every(std::min(core_->options.stuck_after / 4, 0.25),
                         [core = core_] { core->reset_stuck_streams(); });
        }
        read_next();
        write_next();
    }

    void attempt_failed(const ProxyError& error) {
        if (conn_) conn_->close();
        if (attempt_ == 0 && !cancelled_) {
            // The base64 attempt runs on a fresh connection with its own strand.
            return attempt(1);
        }
        finish_setup(error);
    }

    void finish_setup(std::optional<ProxyError> error) {
        if (error && !cancelled_) core_->add_error(*error);
        core_->ready.set();
    }

    void read_next() {
        // Without credit, relays that lag behind pause the reading, so memory stays bounded;
        // the resume comes from the relay thread that takes the total down, or never once the
        // session is over. With credit each stream holds at most its window.
        if (!core_->credit && !core_->recv_budget->below_or_notify([self = shared_from_this()] {
                self->conn_->post([self] { self->read_next(); });
            })) {
            return;
        }
        conn_->read([self = shared_from_this()](WsError error, bool binary, WsBytes data) {
            if (error) return self->reader_ended(std::string("read: ") + error->what());
            try {
                if (binary) {
                    self->frame(std::move(data));
                } else {
                    self->control(data.view());
                }
            } catch (const std::exception& e) {
                return self->reader_ended(std::string("message: ") + e.what());
            }
            self->read_next();
        });
    }

    void frame(WsBytes data) {
        if (data.size() <= 4) return;
        const std::uint32_t id = get_stream_id(data.data());
        auto entry = core_->find(id);
        if (!entry) return;
        entry->inbound.push(WsChunk{std::move(data), 4});
        // A server that overruns its window would hold memory without end.
        if (core_->credit && entry->inbound.bytes() > 2 * core_->options.stream_window)
            core_->reset_stream(id);
    }

    // Only a broken WebSocket ends the session: a message that cannot be used is dropped, and
    // one that breaks a stream's bytes ends that stream.
    void control(std::string_view text) {
        nlohmann::json message;
        std::int64_t id = 0;
        try {
            message = parse_ws_json(text, false);
            if (!message.is_object()) return;
            id = json_stream_id(message);
        } catch (const ProxyError&) {
            return;
        }
        if (id <= 0 || id > UINT32_MAX) return;
        const auto stream_id = static_cast<std::uint32_t>(id);
        auto entry = core_->find(stream_id);
        if (!entry) return;
        const std::string op = json_text_field(message, "op");
        if (op == "data") {
            // Bytes of the stream that cannot be used leave a hole: the stream is broken.
            if (!use_b64_) return core_->reset_stream(stream_id);
            std::string bytes;
            try {
                bytes = base64_decode(json_text_field(message, "data"));
            } catch (const ProxyError&) {
                return core_->reset_stream(stream_id);
            }
            entry->inbound.push({WsBytes(bytes)});
        } else if (op == "opened" || op == "error") {
            {
                std::lock_guard guard(core_->lock);
                if (!entry->opening) return;
                entry->opening = false;
                if (op == "error") {
                    const std::string reason = json_text_field(message, "message");
                    entry->open_error = reason.empty() ? "connect failed" : reason;
                }
            }
            entry->answered.set();
        } else if (op == "closed") {
            // What the server sent before "closed" is still read, then end of stream, or the
            // break when the destination failed.
            if (message.value("reset", false) == true) {
                entry->inbound.cut(true);
            } else {
                entry->inbound.finish();
            }
        } else if (op == "end" && core_->end) {
            // The destination's half-close: its program reads end of stream, and may still send.
            entry->inbound.finish();
        }
    }

    void reader_ended(const std::string& reason) {
        core_->set_end_reason(reason);
        reading_ = false;
        core_->end_session(true);
        // An idle writer would never be woken again.
        if (!write_busy_) writing_ = false;
        conn_->close();
    }

    void write_next() {
        if (!writing_ || write_busy_) return;
        auto item = core_->out_q.pop_or_idle();
        if (!item) {
            if (core_->out_q.closed()) writing_ = false;
            return;
        }
        batch_.clear();
        next_entry_ = 0;
        if (item->kind == WsItem::Kind::data) {
            collect(std::move(*item));
        } else {
            nlohmann::ordered_json message;
            message["op"] = control_op(item->kind);
            message["id"] = item->id;
            if (item->kind == WsItem::Kind::open) {
                message["host"] = item->host;
                message["port"] = item->port;
            } else if (item->kind == WsItem::Kind::credit) {
                message["bytes"] = item->port;
            }
            text_ = to_json_text(message);
            write_busy_ = true;
            conn_->write(false, {text_},
                         [self = shared_from_this()](WsError error) { self->written(error); });
            return;
        }
        send_entry();
    }

    // A batch: this item and up to 63 more queued ones, one message per stream in the order
    // the streams first appear. Another kind of item goes back to the tail and ends the batch;
    // so does data that would make a message larger than the peer accepts.
    void collect(WsItem first) {
        std::size_t total = first.payload_size();
        add_to_batch(std::move(first));
        // A batch of at most 1 MiB: a ping or the next stream's turn waits behind one message,
        // and a slow link still sees each write finish well within the idle limit.
        const std::size_t cap = std::min(max_payload(core_->options, use_b64_), BATCH_BYTES);
        for (int n = 1; n < BATCH_ITEMS; ++n) {
            auto next = core_->out_q.try_pop_within(cap > total ? cap - total : 0);
            if (!next) break;
            if (next->kind != WsItem::Kind::data) {
                core_->out_q.unpop(std::move(*next));
                break;
            }
            total += next->payload_size();
            add_to_batch(std::move(*next));
        }
    }

    void add_to_batch(WsItem item) {
        for (auto& entry : batch_) {
            if (entry.front().id == item.id) {
                entry.push_back(std::move(item));
                return;
            }
        }
        batch_.emplace_back();
        batch_.back().push_back(std::move(item));
    }

    void send_entry() {
        if (next_entry_ >= batch_.size()) {
            batch_.clear();
            return write_next();
        }
        const auto& items = batch_[next_entry_++];
        std::vector<std::string_view> parts;
        if (use_b64_) {
            std::string payload;
            for (const auto& item : items) payload.append(item.payload());
            nlohmann::ordered_json message;
            message["op"] = "data";
            message["id"] = items.front().id;
            message["data"] = base64_encode(payload);
            text_ = to_json_text(message);
            parts.push_back(text_);
        } else {
            // The first item brings the 4-byte id; the others add their payloads.
            parts.push_back(items.front().bytes.view());
            for (std::size_t i = 1; i < items.size(); ++i) parts.push_back(items[i].payload());
        }
        write_busy_ = true;
        conn_->write(!use_b64_, std::move(parts),
                     [self = shared_from_this()](WsError error) { self->written(error); });
    }

    void written(const WsError& error) {
        write_busy_ = false;
        if (error) {
            // A WebSocket that cannot be written is finished: closing it ends the reader too.
            core_->set_end_reason(std::string("write: ") + error->what());
            writing_ = false;
            batch_.clear();
            conn_->close();
            return;
        }
        if (next_entry_ < batch_.size()) return send_entry();
        batch_.clear();
        write_next();
    }

    std::shared_ptr<SessionCore> core_;
    const double timeout_;
    std::mutex conn_mutex_;  // conn_ is replaced between attempts while stop may read it
    std::shared_ptr<WsConnection> conn_;
    int attempt_ = 0;
    std::atomic<bool> cancelled_{false};
    bool use_b64_ = false;
    bool reading_ = false;
    bool writing_ = false;
    bool write_busy_ = false;
    std::string text_;
    std::vector<std::vector<WsItem>> batch_;
    std::size_t next_entry_ = 0;
};

std::shared_ptr<SessionTask> start_session_task(std::shared_ptr<SessionCore> core, double timeout) {
    auto task = std::make_shared<SessionTask>(std::move(core), timeout);
    task->attempt(0);
    return task;
}

void cancel_session_task(const std::shared_ptr<SessionTask>& task) noexcept {
    if (task) task->cancel();
}

void ping_session_task(const std::shared_ptr<SessionTask>& task, double seconds,
                       std::function<void(bool)> done) noexcept {
    if (task) return task->ping(seconds, std::move(done));
    done(false);
}

}  // namespace client::proxy
