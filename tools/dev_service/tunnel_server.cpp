#include "tunnel_server.h"

#include "client/json_text.h"
#include "state.h"
#include "tunnel_internal.h"
#include "url_query.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

namespace dev_service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using nlohmann::json;
using nlohmann::ordered_json;

// Zero doubles as "invalid", so a real id is never 0. Numbers with a fraction, booleans and other
// types leave n at 0.
std::uint32_t json_id(const json& v) {
    std::uint64_t n = 0;
    if (v.is_number_unsigned()) {
        n = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
        return 0;  // negative
    } else if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        // Ten digits are enough for 4294967295 and keep stoull from overflowing. A larger
        // ten-digit text such as 9999999999 gets past this and becomes 0 at the range check below.
        if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos)
            return 0;
        n = std::stoull(s);
    }
    return n <= 0xFFFFFFFFull ? static_cast<std::uint32_t>(n) : 0;
}

std::string json_text(const json& msg, const char* key) {
    auto it = msg.find(key);
    return it != msg.end() && it->is_string() ? it->get<std::string>() : "";
}

// Inherits the rules of json_id(): "443" gives 443, while 70000 is a valid id but no port and
// gives 0.
std::uint16_t json_port(const json& v) {
    std::uint32_t n = json_id(v);
    return n <= 65535 ? static_cast<std::uint16_t>(n) : 0;
}

namespace {

// From the HTTP upgrade to the first message, which picks the mode.
class TunnelHandshake : public std::enable_shared_from_this<TunnelHandshake> {
  public:
    TunnelHandshake(tcp::socket socket, State& state)
        : ws_(std::make_unique<WebSocket>(std::move(socket))),
          state_(state),
          timer_(ws_->get_executor()) {}

    void start() {
        auto& tcp_stream = beast::get_lowest_layer(*ws_);
        // This deadline covers reading the request and, if it is turned down, writing the HTTP
        // refusal.
        tcp_stream.expires_after(std::chrono::milliseconds(state_.options().handshake_timeout_ms));
        parser_.header_limit(16 * 1024);
        http::async_read(
            tcp_stream, buffer_, parser_,
            [self = shared_from_this()](error_code ec, std::size_t) { self->on_request(ec); });
    }

  private:
    void on_request(error_code ec) {
        if (ec) return;
        const auto& req = parser_.get();
        std::string path;
        std::map<std::string, std::string> query;
        split_target(req.target(), path, query);
        if (path != "/tunnel") return http_refusal(http::status::not_found, "no such endpoint\n");
        if (!websocket::is_upgrade(req))
            return http_refusal(http::status::upgrade_required, "WebSocket tunnel endpoint\n");
        // Only stored here; a missing token becomes empty text. The check waits for on_first(),
        // where a refusal can be sent as a WebSocket message.
        token_ = query["token"];
        // Limits the WebSocket handshake itself, with no idle limit and no keep-alive pings
        // afterwards.
        ws_->set_option(websocket::stream_base::timeout{
            std::chrono::milliseconds(state_.options().handshake_timeout_ms),
            websocket::stream_base::none(), false});
        ws_->set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
            res.set(http::field::server, "pelora-dev-service");
        }));
        ws_->read_message_max(kMaxMessage);
        ws_->auto_fragment(false);
        // The WebSocket stream now keeps its own time-outs, and the deadline left from start()
        // would otherwise cut off the connection later.
        beast::get_lowest_layer(*ws_).expires_never();
        ws_->async_accept(req,
                          [self = shared_from_this()](error_code ec2) { self->on_accepted(ec2); });
    }

    void http_refusal(http::status status, const char* text) {
        // Shared with the completion handler because the write refers to the response until it is
        // done.
        auto res =
            std::make_shared<http::response<http::string_body>>(status, parser_.get().version());
        res->set(http::field::content_type, "text/plain");
        res->keep_alive(false);
        res->body() = text;
        res->prepare_payload();
        http::async_write(beast::get_lowest_layer(*ws_), *res,
                          [self = shared_from_this(), res](error_code, std::size_t) {
                              error_code ignored;
                              beast::get_lowest_layer(*self->ws_)
                                  .socket()
                                  .shutdown(tcp::socket::shutdown_both, ignored);
                              beast::get_lowest_layer(*self->ws_).close();
                          });
    }

    void on_accepted(error_code ec) {
        if (ec) return;
        // With no idle limit on the WebSocket, this timer is what ends a client that never sends
        // its first message.
        timer_.expires_after(std::chrono::milliseconds(state_.options().handshake_timeout_ms));
        timer_.async_wait([self = shared_from_this()](error_code wait_ec) {
            // ws_ is null once a mode has taken it, which a timer handler already queued at
            // cancel() may find.
            if (!wait_ec && self->ws_) beast::get_lowest_layer(*self->ws_).close();
        });
        ws_->async_read(buffer_, [self = shared_from_this()](error_code ec2, std::size_t) {
            self->on_first(ec2);
        });
    }

    void on_first(error_code ec) {
        timer_.cancel();
        if (ec) return;
        std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        Faults faults = state_.faults();
        if (faults.refuse_wrong_token && !state_.tunnel_token_ok(token_))
            return refuse(kTextBadToken);
        json msg = json::parse(text, nullptr, false);
        if (!msg.is_object()) return refuse("无效的请求：首条消息不是 JSON 对象");
        std::string op = json_text(msg, "op");
        bool b64 = msg.contains("encoding") && msg["encoding"] == "b64";
        if (op == "ping") return answer_ping();
        if (op == "connect") {
            std::string host = json_text(msg, "host");
            std::uint16_t port = msg.contains("port") ? json_port(msg["port"]) : 0;
            if (host.empty() || port == 0) return refuse("无效的目标地址");
            const bool end = !faults.session_plain && msg.value("end", false) == true;
            return run_single_stream(std::move(ws_), state_, faults, host, port, b64, end);
        }
        if (op == "session") {
            if (faults.refuse_session) return refuse("会话模式不可用");
            if (faults.session_b64_only && !b64) return refuse("会话模式仅支持 base64 编码");
            SessionAsk ask;
            if (!faults.session_plain) {
                if (msg.contains("credit") && msg["credit"].is_number_unsigned())
                    ask.credit = msg["credit"].get<std::uint64_t>();
                ask.end = msg.value("end", false) == true;
            }
            return run_session(std::move(ws_), state_, faults, b64 || faults.session_answer_b64,
                               ask);
        }
        refuse(op.empty() ? "无效的请求：缺少 op" : "不支持的操作：" + op);
    }

    // Does not close after the answer but leaves that to the client; drain() keeps a read pending
    // so that the close is noticed.
    void answer_ping() {
        reply_ = client::to_json_text({{"op", "ok"}});
        ws_->text(true);
        ws_->async_write(asio::buffer(reply_),
                         [self = shared_from_this()](error_code ec, std::size_t) {
                             if (!ec) self->drain();
                         });
    }

    // After a ping the client only closes; anything else it sends is ignored.
    void drain() {
        ws_->async_read(buffer_, [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) return;
            // Discards the ignored message, so the buffer does not grow with each one.
            self->buffer_.consume(self->buffer_.size());
            self->drain();
        });
    }

    void refuse(const std::string& message) {
        reply_ = client::to_json_text({{"op", "error"}, {"message", message}});
        ws_->text(true);
        ws_->async_write(
            asio::buffer(reply_), [self = shared_from_this()](error_code ec, std::size_t) {
                if (ec) return;
                // Starts only after the error message is written, so that the client receives the
                // reason before the close frame.
                self->ws_->async_close(websocket::close_code::normal, [self](error_code) {});
            });
    }

    std::unique_ptr<WebSocket> ws_;
    State& state_;
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    http::request_parser<http::empty_body> parser_;
    // reply_ is a member because the asynchronous writes refer to its bytes until they complete.
    std::string token_, reply_;
};

}  // namespace

