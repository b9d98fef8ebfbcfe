// Real clients through the local proxies and the stand-in's SOCKS5 server to loopback
// destinations.
#include <gtest/gtest.h>

#include "client/proxy/http_handler.h"
#include "client/proxy/local_proxy.h"
#include "client/proxy/socks5_client.h"
#include "client/proxy/test_hooks.h"
#include "local_proxy_options.h"
#include "loopback_peer.h"
#include "support/stand_in.h"

using namespace client::proxy;
using namespace proxy_test;

namespace {

// Fills n bytes with lowercase letters, so the body passes through the shell's captured output as
// plain text. The i / 251 term shifts the 26-letter cycle by one every 251 bytes: index 251 gives
// 'q' where the plain cycle would give 'p'. The whole pattern therefore repeats only after 6526
// bytes, and a lost or swapped block shows up in the comparison.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Serves one big body (any path), then closes.
LoopbackPeer::Script big_body_server(std::string body) {
    // The body is captured by copy because the script runs later, on the peer's own threads.
    return [body](TcpSocket& s) {
        // The request has to be read first: closing a socket with unread input can send a reset
        // and cut the body short.
        recv_headers(s, 1 << 20);
        s.sendall("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body);
    };
}

class LocalProxyE2E : public ::testing::Test {
  protected:
    // The service must be running before make_proxy asks it for its SOCKS port.
    void SetUp() override {
        service_ = test_support::start_stand_in();
        service_->add_socks_user("user", "secret");
        proxy_ = make_proxy("secret");
    }
    // Builds and starts a proxy whose upstream login uses the given password, so a test can also
    // get one that the upstream refuses.
    std::unique_ptr<LocalProxy> make_proxy(const std::string& password) {
        auto p = std::make_unique<LocalProxy>("127.0.0.1", service_->socks_port(), "user", password,
                                              " \t", "token", nullptr, local_proxy_options());
        // A blank URL counts as none: these connections take the SOCKS5 upstream.
        p->start();
        // A fatal ASSERT needs a void function, so a listener error is recorded here and the test
        // goes on.
        EXPECT_EQ(p->error(), std::nullopt);
        return p;
    }
    // Merges curl's error text into the returned output, so a failed transfer explains itself in
    // the comparison. The time limit keeps a stalled relay from hanging the run.
    std::string curl(const std::string& args) {
        auto r = run_command("curl -sS --max-time 15 " + args + " 2>&1");
        last_status_ = r.status;
        return r.out;
    }
    static std::string url(const LoopbackPeer& peer, const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(peer.port()) + path;
    }
    // This form leaves the host name for the proxy to resolve.
    std::string socks() const {
        return "--socks5-hostname 127.0.0.1:" + std::to_string(proxy_->socks_port());
    }
    // For a plain http URL curl sends the full URL to the proxy; a test adds --proxytunnel to get
    // a CONNECT instead.
    std::string http() const {
        return "-x http://127.0.0.1:" + std::to_string(proxy_->http_port());
    }

    // Declared before the proxy, so it is destroyed after it and the upstream outlives its user.
    std::unique_ptr<dev_service::Service> service_;
    std::unique_ptr<LocalProxy> proxy_;
    int last_status_ = -1;
};

}  // namespace

TEST_F(LocalProxyE2E, CurlThroughBothPortsAndEveryForm) {
    LoopbackPeer a(keep_alive_server("A")), b(keep_alive_server("B"));
    struct Case {
        std::string args;
        std::string out;
    } cases[] = {
        {socks() + " " + url(a, "/s"), "A:/s\n"},
        {http() + " " + url(a, "/h"), "A:/h\n"},
        {http() + " --proxytunnel " + url(b, "/tunnel"), "B:/tunnel\n"},
        // One proxy connection reused for two hosts: each request still reaches its own.
        {http() + " " + url(a, "/one") + " " + url(b, "/two") + " " + url(a, "/three"),
         "A:/one\nB:/two\nA:/three\n"},
    };
    for (const auto& c : cases) {
        // Each body names the server and path, so a misrouted request fails here even when curl
        // exits with 0.
        EXPECT_EQ(curl(c.args), c.out) << c.args;
        EXPECT_EQ(last_status_, 0) << c.args;
    }
}

TEST_F(LocalProxyE2E, BulkBytesArriveIntact) {
    // 3 << 20 is 3145728 bytes, far more than one 64 KiB read, so the relay has to loop.
    std::string body = pattern(3 << 20);
    LoopbackPeer big(big_body_server(body));
    EXPECT_EQ(curl(socks() + " " + url(big, "/big")), body);
    EXPECT_EQ(curl(http() + " --proxytunnel " + url(big, "/big")), body);
}

TEST_F(LocalProxyE2E, UpstreamRefusalBecomesFailureReplies) {
    LoopbackPeer a(keep_alive_server("A"));
    proxy_ = make_proxy("wrong");
    auto sock = connect_local(proxy_->socks_port());
    sock->sendall(bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, a.port() >> 8, a.port() & 0xff}));
    EXPECT_EQ(recv_all(*sock), bytes({5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
    auto http_sock = connect_local(proxy_->http_port());
    http_sock->sendall("CONNECT 127.0.0.1:" + std::to_string(a.port()) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(recv_all(*http_sock), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
}

#ifdef _WIN32
constexpr bool UNDER_WINE = true;
#else
constexpr bool UNDER_WINE = false;
#endif

// A stopped proxy leaves nothing running: the listeners go, and a relayed connection is reset
// (its program must not take the cut for a finished exchange).
TEST_F(LocalProxyE2E, StopClosesListenersAndResetsRelayedConnections) {
    LoopbackPeer echo(echo_script());
    auto sock = connect_local(proxy_->socks_port());
    sock->sendall(bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, echo.port() >> 8, echo.port() & 0xff}));
    EXPECT_EQ(read_exact(*sock, 12), bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    sock->sendall("before");
    EXPECT_EQ(read_exact(*sock, 6), "before");
    int port = proxy_->socks_port();
    proxy_->stop();
    EXPECT_THROW(connect_local(port), ProxyError);
    sock->settimeout(5.0);
    char buf[16];
    bool cut = false;
    try {
        // Wine passes the abortive close on as an end of stream; Windows sends the reset.
        cut = sock->recv(buf, sizeof buf) == 0 && UNDER_WINE;
    } catch (const ProxyError& e) {
        cut = !e.timeout_mark();
    }
    EXPECT_TRUE(cut);
}

TEST_F(LocalProxyE2E, ProbeAgainstTheStandIn) {
    LoopbackPeer target(echo_script());
    // Points the probe at a loopback peer. The hook is shared state, so it is cleared at the end
    // of the test.
    test_hooks::set_upstream_probe("127.0.0.1:" + std::to_string(target.port()));
    EXPECT_NO_THROW(probe_upstream(" 127.0.0.1 ", service_->socks_port(), "user", "secret", 5.0));
    try {
        probe_upstream("127.0.0.1", service_->socks_port(), "user", "wrong", 5.0);
        // Non-fatal, so that the hook is still cleared below.
        ADD_FAILURE() << "wrong password accepted";
    } catch (const ProxyError& e) {
        EXPECT_STREQ(e.what(), "远程代理认证失败，请重新登录后再试");
    }
    test_hooks::set_upstream_probe(std::nullopt);
}

// A connection that gets no thread of its own is answered with its protocol's failure reply
// and closed; the listener goes on, and the next connection is served.
TEST_F(LocalProxyE2E, AFailedThreadStartRefusesOneConnectionAndTheListenerGoesOn) {
    LoopbackPeer echo(echo_script());
    const std::string port_bytes = bytes({echo.port() >> 8, echo.port() & 0xff});
    const std::string connect_head =
        "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n";
    struct Case {
        const char* name;
        int port;
        std::string request;
        std::string refusal;
        std::string accepted;
    } cases[] = {
        {"socks5", proxy_->socks_port(), bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes,
         bytes({5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}), bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0})},
        {"http", proxy_->http_port(), connect_head,
         "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 200 Connection Established\r\nProxy-Agent: Tarnvale\r\n\r\n"},
    };
    for (const auto& c : cases) {
        // Set before connecting, so that the next accepted connection is the one that gets no
        // thread.
        test_hooks::fail_handler_threads(1);
        auto refused = connect_local(c.port);
        refused->sendall(c.request);
        EXPECT_EQ(recv_all(*refused), c.refusal) << c.name;
        auto served = connect_local(c.port);
        served->sendall(c.request);
        // Reads only the length of the reply, leaving later echo bytes in the stream.
        EXPECT_EQ(read_exact(*served, c.accepted.size()), c.accepted) << c.name;
        served->sendall("still serving");
        EXPECT_EQ(read_exact(*served, 13), "still serving") << c.name;
    }
    test_hooks::fail_handler_threads(0);
    // A failed thread start must not be recorded as a listener error.
    EXPECT_EQ(proxy_->error(), std::nullopt);
}
