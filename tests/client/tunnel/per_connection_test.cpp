#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/proxy/loopback_peer.h"
#include "client/proxy/proxy_error.h"
#include "client/tunnel/codec.h"
#include "client/tunnel/per_connection.h"
#include "script_server.h"
#include "support/thread_names.h"
#include "test_util.h"

#ifdef PELORA_WITH_TLS
// A constant instead of an #ifdef around the test, so the secure test is compiled in both builds
// and shows up as skipped where TLS is absent.
constexpr bool TLS_BUILT = true;
#else
constexpr bool TLS_BUILT = false;
#endif

namespace client::proxy {
namespace {

using ws_test::error_text;
using ws_test::Message;
using ws_test::quick;
using ws_test::read_all;
using ws_test::ScriptConn;
using ws_test::ScriptServer;

// Puts the remembered encoding back to unset before each test. A value left by an earlier test
// would change which encoding is tried first, and with it the connection counts and first messages
// checked below.
class WsTunnelTest : public ::testing::Test {
  protected:
    void SetUp() override { WS_USE_B64 = WsEncoding::unset; }
};

TEST_F(WsTunnelTest, ConnectUrlAndFirstMessages) {
    std::mutex mutex;
    std::vector<std::string> firsts;
    ScriptServer server([&](ScriptConn& c) {
        auto m = c.read();
        if (!m) return;
        {
            std::lock_guard lock(mutex);
            firsts.push_back(m->data);
        }
        // Refuses plain so that base64 is tried too.
        const bool b64 = m->data.find("b64") != std::string::npos;
        c.write_text(b64 ? R"({"op": "ok"})" : R"({"op": "error", "message": "no"})");
        c.read();
    });
    auto tunnel =
        open_ws_tunnel(server.url("/t?region=hk"), "a+b=", "例子.example", 443, 5.0, quick());
    tunnel->close();
    EXPECT_EQ(server.targets(), (std::vector<std::string>{"/t?region=hk&token=a%2Bb%3D",
                                                          "/t?region=hk&token=a%2Bb%3D"}));
    ASSERT_EQ(firsts.size(), 2u);
    EXPECT_EQ(firsts[0],
              R"({"op": "connect", "host": "\u4f8b\u5b50.example", "port": 443, "end": true})");
    EXPECT_EQ(
        firsts[1],
        R"({"op": "connect", "host": "\u4f8b\u5b50.example", "port": 443, "encoding": "b64", "end": true})");
    EXPECT_EQ(WS_USE_B64, WsEncoding::b64);
}

TEST_F(WsTunnelTest, RememberedEncodingIsTriedFirstAndCarriesData) {
    // Only base64 works here; after the first tunnel the second goes straight to it.
    ScriptServer server([](ScriptConn& c) {
        auto m = c.read();
        if (!m) return;
        if (m->data.find("b64") == std::string::npos) {
            c.write_text(R"({"op": "error", "message": "plain refused"})");
            return;
        }
        c.write_text(R"({"op": "ok"})");
        // Ignored: other ops, empty data; then real data.
        c.write_text(R"({"op": "pong"})");
        c.write_text(R"({"op": "data", "data": ""})");
        c.write_text(R"({"op": "data"})");
        // Base64 for "hi", sent in a binary message: the envelope is parsed the same way as in a
        // text message.
        c.write_binary(R"({"op": "data", "data": "aGk="})");
        while (auto in = c.read()) {
            const auto j = nlohmann::json::parse(in->data);
            // Returns the base64 text undecoded, so "xyz" comes back only if the client's encoder
            // and decoder agree.
            c.write_text(R"({"op": "data", "data": ")" + j["data"].get<std::string>() + "\"}");
        }
    });
    auto first = open_ws_tunnel(server.url(), "t", "h", 1, 5.0, quick());
    EXPECT_EQ(WS_USE_B64, WsEncoding::b64);
    // One connection refused as plain and one accepted as base64. The second tunnel adds only one
    // more, which shows that plain was not tried again.
    EXPECT_EQ(server.connections(), 2);
    auto second = open_ws_tunnel(server.url(), "t", "h", 1, 5.0, quick());
    EXPECT_EQ(server.connections(), 3);

