#pragma once

// Shared by the tunnel's translation units only: it carries Beast's WebSocket headers.

#include "dev_service.h"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace dev_service {

class State;

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Largest message a client may send; bigger ones end the WebSocket with "too big".
constexpr std::size_t kMaxMessage = 4 * 1024 * 1024 + 64 * 1024;
// Bytes read from a destination per message sent back.
constexpr std::size_t kChunk = 64 * 1024;

// Per-connection mode after a "connect": answers "ok" or "error", then relays.
void run_single_stream(std::unique_ptr<WebSocket> ws, State& state, const Faults& faults,
                       std::string host, std::uint16_t port, bool b64);

// Session mode after a "session": answers "ok", then serves open/close/data.
void run_session(std::unique_ptr<WebSocket> ws, State& state, const Faults& faults, bool b64);

// A JSON number or decimal text in 1..2^32-1; 0 otherwise.
std::uint32_t json_id(const nlohmann::json& value);
// A port as a JSON number or decimal text in 1..65535; 0 otherwise.
std::uint16_t json_port(const nlohmann::json& value);

// Texts of refusals the client shows.
constexpr const char* kTextBadToken = "代理认证失败，请重新登录";
constexpr const char* kTextOpenRefused = "服务端拒绝建立连接";
constexpr const char* kTextConnectFailed = "连接目标失败：";

}  // namespace dev_service
