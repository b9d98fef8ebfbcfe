// Session tunnel mode: numbered streams multiplexed over one WebSocket.
#include "client/json_text.h"
#include "random_text.h"
#include "state.h"
#include "tcp_relay.h"
#include "tunnel_internal.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <unordered_map>
#include <vector>

namespace dev_service {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxStreams = 10000;
// Bytes of one stream read from its destination but not yet sent on the WebSocket; past it
// only that destination stops being read.
constexpr std::size_t kMaxUnsent = 512 * 1024;
// Bytes waiting for a slow destination before the WebSocket reader pauses; it resumes at or
// below the same mark so the next message is read while the last ones are written.
constexpr std::size_t kPauseAt = 1024 * 1024;
// Room kept ready for the next incoming message: as much as the last one took, within these
// bounds; and how many such buffers are kept for reuse.
constexpr std::size_t kInReserveMin = 4 * 1024, kInReserve = 4 + 512 * 1024;
constexpr std::size_t kInPool = 4;
// Buffers gathered into one write to a destination.
constexpr std::size_t kMaxGather = 16;

// Bytes on their way to a destination: a received message kept whole, or a small copy.
struct Chunk {
    beast::flat_buffer message;
    std::string bytes;
    std::size_t offset = 0;
    asio::const_buffer view() const {
        if (message.size() > 0) return asio::buffer(message.data()) + offset;
        return asio::buffer(bytes) + offset;
    }
};

struct Stream {
    explicit Stream(std::uint32_t stream_id, const WebSocket::executor_type& ex)
        : id(stream_id), socket(ex), resolver(ex), timer(ex) {}
    std::uint32_t id;
    tcp::socket socket;
    tcp::resolver resolver;
    asio::steady_timer timer;
    std::unique_ptr<char[]> frame;  // 4 bytes of id, then room for what the destination sends
    std::deque<Chunk> to_write;     // for the destination
    std::vector<asio::const_buffer> gather;  // the part of to_write being written
    std::size_t pending = 0, unsent = 0, in_flight = 0;
    std::uint64_t credit = 0;  // bytes the client still takes, with credit on
    bool open = false, writing = false, reading = false, close_after_flush = false, gone = false,
         timed_out = false;
    // Half-closes, with "end" on: the destination has ended its side; the client has.
    bool destination_ended = false, client_ended = false;
};
using StreamPtr = std::shared_ptr<Stream>;

// Bound to the WebSocket's strand; every stream socket shares it.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(std::unique_ptr<WebSocket> ws, State& state, const Faults& faults, bool b64,
            SessionAsk ask)
        : ws_(std::move(ws)),
          state_(state),
          faults_(faults),
          b64_(b64),
          window_(ask.credit),
          end_(ask.end),
          early_close_(faults, ws_->get_executor()) {}

    void start() {
        ordered_json ok = {{"op", "ok"}, {"mode", "session"}};
        if (b64_) ok["encoding"] = "b64";
        if (window_ > 0) ok["credit"] = true;
        if (end_) ok["end"] = true;
        send_control(ok);
        early_close_.arm([self = shared_from_this()] { self->abort(); });
        read();
    }

  private:
    struct Out {
        bool binary;
        std::string data;
        std::uint32_t id;                         // stream whose bytes these are (0: control)
        std::size_t payload;                      // those bytes
        std::unique_ptr<char[]> frame = nullptr;  // a binary frame as read, instead of data
        asio::const_buffer view() const {
            return frame ? asio::const_buffer(frame.get(), 4 + payload) : asio::buffer(data);
        }
    };

    // --- WebSocket reader ---
    void read() {
        if (reading_ws_) return;
        reading_ws_ = true;
        // A big message travels on in the buffer it was read into; this keeps room ready.
        if (!fits(in_)) in_ = spare_in();
        ws_->async_read(in_, [self = shared_from_this()](error_code ec, std::size_t) {
            self->reading_ws_ = false;
            if (ec) return self->shutdown();
            self->on_message();
        });
    }

    void on_message() {
        if (ws_->got_binary()) {
            if (in_.size() > 4) {
                const auto* b = static_cast<const std::uint8_t*>(in_.data().data());
                std::uint32_t id = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 |
                                   std::uint32_t(b[2]) << 8 | std::uint32_t(b[3]);
                in_want_ = std::clamp(in_.size(), kInReserveMin, kInReserve);
                Chunk c;
                c.offset = 4;
                // A small message is copied so it does not hold a large buffer while it waits.
                if (in_.size() * 2 >= in_.capacity()) {
                    c.message = std::move(in_);
                    in_ = beast::flat_buffer();
                } else {
                    c.bytes = beast::buffers_to_string(in_.data());
                }
                deliver(id, std::move(c));
            }
        } else {
            on_control(beast::buffers_to_string(in_.data()));
        }
        in_.clear();
        if (!closed_ && !paused_) read();
    }

    // A buffer that holds the expected message without wasting more than as much again.
    bool fits(const beast::flat_buffer& b) const {
        return b.capacity() >= in_want_ && b.capacity() <= 2 * in_want_;
    }

    beast::flat_buffer spare_in() {
        while (!in_pool_.empty()) {
            beast::flat_buffer b = std::move(in_pool_.back());
            in_pool_.pop_back();
            if (fits(b)) return b;
        }
        beast::flat_buffer b;
        b.reserve(in_want_);
        return b;
    }

    void on_control(const std::string& text) {
        json msg = json::parse(text, nullptr, false);
        if (!msg.is_object()) return send_error(0, "无效的消息：不是 JSON 对象");
        std::string op = json_text(msg, "op");
        std::uint32_t id = msg.contains("id") ? json_id(msg["id"]) : 0;
        if (op == "open") {
            std::string host = json_text(msg, "host");
            std::uint16_t port = msg.contains("port") ? json_port(msg["port"]) : 0;
            return open_stream(id, host, port);
        }
        if (op == "close") {
            if (auto it = streams_.find(id); it != streams_.end()) client_closed(it->second);
            return;
        }
        if (op == "credit" && window_ > 0) {
            auto it = streams_.find(id);
            if (it == streams_.end() || !msg.contains("bytes") ||
                !msg["bytes"].is_number_unsigned())
                return;
            StreamPtr s = it->second;
            s->credit += msg["bytes"].get<std::uint64_t>();
            if (s->open && !s->reading && !s->gone && !s->destination_ended &&
                s->unsent < kMaxUnsent)
                read_destination(s);
            return;
        }
        if (op == "end" && end_) {
            if (auto it = streams_.find(id); it != streams_.end()) {
                StreamPtr s = it->second;  // the map's element goes when the stream finishes
                s->client_ended = true;
                write_destination(s);
            }
            return;
        }
        if (op == "data") {
            std::string data = json_text(msg, "data");
            std::string bytes;
            if (!base64_decode(data, bytes)) return send_error(id, "无效的数据：不是 base64");
            Chunk c;
            c.bytes = std::move(bytes);
            return deliver(id, std::move(c));
        }
        send_error(id, op.empty() ? "无效的消息：缺少 op" : "不支持的操作：" + op);
    }

    // --- streams ---
    void open_stream(std::uint32_t id, const std::string& host, std::uint16_t port) {
        if (id == 0 || streams_.count(id)) return send_error(id, "无效的流编号");
        if (host.empty() || port == 0) return send_error(id, "无效的目标地址");
        if (streams_.size() >= kMaxStreams) return send_error(id, "流数量已达上限");
        auto s = std::make_shared<Stream>(id, ws_->get_executor());
        streams_[id] = s;
        auto go = [self = shared_from_this(), s, host, port] { self->connect(s, host, port); };
        if (faults_.delay_open_ms <= 0) return go();
        s->timer.expires_after(std::chrono::milliseconds(faults_.delay_open_ms));
        s->timer.async_wait([s, go](error_code ec) {
            if (!ec && !s->gone) go();
        });
    }

    void connect(const StreamPtr& s, const std::string& host, std::uint16_t port) {
        if (faults_.refuse_open) return open_failed(s, kTextOpenRefused);
        s->timer.expires_after(std::chrono::milliseconds(state_.options().connect_timeout_ms));
        s->timer.async_wait([s](error_code ec) {
            if (ec) return;
            s->timed_out = true;
            s->resolver.cancel();
            error_code ignored;
            s->socket.close(ignored);
        });
        auto self = shared_from_this();
        s->resolver.async_resolve(
            host, std::to_string(port), [self, s](error_code ec, tcp::resolver::results_type r) {
                if (s->gone) return;
                if (ec) return self->open_failed(s, connect_failure_text(s->timed_out, ec));
                asio::async_connect(s->socket, r, [self, s](error_code ec2, const tcp::endpoint&) {
                    if (s->gone) return;
                    if (ec2) return self->open_failed(s, connect_failure_text(s->timed_out, ec2));
                    self->opened(s);
                });
            });
    }

    void open_failed(const StreamPtr& s, const std::string& message) {
        send_error(s->id, message);
        remove(s);
    }

    void opened(const StreamPtr& s) {
        s->timer.cancel();
        tune_socket(s->socket);
        s->open = true;
        s->credit = window_;
        ++state_.open_streams;
        send_control({{"op", "opened"}, {"id", s->id}});
        read_destination(s);
        write_destination(s);
    }

    void read_destination(const StreamPtr& s) {
        // With credit on, never more than the client has room for.
        if (window_ > 0 && s->credit == 0) return;
        const std::size_t want =
            window_ > 0 ? static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, s->credit))
                        : kChunk;
        s->reading = true;
        if (!s->frame) {
            s->frame = std::make_unique_for_overwrite<char[]>(4 + kChunk);
            for (int i = 0; i < 4; ++i) s->frame[i] = static_cast<char>(s->id >> (24 - 8 * i));
        }
        s->socket.async_read_some(asio::buffer(s->frame.get() + 4, want),
                                  [self = shared_from_this(), s](error_code ec, std::size_t n) {
                                      s->reading = false;
                                      if (s->gone) return;
                                      if (ec == asio::error::eof && self->end_)
                                          return self->destination_ended(s);
                                      if (ec) return self->destination_closed(s, ec);
                                      if (self->window_ > 0) s->credit -= n;
                                      self->send_data(s, n);
                                      if (s->unsent < kMaxUnsent) self->read_destination(s);
                                  });
    }

    void send_data(const StreamPtr& s, std::size_t n) {
        s->unsent += n;
        if (b64_) {
            std::string text = client::to_json_text(
                {{"op", "data"},
                 {"id", s->id},
                 {"data", base64_encode(std::string_view(s->frame.get() + 4, n))}});
            queue(Out{false, std::move(text), s->id, n});
        } else {
            // The frame goes out as read; the next read gets a fresh one.
            queue(Out{true, {}, s->id, n, std::move(s->frame)});
        }
    }

    void deliver(std::uint32_t id, Chunk c) {
        auto it = streams_.find(id);
        std::size_t n = c.view().size();
        if (n == 0 || it == streams_.end() || it->second->close_after_flush) {
            recycle(std::move(c));
            return;  // dropped
        }
        StreamPtr s = it->second;
        if (early_close_.count(n)) return abort();
        s->pending += n;
        s->to_write.push_back(std::move(c));
        if (s->pending > kPauseAt) {
            paused_ = true;
            paused_by_ = s->id;
        }
        write_destination(s);
    }

    void write_destination(const StreamPtr& s) {
        if (!s->open || s->writing || s->gone) return;
        if (s->to_write.empty()) {
            if (s->close_after_flush) return remove(s);
            if (s->client_ended) {
                // The client's half-close reaches the destination once its bytes have.
                error_code ignored;
                s->socket.shutdown(tcp::socket::shutdown_send, ignored);
                if (s->destination_ended) finished(s);
            }
            return;
        }
        s->writing = true;
        // What is queued goes out in one gathered write.
        s->gather.clear();
        for (const auto& c : s->to_write) {
            if (s->gather.size() == kMaxGather) break;
            s->gather.push_back(c.view());
        }
        s->in_flight = s->gather.size();
        asio::async_write(
            s->socket, s->gather, [self = shared_from_this(), s](error_code ec, std::size_t n) {
                s->writing = false;
                if (s->gone) return;
                if (ec) return self->destination_closed(s, ec);
                s->pending -= n;
                for (; s->in_flight > 0; --s->in_flight) {
                    self->recycle(std::move(s->to_write.front()));
                    s->to_write.pop_front();
                }
                if (self->paused_ && self->paused_by_ == s->id && s->pending <= kPauseAt)
                    self->resume();
                self->write_destination(s);
            });
    }

    // A message buffer that is done with goes back for the next read.
    void recycle(Chunk c) {
        if (!fits(c.message) || in_pool_.size() >= kInPool) return;
        c.message.clear();
        in_pool_.push_back(std::move(c.message));
    }

    // Counted as gone before the client can hear of it. With "end" on, a destination that
    // failed (a reset, not its end of stream) is reported as such.
    void destination_closed(StreamPtr s, error_code ec = {}) {
        remove(s);
        ordered_json closed = {{"op", "closed"}, {"id", s->id}};
        if (end_ && ec && ec != asio::error::eof) closed["reset"] = true;
        send_control(closed);
    }

    // The destination's end of stream, passed on as "end"; the stream stays for the client's
    // bytes until it ends its side too.
    void destination_ended(const StreamPtr& s) {
        s->destination_ended = true;
        queue(Out{false, client::to_json_text({{"op", "end"}, {"id", s->id}}), 0, 0});
        if (s->client_ended && !s->writing && s->to_write.empty()) finished(s);
    }

    // Both sides have ended theirs: a clean close.
    void finished(StreamPtr s) {
        remove(s);
        send_control({{"op", "closed"}, {"id", s->id}});
    }

    // The client forgot the stream; what it sent before still reaches the destination.
    void client_closed(StreamPtr s) {
        s->close_after_flush = true;
        if (!s->open || (!s->writing && s->to_write.empty())) remove(s);
    }

    // By value: callers may pass the table's own element, which the erase below destroys.
    void remove(StreamPtr s) {
        if (s->gone) return;
        s->gone = true;
        if (s->open) --state_.open_streams;
        error_code ignored;
        s->timer.cancel();
        s->resolver.cancel();
        s->socket.close(ignored);
        streams_.erase(s->id);
        if (paused_ && paused_by_ == s->id) resume();
    }

    void resume() {
        paused_ = false;
        if (!closed_) read();
    }

    // --- WebSocket writer: one message in flight ---
    // Answers to opens go ahead of queued data, so that a new stream opens fast while others
    // move bulk; "closed" stays behind its stream's data.
    void send_control(const ordered_json& msg) {
        Out out{false, client::to_json_text(msg), 0, 0};
        if (closed_) return;
        if (msg.value("op", "") == "closed") return queue(std::move(out));
        control_.push_back(std::move(out));
        if (!writing_) write_next();
    }

    void send_error(std::uint32_t id, const std::string& message) {
        send_control({{"op", "error"}, {"id", id}, {"message", message}});
    }

    void queue(Out out) {
        if (closed_) return;
        out_.push_back(std::move(out));
        if (!writing_) write_next();
    }

    void write_next() {
        if (closed_) return;
        if (!control_.empty()) {
            writing_ = true;
            in_flight_ = std::move(control_.front());
            control_.pop_front();
        } else if (!out_.empty()) {
            writing_ = true;
            in_flight_ = std::move(out_.front());
            out_.pop_front();
        } else {
            return;
        }
        ws_->binary(in_flight_.binary);
        ws_->async_write(in_flight_.view(), [self = shared_from_this()](error_code ec,
                                                                        std::size_t) {
            self->writing_ = false;
            if (ec) return self->abort();
            Out done = std::move(self->in_flight_);
            if (done.payload > 0) {
                if (self->early_close_.count(done.payload)) return self->abort();
                if (auto it = self->streams_.find(done.id); it != self->streams_.end()) {
                    StreamPtr s = it->second;
                    s->unsent -= done.payload;
                    if (done.frame && !s->frame && !s->reading) s->frame = std::move(done.frame);
                    if (!s->reading && !s->gone && !s->destination_ended && s->unsent < kMaxUnsent)
                        self->read_destination(s);
                }
            }
            self->write_next();
        });
    }

    void abort() {
        beast::get_lowest_layer(*ws_).close();
        shutdown();
    }

    // The WebSocket is over: every stream ends with it.
    void shutdown() {
        if (closed_) return;
        closed_ = true;
        early_close_.cancel();
        // The message being written (in_flight_) stays alive until its handler has run.
        out_.clear();
        control_.clear();
        auto streams = streams_;
        for (auto& [id, s] : streams) remove(s);
        beast::get_lowest_layer(*ws_).close();
    }

    std::unique_ptr<WebSocket> ws_;
    State& state_;
    Faults faults_;
    bool b64_;
    const std::uint64_t window_;  // credit per stream; 0: off
    const bool end_;
    EarlyClose early_close_;
    beast::flat_buffer in_;
    std::vector<beast::flat_buffer> in_pool_;
    std::size_t in_want_ = kInReserve;
    std::unordered_map<std::uint32_t, StreamPtr> streams_;
    std::deque<Out> out_;
    std::deque<Out> control_;
    Out in_flight_{false, {}, 0, 0};
    bool writing_ = false, closed_ = false, paused_ = false, reading_ws_ = false;
    std::uint32_t paused_by_ = 0;
};

}  // namespace

void run_session(std::unique_ptr<WebSocket> ws, State& state, const Faults& faults, bool b64,
                 SessionAsk ask) {
    std::make_shared<Session>(std::move(ws), state, faults, b64, ask)->start();
}

}  // namespace dev_service
