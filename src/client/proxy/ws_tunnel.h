#pragma once

#include <memory>
#include <string>

#include "client/proxy/stream_socket.h"

namespace client::proxy {

// One proxied connection carried by a WebSocket of its own. Throws ProxyError.
std::unique_ptr<StreamSocket> open_ws_tunnel(const std::string& ws_url, const std::string& token,
                                             const std::string& host, int port,
                                             double timeout = 15.0);

}  // namespace client::proxy