    char buf[16];
    // Two bytes from the first recv: the pong and both empty data messages were skipped, and none
    // of them was taken for end of stream, which a result of 0 would mean.
    ASSERT_EQ(second->recv(buf, sizeof buf), 2u);
    EXPECT_EQ(std::string(buf, 2), "hi");
    second->sendall("xyz");
    ASSERT_EQ(second->recv(buf, sizeof buf), 3u);
    EXPECT_EQ(std::string(buf, 3), "xyz");
    first->close();
    second->close();
}

TEST_F(WsTunnelTest, RefusalTexts) {
    // A message that isn't empty is shown whatever the op. Without one, "error" gives the log-in
    // text, while another op or an answer that is no JSON object gives the general text.
    struct Case {
        std::string answer;
        std::string expected;
    } cases[] = {
        {R"({"op": "error", "message": "账号已过期"})", "账号已过期"},
        {R"({"op": "error"})", "代理认证失败，请重新登录"},
        {R"({"op": "error", "message": ""})", "代理认证失败，请重新登录"},
        {R"({"op": "busy"})", "代理隧道建立失败"},
        {R"({"op": "busy", "message": "满员"})", "满员"},
        {R"(["ok"])", "代理隧道建立失败"},
    };
    for (const auto& c : cases) {
        ScriptServer server([&](ScriptConn& conn) {
            if (conn.read()) conn.write_text(c.answer);
            conn.read();
        });
        const auto start = std::chrono::steady_clock::now();
        // A refusal ends each attempt at once, long before the ready wait.
        EXPECT_EQ(error_text([&] { open_ws_tunnel(server.url(), "t", "h", 1, 20.0, quick()); }),
                  c.expected)
            << c.answer;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(server.connections(), 2) << "both encodings are tried";
    }
}

TEST_F(WsTunnelTest, SilentServerTimesOut) {
    ScriptServer server([](ScriptConn& c) {
        while (c.read()) {
        }
    });
    const std::string endpoint = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(error_text([&] { open_ws_tunnel(server.url(), "t", "h", 1, 0.3, quick()); }),
              "连接代理隧道 " + endpoint + " 超时，请稍后重试");
    // The probe formats its last failure once more.
    EXPECT_EQ(error_text([&] { probe_ws_upstream(server.url(), "t", 0.3, quick()); }),
              "代理隧道 " + endpoint + " 不可用：连接代理隧道 " + endpoint + " 超时，请稍后重试");
    // Six connections for two calls: silence isn't taken as a final answer, so further attempts
    // follow before the error is reported.
    EXPECT_EQ(server.connections(), 6);

    // A peer that takes the TCP connection but never answers the opening handshake.
    proxy_test::LoopbackPeer mute([](proxy_test::TcpSocket& s) {
        // Takes in the handshake request and answers nothing, so the client's own time limit has
        // to end the wait.
        char buf[4096];
        while (s.recv(buf, sizeof buf) > 0) {
        }
    });
    const std::string mute_endpoint = "127.0.0.1:" + std::to_string(mute.port());
    EXPECT_EQ(error_text([&] {
                  open_ws_tunnel("ws://" + mute_endpoint + "/t", "t", "h", 1, 0.3, quick());
              }),
              "连接代理隧道 " + mute_endpoint + " 超时，请稍后重试");
}

TEST_F(WsTunnelTest, UnreachableAndBadUrls) {
    EXPECT_EQ(error_text([] { open_ws_tunnel("ftp://h/x", "t", "h", 1, 1.0); }),
              "无效的 WebSocket 代理地址");
    // Neither ftp nor https is accepted. The probe reports a bad address with the bare text,
    // without the endpoint prefix it puts before connection failures.
    EXPECT_EQ(error_text([] { probe_ws_upstream(" https://h ", "t", 1.0); }),
              "无效的 WebSocket 代理地址");
    // A port nobody listens on: the system's text, behind the endpoint.
    int port;
    {
        // Built only to obtain a port number; the server is destroyed at the end of this block,
        // before the probe connects.
        ScriptServer gone([](ScriptConn&) {});
        port = gone.port();
    }
    const std::string text = error_text(
        [&] { probe_ws_upstream("ws://127.0.0.1:" + std::to_string(port), "t", 2.0, quick()); });
    // Searching from position 0 and expecting 0 tests for a prefix. What follows is the system's
    // wording, which differs between platforms.
    EXPECT_EQ(text.rfind("代理隧道 127.0.0.1:" + std::to_string(port) + " 不可用：", 0), 0u)
        << text;
}

TEST_F(WsTunnelTest, PingSetsTheEncodingThatAnswered) {
    // The first connection is refused, the second answered: the encoding tried second wins.
    for (WsEncoding before : {WsEncoding::unset, WsEncoding::plain, WsEncoding::b64}) {
        // Counts the connections of this round only, so the first attempt is refused whichever
        // encoding it uses.
        std::atomic<int> n{0};
        ScriptServer server([&](ScriptConn& c) {
            auto m = c.read();
            if (!m) return;
            EXPECT_EQ(m->data, R"({"op": "ping"})");
            c.write_text(n++ == 0 ? R"({"op": "error"})" : R"({"op": "ok"})");
            c.read();
        });
        WS_USE_B64 = before;
        probe_ws_upstream(server.url(), "t", 5.0, quick());
        // Unset and plain both start with plain, so base64 is the second try; a remembered base64
        // starts with base64, so plain is second.
        EXPECT_EQ(WS_USE_B64, before == WsEncoding::b64 ? WsEncoding::plain : WsEncoding::b64);
    }
}

TEST_F(WsTunnelTest, PlainBytesTextAndCarryOver) {
    ScriptServer server([](ScriptConn& c) {
        if (!c.read()) return;
        // A binary acknowledgement is read as UTF-8 too.
        c.write_binary(R"({"op": "ok"})");
        // Five bytes of UTF-8 but four characters. A text message yields one byte per character,
        // so U+00E9 arrives as the single byte E9.
        c.write_text("abc\xC3\xA9");
        c.write_binary(std::string(1000, 'x'));
        c.close();
    });
    auto t = open_ws_tunnel(server.url(), "t", "h", 1, 5.0, quick());
    EXPECT_EQ(WS_USE_B64, WsEncoding::plain);
    char buf[400];
    ASSERT_EQ(t->recv(buf, sizeof buf), 4u);
    EXPECT_EQ(std::string(buf, 4), "abc\xE9");
    // A message larger than the buffer is handed out in parts and the remainder kept for the next
    // call: 1000 bytes through a 400-byte buffer give 400, 400 and 200.
    std::vector<std::size_t> sizes;
    while (std::size_t n = t->recv(buf, sizeof buf)) sizes.push_back(n);
    // Everything sent before the close arrives, then end of stream.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{400, 400, 200}));
}

// A tunnel lost rather than closed breaks: its reader gets an error, never end of stream.
TEST_F(WsTunnelTest, LostTunnelsBreak) {
    struct Case {
        const char* name;
        ws_test::Script after_ok;
        WsOptions options;
    };
    WsOptions small = quick();
    small.max_message = 1024;
    WsOptions pings = quick();
    pings.idle_timeout = 0.3;
    pings.read_wait = 10.0;
    const Case cases[] = {
        {"message over the cap",
         [](ScriptConn& c) {
             c.write_binary(std::string(2000, 'x'));
             c.read();
         },
         small},
        {"peer that stopped answering pings",
         [](ScriptConn&) { std::this_thread::sleep_for(std::chrono::seconds(3)); }, pings},
    };
    for (const auto& c : cases) {
        ScriptServer server([&](ScriptConn& conn) {
            if (!conn.read()) return;
            conn.write_text(R"({"op": "ok"})");
            c.after_ok(conn);
        });
        auto t = open_ws_tunnel(server.url(), "t", "h", 1, 5.0, c.options);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(read_all(*t), ProxyError) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.name;
    }
}

// A quiet tunnel is not an ended one: a wait past the time-out throws it, and the bytes that
// come later still arrive. Once the server has ended, writes fail instead of vanishing.
TEST_F(WsTunnelTest, TimeOutsLeaveTheTunnelUsableAndAnEndedOneRefusesBytes) {
    ScriptServer server([](ScriptConn& c) {
        if (!c.read()) return;
        c.write_text(R"({"op": "ok"})");
        if (auto m = c.read()) c.write_binary(m->data);
        c.close();
    });
    auto t = open_ws_tunnel(server.url(), "t", "h", 1, 5.0, quick());
    t->settimeout(0.2);
    char buf[8];
    try {
        t->recv(buf, sizeof buf);
        ADD_FAILURE() << "no time-out";
    } catch (const ProxyError& e) {
        EXPECT_TRUE(e.timeout_mark());
    }
    // Removes the limit again, so the next recv waits as long as the echo takes.
    t->settimeout(std::nullopt);
    t->sendall("late");
    ASSERT_EQ(t->recv(buf, sizeof buf), 4u);
    EXPECT_EQ(std::string(buf, 4), "late");
    EXPECT_EQ(t->recv(buf, sizeof buf), 0u);  // the server's close
    EXPECT_FALSE(t->half_close_reaches_peer());
    EXPECT_THROW(t->sendall("x"), ProxyError);
    Meter meter;
    // This peer sends nothing, so the exception from fill_from has to come from the ended tunnel
    // and not from data that could not be forwarded.
    proxy_test::LoopbackPeer idle([](proxy_test::TcpSocket&) {});
    auto source = proxy_test::connect_local(idle.port());
    EXPECT_THROW(t->fill_from(*source, meter), ProxyError);
}

TEST_F(WsTunnelTest, PingsKeepAQuietTunnelAlive) {
    // The server answers pings while it waits to read, but sends nothing on its own.
    ScriptServer server(ws_test::echo_after(R"({"op": "ok"})"));
    WsOptions o = quick();
    o.idle_timeout = 0.3;
    auto t = open_ws_tunnel(server.url(), "t", "h", 1, 5.0, o);
    // Four times the idle limit of 0.3 s. The tunnel survives only if answered pings count as
    // activity.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    t->sendall("late");
    char buf[8];
    ASSERT_EQ(t->recv(buf, sizeof buf), 4u);
    EXPECT_EQ(std::string(buf, 4), "late");
    t->close();
}

TEST_F(WsTunnelTest, LocalCloseSendsWhatWasQueuedFirst) {
    std::promise<std::string> received;
    ScriptServer server([&](ScriptConn& c) {
        if (!c.read()) return;
        c.write_text(R"({"op": "ok"})");
        std::string all;
        while (auto m = c.read()) all += m->data;
        // Reached only when reading has ended, so the future also proves that the close arrived. A
        // promise can be set once, which suffices because the first connection, in plain, is
        // accepted.
        received.set_value(all);
    });
    auto t = open_ws_tunnel(server.url(), "t", "h", 1, 5.0, quick());
    std::string sent;
    // Queues 4,000,000 bytes and closes right after. The letter changes with each piece, so a lost
    // or reordered piece shows in the comparison.
    for (int i = 0; i < 40; ++i) {
        std::string piece(100000, static_cast<char>('a' + i % 26));
        t->sendall(piece);
        sent += piece;
    }
    t->close();
    auto future = received.get_future();
    // A bounded wait makes a close that never arrives fail the test instead of hanging it in
    // get().
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), sent);
    // After the end nothing reads, and bytes that could not go out are refused.
    char buf[4];
    EXPECT_EQ(t->recv(buf, sizeof buf), 0u);
    EXPECT_THROW(t->sendall("late"), ProxyError);
}

