/*
 * Runs the SOCKS5 client and the upstream probe against scripted loopback servers. Upstream holds
 * the canned answers and records what arrives; a test adjusts it, hands its script to a
 * LoopbackPeer and then connects. The peer runs the script on its own threads, so the Upstream has
 * to be declared first and its answers set before connecting. The tests compare bytes on the wire,
 * error texts and the number of connections made.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/proxy/proxy_error.h"
#include "client/proxy/socks5_client.h"
#include "client/proxy/test_hooks.h"
#include "loopback_peer.h"
#include "support/system_texts.h"

using namespace client::proxy;
using namespace proxy_test;
using namespace std::chrono_literals;

namespace {

// A scripted upstream SOCKS5 server: fixed answers, and it keeps what the client sent.
struct Upstream {
    // The defaults let a handshake succeed: method 2 is user name and password, then status 0,
    // then a reply with an empty IPv4 address.
    std::string method_reply = bytes({5, 2});
    std::string auth_reply = bytes({1, 0});
    std::string connect_reply = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
    std::string after;  // sent right after the CONNECT reply
    bool close_after_greeting = false;

    // Guards received, which the script's thread appends to while the test's thread may read it.
    std::mutex mutex;
    std::string received;  // greeting, sub-negotiation and request as they came

    // Plays one connection through the handshake and then echoes. The lambda holds this, so the
    // object must outlive the peer running it.
    LoopbackPeer::Script script() {
        return [this](TcpSocket& s) {
            // Records the bytes and returns them, so a length byte can be logged and used in one
            // expression.
            auto keep = [&](const std::string& b) {
                std::lock_guard lock(mutex);
                received += b;
                return b;
            };
            std::string greeting = keep(read_exact(s, 2));
            keep(read_exact(s, static_cast<unsigned char>(greeting[1])));
            if (close_after_greeting) return;
            s.sendall(method_reply);
            // Any other method ends the script here, and the client sees the connection close
            // after the answer.
            if (method_reply != bytes({5, 2})) return;
            keep(read_exact(s, 1));
            // The inner read takes the length byte, the outer one that many bytes: first the user
            // name, then the password. The cast keeps lengths above 127 from turning negative.
            keep(read_exact(s, static_cast<unsigned char>(keep(read_exact(s, 1))[0])));
            keep(read_exact(s, static_cast<unsigned char>(keep(read_exact(s, 1))[0])));
            s.sendall(auth_reply);
            if (auth_reply != bytes({1, 0})) return;
            keep(read_exact(s, 4));
            // Expects a domain-type request: a length byte, the name, then two port bytes. For
            // "dest" that is 4 + 2 = 6 bytes after the length.
            keep(read_exact(s, static_cast<unsigned char>(keep(read_exact(s, 1))[0]) + 2u));
            // Sent in one write, so a client that reads past the end of the reply would swallow
            // the start of the payload.
            s.sendall(connect_reply + after);
            if (connect_reply[1] != 0) return;
            // Bytes are recorded before they are echoed, so a test that has read the echo finds
            // them in got().
            char buf[4096];
            while (std::size_t n = s.recv(buf, sizeof buf)) s.sendall(keep(std::string(buf, n)));
        };
    }
    std::string got() {
        std::lock_guard lock(mutex);
        return received;
    }
};

}  // namespace

TEST(Socks5Connect, SendsGreetingCredentialsAndDomainRequest) {
    Upstream up;
    up.after = "hello";
    LoopbackPeer peer(up.script());
    // An IPv6 literal still goes out as a domain name, type 3 with length 3. The user name is six
    // bytes in UTF-8, and port 8443 is 0x20FB.
    auto sock = socks5_connect("127.0.0.1", peer.port(), "用户", "pw", "::1", 8443, 5.0);
    EXPECT_EQ(read_exact(*sock, 5), "hello");
    sock->sendall("ping");
    EXPECT_EQ(read_exact(*sock, 4), "ping");
    EXPECT_EQ(up.got(), bytes({5, 1, 2}) + bytes({1, 6}) + "用户" + bytes({2}) + "pw" +
                            bytes({5, 1, 0, 3, 3}) + "::1" + bytes({0x20, 0xFB}) + "ping");
}

TEST(Socks5Connect, SkipsEachBoundAddressType) {
    struct Case {
        std::string reply;
    } cases[] = {
        {bytes({5, 0, 0, 1, 9, 9, 9, 9, 0, 80})},
        {bytes({5, 0, 0, 3, 10}) + "abcdefghij" + bytes({0, 80})},
        {bytes({5, 0, 0, 4}) + std::string(16, '\x07') + bytes({0, 80})},
        {bytes({5, 0, 0, 9})},  // unknown type: nothing more is read
    };
    for (const auto& c : cases) {
        Upstream up;
        up.connect_reply = c.reply;
        up.after = "PAYLOAD";
        LoopbackPeer peer(up.script());
        auto sock = socks5_connect("127.0.0.1", peer.port(), "u", "p", "dest", 80, 5.0);
        // Skipping one byte too few or too many of the bound address would shift this text. The
        // IPv6 case, for one, has 16 address bytes and 2 port bytes after the header.
        EXPECT_EQ(read_exact(*sock, 7), "PAYLOAD") << static_cast<int>(c.reply[3]);
    }
}

// Refusals of the server, with what the probe makes of them.
TEST(Socks5Connect, RefusalsAndTheProbesSecondAttempt) {
    struct Case {
        const char* name;
        void (*setup)(Upstream&);
        std::string text;
        // Tells whether the probe tries a second time and wraps the text with the tunnel's
        // address. Refused credentials or methods are final and pass through bare.
        bool retried;
    } cases[] = {
        {"method",
         [](Upstream& u) {
             u.method_reply = bytes({5, 0});
         },
         "远程代理不支持用户名密码认证", false},
        {"password",
         [](Upstream& u) {
             u.auth_reply = bytes({1, 1});
         },
         "远程代理认证失败，请重新登录后再试", false},
        {"code 5",
         [](Upstream& u) {
             u.connect_reply = bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0});
         },
         "远程代理连接目标失败(5)", true},
        {"early close", [](Upstream& u) { u.close_after_greeting = true; }, "连接中断", true},
        // Not SOCKS5 at all (an HTTP server, say), and a sub-negotiation answer of the wrong
        // form: neither is about the user's credentials.
        {"garbage method reply", [](Upstream& u) { u.method_reply = "HT"; },
         "代理服务器返回了无法识别的应答", true},
        {"malformed auth reply",
         [](Upstream& u) {
             u.auth_reply = bytes({5, 0});
         },
         "代理服务器返回了无法识别的应答", true},
    };
    // The scripted upstream never dials this target; it only answers.
    test_hooks::set_upstream_probe("203.0.113.9:443");
    for (const auto& c : cases) {
        Upstream up;
        c.setup(up);
        LoopbackPeer peer(up.script());
        try {
            socks5_connect("127.0.0.1", peer.port(), "u", "p", "dest", 80, 5.0);
            ADD_FAILURE() << c.name << ": connected";
        } catch (const ProxyError& e) {
            EXPECT_EQ(std::string(e.what()), c.text) << c.name;
        }
        try {
            // The spaces around the host do not stop the connection, but they appear unchanged in
            // the wrapped error text below.
            probe_upstream(" 127.0.0.1 ", peer.port(), "u", "p", 5.0);
            ADD_FAILURE() << c.name << ": probe passed";
        } catch (const ProxyError& e) {
            std::string expected =
                c.retried
                    ? "代理隧道  127.0.0.1 :" + std::to_string(peer.port()) + " 不可用：" + c.text
                    : c.text;
            EXPECT_EQ(std::string(e.what()), expected) << c.name;
        }
        // One connection comes from the direct call and one or two from the probe, which makes 2
        // or 3.
        EXPECT_EQ(peer.connections(), c.retried ? 3 : 2) << c.name;
    }
    test_hooks::set_upstream_probe(std::nullopt);
}

TEST(Socks5Connect, ProbeNamesItsTargetAndSendsNoPayload) {
    Upstream up;
    LoopbackPeer peer(up.script());
    test_hooks::set_upstream_probe("203.0.113.9:443");
    probe_upstream("127.0.0.1", peer.port(), "u", "p", 5.0);
    test_hooks::set_upstream_probe(std::nullopt);
    EXPECT_EQ(peer.connections(), 1);
    // The request is the last thing the server got: no payload follows it.
    std::string tail = bytes({5, 1, 0, 3, 11}) + "203.0.113.9" + bytes({1, 0xBB});
    std::string got = up.got();
    // Must be fatal: with a shorter record the subtraction below would wrap around.
    ASSERT_GE(got.size(), tail.size());
    EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
}

TEST(Socks5Connect, HandshakeTimeoutThenNoTimeoutOnceConnected) {
    // A server that never answers the greeting: the read time-out passes through unchanged,
    // and the socket is closed.
    std::atomic<bool> saw_close{false};
    // Takes the three-byte greeting and answers nothing. A read of zero bytes then means that the
    // client closed its socket.
    LoopbackPeer silent([&](TcpSocket& s) {
        read_exact(s, 3);
        char b;
        if (s.recv(&b, 1) == 0) saw_close = true;
    });
    try {
        socks5_connect("127.0.0.1", silent.port(), "u", "p", "dest", 80, 0.2);
        FAIL() << "connected";
    } catch (const ProxyError& e) {
        EXPECT_TRUE(e.timeout_mark());
        EXPECT_STREQ(e.what(), "timed out");
    }
    // The close is noticed on the peer's thread, so this waits up to 100 times 10 ms for the flag.
    for (int i = 0; i < 100 && !saw_close; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(saw_close);

    LoopbackPeer peer([&](TcpSocket& s) {
        // Answer the handshake, then stay silent longer than the handshake time-out.
        read_exact(s, 3);
        s.sendall(bytes({5, 2}));
        read_exact(s, 1);
        read_exact(s, static_cast<unsigned char>(read_exact(s, 1)[0]));
        read_exact(s, static_cast<unsigned char>(read_exact(s, 1)[0]));
        s.sendall(bytes({1, 0}));
        read_exact(s, 4);
        read_exact(s, static_cast<unsigned char>(read_exact(s, 1)[0]) + 2u);
        s.sendall(bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
        // Three times the 0.2 s handshake time-out, so a limit left on the connected socket would
        // expire before the text arrives.
        std::this_thread::sleep_for(600ms);
        s.sendall("late");
    });
    auto sock = socks5_connect("127.0.0.1", peer.port(), "u", "p", "dest", 80, 0.2);
    EXPECT_EQ(read_exact(*sock, 4), "late");
}

TEST(Socks5Connect, OverlongFieldsFailBeforeConnecting) {
    Upstream up;
    LoopbackPeer peer(up.script());
    // One more than a single length byte can hold.
    std::string long_text(256, 'x');
    const char* expected[] = {"用户名过长", "密码过长", "目标主机名过长"};
    for (int i = 0; i < 3; ++i) {
        try {
            socks5_connect("127.0.0.1", peer.port(), i == 0 ? long_text : "u",
                           i == 1 ? long_text : "p", i == 2 ? long_text : "dest", 80, 2.0);
            ADD_FAILURE() << i;
        } catch (const ProxyError& e) {
            // Compares only the start of the message, since more text may follow it.
            EXPECT_EQ(std::string(e.what()).rfind(expected[i], 0), 0u) << e.what();
        }
    }
    // No connection at all shows that the lengths are checked before dialling.
    EXPECT_EQ(peer.connections(), 0);
    // 255 bytes still fit.
    auto sock = socks5_connect("127.0.0.1", peer.port(), std::string(255, 'u'), "p", "d", 80, 2.0);
    EXPECT_NE(sock, nullptr);
}

TEST(Socks5Connect, RefusedConnectIsTheSystemsText) {
    const int free_port = closed_port();
    try {
        socks5_connect("127.0.0.1", free_port, "u", "p", "dest", 80, 2.0);
        FAIL() << "connected";
    } catch (const ProxyError& e) {
        // The wording belongs to the operating system, so the expected text is obtained at run
        // time.
        EXPECT_EQ(e.what(), test_support::connection_refused_text());
    }
}
