/*
 * Checks the local HTTP proxy handler over real loopback sockets, and parse_host_port on its own.
 * A handler test starts a HandlerHarness with a dialer, sends raw request bytes to its port and
 * compares the answer byte for byte. FakeDial notes each requested address, then fails or leads to
 * a local peer, so a test can compare the address dialled, the bytes passed on and the reply. It
 * is declared before the harness because its dialer keeps a pointer to it.
 */
#include <gtest/gtest.h>

#include "client/proxy/http_handler.h"
#include "handler_harness.h"

using namespace client::proxy;
using namespace proxy_test;

namespace {

const std::string BAD_GATEWAY = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";

// A destination that keeps the head it received (and the body bytes that came with it) and
// answers with a short response.
struct RecordingDest {
    std::mutex mutex;
    std::string head;
    // Declared last, so that the mutex and head which its script uses are built before it and
    // destroyed after it.
    LoopbackPeer peer{[this](TcpSocket& s) {
        std::string got = recv_headers(s, 1 << 20);
        {
            std::lock_guard lock(mutex);
            head = got;
        }
        // Sent only after the head is stored: a test that has read this response can call
        // received() and find the head there.
        s.sendall("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }};
    std::string received() {
        std::lock_guard lock(mutex);
        return head;
    }
};

}  // namespace

// The last colon outside brackets splits off the port, so "a:b:81" gives host "a:b" and port 81.
// Brackets are removed and surrounding blanks dropped. The default port applies only when no colon
// follows the host; an empty port as in "host:" is an error, and so is 65536, one above the
// highest port.
TEST(ParseHostPort, Table) {
    struct Case {
        const char* text;
        int default_port;
        std::optional<HostPort> expected;
    } cases[] = {
        {"example.com", 443, HostPort{"example.com", 443}},
        {" example.com:8443\t", 443, HostPort{"example.com", 8443}},
        {"[2001:db8::1]:8443", 443, HostPort{"2001:db8::1", 8443}},
        {"[::1]", 443, HostPort{"::1", 443}},
        {"[::1", 443, std::nullopt},
        {"[::1]:x", 443, std::nullopt},
        {"host:", 80, std::nullopt},
        {"host:-1", 80, std::nullopt},
        {"host:65536", 80, std::nullopt},
        {"a:b:81", 80, HostPort{"a:b", 81}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_host_port(c.text, c.default_port), c.expected) << c.text;
}

// Requests that cannot be understood or are not accepted end in a close without a single byte. A
// 502 comes only for a request that was good enough to dial.
TEST(HttpHandler, QuietRefusalsAndBadGateway) {
    struct Case {
        const char* name;
        std::string sent;
        std::string answer;
    } cases[] = {
        {"one field", "GET\r\n\r\n", ""},
        {"trace", "TRACE http://h/ HTTP/1.1\r\nHost: h\r\n\r\n", ""},
        {"no host", "GET /x HTTP/1.1\r\nAccept: */*\r\n\r\n", ""},
        {"empty host", "GET /x HTTP/1.1\r\nHost:   \r\n\r\n", ""},
        {"unclosed bracket", "CONNECT [::1:443 HTTP/1.1\r\n\r\n", ""},
        {"port not a number", "CONNECT h:https HTTP/1.1\r\n\r\n", ""},
        {"nothing at all", "", ""},
        {"connect dial fails", "CONNECT h:443 HTTP/1.1\r\n\r\n", BAD_GATEWAY},
        {"get dial fails", "GET http://h/ HTTP/1.1\r\n\r\n", BAD_GATEWAY},
    };
    FakeDial dial;  // every dial fails
    HandlerHarness proxy(&handle_http_client, dial.dialer());
    for (const auto& c : cases) {
        EXPECT_EQ(exchange(proxy.port(), c.sent, c.sent.empty()), c.answer) << c.name;
    }
    // Only the last two cases got as far as dialling, with the default ports 443 for CONNECT and
    // 80 for an http URL.
    EXPECT_EQ(dial.seen(), (std::vector<HostPort>{{"h", 443}, {"h", 80}}));
}

TEST(HttpHandler, SilentClientGetsBadGatewayAfterTimeout) {
    FakeDial dial;
    // The handshake limit is 0.2 s here instead of 5 s. The client sends nothing, so it is this
    // limit that brings the answer.
    HandlerHarness proxy(&handle_http_client, dial.dialer(), 0.2);
    auto sock = connect_local(proxy.port());
    EXPECT_EQ(recv_all(*sock), BAD_GATEWAY);
}

TEST(HttpHandler, ConnectTargetsAndTunnel) {
    LoopbackPeer dest(echo_script());
    FakeDial dial;
    dial.dest_port = dest.port();
    HandlerHarness proxy(&handle_http_client, dial.dialer());
    const char* targets[] = {"example.com", "[2001:db8::2]:8443", "[::1]", "h.test:444"};
    for (const char* target : targets) {
        auto sock = connect_local(proxy.port());
        // The first tunnel bytes ride in the same write as the request.
        sock->sendall(std::string("CONNECT ") + target + " HTTP/1.1\r\nHost: x\r\n\r\nhello ");
        std::string established =
            "HTTP/1.1 200 Connection Established\r\nProxy-Agent: Tarnvale\r\n\r\n";
        // Reads exactly the length of the reply, leaving any echoed tunnel bytes in the socket for
        // the next read.
        EXPECT_EQ(read_exact(*sock, established.size()), established);
        sock->sendall("tls bytes");
        // 6 bytes of "hello " and 9 of "tls bytes" make 15. The bytes that came along with the
        // request must reach the destination, and before the later ones.
        EXPECT_EQ(read_exact(*sock, 15), "hello tls bytes");
    }
    EXPECT_EQ(dial.seen(),
              (std::vector<HostPort>{
                  {"example.com", 443}, {"2001:db8::2", 8443}, {"::1", 443}, {"h.test", 444}}));
}

// The target shrinks to its path, or to "/" if it has none, while the method keeps its case.
// Header names match in any case. The first Connection line becomes "close" where it stands, later
// ones vanish, and a missing one is added at the end. For a relative target the address comes from
// the Host header, trimmed for dialling but forwarded with its blanks intact.
TEST(HttpHandler, HeadRewriteTable) {
    struct Case {
        const char* name;
        std::string sent;
        HostPort dialled;
        std::string forwarded;
    } cases[] = {
        {"absolute without path, proxy lines dropped, connection replaced in place",
         "get http://h.test HTTP/1.1\r\nHost: h.test\r\nProxy-Connection: keep-alive\r\n"
         "Connection: keep-alive\r\nPROXY-Authorization: Basic eA==\r\nX-A: 1\r\n"
         "Connection: TE\r\n\r\nbody",
         {"h.test", 80},
         "get / HTTP/1.1\r\nHost: h.test\r\nConnection: close\r\nX-A: 1\r\n\r\nbody"},
        {"absolute with port and path, connection added",
         "POST http://h.test:8080/a/b?c=1 HTTP/1.1\r\nHost: h.test:8080\r\n\r\n",
         {"h.test", 8080},
         "POST /a/b?c=1 HTTP/1.1\r\nHost: h.test:8080\r\nConnection: close\r\n\r\n"},
        {"relative target, host header with port",
         "GET /x HTTP/1.1\r\nhost:  h.test:81 \r\nAccept: */*\r\n\r\n",
         {"h.test", 81},
         "GET /x HTTP/1.1\r\nhost:  h.test:81 \r\nAccept: */*\r\nConnection: close\r\n\r\n"},
        {"upgrade keeps its connection header",
         "GET http://h.test/ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
         {"h.test", 80},
         "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"},
    };
    for (const auto& c : cases) {
        // Destination, dialer and proxy are new for each case, so the recorded head and dial list
        // belong to this request alone.
        RecordingDest dest;
        FakeDial dial;
        dial.dest_port = dest.peer.port();
        HandlerHarness proxy(&handle_http_client, dial.dialer());
        EXPECT_EQ(exchange(proxy.port(), c.sent, false),
                  "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            << c.name;
        EXPECT_EQ(dest.received(), c.forwarded) << c.name;
        EXPECT_EQ(dial.seen(), std::vector<HostPort>{c.dialled}) << c.name;
    }
}

TEST(HttpHandler, HeadWithoutBlankLineIsCutAt64KiB) {
    std::string head = "GET http://h.test/ HTTP/1.1\r\n";
    while (head.size() < 65536) head += "X-Filler: " + std::string(90, 'f') + "\r\n";
    head.resize(65536);  // ends inside a line
    RecordingDest dest;
    FakeDial dial;
    dial.dest_port = dest.peer.port();
    HandlerHarness proxy(&handle_http_client, dial.dialer());
    auto sock = connect_local(proxy.port());
    sock->sendall(head);  // and then wait, without a blank line
    EXPECT_EQ(recv_all(*sock), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // substr(29) skips the original request line, which is forwarded in its shorter form. The line
    // that was cut off gets its own line end, so that the added Connection header does not run
    // into it.
    std::string expected = "GET / HTTP/1.1\r\n" + head.substr(29) + "\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(dest.received(), expected);
}

// Browsers reuse one proxy connection for several hosts; each request must still reach its own
// server.
TEST(HttpHandler, CurlFetchesTwoHostsThroughOneProxy) {
    // The Windows build runs under Wine, which has no curl.
    if (run_command("curl --version").status != 0) GTEST_SKIP() << "curl is not installed";
    LoopbackPeer a(keep_alive_server("A")), b(keep_alive_server("B"));
    // This dialer keeps the requested port, which is what tells servers A and B apart.
    HandlerHarness proxy(&handle_http_client, direct_dialer());
    auto r =
        run_command("curl -sS --max-time 10 -x http://127.0.0.1:" + std::to_string(proxy.port()) +
                    " http://127.0.0.1:" + std::to_string(a.port()) +
                    "/one http://127.0.0.1:" + std::to_string(b.port()) +
                    "/two http://127.0.0.1:" + std::to_string(a.port()) + "/three");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "A:/one\nB:/two\nA:/three\n");
    // One curl command fetches three URLs, yet each takes a connection of its own. Reusing one
    // would send the request for B down the connection already tied to A.
    EXPECT_EQ(proxy.accepted(), 3);
}

// Once the 200 has gone out the client speaks to its destination: a failure then only closes
// the tunnel, a 502 would land in the destination's stream.
TEST(HttpHandler, FailureAfterTheTunnelIsEstablishedOnlyCloses) {
    // Dialling succeeds with this socket, so the 200 goes out; the first transfer in either
    // direction then throws.
    class Resetting final : public StreamSocket {
      public:
        void sendall(std::string_view) override { throw ProxyError("Connection reset by peer"); }
        std::size_t recv(char*, std::size_t) override { throw ProxyError("Connection reset"); }
        void close() noexcept override {}
        void settimeout(std::optional<double>) override {}
        void shutdown_write() noexcept override {}
    };
    HandlerHarness proxy(&handle_http_client,
                         [](const std::string&, int) -> std::unique_ptr<StreamSocket> {
                             return std::make_unique<Resetting>();
                         });
    auto sock = connect_local(proxy.port());
    // The extra bytes give the handler something to send to the destination straight away.
    sock->sendall("CONNECT h:443 HTTP/1.1\r\n\r\nclient hello");
    // Reads up to the close, so anything written after the 200 would make the comparison fail.
    EXPECT_EQ(recv_all(*sock),
              "HTTP/1.1 200 Connection Established\r\nProxy-Agent: Tarnvale\r\n\r\n");
}
