#pragma once

#include <functional>
#include <string>

#include "client/proxy/proxy_error.h"
#include "client/proxy/stream_socket.h"
#include "client/tunnel/connection.h"

namespace ws_test {

// Short waits: every test fails fast instead of waiting for the product's time-outs.
inline client::proxy::WsOptions quick() {
    client::proxy::WsOptions o;
    o.ready_grace = 0.5;
    o.read_wait = 5.0;
    return o;
}

// Everything the endpoint delivers until its end of stream.
inline std::string read_all(client::proxy::StreamSocket& s) {
    std::string out;
    char buf[65536];
    while (std::size_t n = s.recv(buf, sizeof buf)) out.append(buf, n);
    return out;
}

// The text of the ProxyError that fn throws, or "(no error)".
inline std::string error_text(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const client::proxy::ProxyError& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace ws_test
