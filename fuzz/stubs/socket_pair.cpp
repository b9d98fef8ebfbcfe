#include "stubs/socket_pair.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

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

}  // namespace fuzz
