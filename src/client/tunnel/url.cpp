/*
 * Turns the configured WebSocket address into the URL to connect to, and splits such a URL into
 * security flag, host, port and request path. Both jobs trim the text and cut the fragment first,
 * so they agree on where the address ends. No state is shared and the order of calls is free.
 * Parsing throws ProxyError on input it refuses, while building the connect URL only edits text
 * and checks nothing.
 */
#include "client/tunnel/url.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "client/proxy/proxy_error.h"

namespace client::proxy {
namespace {

const char* const BAD_URL = "无效的 WebSocket 代理地址";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The unsigned char parameter matters: tolower is undefined for the negative values a plain
    // char can hold.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

std::string_view trim_ws(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

WsUrl parse_ws_url(std::string_view ws_url) {
    std::string_view url = trim_ws(ws_url);
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) throw ProxyError(BAD_URL);
    const std::string scheme = lower(url.substr(0, colon));
    WsUrl out;
    if (scheme == "wss") {
        out.secure = true;
    } else if (scheme != "ws") {
        throw ProxyError(BAD_URL);
    }
    std::string_view rest = url.substr(colon + 1);

    // The fragment never leaves the client.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::string_view query;
    bool has_query = false;
    // The query is cut off before the authority is sought, so a "/", "@" or ":" inside it is not
    // taken for part of the host or port.
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        has_query = true;
        rest = rest.substr(0, q);
    }
    std::string_view authority;
    std::string_view path = rest;
    // Without "//" the authority stays empty and nothing is thrown: "ws:abc" gives an empty host,
    // port 80 and path "abc".
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        authority = rest.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    std::string_view port_text;
    bool has_port = false;
    // The colons of an IPv6 literal must not count as the port separator: "[::1]:8080" gives host
    // "::1" and port text "8080".
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) throw ProxyError(BAD_URL);
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') throw ProxyError(BAD_URL);
            port_text = after.substr(1);
            has_port = true;
        }
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port_text = authority.substr(c + 1);
        has_port = true;
    }
    out.host = lower(host);
    out.port = out.secure ? 443 : 80;
    // An empty port ("host:") means the default, as in every URL parser.
    if (has_port && !port_text.empty()) {
        int port = 0;
        // from_chars stops quietly at the first character that is no digit, so the end is checked
        // too: "80a" reads as 80 but is refused. A number too large for int is reported through
        // ec.
        const auto [end, ec] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        if (ec != std::errc{} || end != port_text.data() + port_text.size() || port < 0 ||
            port > 65535) {
            throw ProxyError(BAD_URL);
        }
        out.port = port;
    }
    out.path = path.empty() ? "/" : std::string(path);
    if (has_query) {
        out.path += '?';
        out.path += query;
    }
    return out;
}

std::string percent_encode(std::string_view text) {
    static const char* const HEX = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned bytes keep both table indexes within 0 to 15; byte 0xE4 becomes "%E4".
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

std::string ws_connect_url(std::string_view ws_url, std::string_view token) {
    std::string url(trim_ws(ws_url));
    // The fragment never leaves the client: a token after "#" would be lost.
    url.erase(std::min(url.find('#'), url.size()));
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += "token=";
    url += percent_encode(token);
    return url;
}

}  // namespace client::proxy
