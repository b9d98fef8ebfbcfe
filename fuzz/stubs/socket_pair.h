#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "client/proxy/tcp_socket.h"

namespace fuzz {

// Two connected stream sockets: `local` for the code under test, `peer` for the fuzzer.
struct SocketPair {
    std::unique_ptr<client::proxy::TcpSocket> local;
    int peer = -1;

    SocketPair();
    ~SocketPair();
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    // Sends bytes from the peer, then ends the peer's sending side.
    void send_then_end(std::string_view bytes);
    // Everything the peer receives until the other side closes.
    std::string drain();
};

}  // namespace fuzz
