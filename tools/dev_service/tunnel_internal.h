#pragma once

// Shared by the tunnel's translation units only: it carries Beast's WebSocket headers.

#include "dev_service.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace dev_service {

class State;

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Largest message a client may send; bigger ones end the WebSocket with "too big".
constexpr std::size_t kMaxMessage = 4 * 1024 * 1024 + 64 * 1024;
// Bytes read from a destination per message sent back.
constexpr std::size_t kChunk = 256 * 1024;

// Per-connection mode after a "connect": answers "ok" or "error", then relays.
// end: the client asked for half-closes ("end") and the stand-in takes them up.
void run_single_stream(std::unique_ptr<WebSocket> ws, State& state, const Faults& faults,
                       std::string host, std::uint16_t port, bool b64, bool end);

// What the client's "session" asked for beyond the encoding (see session_protocol.md).
struct SessionAsk {
    std::uint64_t credit = 0;  // the window the client grants each stream; 0: none
    bool end = false;          // the client understands "end"
};

// Session mode after a "session": answers "ok", then serves open/close/data.
void run_session(std::unique_ptr<WebSocket> ws, State& state, const Faults& faults, bool b64,
                 SessionAsk ask);

// A text field of a message; empty when it is missing or no text.
std::string json_text(const nlohmann::json& msg, const char* key);
// A JSON number or decimal text in 1..2^32-1; 0 otherwise.
std::uint32_t json_id(const nlohmann::json& value);
// A port as a JSON number or decimal text in 1..65535; 0 otherwise.
std::uint16_t json_port(const nlohmann::json& value);

// Texts of refusals the client shows.
constexpr const char* kTextBadToken = "代理认证失败，请重新登录";
constexpr const char* kTextOpenRefused = "服务端拒绝建立连接";
constexpr const char* kTextConnectFailed = "连接目标失败：";

// The faults that end a WebSocket early, after a time or after so many payload bytes.
class EarlyClose {
  public:
    EarlyClose(const Faults& faults, const WebSocket::executor_type& ex)
        : after_bytes_(faults.close_ws_after_bytes),
          after_ms_(faults.close_ws_after_ms),
          timer_(ex) {}

    // Calls on_due once the time is up, when that fault is set.
    template <class OnDue>
    void arm(OnDue on_due) {
        if (after_ms_ <= 0) return;
        timer_.expires_after(std::chrono::milliseconds(after_ms_));
        timer_.async_wait([on_due = std::move(on_due)](boost::system::error_code ec) {
            if (!ec) on_due();
        });
    }
    void cancel() { timer_.cancel(); }

    // Counts n more payload bytes; true once the byte fault is due.
    bool count(std::size_t n) {
        bytes_ += static_cast<std::int64_t>(n);
        return after_bytes_ > 0 && bytes_ >= after_bytes_;
    }

  private:
    std::int64_t after_bytes_, bytes_ = 0;
    int after_ms_;
    boost::asio::steady_timer timer_;
};

// What a failed connect to a destination tells the client.
inline std::string connect_failure_text(bool timed_out, const boost::system::error_code& ec) {
    return kTextConnectFailed + (timed_out ? std::string("连接超时") : ec.message());
}

}  // namespace dev_service
