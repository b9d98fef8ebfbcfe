#include "client/tunnel/bridge.h"

#include <nlohmann/json.hpp>

#include "client/json_text.h"
#include "client/tunnel/codec.h"

namespace client::proxy {

void TunnelState::add_error(ProxyError error) {
    std::lock_guard lock(mutex_);
    errors_.push_back(std::move(error));
}

std::optional<ProxyError> TunnelState::first_error() const {
    std::lock_guard lock(mutex_);
    if (errors_.empty()) return std::nullopt;
    // A copy of the text, not of the error: its reference-counted text is then never shared
    // with the hub thread, which drops the original.
    const ProxyError& first = errors_.front();
    return ProxyError(std::string(first.what()), first.timeout_mark());
}

void TunnelState::shut() noexcept {
    closer = true;
    inbound.abort();
    outbound.close();
}

// Bound to its connection's strand.
class WsBridge : public std::enable_shared_from_this<WsBridge> {
  public:
    WsBridge(BridgeRequest request, std::shared_ptr<TunnelState> state)
        : request_(std::move(request)), state_(std::move(state)) {}

    void start() {
        try {
            conn_ = make_ws_connection(request_.connect_url, request_.timeout, request_.options);
        } catch (const ProxyError& e) {
            return end(e);
        } catch (const std::exception& e) {
            return end(ProxyError(e.what()));
        }
        conn_->post([self = shared_from_this()] { self->open(); });
    }

    void cancel() noexcept {
        if (!conn_) return;
        try {
            conn_->post([self = shared_from_this()] {
                self->cancelled_ = true;
                self->conn_->close();
            });
        } catch (...) {
            // Only allocation can fail here; the attempt then ends with its time-outs.
        }
    }

  private:
    void open() {
        if (cancelled_) return end(std::nullopt);
        conn_->open([self = shared_from_this()](WsError error) {
            if (error) return self->end(error);
            self->send_first();
        });
    }

    void send_first() {
        nlohmann::ordered_json first;
        if (request_.ping_only) {
            first["op"] = "ping";
        } else {
            first["op"] = "connect";
            first["host"] = request_.host;
            first["port"] = request_.port;
            if (request_.use_b64) first["encoding"] = "b64";
            // A server that takes it up answers "end": true (see session_protocol.md).
            first["end"] = true;
        }
        text_ = to_json_text(first);
        conn_->write(false, {text_}, [self = shared_from_this()](WsError error) {
            if (error) return self->end(error);
            self->conn_->read(
                [self](WsError error, bool binary, WsBytes data) {
                    if (error) return self->end(error);
                    self->acknowledged(binary, data.view());
                },
                self->request_.timeout);
        });
    }

    void acknowledged(bool binary, std::string_view data) {
        try {
            const auto ack = parse_ws_json(data, binary);
            const std::string op = json_text_field(ack, "op");
            std::string message = json_text_field(ack, "message");
            if (op == "error") {
                return end(ProxyError(message.empty() ? "代理认证失败，请重新登录" : message));
            }
            if (op != "ok") return end(ProxyError(message.empty() ? "代理隧道建立失败" : message));
            state_->end = ack.value("end", false) == true;
        } catch (const ProxyError& e) {
            return end(e);
        }
        if (request_.ping_only) {
            state_->ping_ok = true;
            return end(std::nullopt);
        }
        up_ = true;
        state_->ready.set();
        reading_ = writing_ = true;
        std::weak_ptr<WsBridge> weak = shared_from_this();
        state_->outbound.set_waker([weak] {
            if (auto self = weak.lock()) self->conn_->post([self] { self->write_next(); });
        });
        read_next();
        write_next();
    }

    void read_next() {
        if (!reading_) return;
        // A relay that lags behind stops the reading, so memory stays bounded. While paused,
        // with the writer idle, nothing else holds the bridge: the resume must keep it. The
        // queue calls the resume on every way it ends (drained, finished, aborted), so this
        // hold never outlives the tunnel.
        if (!state_->inbound.below_or_notify(request_.options.read_high_water,
                                             [self = shared_from_this()] {
                                                 self->conn_->post([self] { self->read_next(); });
                                             })) {
            return;
        }
        conn_->read([self = shared_from_this()](WsError error, bool binary, WsBytes data) {
            if (error) return self->reader_ended();
            try {
                self->deliver(binary, std::move(data));
            } catch (const std::exception&) {
                return self->reader_ended();
            }
            self->read_next();
        });
    }

