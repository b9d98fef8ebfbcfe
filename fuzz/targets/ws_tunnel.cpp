// The per-connection tunnel's server messages: the answer to its set-up, then the data it reads.
#include <cstdint>

#include "client/proxy/proxy_error.h"
#include "client/tunnel/per_connection.h"
#include "stubs/ws_script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t first = in.byte();
    // This global outlives the input, so it is set each time; otherwise a result would depend on
    // the inputs run before.
    client::proxy::WS_USE_B64 =
        first & 1 ? client::proxy::WsEncoding::b64 : client::proxy::WsEncoding::unset;
    static fuzz::WsScript server;
    // The messages must be in place before the tunnel opens, since the server copies them when a
    // connection's script starts.
    server.set(fuzz::ws_messages(in));
    try {
        fuzz::request_and_read(*client::proxy::open_ws_tunnel(server.url(), "token", "example.com",
                                                              443, 0.5, fuzz::short_ws_options()));
    } catch (const client::proxy::ProxyError&) {
    }
    server.wait_idle();
    return 0;
}
