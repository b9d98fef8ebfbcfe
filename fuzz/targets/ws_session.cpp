// The multiplexed session's server messages: the answer to the set-up, then control messages
// and binary frames while one stream opens and reads.
#include <cstdint>

#include "client/proxy/proxy_error.h"
#include "client/tunnel/session.h"
#include "stubs/ws_script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    static fuzz::WsScript server;
    server.set(fuzz::ws_messages(in));
    client::proxy::WsSession session(server.url(), "token", fuzz::short_ws_options());
    try {
        session.start(0.5);
        fuzz::request_and_read(*session.open_stream("example.com", 443, 0.5));
    } catch (const client::proxy::ProxyError&) {
    }
    session.stop();
    server.wait_idle();
    return 0;
}