// Bytes that do not decode leave a hole: the tunnel breaks after what came before.
TEST_F(WsTunnelTest, MalformedBase64DataBreaksTheTunnel) {
    WS_USE_B64 = WsEncoding::b64;
    ScriptServer server([](ScriptConn& c) {
        if (!c.read()) return;
        c.write_text(R"({"op": "ok"})");
        c.write_text(R"({"op": "data", "data": "aGk="})");
        c.write_text(R"({"op": "data", "data": "***"})");
        c.read();
    });
    auto t = open_ws_tunnel(server.url(), "t", "h", 1, 5.0, quick());
    char buf[8];
    ASSERT_EQ(t->recv(buf, sizeof buf), 2u);
    EXPECT_EQ(std::string(buf, 2), "hi");
    EXPECT_THROW(t->recv(buf, sizeof buf), ProxyError);
}

TEST_F(WsTunnelTest, OneNamedHubThreadCarriesEveryTunnel) {
    ScriptServer server(ws_test::echo_after(R"({"op": "ok"})"));
    std::vector<std::unique_ptr<StreamSocket>> tunnels;
    for (int i = 0; i < 5; ++i) {
        tunnels.push_back(open_ws_tunnel(server.url(), "t", "h", 1, 5.0, quick()));
        tunnels.back()->sendall("ping " + std::to_string(i));
    }
    // Reading all five replies before counting makes sure that every tunnel is up and carrying
    // data while the threads are counted.
    for (int i = 0; i < 5; ++i) {
        char buf[16];
        const std::size_t n = tunnels[i]->recv(buf, sizeof buf);
        EXPECT_EQ(std::string(buf, n), "ping " + std::to_string(i));
    }
    const int hubs = test_support::count_threads_named("ws-bridge-hub");
    EXPECT_EQ(hubs, 1);
}

