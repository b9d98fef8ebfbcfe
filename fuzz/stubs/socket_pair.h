#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "client/proxy/dialer.h"
#include "client/proxy/relay.h"
#include "client/proxy/tcp_socket.h"
#include "stubs/fuzz_input.h"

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

// One local proxy handler serving a client whose bytes are the rest of the input; the first
// byte chooses what each dial gets: a pair that answers a few canned bytes, one that answers
// nothing, or a refusal.
using Handler = void (*)(std::unique_ptr<client::proxy::StreamSocket>, const client::proxy::Dialer&,
                         const client::proxy::ConnectionLimits&, client::proxy::Traffic*) noexcept;
void serve_one_client(Input& in, Handler handle);

}  // namespace fuzz
