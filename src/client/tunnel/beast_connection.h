#pragma once

// Beast behind WsConnection. Included only by ws_connection.cpp and ws_connection_tls.cpp:
// these headers cost a lot to compile.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "client/tunnel/connection.h"
#include "client/tunnel/send_queue.h"
#include "client/tunnel/url.h"
#include "client/version.h"

namespace client::proxy::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Strand = net::strand<net::io_context::executor_type>;

// Clamps before the cast, because a huge double would overflow the clock's integer count: 1e9
// seconds is 1e18 nanoseconds, which still fits 64 bits. A negative value becomes zero, so the
// timer expires at once.
inline std::chrono::steady_clock::duration seconds_to_duration(double seconds) {
    if (seconds > 1e9) seconds = 1e9;
    if (seconds < 0) seconds = 0;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

// Where a connection goes, worked out once from the connect URL.
struct WsTarget {
    WsUrl url;
    std::string host_header;  // host[:port] as the handshake sends it
};

WsTarget make_ws_target(const std::string& connect_url);

// A dynamic buffer (in Asio's first form, as Beast reads messages into it) over WsBytes.
class BytesBuffer {
  public:
    using const_buffers_type = net::const_buffer;
    using mutable_buffers_type = net::mutable_buffer;

    // Keeps a reference, so the WsBytes must outlive this buffer and stay in place while a read is
    // running.
    BytesBuffer(WsBytes& bytes, std::size_t max_size) : bytes_(bytes), max_size_(max_size) {}
    std::size_t size() const noexcept { return bytes_.size(); }
    std::size_t max_size() const noexcept { return max_size_; }
    std::size_t capacity() const noexcept { return bytes_.capacity(); }
    const_buffers_type data() const noexcept { return {bytes_.data(), bytes_.size()}; }
    mutable_buffers_type prepare(std::size_t n) {
        // The inner min keeps the unsigned subtraction from wrapping. With a limit of 100 and 90
        // bytes held, 10 more are accepted and 11 throw; Beast catches length_error and reports
        // buffer_overflow.
        if (n > max_size_ - std::min(max_size_, bytes_.size()))
            throw std::length_error("message too large");
        return {bytes_.room(n), n};
    }
    void commit(std::size_t n) noexcept { bytes_.commit(n); }
    void consume(std::size_t n) noexcept { bytes_.consume(n); }

  private:
    WsBytes& bytes_;
    std::size_t max_size_;
};

template <class Ws>
class BeastConnection : public WsConnection,
                        public std::enable_shared_from_this<BeastConnection<Ws>> {
  public:
    template <class... Args>
    BeastConnection(net::io_context& io, WsTarget target, double timeout, WsOptions options,
                    std::shared_ptr<void> anchor, Args&&... args)
        : anchor_(std::move(anchor)),
          strand_(net::make_strand(io)),
          target_(std::move(target)),
          timeout_(timeout),
          options_(std::move(options)),
          resolver_(strand_),
          ws_(strand_, std::forward<Args>(args)...),
          deadline_(strand_),
          close_timer_(strand_),
          live_timer_(strand_),
          tick_timer_(strand_),
          probe_timer_(strand_) {}

    // Queues fn even when the caller is already on the strand, so fn does not run inside the
    // caller.
    void post(std::function<void()> fn) override { net::post(strand_, std::move(fn)); }

    void open(Done done) override {
        // One deadline covers look-up, connect, TLS and handshake together: of 15 seconds, a
        // look-up that takes 3 leaves 12 for the rest.
        arm_deadline(timeout_);
        // An address needs no look-up.
        beast::error_code not_ip;
        const auto address = net::ip::make_address(target_.url.host, not_ip);
        if (!not_ip) {
            const std::vector<tcp::endpoint> endpoints{
                tcp::endpoint(address, static_cast<unsigned short>(target_.url.port))};
            return connect(endpoints, std::move(done));
        }
        resolver_.async_resolve(
            target_.url.host, std::to_string(target_.url.port),
            [self = this->shared_from_this(), done = std::move(done)](
                beast::error_code ec, tcp::resolver::results_type results) mutable {
                if (ec) return self->fail_open(ec, done);
                self->connect(results, std::move(done));
            });
    }

    void read(Received done, double timeout) override {
        if (timeout > 0) arm_deadline(timeout);
        // Room for a message like the last one, so that the read does not grow (and copy) the
        // buffer on the way.
        read_buffer_ = WsBytes();
        read_buffer_.reserve(std::min(expected_size_, options_.max_message + 1));
        dynamic_.emplace(read_buffer_, options_.max_message + 1);
        reading_ = true;
        ws_.async_read(*dynamic_, [self = this->shared_from_this(), done = std::move(done),
                                   timed = timeout > 0](beast::error_code ec, std::size_t) {
            self->reading_ = false;
            if (timed) self->disarm_deadline();
            if (ec == websocket::error::closed) self->closed_by_peer_ = true;
            if (ec) {
                self->end_probe(self->to_error(ec));
                return done(self->to_error(ec), false, WsBytes());
            }
            self->heard();
            WsBytes message = std::move(self->read_buffer_);
            self->expected_size_ = std::max<std::size_t>(message.size(), 4096);
            // A short message must not keep a large block while it waits for its reader.
            message.shrink_to_fit();
            done(std::nullopt, self->ws_.got_binary(), std::move(message));
        });
    }

    // The message goes out as fragments, so that a slow link shows progress fragment by
    // fragment (and a ping gets in between them) rather than one long write.
    void write(bool binary, std::vector<std::string_view> parts, Done done) override {
        write_parts_ = std::move(parts);
        write_part_ = 0;
        write_offset_ = 0;
        write_done_ = std::move(done);
        ws_.binary(binary);
        writing_ = true;
        write_started_ = Clock::now();
        write_fragment();
    }

    bool closed_by_peer() const noexcept override { return closed_by_peer_; }

    static constexpr std::size_t FRAGMENT = 128 * 1024;

    // The next at most FRAGMENT bytes of the parts; the last one finishes the message.
    void write_fragment() {
        write_buffers_.clear();
        std::size_t room = FRAGMENT;
        std::size_t part = write_part_, offset = write_offset_;
        while (part < write_parts_.size() && room > 0) {
            const std::string_view rest = write_parts_[part].substr(offset);
            const std::size_t n = std::min(room, rest.size());
            if (n > 0) write_buffers_.emplace_back(rest.data(), n);
            room -= n;
            offset += n;
            if (offset == write_parts_[part].size()) {
                ++part;
                offset = 0;
            }
        }
        write_part_ = part;
        write_offset_ = offset;
        const bool fin = part >= write_parts_.size();
        ws_.async_write_some(
            fin, write_buffers_,
            [self = this->shared_from_this(), fin](beast::error_code ec, std::size_t) {
                if (!ec) self->last_activity_ = self->write_started_ = Clock::now();
                if (!ec && !fin) return self->write_fragment();
                self->writing_ = false;
                self->write_parts_.clear();
                Done done = std::move(self->write_done_);
                done(ec ? WsError(self->to_error(ec)) : std::nullopt);
            });
    }

    // The first tick comes after one full period. A later call replaces both the function and the
    // period.
    void every(double seconds, std::function<void()> tick) override {
        tick_ = std::move(tick);
        tick_period_ = seconds;
        arm_tick();
    }

    void ping(double seconds, Done done) override {
        if (gone()) return done(ProxyError("WebSocket 连接已关闭"));
        const bool under_way = !probe_waiters_.empty();
        probe_waiters_.push_back(std::move(done));
        if (under_way) return;  // the ping already out answers this one too
        probe_sent_ = Clock::now();
        if (!pinging_) {
            pinging_ = true;
            ws_.async_ping({}, [self = this->shared_from_this()](beast::error_code) {
                self->pinging_ = false;
            });
        }
        probe_timer_.expires_after(seconds_to_duration(seconds));
        probe_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (ec || self->probe_waiters_.empty()) return;
            if (!self->reading_) return self->end_probe(std::nullopt);
            self->end_probe(ProxyError::timed_out());
            self->peer_gone();
        });
    }

    void close() noexcept override {
        if (closing_) return;
        closing_ = true;
        end_probe(ProxyError("WebSocket 连接已关闭"));
        live_timer_.cancel();
        tick_timer_.cancel();
        if (!ws_.is_open()) return drop();
        try {
            close_timer_.expires_after(seconds_to_duration(timeout_));
            close_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
                if (!ec) self->drop();
            });
            ws_.async_close(websocket::close_code::normal,
                            [self = this->shared_from_this()](beast::error_code) {
                                self->close_timer_.cancel();
                                self->drop();
                            });
        } catch (...) {
            drop();
        }
    }

  protected:
    // The TLS layer's handshake; plain WebSockets have none.
    virtual void secure(std::function<void(beast::error_code)> next) { next({}); }

    const WsTarget& target() const { return target_; }
    Ws& stream() { return ws_; }

  private:
    using Clock = std::chrono::steady_clock;

    // Timer callbacks ask this as well as checking their error code, because cancel() cannot
    // recall a callback that is already queued with success.
    bool gone() const { return closing_ || !beast::get_lowest_layer(ws_).socket().is_open(); }

    void arm_tick() {
        tick_timer_.expires_after(seconds_to_duration(tick_period_));
        tick_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (ec || self->gone()) return;
            self->tick_();
            // Armed again after the tick returns, so ticks cannot overlap and a slow one delays
            // the next.
            self->arm_tick();
        });
    }

    // Beast's own idle check counts only bytes read, so a session that stops reading for the
    // local side, or whose ping waits behind a long write, would be given up while the peer is
    // well. Here the peer is alive while bytes arrive or writes complete, and a reading that
    // waits for the local side is no silence of the peer.
    void start_liveness() {
        last_activity_ = Clock::now();
        ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard(); });
        if (options_.idle_timeout > 0) arm_liveness();
    }

    // Something came from the peer.
    void heard() {
        last_activity_ = Clock::now();
        if (!probe_waiters_.empty() && last_activity_ > probe_sent_) end_probe(std::nullopt);
    }

    void end_probe(const WsError& error) noexcept {
        if (probe_waiters_.empty()) return;
        probe_timer_.cancel();
        for (auto& done : std::exchange(probe_waiters_, {})) {
            try {
                done(error);
            } catch (...) {
                // A waiter that fails to take its answer is the only one to miss it.
            }
        }
    }

    void arm_liveness() {
        live_timer_.expires_after(seconds_to_duration(options_.idle_timeout / 4));
        live_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
            if (ec || self->gone()) return;
            self->check_liveness();
        });
    }

    void check_liveness() {
        const auto now = Clock::now();
        const auto limit = seconds_to_duration(options_.idle_timeout);
        // The peer's acknowledgements of what was sent count too: a ping waits behind those
        // bytes on a slow uplink.
        if (sending_moved()) last_activity_ = write_started_ = now;
        if (writing_ && now - write_started_ >= limit) return peer_gone();
        if (!reading_) last_activity_ = now;
        const auto silent = now - last_activity_;
        if (silent >= limit) return peer_gone();
        if (silent >= limit / 2 && !pinging_) {
            // Beast sends it between two messages, ahead of the next queued write.
            pinging_ = true;
            ws_.async_ping({}, [self = this->shared_from_this()](beast::error_code) {
                self->pinging_ = false;
            });
        }
        arm_liveness();
    }

    // A write waiting for room in a full send buffer still moves bytes while the buffer
    // drains; the kernel only wakes the write once much of it is free.
    bool sending_moved() {
        const auto queued =
            bytes_in_send_queue(beast::get_lowest_layer(ws_).socket().native_handle());
        if (!queued) return false;
        const bool moved = last_queued_ && *queued != *last_queued_;
        last_queued_ = queued;
        return moved;
    }

    void peer_gone() {
        // Set before the drop, so that the aborted read or write reports a time-out rather than a
        // closed connection.
        timed_out_ = true;
        drop();
    }

    template <class Endpoints>
    void connect(const Endpoints& endpoints, Done done) {
        beast::get_lowest_layer(ws_).async_connect(
            endpoints, [self = this->shared_from_this(), done = std::move(done)](
                           beast::error_code ec, const tcp::endpoint&) mutable {
                if (ec) return self->fail_open(ec, done);
                beast::error_code ignored;
                // Sends small messages without waiting to merge them. A failure is ignored because
                // the connection works without the option.
                beast::get_lowest_layer(self->ws_).socket().set_option(tcp::no_delay(true),
                                                                       ignored);
                self->secure([self, done = std::move(done)](beast::error_code ec) mutable {
                    if (ec) return self->fail_open(ec, done);
                    self->handshake(std::move(done));
                });
            });
    }

    void handshake(Done done) {
        websocket::stream_base::timeout t{};
        t.handshake_timeout = seconds_to_duration(timeout_);
        // Beast's idle timer and pings are off because start_liveness() takes over that job after
        // the handshake.
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws_.set_option(t);
        ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
            req.set(beast::http::field::user_agent, std::string("PeloraVPN/") + APP_VERSION);
        }));
        websocket::permessage_deflate pmd;
        pmd.client_enable = false;
        pmd.server_enable = false;
        ws_.set_option(pmd);
        ws_.read_message_max(options_.max_message);
        // Each message leaves as a single frame, so a ping has to wait for a long one to finish.
        ws_.auto_fragment(false);
        // Beast throws for a write buffer under 8 bytes, so a frame_buffer of 0 becomes 8.
        ws_.write_buffer_bytes(std::max<std::size_t>(options_.frame_buffer, 8));
        ws_.async_handshake(
            response_, target_.host_header, target_.url.path,
            [self = this->shared_from_this(), done = std::move(done)](beast::error_code ec) {
                // Comes before done, which may start a timed read on this same timer.
                self->disarm_deadline();
                if (ec) return self->fail_open(ec, done);
                self->start_liveness();
                done(std::nullopt);
            });
    }

    void fail_open(beast::error_code ec, const Done& done) {
        disarm_deadline();
        // timed_out_ tells here whether the deadline caused the failure. The caller hears of it
        // last, when the socket is already closed.
        WsError error = to_error(ec);
        drop();
        done(std::move(error));
    }

    void arm_deadline(double seconds) {
        // Cancelling cannot stop a callback that is already queued, so each one carries its
        // number. Armed as 1 and then disarmed, the count is 2; the late callback sees the
        // mismatch and leaves the socket alone.
        const unsigned generation = ++deadline_generation_;
        deadline_.expires_after(seconds_to_duration(seconds));
        deadline_.async_wait([self = this->shared_from_this(), generation](beast::error_code ec) {
            if (ec || generation != self->deadline_generation_) return;
            self->timed_out_ = true;
            self->drop();
        });
    }

    void disarm_deadline() {
        ++deadline_generation_;
        deadline_.cancel();
    }

    // Drops the socket at once; pending operations end with operation_aborted.
    void drop() noexcept {
        beast::error_code ignored;
        resolver_.cancel();
        live_timer_.cancel();
        tick_timer_.cancel();
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    ProxyError to_error(beast::error_code ec) const {
        // Must be tested first: a drop by our own timer shows up as operation_aborted, which would
        // otherwise read as closed below.
        if (timed_out_ || ec == beast::error::timeout || ec == net::error::timed_out) {
            return ProxyError::timed_out();
        }
        if (ec == websocket::error::upgrade_declined) {
            return ProxyError("WebSocket 握手被拒绝（HTTP " +
                              std::to_string(response_.result_int()) + "）");
        }
        if (ec == websocket::error::closed || ec == net::error::eof ||
            ec == net::error::connection_reset || ec == net::error::operation_aborted) {
            return ProxyError("WebSocket 连接已关闭");
        }
        if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
            return ProxyError("WebSocket 消息过大");
        }
        return ProxyError(ec.message());
    }

    std::shared_ptr<void> anchor_;  // keeps what the stream refers to (the TLS context)
    Strand strand_;
    WsTarget target_;
    double timeout_;
    WsOptions options_;
    tcp::resolver resolver_;
    Ws ws_;
    net::steady_timer deadline_;
    net::steady_timer close_timer_;
    net::steady_timer live_timer_;
    net::steady_timer tick_timer_;
    net::steady_timer probe_timer_;
    std::vector<Done> probe_waiters_;  // ping() calls waiting for the answer
    Clock::time_point probe_sent_{};
    std::function<void()> tick_;
    double tick_period_ = 1.0;
    Clock::time_point last_activity_{};
    Clock::time_point write_started_{};
    bool reading_ = false;
    bool writing_ = false;
    bool pinging_ = false;
    std::size_t expected_size_ = 4096;
    unsigned deadline_generation_ = 0;
    bool timed_out_ = false;
    bool closing_ = false;
    bool closed_by_peer_ = false;
    websocket::response_type response_;
    WsBytes read_buffer_;
    std::optional<BytesBuffer> dynamic_;
    std::vector<net::const_buffer> write_buffers_;  // the fragment being written
    std::vector<std::string_view> write_parts_;
    std::size_t write_part_ = 0, write_offset_ = 0;  // where the next fragment starts
    std::optional<std::size_t> last_queued_;         // the send queue at the last check
    Done write_done_;
};

using PlainWs = websocket::stream<beast::tcp_stream>;

// Defined by ws_connection_tls.cpp, or by ws_connection_notls.cpp in a build without TLS.
std::shared_ptr<WsConnection> make_wss_connection(net::io_context& io, WsTarget target,
                                                  double timeout, const WsOptions& options);

}  // namespace client::proxy::detail