TEST_F(WsTunnelTest, ASlowReaderPausesTheTunnelWithoutLosingIt) {
    // More than the read limit arrives while nobody reads: the reading pauses with the writer
    // idle, and must resume once the reader catches up.
    std::string sent;
    // 40 blocks of 65536 bytes make 2,621,440, ten times the high-water mark set below, so one
    // pause and resume isn't enough to pass by luck.
    for (int i = 0; i < 40; ++i) sent += std::string(65536, static_cast<char>('a' + i % 26));
    ScriptServer server([&](ScriptConn& c) {
        if (!c.read()) return;
        c.write_text(R"({"op": "ok"})");
        for (std::size_t at = 0; at < sent.size(); at += 65536) {
            if (!c.write_binary(std::string_view(sent).substr(at, 65536))) return;
        }
        c.close();
    });
    WsOptions o = quick();
    o.read_high_water = 262144;
    auto t = open_ws_tunnel(server.url(), "t", "h", 1, 5.0, o);
    // Gives the unread data time to reach the mark before the first read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string got = read_all(*t);
    EXPECT_EQ(got.size(), sent.size());
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of text.
    EXPECT_TRUE(got == sent);
}

TEST_F(WsTunnelTest, SecureTunnelChecksCertificateAndName) {
    if (!TLS_BUILT) GTEST_SKIP() << "built without wss";
    const auto good = ws_test::make_test_cert("IP:127.0.0.1");
    const auto other = ws_test::make_test_cert("IP:127.0.0.2");
    {
        ScriptServer server(ws_test::echo_after(R"({"op": "ok"})"), good);
        WsOptions o = quick();
        o.extra_ca_pem = good.cert_pem;
        auto t = open_ws_tunnel(server.url(), "t", "h", 1, 5.0, o);
        t->sendall("over tls");
        char buf[16];
        const std::size_t n = t->recv(buf, sizeof buf);
        EXPECT_EQ(std::string(buf, n), "over tls");
        t->close();
        // Not trusted without the test certificate.
        EXPECT_NE(error_text([&] {
                      open_ws_tunnel(server.url(), "t", "h", 1, 5.0, quick());
                  }).find("certificate verify failed"),
                  std::string::npos);
    }
    ScriptServer wrong_name(ws_test::echo_after(R"({"op": "ok"})"), other);
    WsOptions o = quick();
    // Trusting this certificate leaves the wrong address as the only reason to refuse it; the
    // error text is the same as for an untrusted one.
    o.extra_ca_pem = other.cert_pem;
    EXPECT_NE(error_text([&] {
                  open_ws_tunnel(wrong_name.url(), "t", "h", 1, 5.0, o);
              }).find("certificate verify failed"),
              std::string::npos);
}

}  // namespace
}  // namespace client::proxy
