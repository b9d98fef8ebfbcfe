/*
 * Serves one local SOCKS5 client from greeting to close. serve reads the request, turns its
 * address into host text, has the dialer open the upstream, and only then reports success and
 * relays; handle_socks_client wraps it so that no exception leaves and the client is closed on
 * every path. Failures up to the start of relaying that arrive as ProxyError are answered with a
 * refusal code. Once relay runs it throws nothing, so a refusal can never land in the middle of
 * relayed data.
 */
#include "client/proxy/socks_handler.h"

#include <cstdint>
#include <cstdio>

#include "client/proxy/proxy_error.h"
#include "client/proxy/relay.h"
#include "client/proxy/socks5_client.h"

namespace client::proxy {

namespace {

std::string reply(unsigned char code) {
    // Bound address 0.0.0.0:0: clients of a CONNECT do not use it.
    return std::string{'\x05', static_cast<char>(code), '\0', '\x01', '\0', '\0', '\0', '\0', '\0',
                       '\0'};
}

// Lenient decoding: keeps well-formed UTF-8, drops every byte that is not part
// of one.
std::string drop_invalid_utf8(const std::string& in) {
    std::string out;
    std::size_t i = 0;
    // False past the end of the input, so a sequence cut off at the end is dropped byte by byte.
    auto cont = [&](std::size_t k) {
        return k < in.size() && (static_cast<unsigned char>(in[k]) & 0xC0) == 0x80;
    };
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        std::size_t len = 0;
        if (c < 0x80) {
            // Lead bytes 80 to C1 and F5 to FF match no branch and keep len at 0: they are stray
            // continuations, overlong forms or values beyond Unicode.
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = cont(i + 1) ? 2 : 0;
        } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
            auto c1 = static_cast<unsigned char>(in[i + 1]);
            // The first continuation byte decides: after E0 a value below A0 would fit in two
            // bytes, and after ED a value from A0 up is a UTF-16 surrogate.
            bool overlong = c == 0xE0 && c1 < 0xA0;
            bool surrogate = c == 0xED && c1 >= 0xA0;
            len = overlong || surrogate ? 0 : 3;
        } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
            auto c1 = static_cast<unsigned char>(in[i + 1]);
            bool overlong = c == 0xF0 && c1 < 0x90;
            bool too_big = c == 0xF4 && c1 >= 0x90;
            len = overlong || too_big ? 0 : 4;
        }
        if (len == 0) {
            // Skips one byte, not the whole supposed sequence, so a good character behind a bad
            // lead survives: E4 41 yields "A".
            ++i;
        } else {
            out.append(in, i, len);
            i += len;
        }
    }
    return out;
}

std::string ipv4_text(const std::string& b) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned char>(b[0]),
                  static_cast<unsigned char>(b[1]), static_cast<unsigned char>(b[2]),
                  static_cast<unsigned char>(b[3]));
    return text;
}

// RFC 5952 form: lower-case hex, the longest run of two or more zero groups as "::", and
// IPv4-mapped addresses in dotted form.
std::string ipv6_text(const std::string& b) {
    std::uint16_t g[8];
    for (int i = 0; i < 8; ++i)
        g[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(b[2 * i]) << 8 |
                                          static_cast<unsigned char>(b[2 * i + 1]));
    bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
    if (mapped) return "::ffff:" + ipv4_text(b.substr(12));
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        // The strict comparison keeps the first of equally long runs: 2001:db8:0:0:1:0:0:1 becomes
        // "2001:db8::1:0:0:1".
        if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
        i = j;
    }
    std::string out;
    char part[8];
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            // One less than the run, because the loop adds the last step itself.
            i += best_len - 1;
            continue;
        }
        // No separator at the start or right after "::", which already ends in a colon.
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(part, sizeof part, "%x", g[i]);
        out += part;
    }
    return out;
}

void serve(StreamSocket& client, const Dialer& dial, const ConnectionLimits& limits,
           Traffic* traffic) {
    client.settimeout(limits.handshake);
    // A refusal comes after the whole request has been read where its form allows, so that
    // the close leaves nothing unread behind the answer.
    const auto refuse = [&](unsigned char code) {
        answer_and_drain(client, reply(code), limits.drain);
    };
    try {
        std::string head = read_exact(client, 2);
        if (head[0] != 5) return;  // not SOCKS5 (SOCKS4 and the like): no reply at all
        // The offered methods are read and ignored; the answer is always method 0, no
        // authentication.
        read_exact(client, static_cast<unsigned char>(head[1]));
        client.sendall(std::string("\x05\x00", 2));

        std::string req = read_exact(client, 4);
        // Only noted here: the address and port are still read before a command other than CONNECT
        // is refused.
        const bool connect = req[0] == 5 && req[1] == 1;
        std::string host;
        switch (req[3]) {
            case 1:
                host = ipv4_text(read_exact(client, 4));
                break;
            case 3:
                host = drop_invalid_utf8(
                    read_exact(client, static_cast<unsigned char>(read_exact(client, 1)[0])));
                break;
            case 4:
                host = ipv6_text(read_exact(client, 16));
                break;
            default:
                // The length of an unknown address type is unknown too, so the rest of the request
                // is left to the drain. A wrong command takes precedence over the address type.
                return refuse(connect ? 8 : 7);
        }
        std::string port = read_exact(client, 2);
        if (!connect) return refuse(7);
        int port_number =
            static_cast<unsigned char>(port[0]) << 8 | static_cast<unsigned char>(port[1]);

        // Dialling comes before any success reply, so a failed dial can still be reported to the
        // client as code 1.
        std::unique_ptr<StreamSocket> upstream = dial(host, port_number);
        // Sending the reply inside open_and_relay means that a client that has gone away also gets
        // the fresh upstream closed.
        open_and_relay(client, *upstream, limits, traffic, [&] { client.sendall(reply(0)); });
    } catch (const ProxyError&) {
        refuse(1);
    }
}

}  // namespace

void handle_socks_client(std::unique_ptr<StreamSocket> client, const Dialer& dial,
                         const ConnectionLimits& limits, Traffic* traffic) noexcept {
    try {
        serve(*client, dial, limits, traffic);
    } catch (...) {
        // Anything else (out of memory, a broken dialer) only ends this connection.
    }
    // Refusals need this close, since answer_and_drain leaves the client open for its caller.
    client->close();
}

}  // namespace client::proxy