    void deliver(bool binary, WsBytes data) {
        if (state_->end && !binary) {
            // With "end" on, text messages are control in both encodings.
            const auto message = parse_ws_json(data.view(), false);
            const std::string op = json_text_field(message, "op");
            if (op == "end") return state_->inbound.finish();
            if (op != "data" || !request_.use_b64) return;
            state_->inbound.push({WsBytes(base64_decode(json_text_field(message, "data")))});
            return;
        }
        if (request_.use_b64) {
            const auto message = parse_ws_json(data.view(), binary);
            if (json_text_field(message, "op") != "data") return;
            state_->inbound.push({WsBytes(base64_decode(json_text_field(message, "data")))});
        } else if (binary) {
            state_->inbound.push({std::move(data)});
        } else {
            state_->inbound.push({WsBytes(latin1_from_utf8(data.view()))});
        }
    }

    void reader_ended() {
        reading_ = false;
        // The peer is done: what it sent is still read by the relay, then end of stream, or
        // the break when the link was lost rather than closed. The writes close first, so
        // that a reader that saw the end finds them refused.
        state_->closer = true;
        state_->outbound.close();
        if (conn_->closed_by_peer()) {
            state_->inbound.finish();
        } else {
            state_->inbound.cut(true);
        }
        // An idle writer would never be woken again.
        if (!write_busy_) writing_ = false;
        conn_->close();
        if (!writing_) end(std::nullopt);
    }

    void write_next() {
        if (!writing_ || write_busy_) return;
        auto item = state_->outbound.pop_or_idle();
        if (!item) {
            if (state_->outbound.closed()) writer_ended();
            return;
        }
        if (item->kind != WsItem::Kind::data && item->kind != WsItem::Kind::half_close)
            return writer_ended();
        pending_ = std::move(*item);
        write_busy_ = true;
        std::string_view part = pending_.bytes.view();
        const bool half_close = pending_.kind == WsItem::Kind::half_close;
        if (half_close) {
            text_ = R"({"op": "end"})";
            part = text_;
        } else if (request_.use_b64) {
            nlohmann::ordered_json message;
            message["op"] = "data";
            message["data"] = base64_encode(pending_.bytes.view());
            text_ = to_json_text(message);
            part = text_;
        }
        conn_->write(!request_.use_b64 && !half_close, {part},
                     [self = shared_from_this()](WsError error) {
                         self->write_busy_ = false;
                         self->pending_ = WsItem{};
                         if (error) {
                             self->state_->closer = true;
                             self->state_->outbound.close();
                             return self->writer_ended();
                         }
                         self->write_next();
                     });
    }

    void writer_ended() {
        if (!writing_) return;
        writing_ = false;
        // After the local end (or a failed write) the WebSocket closes; the reader then ends.
        conn_->close();
        if (!reading_) end(std::nullopt);
    }

    // The task is over: failure before the tunnel came up, ping answered, or both pumps done.
    void end(WsError error) {
        if (ended_) return;
        ended_ = true;
        if (error && !up_ && !cancelled_) state_->add_error(*error);
        if (!up_) state_->ready.set();
        state_->closer = true;
        state_->outbound.close();
        state_->inbound.finish();
        if (conn_) conn_->close();
    }

    BridgeRequest request_;
    std::shared_ptr<TunnelState> state_;
    std::shared_ptr<WsConnection> conn_;
    std::string text_;
    WsItem pending_;
    bool up_ = false;
    bool cancelled_ = false;
    bool ended_ = false;
    bool reading_ = false;
    bool writing_ = false;
    bool write_busy_ = false;
};

std::shared_ptr<WsBridge> submit_ws_bridge(BridgeRequest request,
                                           std::shared_ptr<TunnelState> state) {
    auto bridge = std::make_shared<WsBridge>(std::move(request), std::move(state));
    bridge->start();
    return bridge;
}

void cancel_ws_bridge(const std::shared_ptr<WsBridge>& bridge) noexcept {
    if (bridge) bridge->cancel();
}

}  // namespace client::proxy
