// The upstream SOCKS5 server's replies, as the client reads them: a loopback listener answers
// every connection with the fuzz bytes at once.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "client/proxy/proxy_error.h"
#include "client/proxy/socks5_client.h"
#include "stubs/fuzz_input.h"

namespace {

// One listening socket serves the whole run. It is bound to port 0, so the system picks a free
// port, which getsockname then reads back for the client to dial.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd, 8) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            std::abort();
        }
        port = ntohs(addr.sin_port);
    }
};

// Accepts one connection, sends the reply bytes, ends sending and reads until the client closes.
void answer_once(int listener, std::string reply) {
    pollfd ready{listener, POLLIN, 0};
    // The wait is bounded so that the join in the target returns even when the client never
    // connects.
    if (::poll(&ready, 1, 5000) != 1) return;
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    std::string_view left = reply;
    while (!left.empty()) {
        // Without MSG_NOSIGNAL, a client that closes early would raise SIGPIPE and kill the
        // process. A send may also take only part of the data, hence the loop.
        const ssize_t n = ::send(conn, left.data(), left.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(conn, SHUT_WR);
    // The client's bytes are drained before the close, because closing a socket with unread input
    // can reset the connection and lose reply bytes the client has not read yet.
    char buf[4096];
    while (::recv(conn, buf, sizeof buf, 0) > 0) {
    }
    ::close(conn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Listener listener;
    fuzz::Input in(data, size);
    const std::uint8_t mode = in.byte();
    std::thread server(answer_once, listener.fd, std::string(in.rest()));
    const bool with_login = mode & 1;
    const std::string user = with_login ? "user" : "";
    const std::string password = with_login ? "secret" : "";
    try {
        // Bit 1 wins over bit 2: modes 2 and 6 give a host name, mode 4 an IPv6 address and mode 0
        // an IPv4 address.
        const std::string dest = mode & 2 ? "example.com" : mode & 4 ? "2001:db8::1" : "192.0.2.1";
        auto socket = client::proxy::socks5_connect("127.0.0.1", listener.port, user, password,
                                                    dest, 443, 2.0);
        if (socket) socket->close();
    } catch (const client::proxy::ProxyError&) {
    }
    // Reached after a refusal as well; destroying a thread that was not joined would terminate the
    // process.
    server.join();
    return 0;
}
