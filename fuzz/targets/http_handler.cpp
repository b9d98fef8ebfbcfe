// A client of the local HTTP proxy, its bytes sent through a socket pair; the upstream the
// handler dials is another pair that answers a few canned bytes.
#include <cstdint>
#include <vector>

#include "client/proxy/http_handler.h"
#include "client/proxy/proxy_error.h"
#include "client/proxy/relay.h"
#include "stubs/fuzz_input.h"
#include "stubs/socket_pair.h"

// Short limits: one input must never wait long on a peer.
const client::proxy::ConnectionLimits LIMITS{1.0, 1.0, 0.2, 0.1};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t upstream_kind = in.byte();
    std::vector<std::unique_ptr<fuzz::SocketPair>> upstreams;
    const client::proxy::Dialer dial =
        [&](const std::string& host, int port) -> std::unique_ptr<client::proxy::StreamSocket> {
        if (port < 0 || port > 65535) __builtin_trap();
        (void)host;
        if (upstream_kind % 3 == 1) throw client::proxy::ProxyError("无法连接到目标");
        auto pair = std::make_unique<fuzz::SocketPair>();
        // Upstream answers a few bytes, or nothing, and ends.
        pair->send_then_end(
            upstream_kind % 3 == 0 ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" : "");
        auto socket = std::move(pair->local);
        upstreams.push_back(std::move(pair));
        return socket;
    };
    fuzz::SocketPair client;
    client.send_then_end(in.rest());
    client::proxy::handle_http_client(std::move(client.local), dial, LIMITS);
    (void)client.drain();
    return 0;
}
