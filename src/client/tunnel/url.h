#pragma once

#include <string>
#include <string_view>

namespace client::proxy {

// The parts of a tunnel URL. Callers use host and port in error texts; the connection needs
// the rest.
struct WsUrl {
    bool secure = false;  // wss
    std::string host;     // without brackets for an IPv6 literal; empty when the URL has none
    int port = 0;         // the URL's port, else 443 for wss and 80 for ws
    std::string path;     // path or "/", then "?" and the query when there is one
};

// Throws ProxyError "无效的 WebSocket 代理地址" for a scheme other than ws/wss or a bad port.
WsUrl parse_ws_url(std::string_view ws_url);

// The URL the tunnel connects to: the trimmed URL without its fragment, then "&" or "?", then
// "token=" and the percent-encoded token.
std::string ws_connect_url(std::string_view ws_url, std::string_view token);

// Percent-encodes every byte except ASCII letters, digits and "-._~/".
std::string percent_encode(std::string_view text);

std::string_view trim_ws(std::string_view text);

}  // namespace client::proxy
