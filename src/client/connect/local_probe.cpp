/*
 * Tests whether a SOCKS5 proxy on this machine can carry a web request to a target.
 * parse_probe_target splits the host and port text. probe_local_socks then greets the proxy, asks
 * for a tunnel, sends a plain HTTP request through it and looks at the first data that comes back.
 * The steps must run in this order on one socket; a normal return means success and a refused step
 * throws ProxyError.
 */
#include "client/connect/local_probe.h"

#include <cstdint>
#include <string_view>

#include "client/proxy/proxy_error.h"
#include "client/proxy/socks5_client.h"
#include "client/proxy/tcp_socket.h"

namespace client::proxy {
namespace {

bool valid_port(std::string_view text, int& port) {
    // Five digits at most keep value below 100000, so it cannot overflow. port is written only on
    // success.
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    port = value;
    return true;
}

// Closes the socket whatever way the probe leaves.
struct CloseGuard {
    StreamSocket& sock;
    ~CloseGuard() { sock.close(); }
};

}  // namespace

ProbeTarget parse_probe_target(const std::string& text) {
    const auto bad = [&] { return ProxyError("无效的检测地址：" + text); };
    ProbeTarget target;
    std::string_view rest = text;
    std::string_view port_text;
    // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:443" gives host
    // "::1" and port 443. Without a port, the target's default stays.
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) throw bad();
        target.host = std::string(rest.substr(1, close - 1));
        rest = rest.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') throw bad();
            port_text = rest.substr(1);
            if (!valid_port(port_text, target.port)) throw bad();
        }
    } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        // Splits at the last colon, so an IPv6 address has to come in brackets.
        target.host = std::string(rest.substr(0, colon));
        if (!valid_port(rest.substr(colon + 1), target.port)) throw bad();
    } else {
        target.host = text;
    }
    // The name travels in a one-byte length field.
    if (target.host.empty() || target.host.size() > 255) throw bad();
    return target;
}

void probe_local_socks(const LocalProbeOptions& options) {
    const auto& target = options.target;
    // Checked again because the options may be filled without parse_probe_target.
    if (target.host.empty() || target.host.size() > 255)
        throw ProxyError("无效的检测地址：" + target.host);

    auto sock = TcpSocket::connect("127.0.0.1", options.socks_port, options.connect_timeout);
    // Declared after sock and so destroyed before it, while the socket object still exists.
    CloseGuard guard{*sock};
    sock->settimeout(options.io_timeout);

    // Version 5, one method offered, no authentication. The explicit length is needed because the
    // literal contains a zero byte.
    sock->sendall(std::string_view("\x05\x01\x00", 3));
    const std::string hello = read_exact(*sock, 2);
    if (hello != std::string_view("\x05\x00", 2)) throw ProxyError("本地 SOCKS 代理无响应");

    // Version 5, connect, a reserved byte, and address type 3: the host goes as a name, so looking
    // it up is left to the proxy.
    std::string request("\x05\x01\x00\x03", 4);
    request += static_cast<char>(target.host.size());
    request += target.host;
    // The port goes high byte first: 8080 is sent as 1F 90.
    request += static_cast<char>((target.port >> 8) & 0xff);
    request += static_cast<char>(target.port & 0xff);
    sock->sendall(request);

    const std::string reply = read_exact(*sock, 4);
    if (reply[1] != 0)
        throw ProxyError("SOCKS 隧道建立失败(" +
                         std::to_string(static_cast<unsigned char>(reply[1])) + ")");
    switch (reply[3]) {
        case 1:
            // The bound address has no use here but must be read off, or its bytes would precede
            // the HTTP answer. IPv4 takes 4 bytes plus 2 for the port.
            read_exact(*sock, 6);
            break;
        case 3: {
            const std::string len = read_exact(*sock, 1);
            // The length byte counts the name alone; the two extra bytes are the port.
            read_exact(*sock, static_cast<unsigned char>(len[0]) + 2u);
            break;
        }
        case 4:
            read_exact(*sock, 18);
            break;
        default:
            break;
    }

    // A Host header carries the port only when it is not HTTP's own.
    const std::string host_header =
        target.port == 80 ? target.host : target.host + ":" + std::to_string(target.port);
    sock->sendall("GET /connecttest.txt HTTP/1.1\r\nHost: " + host_header +
                  "\r\nConnection: close\r\n\r\n");

    char buf[4096];
    // One read is enough, since the status line comes first; an empty read matches neither text
    // and fails.
    const std::size_t n = sock->recv(buf, sizeof buf);
    const std::string_view page(buf, n);
    if (page.find("200") == std::string_view::npos &&
        page.find("Microsoft") == std::string_view::npos)
        throw ProxyError("SOCKS 代理未返回有效网页数据");
}

}  // namespace client::proxy
