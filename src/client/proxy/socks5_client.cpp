/*
 * Opens connections through an upstream SOCKS5 server and tests whether that server works.
 * socks5_connect checks the field lengths and the port, connects, and lets handshake run the
 * greeting, the login and the CONNECT in that order on one socket. Each answer is read with
 * read_exact to its exact length, so the stream handed back starts at the destination's first
 * byte. probe_upstream runs the same path to a probe destination and closes the connection; the
 * probe override is the one piece of shared state and has its own mutex.
 */
#include "client/proxy/socks5_client.h"

#include <mutex>
#include <optional>

#include "client/config.h"
#include "client/proxy/ascii_text.h"
#include "client/proxy/http_handler.h"
#include "client/proxy/proxy_error.h"
#include "client/proxy/proxy_texts.h"
#include "client/proxy/test_hooks.h"

namespace client::proxy {

namespace {

const char* const UNRECOGNISED_REPLY = "代理服务器返回了无法识别的应答";

std::mutex probe_mutex;
std::optional<std::string> probe_override;

HostPort probe_target() {
    std::string text;
    {
        // The text is copied under the lock, so parsing and any throw work on a private copy while
        // another thread may set the override.
        std::lock_guard lock(probe_mutex);
        text = probe_override.value_or(config::UPSTREAM_PROBE);
    }
    auto target = parse_host_port(text, 443);
    if (!target) throw ProxyError("无效的探测地址 " + text);
    return *target;
}

// One length byte cannot hold more than 255; refuse before anything goes out.
void check_length(const std::string& value, const char* what) {
    if (value.size() > 255)
        throw ProxyError(std::string(what) + "过长（超过 255 字节），无法通过 SOCKS5 发送");
}

// One length byte, then the bytes: "abc" goes out as 03 61 62 63. Relies on check_length having
// run, because a size of 256 would wrap to 0.
void append_field(std::string& out, const std::string& value) {
    out.push_back(static_cast<char>(value.size()));
    out += value;
}

void handshake(StreamSocket& sock, const std::string& username, const std::string& password,
               const std::string& dest_host, int dest_port) {
    // Offers a single method, 2 (user name and password), so a server that picks anything else
    // cannot be used.
    sock.sendall(std::string("\x05\x01\x02", 3));
    const std::string method = read_exact(sock, 2);
    if (method[0] != 5) throw ProxyError(UNRECOGNISED_REPLY);
    if (method[1] != 2) throw ProxyError("远程代理不支持用户名密码认证");

    std::string auth("\x01", 1);
    append_field(auth, username);
    append_field(auth, password);
    sock.sendall(auth);
    // Only a well-formed refusal is about the credentials.
    const std::string status = read_exact(sock, 2);
    if (status[0] != 1) throw ProxyError(UNRECOGNISED_REPLY);
    if (status[1] != 0) throw ProxyError("远程代理认证失败，请重新登录后再试");

    // The explicit length keeps the zero byte in the literal, which would otherwise end the string
    // after two bytes.
    std::string request("\x05\x01\x00\x03", 4);
    append_field(request, dest_host);
    // The port goes high byte first: 443 is sent as 01 BB.
    request.push_back(static_cast<char>((dest_port >> 8) & 0xff));
    request.push_back(static_cast<char>(dest_port & 0xff));
    sock.sendall(request);

    std::string head = read_exact(sock, 4);
    // Read as unsigned so that a code above 127 is not reported as a negative number.
    auto code = static_cast<unsigned char>(head[1]);
    if (code != 0) throw ProxyError("远程代理连接目标失败(" + std::to_string(code) + ")");
    // The bound address is of no use here, but it must be consumed or its bytes would be taken for
    // data from the destination. Types 1 and 4 carry 4 and 16 address bytes plus 2 for the port;
    // type 3 puts its length in front.
    switch (head[3]) {
        case 1:
            read_exact(sock, 6);
            break;
        case 3: {
            auto len = static_cast<unsigned char>(read_exact(sock, 1)[0]);
            read_exact(sock, len + 2u);
            break;
        }
        case 4:
            read_exact(sock, 18);
            break;
        default:
            break;  // unknown type: nothing more to skip
    }
}

}  // namespace

namespace test_hooks {
void set_upstream_probe(std::optional<std::string> host_port) {
    std::lock_guard lock(probe_mutex);
    probe_override = std::move(host_port);
}
}  // namespace test_hooks

std::string read_exact(StreamSocket& sock, std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    // recv may return fewer bytes than asked for, so the loop goes on until all n are there. With
    // n of 0 it never touches the socket.
    while (got < n) {
        std::size_t r = sock.recv(out.data() + got, n - got);
        if (r == 0) throw ProxyError("连接中断");
        got += r;
    }
    return out;
}

std::unique_ptr<TcpSocket> socks5_connect(const std::string& proxy_host, int proxy_port,
                                          const std::string& username, const std::string& password,
                                          const std::string& dest_host, int dest_port,
                                          double timeout) {
    // These checks come before the connect, so unusable input costs no network traffic.
    check_length(username, "用户名");
    check_length(password, "密码");
    check_length(dest_host, "目标主机名");
    if (dest_port < 0 || dest_port > 65535)
        throw ProxyError("无效的目标端口 " + std::to_string(dest_port));

    std::unique_ptr<TcpSocket> sock;
    try {
        sock = TcpSocket::connect(proxy_host, proxy_port, timeout);
    } catch (const ProxyError& e) {
        // Only a connect time-out gains the endpoint's name; other connect failures, and time-outs
        // during the handshake, pass on as they are.
        if (is_timeout(e)) throw format_proxy_error(proxy_host, proxy_port, e);
        throw;
    }
    try {
        tune_socket(*sock);
        sock->settimeout(timeout);
        handshake(*sock, username, password, dest_host, dest_port);
        // The limit covers the handshake only; left in place it would cut off a connection that is
        // merely quiet.
        sock->settimeout(std::nullopt);
    } catch (...) {
        sock->close();
        throw;
    }
    return sock;
}

void probe_upstream(const std::string& host, int port, const std::string& username,
                    const std::string& password, double timeout) {
    HostPort target = probe_target();
    std::optional<ProxyError> last;
    // The time-out applies to each attempt anew, so two slow failures take about twice as long.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            socks5_connect(std::string(trim_ascii(host)), port, username, password, target.host,
                           target.port, timeout)
                ->close();
            return;
        } catch (const ProxyError& e) {
            std::string text = e.what();
            // The two refusals of the server; trying again cannot change them.
            if (text.find("认证") != std::string::npos || text.find("不支持") != std::string::npos)
                throw;
            last = e;
        } catch (const std::exception& e) {
            last = ProxyError(e.what());
        }
    }
    // Reached only after both attempts failed, so last holds the second error.
    throw format_proxy_error(host, port, *last);
}

}  // namespace client::proxy
