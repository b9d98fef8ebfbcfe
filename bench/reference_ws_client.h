#pragma once

// The yardstick for the session client's own cost: one thread, one event loop, a local socket
// relayed into one masked WebSocket stream and back, nothing else. A connection starts with a
// command letter ('D' or 'U') and 8 bytes of MiB count (host order); the reference then opens a
// session to the server, one stream "down"/"up" with that count as its port, and relays.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace bench_ref {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Ws = beast::websocket::stream<tcp::socket>;

inline asio::awaitable<void> uplink(tcp::socket& local, Ws& ws) {
    // The 4-byte stream id (1) in front of each payload, read into place.
    std::vector<char> buf(4 + 512 * 1024);
    buf[0] = buf[1] = buf[2] = 0;
    buf[3] = 1;
    for (;;) {
        beast::error_code ec;
        const std::size_t n =
            co_await local.async_read_some(asio::buffer(buf.data() + 4, buf.size() - 4),
                                           asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        ws.binary(true);
        co_await ws.async_write(asio::buffer(buf.data(), 4 + n), asio::use_awaitable);
    }
}

inline asio::awaitable<void> downlink(tcp::socket& local, Ws& ws) {
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        co_await ws.async_read(buffer, asio::use_awaitable);
        if (!ws.got_binary()) {
            // "closed": the stream's end.
            local.shutdown(tcp::socket::shutdown_send);
            co_return;
        }
        if (buffer.size() <= 4) continue;
        co_await asio::async_write(local, asio::buffer(buffer.data() + 4), asio::use_awaitable);
    }
}

inline asio::awaitable<void> serve(tcp::socket local, std::string host, unsigned short port) {
    try {
        char head[9];
        co_await asio::async_read(local, asio::buffer(head), asio::use_awaitable);
        std::uint64_t mib = 0;
        std::memcpy(&mib, head + 1, 8);
        local.set_option(tcp::no_delay(true));
        Ws ws(co_await asio::this_coro::executor);
        co_await ws.next_layer().async_connect({asio::ip::make_address(host), port},
                                               asio::use_awaitable);
        ws.next_layer().set_option(tcp::no_delay(true));
        ws.read_message_max(8 << 20);
        ws.auto_fragment(false);
        ws.write_buffer_bytes(512 * 1024);
        co_await ws.async_handshake(host, "/own", asio::use_awaitable);
        beast::flat_buffer buffer;
        ws.text(true);
        co_await ws.async_write(asio::buffer(std::string(R"({"op":"session"})")),
                                asio::use_awaitable);
        co_await ws.async_read(buffer, asio::use_awaitable);
        const std::string open = std::string(R"({"op":"open","id":1,"host":")") +
                                 (head[0] == 'D' ? "down" : "up") + R"(","port":)" +
                                 std::to_string(mib) + "}";
        co_await ws.async_write(asio::buffer(open), asio::use_awaitable);
        buffer.clear();
        co_await ws.async_read(buffer, asio::use_awaitable);
        using namespace asio::experimental::awaitable_operators;
        // Down: until the server's "closed"; up: until the server's one-byte answer has come
        // and the load generator closes.
        co_await (uplink(local, ws) || downlink(local, ws));
    } catch (...) {
    }
}

inline asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::string host,
                                         unsigned short port) {
    for (;;) {
        tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
        asio::co_spawn(acceptor.get_executor(), serve(std::move(s), host, port), asio::detached);
    }
}

}  // namespace bench_ref
