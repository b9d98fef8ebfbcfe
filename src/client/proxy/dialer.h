#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/proxy/stream_socket.h"

namespace client::proxy {

// Opens the upstream for one destination; throws ProxyError.
using Dialer = std::function<std::unique_ptr<StreamSocket>(const std::string& host, int port)>;

}  // namespace client::proxy
