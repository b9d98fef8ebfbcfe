#include "client/proxy/http_handler.h"

#include <algorithm>
#include <array>
#include <vector>

#include "client/proxy/ascii_text.h"
#include "client/proxy/proxy_error.h"
#include "client/proxy/relay.h"

namespace client::proxy {

namespace {

const char* const BAD_GATEWAY = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
const char* const ESTABLISHED =
    "HTTP/1.1 200 Connection Established\r\nProxy-Agent: Tarnvale\r\n\r\n";
constexpr std::array<std::string_view, 7> FORWARDED_METHODS = {"GET",  "POST",  "PUT",    "DELETE",
                                                               "HEAD", "PATCH", "OPTIONS"};

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    return out;
}

std::string upper(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    });
    return out;
}

bool starts_with_ci(std::string_view line, std::string_view prefix) {
    return line.size() >= prefix.size() && lower(line.substr(0, prefix.size())) == prefix;
}

std::optional<int> parse_port(std::string_view s) {
    if (s.empty() || s.size() > 5) return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v > 65535) return std::nullopt;
    return v;
}

std::vector<std::string> split_lines(std::string_view s) {
    std::vector<std::string> out;
    for (;;) {
        auto pos = s.find("\r\n");
        out.emplace_back(s.substr(0, pos));
        if (pos == std::string_view::npos) return out;
        s.remove_prefix(pos + 2);
    }
}

std::vector<std::string> split_fields(std::string_view s) {
    std::vector<std::string> out;
    for (;;) {
        auto b = s.find_first_not_of(ASCII_SPACE);
        if (b == std::string_view::npos) return out;
        s.remove_prefix(b);
        auto e = s.find_first_of(ASCII_SPACE);
        out.emplace_back(s.substr(0, e));
        if (e == std::string_view::npos) return out;
        s.remove_prefix(e);
    }
}

// The head sent to the destination. Proxy-* lines stay with us. The request is also told to
// be the connection's last one: everything that follows on this client connection is
// relayed to the same destination, so a browser reusing it for another host would otherwise
// reach the wrong server. An Upgrade request keeps its own Connection header.
std::string forward_head(const std::vector<std::string>& lines, const std::string& target,
                         const std::string& path, const std::string& body) {
    std::string first = lines[0];
    if (auto pos = first.find(target); pos != std::string::npos)
        first.replace(pos, target.size(), path);

    std::vector<std::string> rest;
    bool upgrade = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (starts_with_ci(lines[i], "proxy-")) continue;
        upgrade = upgrade || starts_with_ci(lines[i], "upgrade:");
        rest.push_back(lines[i]);
    }
    if (!upgrade) {
        std::vector<std::string> rewritten;
        bool placed = false;
        for (auto& line : rest) {
            if (!starts_with_ci(line, "connection:")) {
                rewritten.push_back(std::move(line));
            } else if (!placed) {
                rewritten.emplace_back("Connection: close");
                placed = true;
            }
        }
        if (!placed) {
            auto end = rewritten.end();
            while (end != rewritten.begin() && (end - 1)->empty()) --end;
            rewritten.insert(end, "Connection: close");
        }
        rest = std::move(rewritten);
    }

    std::string out = first + "\r\n";
    for (const auto& line : rest) out += line + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

// The body bytes a request head announces beyond those already read; none when its
// Content-Length is missing or malformed.
std::size_t unread_body(const std::vector<std::string>& lines, std::size_t already) {
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (!starts_with_ci(lines[i], "content-length:")) continue;
        const std::string_view value = trim_ascii(std::string_view(lines[i]).substr(15));
        if (value.empty() || value.size() > 18) return 0;
        std::size_t length = 0;
        for (char c : value) {
            if (c < '0' || c > '9') return 0;
            length = length * 10 + static_cast<std::size_t>(c - '0');
        }
        return length > already ? length - already : 0;
    }
    return 0;
}

// Reads and drops up to n bytes; a failure only stops the reading.
void skip(StreamSocket& sock, std::size_t n) noexcept {
    char buf[16384];
    try {
        while (n > 0) {
            const std::size_t got = sock.recv(buf, std::min(n, sizeof buf));
            if (got == 0) return;
            n -= got;
        }
    } catch (const ProxyError&) {
    }
}

