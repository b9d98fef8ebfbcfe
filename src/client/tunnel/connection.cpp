/*
 * Picks the kind of WebSocket connection a URL needs. The URL is first turned into a target with
 * its Host header, then the shared loop is fetched, and the scheme decides between the TLS factory
 * and a plain connection. Neither is opened here.
 */
#include "client/tunnel/beast_connection.h"
#include "client/tunnel/hub.h"

namespace client::proxy {
namespace detail {

WsTarget make_ws_target(const std::string& connect_url) {
    WsTarget target;
    target.url = parse_ws_url(connect_url);
    const bool ipv6 = target.url.host.find(':') != std::string::npos;
    target.host_header = ipv6 ? "[" + target.url.host + "]" : target.url.host;
    // The scheme's default port is left out: host ::1 on port 8080 gives "[::1]:8080", on port 80
    // with ws just "[::1]".
    if (target.url.port != (target.url.secure ? 443 : 80)) {
        target.host_header += ":" + std::to_string(target.url.port);
    }
    return target;
}

}  // namespace detail

std::shared_ptr<WsConnection> make_ws_connection(const std::string& connect_url, double timeout,
                                                 const WsOptions& options) {
    detail::WsTarget target = detail::make_ws_target(connect_url);
    auto& io = AsyncLoopHub::loop();
    if (target.url.secure) {
        return detail::make_wss_connection(io, std::move(target), timeout, options);
    }
    return std::make_shared<detail::BeastConnection<detail::PlainWs>>(io, std::move(target),
                                                                      timeout, options, nullptr);
}

}  // namespace client::proxy
