#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/proxy/dialer.h"
#include "client/proxy/relay.h"
#include "client/proxy/stream_socket.h"

namespace client::proxy {

struct HostPort {
    std::string host;
    int port = 0;
    bool operator==(const HostPort&) const = default;
};

// "host", "host:port", "[v6]" or "[v6]:port", trimmed; nullopt when malformed (an unclosed
// bracket, a port that is not a number in 0..65535).
std::optional<HostPort> parse_host_port(std::string_view text, int default_port);

// Reads chunks until the data holds a blank line, the client closes, or it reaches limit
// bytes (the chunk that crosses the limit stays). Throws ProxyError.
std::string recv_headers(StreamSocket& sock, std::size_t limit = 65536, std::size_t chunk = 4096);

// Serves one client of the local HTTP proxy port on the calling thread: CONNECT tunnels and
// plain requests, relaying until the connection ends and counting the relayed bytes in traffic.
void handle_http_client(std::unique_ptr<StreamSocket> client, const Dialer& dial,
                        const ConnectionLimits& limits = {}, Traffic* traffic = nullptr) noexcept;

}  // namespace client::proxy
