/*
 * Runs a proxy handler against in-process socket pairs instead of the network. The fuzz input
 * supplies the upstream choice and then the client's bytes, which are written before the handler
 * starts; each dial it makes gets a prepared pair or an error.
 */
#include "stubs/socket_pair.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "client/proxy/proxy_error.h"

namespace fuzz {

SocketPair::SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    local = std::make_unique<client::proxy::TcpSocket>(fds[0]);
    peer = fds[1];
}

SocketPair::~SocketPair() {
    if (peer >= 0) ::close(peer);
}

void SocketPair::send_then_end(std::string_view bytes) {
    while (!bytes.empty()) {
        // A send may accept only part of the bytes, hence the loop; MSG_NOSIGNAL makes a closed
        // local end return an error rather than raise SIGPIPE.
        const ssize_t n = ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(peer, SHUT_WR);
}

std::string SocketPair::drain() {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

void serve_one_client(Input& in, Handler handle) {
    // Short limits: one input must never wait long on a peer.
    static const client::proxy::ConnectionLimits limits{1.0, 1.0, 0.2, 0.1};
    const std::uint8_t upstream_kind = in.byte();
    std::vector<std::unique_ptr<SocketPair>> upstreams;
    const client::proxy::Dialer dial =
        [&](const std::string&, int port) -> std::unique_ptr<client::proxy::StreamSocket> {
        // Ports 0 and 65535 pass; anything outside crashes the run, so the fuzzer records it.
        if (port < 0 || port > 65535) __builtin_trap();
        // Byte 4 refuses, since 4 % 3 is 1; byte 5 gives immediate end of stream.
        if (upstream_kind % 3 == 1) throw client::proxy::ProxyError("无法连接到目标");
        auto pair = std::make_unique<SocketPair>();
        pair->send_then_end(
            upstream_kind % 3 == 0 ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" : "");
        auto socket = std::move(pair->local);
        // Keeps the peer descriptor open until this function returns, while the handler uses the
        // other end.
        upstreams.push_back(std::move(pair));
        return socket;
    };
    SocketPair client;
    client.send_then_end(in.rest());
    handle(std::move(client.local), dial, limits, nullptr);
    (void)client.drain();
}

}  // namespace fuzz
