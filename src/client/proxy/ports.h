#pragma once

namespace client::proxy {

// The loopback ports of the local proxies.
inline constexpr int LOCAL_SOCKS_PORT = 17890;
inline constexpr int LOCAL_HTTP_PORT = 17891;

}  // namespace client::proxy
