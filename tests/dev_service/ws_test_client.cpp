/*
 * Implements the tests' WebSocket client with synchronous Beast calls on one loopback connection,
 * along with the codec for stream ids and a polling helper.
 */
#include "ws_test_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

#include <thread>

namespace dev_service_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

struct WsClient::Impl {
    asio::io_context io;
    // Built from io, so it must stay declared after it.
    websocket::stream<tcp::socket> ws{io};
};

WsClient::WsClient(std::uint16_t port, const std::string& token, const std::string& path)
    : impl_(std::make_unique<Impl>()) {
    auto& sock = impl_->ws.next_layer();
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{5, 0};
    setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Raised above Beast's default so that large relayed messages can be read.
    impl_->ws.read_message_max(64 * 1024 * 1024);
    // The token enters the query unescaped, so it must consist of URL-safe characters. A refused
    // handshake throws.
    impl_->ws.handshake("127.0.0.1:" + std::to_string(port), path + "?token=" + token);
}

WsClient::~WsClient() {
    boost::system::error_code ignored;
    // No close frame is sent; the server just sees the connection drop. The error_code overload
    // keeps the destructor from throwing.
    impl_->ws.next_layer().close(ignored);
}

void WsClient::send_text(const std::string& text) {
    impl_->ws.text(true);
    impl_->ws.write(asio::buffer(text));
}

void WsClient::send_binary(const std::string& bytes) {
    impl_->ws.binary(true);
    impl_->ws.write(asio::buffer(bytes));
}

void WsClient::send_frame(std::uint32_t id, const std::string& bytes) {
    std::string frame(4, '\0');
    // Highest byte first: id 258 becomes 0, 0, 1, 2.
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(id >> (24 - 8 * i));
    send_binary(frame + bytes);
}

WsClient::Message WsClient::read() {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    impl_->ws.read(buf, ec);
    Message m;
    // Every read error counts as closed, not just a clean close.
    if (ec) {
        m.closed = true;
        return m;
    }
    m.binary = impl_->ws.got_binary();
    m.data = beast::buffers_to_string(buf.data());
    return m;
}

nlohmann::json WsClient::read_json() {
    Message m = read();
    // Indexing a discarded value throws, so a caller expecting an answer fails at once.
    if (m.closed || m.binary) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(m.data, nullptr, false);
}

std::string frame_payload(const std::string& frame, std::uint32_t& id) {
    id = 0;
    if (frame.size() < 4) return {};
    // Without the unsigned cast a byte such as 0xFF would be sign-extended and overwrite the
    // higher bits.
    for (int i = 0; i < 4; ++i) id = id << 8 | static_cast<std::uint8_t>(frame[i]);
    return frame.substr(4);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look, for a condition that came true during the final sleep.
    return done();
}

}  // namespace dev_service_test