// What the handler has told the client so far: after the 200 of a CONNECT a failure only
// closes, since a 502 would land inside the tunnel.
struct Progress {
    bool established = false;
    std::size_t unread_body = 0;
};

// Ends quietly (no reply) for requests we do not serve; throws ProxyError for failures that
// get the 502 reply.
void serve(StreamSocket& client, const Dialer& dial, const ConnectionLimits& limits,
           Traffic* traffic, Progress& progress) {
    std::string data = recv_headers(client);
    if (data.empty()) return;
    auto blank = data.find("\r\n\r\n");
    std::string header = data.substr(0, blank);
    std::string body = blank == std::string::npos ? std::string() : data.substr(blank + 4);

    std::vector<std::string> lines = split_lines(header);
    std::vector<std::string> fields = split_fields(lines[0]);
    if (fields.size() < 2) return;
    std::string method = upper(fields[0]);
    const std::string& target = fields[1];

    if (method == "CONNECT") {
        auto dest = parse_host_port(target, 443);
        if (!dest) return;
        auto upstream = dial(dest->host, dest->port);
        open_and_relay(client, *upstream, limits, traffic, [&] {
            client.sendall(ESTABLISHED);
            progress.established = true;
            // Bytes a client sent right behind its CONNECT (an eager TLS hello) came in with
            // the head; they belong to the tunnel.
            if (!body.empty()) upstream->sendall(body);
        });
        return;
    }
    if (std::find(FORWARDED_METHODS.begin(), FORWARDED_METHODS.end(), method) ==
        FORWARDED_METHODS.end())
        return;

    std::optional<HostPort> dest;
    std::string path;
    if (target.rfind("http://", 0) == 0) {
        std::string rest = target.substr(7);
        auto slash = rest.find('/');
        path = slash == std::string::npos ? "/" : rest.substr(slash);
        dest = parse_host_port(rest.substr(0, slash), 80);
    } else {
        std::string_view host;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            if (starts_with_ci(lines[i], "host:")) {
                host = trim_ascii(std::string_view(lines[i]).substr(5));
                break;
            }
        }
        if (host.empty()) return;
        dest = parse_host_port(host, 80);
        path = target;
    }
    if (!dest) return;

    progress.unread_body = unread_body(lines, body.size());
    auto upstream = dial(dest->host, dest->port);
    open_and_relay(client, *upstream, limits, traffic,
                   [&] { upstream->sendall(forward_head(lines, target, path, body)); });
}

}  // namespace

std::optional<HostPort> parse_host_port(std::string_view text, int default_port) {
    text = trim_ascii(text);
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        HostPort out{std::string(text.substr(1, close - 1)), default_port};
        std::string_view after = text.substr(close + 1);
        if (!after.empty() && after.front() == ':') {
            auto port = parse_port(after.substr(1));
            if (!port) return std::nullopt;
            out.port = *port;
        }
        return out;
    }
    if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
        auto port = parse_port(text.substr(colon + 1));
        if (!port) return std::nullopt;
        return HostPort{std::string(text.substr(0, colon)), *port};
    }
    return HostPort{std::string(text), default_port};
}

std::string recv_headers(StreamSocket& sock, std::size_t limit, std::size_t chunk) {
    std::string data;
    std::vector<char> buf(chunk);
    while (data.size() < limit && data.find("\r\n\r\n") == std::string::npos) {
        std::size_t n = sock.recv(buf.data(), buf.size());
        if (n == 0) break;
        data.append(buf.data(), n);
    }
    return data;
}

void handle_http_client(std::unique_ptr<StreamSocket> client, const Dialer& dial,
                        const ConnectionLimits& limits, Traffic* traffic) noexcept {
    // Read to its end, a refused request's body cannot reset the connection under the 502.
    constexpr std::size_t most_skipped = 1 << 20;
    try {
        client->settimeout(limits.handshake);
        Progress progress;
        try {
            serve(*client, dial, limits, traffic, progress);
        } catch (const ProxyError&) {
            if (!progress.established) {
                if (progress.unread_body <= most_skipped) skip(*client, progress.unread_body);
                answer_and_drain(*client, BAD_GATEWAY, limits.drain);
            }
        }
    } catch (...) {
        // Anything else (out of memory, a broken dialer) only ends this connection.
    }
    client->close();
}

}  // namespace client::proxy
