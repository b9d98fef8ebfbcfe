#pragma once

#include <memory>

#include "client/proxy/dialer.h"
#include "client/proxy/relay.h"
#include "client/proxy/stream_socket.h"

namespace client::proxy {

// Serves one client of the local SOCKS5 port (CONNECT only, no authentication) on the calling
// thread, relaying until the connection ends and counting the relayed bytes in traffic.
void handle_socks_client(std::unique_ptr<StreamSocket> client, const Dialer& dial,
                         const ConnectionLimits& limits = {}, Traffic* traffic = nullptr) noexcept;

}  // namespace client::proxy