// A session is one WebSocket on one strand: on a loop with one thread, its handlers follow each
// other on that thread instead of waking another for every step.
struct TunnelLoops::Impl {
    std::vector<std::unique_ptr<asio::io_context>> ios;
    // The guards keep run() from returning while a loop has no connections.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    // A plain counter, so calls of next() must not overlap.
    std::size_t turn = 0;
};

namespace {

// The descriptors and threads a loop keeps once used (the resolver's; on Windows also the one
// behind its timers) are made now, so that they are never counted as held by the connection
// that happens to use the loop first.
void warm_up(asio::io_context& io) {
    asio::steady_timer timer(io);
    tcp::socket socket(io);
    tcp::resolver resolver(io);
    // The numeric flags rule out a DNS query; starting the lookup is enough to create the
    // resolver's thread. The resolver is destroyed on return, which cancels the lookup, and the
    // handler needs nothing from this function.
    resolver.async_resolve("127.0.0.1", "0",
                           tcp::resolver::numeric_host | tcp::resolver::numeric_service,
                           [](error_code, const tcp::resolver::results_type&) {});
}

}  // namespace

TunnelLoops::TunnelLoops(int count) : impl_(std::make_unique<Impl>()) {
    // A count of 0 or less still makes one loop, so next() never divides by zero.
    for (int i = 0; i < std::max(1, count); ++i) {
        impl_->ios.push_back(std::make_unique<asio::io_context>(1));
        impl_->work.emplace_back(impl_->ios.back()->get_executor());
        warm_up(*impl_->ios.back());
    }
    // Threads start once all loops exist. Each gets the plain pointer to its loop, owned by ios
    // until the threads are joined.
    for (auto& io : impl_->ios) {
        impl_->threads.emplace_back([io = io.get()] { run_until_stopped(*io); });
    }
}

TunnelLoops::~TunnelLoops() {
    // The order matters: the loops are stopped, then the threads joined, and only then may the
    // contexts that run() was using be destroyed.
    impl_->work.clear();
    for (auto& io : impl_->ios) io->stop();
    for (auto& t : impl_->threads) t.join();
    // Destroying the loops frees every connection they still hold.
    impl_->ios.clear();
}

// Round robin: with 3 loops, turns 0, 1, 2, 3 pick loops 0, 1, 2, 0.
asio::io_context& TunnelLoops::next() { return *impl_->ios[impl_->turn++ % impl_->ios.size()]; }

// state and loops are captured by reference and must outlive the server.
TunnelServer::TunnelServer(asio::io_context& io, State& state, const tcp::endpoint& where,
                           TunnelLoops& loops)
    : TcpListener(
          io, where,
          [&state](tcp::socket socket) {
              // Counted before the handshake, so connections that are refused later are included.
              ++state.tunnel_connections;
              error_code ignored;
              socket.set_option(tcp::no_delay(true), ignored);
              std::make_shared<TunnelHandshake>(std::move(socket), state)->start();
          },
          [&loops]() -> asio::io_context& { return loops.next(); }) {}

}  // namespace dev_service
