// How long relayed connections live, with the limits shortened: through the local SOCKS5
// handler and the stand-in's SOCKS5 server (a TCP upstream, which carries a half-close) or its
// per-connection WebSocket tunnel (which cannot), to loopback destinations.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/proxy/socks5_client.h"
#include "client/proxy/socks_handler.h"
#include "client/tunnel/per_connection.h"
#include "handler_harness.h"
#include "support/process_counts.h"
#include "support/stand_in.h"

using namespace client::proxy;
using namespace proxy_test;
using namespace std::chrono_literals;

namespace {

enum class Kind { socks5, websocket };

const char* name(Kind k) { return k == Kind::socks5 ? "socks5" : "websocket"; }

// Reads until the peer ends the stream; false when the reader's own time-out came first.
bool read_to_end(StreamSocket& sock, std::string& out) {
    char buf[65536];
    try {
        while (std::size_t n = sock.recv(buf, sizeof buf)) out.append(buf, n);
        return true;
    } catch (const ProxyError& e) {
        return !e.timeout_mark();  // a reset ends it too
    }
}

class Lifetimes : public ::testing::Test {
  protected:
    void SetUp() override {
        WS_USE_B64 = WsEncoding::unset;
        service_ = test_support::start_stand_in();
        service_->add_socks_user("user", "secret");
        token_ = service_->add_tunnel_token();
    }

    // The WebSocket endpoints' own read time-out is short too, so that a relay which kept it
    // would show.
    Dialer dialer(Kind kind) {
        return [this, kind](const std::string& host, int port) -> std::unique_ptr<StreamSocket> {
            if (kind == Kind::socks5)
                return socks5_connect("127.0.0.1", service_->socks_port(), "user", "secret", host,
                                      port, 5.0);
            WsOptions o;
            o.ready_grace = 0.5;
            o.read_wait = 0.2;
            return open_ws_tunnel(service_->ws_url(), token_, host, port, 5.0, o);
        };
    }

    // A client through the SOCKS5 handler to 127.0.0.1:dest_port, past the handshake.
    static std::unique_ptr<TcpSocket> open(int proxy_port, int dest_port) {
        auto sock = connect_local(proxy_port);
        sock->sendall(bytes({5, 1, 0}));
        EXPECT_EQ(read_exact(*sock, 2), bytes({5, 0}));
        sock->sendall(bytes({5, 1, 0, 1, 127, 0, 0, 1, (dest_port >> 8) & 0xff, dest_port & 0xff}));
        EXPECT_EQ(read_exact(*sock, 10), bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
        return sock;
    }

    std::unique_ptr<dev_service::Service> service_;
    std::string token_;
};

constexpr Kind KINDS[] = {Kind::socks5, Kind::websocket};

// Quiet for longer than the handshake limit and the WebSocket read wait, in both directions:
// what comes later still arrives both ways.
TEST_F(Lifetimes, QuietPastEveryOldLimitThenBytesBothWays) {
    LoopbackPeer dest([](TcpSocket& s) {
        std::this_thread::sleep_for(800ms);
        s.sendall("first");
        echo_script()(s);
    });
    for (Kind kind : KINDS) {
        SCOPED_TRACE(name(kind));
        HandlerHarness proxy(&handle_socks_client, dialer(kind), quick_limits(0.2));
        auto sock = open(proxy.port(), dest.port());
        EXPECT_EQ(read_exact(*sock, 5), "first");
        std::this_thread::sleep_for(800ms);
        sock->sendall("late bytes");
        EXPECT_EQ(read_exact(*sock, 10), "late bytes");
        sock->close();
    }
}

// The client half-closes; the destination keeps answering for longer than the after-end limit,
// a little at a time, and all of it arrives. Both upstreams pass the half-close on (the
// WebSocket tunnel as an "end" message, which the stand-in takes up).
TEST_F(Lifetimes, HalfCloseWhileTheOtherDirectionFlows) {
    LoopbackPeer dest([](TcpSocket& s) {
        read_exact(s, 3);
        for (int i = 0; i < 25; ++i) {
            s.sendall("x");
            std::this_thread::sleep_for(50ms);
        }
        char b;
        std::string seen = "open";
        s.settimeout(0.2);
        try {
            if (s.recv(&b, 1) == 0) seen = "ended";
        } catch (const ProxyError&) {
        }
        s.sendall("|" + seen);
    });
    for (Kind kind : KINDS) {
        SCOPED_TRACE(name(kind));
        auto limits = quick_limits();
        limits.after_end = 1.0;
        HandlerHarness proxy(&handle_socks_client, dialer(kind), limits);
        auto sock = open(proxy.port(), dest.port());
        sock->sendall("abc");
        sock->shutdown_write();
        std::string got;
        EXPECT_TRUE(read_to_end(*sock, got));
        EXPECT_EQ(got, std::string(25, 'x') + "|ended");
    }
}

// Connections with nothing moving end at the limits, both sides closed: idle both ways, or
// quiet after the client has gone (its program sent a request and left) while the upstream
// never answers. Then the threads and descriptors they held are free again.
TEST_F(Lifetimes, SilentConnectionsEndAtTheLimitsAndFreeWhatTheyHeld) {
    // Connections wait in its backlog, never accepted: a peer that never answers and holds
    // nothing in this process.
    TcpListener silent("127.0.0.1", 0, 128);
    const int dest_port = silent.port();
    for (Kind kind : KINDS) {
        SCOPED_TRACE(name(kind));
        auto limits = quick_limits();
        limits.idle = 0.4;
        limits.after_end = 0.3;
        // The stand-in's SOCKS5 server would keep its half-closed relays to the silent peer
        // open, in this process: the TCP upstream here is a plain connection to that peer,
        // as socks5_connect hands it over.
        Dialer dial = kind == Kind::websocket
                          ? dialer(kind)
                          : [](const std::string&, int port) -> std::unique_ptr<StreamSocket> {
            return TcpSocket::connect("127.0.0.1", port, 2.0);
        };
        HandlerHarness proxy(&handle_socks_client, dial, limits);

        // Idle both ways: the client sees the end well before its own time-out.
        auto idle = open(proxy.port(), dest_port);
        std::string got;
        EXPECT_TRUE(read_to_end(*idle, got));
        EXPECT_EQ(got, "");
        idle->close();
        for (int i = 0; i < 500 && proxy.running() > 0; ++i) std::this_thread::sleep_for(10ms);

        const int threads = test_support::thread_count(),
                  descriptors = test_support::descriptor_count();
        for (int i = 0; i < 20; ++i) {
            auto sock = open(proxy.port(), dest_port);
            sock->sendall("GET / HTTP/1.1\r\nHost: d\r\n\r\n");
            sock->close();
        }
        // Generous: a relay without the limits would hold on for ever.
        for (int i = 0;
             i < 1000 && (proxy.running() > 0 || test_support::thread_count() > threads ||
                          test_support::descriptor_count() > descriptors);
             ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(proxy.running(), 0);
        EXPECT_LE(test_support::thread_count(), threads);
        EXPECT_LE(test_support::descriptor_count(), descriptors);
    }
}

}  // namespace
