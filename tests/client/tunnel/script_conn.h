#pragma once

// Inside the scripted WebSocket server: one served connection over a plain or a TLS stream.
// The TLS side lives in ws_script_server_tls.cpp, so that a build without OpenSSL still has
// the plain server.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "script_server.h"

namespace ws_test::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

class ServedConn : public ScriptConn {
  public:
    // The TCP socket under every layer, shut down to end the connection from outside.
    virtual tcp::socket& lowest() = 0;
    // The opening handshakes (TLS, then WebSocket); false when one failed.
    virtual bool handshake() = 0;
};

template <class Ws>
class Conn : public ServedConn {
  public:
    template <class... Args>
    explicit Conn(Args&&... args) : ws_(std::forward<Args>(args)...) {}

    bool handshake() override {
        beast::error_code ec;
        ws_.read_message_max(64 * 1024 * 1024);
        beast::http::request<beast::http::empty_body> req;
        beast::flat_buffer buffer;
        beast::http::read(ws_.next_layer(), buffer, req, ec);
        if (ec) return false;
        target_ = std::string(req.target());
        ws_.accept(req, ec);
        return !ec;
    }

    Ws& ws() { return ws_; }
    const std::string& target() const override { return target_; }

    std::optional<Message> read() override {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws_.read(buffer, ec);
        if (ec) return std::nullopt;
        return Message{ws_.got_binary(), beast::buffers_to_string(buffer.data())};
    }
    bool write_text(std::string_view text) override { return write(false, text); }
    bool write_binary(std::string_view bytes) override { return write(true, bytes); }
    void close() override {
        beast::error_code ec;
        ws_.close(websocket::close_code::normal, ec);
    }

  private:
    bool write(bool binary, std::string_view data) {
        beast::error_code ec;
        ws_.binary(binary);
        ws_.write(net::buffer(data.data(), data.size()), ec);
        return !ec;
    }

    Ws ws_;
    std::string target_;
};

class TlsSide {
  public:
    virtual ~TlsSide() = default;
    virtual std::unique_ptr<ServedConn> wrap(tcp::socket socket) = 0;
};

// Throws when the build has no TLS.
std::unique_ptr<TlsSide> make_tls_side(const TestCert& cert);

}  // namespace ws_test::detail
