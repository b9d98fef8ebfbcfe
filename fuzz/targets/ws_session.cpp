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
    client::proxy::WsOptions options;
    options.read_wait = 0.5;
    options.ready_grace = 0.2;
    options.max_message = 1 << 16;
    client::proxy::WsSession session(server.url(), "token", options);
    try {
        session.start(0.5);
        auto stream = session.open_stream("example.com", 443, 0.5);
        stream->sendall("GET / HTTP/1.1\r\n\r\n");
        char buf[4096];
        while (stream->recv(buf, sizeof buf) > 0) {
        }
        stream->close();
    } catch (const client::proxy::ProxyError&) {
    }
    session.stop();
    server.wait_idle();
    return 0;
}
