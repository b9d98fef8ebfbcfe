#pragma once

#include <memory>

#include "client/proxy/dialer.h"
#include "client/proxy/stream_socket.h"

namespace client::proxy {

class Traffic;

// Serves one client of the local SOCKS5 port (CONNECT only, no authentication) on the calling
// thread, relaying until the connection ends and counting the relayed bytes in traffic. The
// client's time-out holds for its whole life.
void handle_socks_client(std::unique_ptr<StreamSocket> client, const Dialer& dial,
                         double client_timeout = 30.0, Traffic* traffic = nullptr) noexcept;

}  // namespace client::proxy
