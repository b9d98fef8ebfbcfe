/*
 * Tests the service's SOCKS5 proxy from outside, with the real curl and with hand-built bytes on
 * plain sockets. The fixture starts a service with one proxy user and one denied host; raw()
 * connects, request() performs the handshake, and echo() then sends data through the relay to an
 * EchoServer. The tests cover reply codes, large transfers, many connections and malformed input.
 * The last test starts its own service with a short handshake timeout and checks that silent
 * clients are dropped.
 */
#include "service_fixture.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <chrono>
#include <random>
#include <thread>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using dev_service_test::EchoServer;
using Bytes = std::vector<std::uint8_t>;

// A request's address field: its type, the address bytes, then the port (network order).
template <class Range>
Bytes address(std::uint8_t type, const Range& bytes, std::uint16_t port) {
    Bytes out{type};
    for (auto b : bytes) out.push_back(static_cast<std::uint8_t>(b));
    // The high byte goes first: port 8080 is 0x1F90 and is sent as 1F 90.
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port & 255));
    return out;
}

Bytes ipv4(const std::string& a, std::uint16_t port) {
    return address(1, asio::ip::make_address_v4(a).to_bytes(), port);
}

Bytes ipv6(const std::string& a, std::uint16_t port) {
    return address(4, asio::ip::make_address_v6(a).to_bytes(), port);
}

Bytes domain(const std::string& name, std::uint16_t port) {
    // A domain address is one length byte and then the name without a terminator, so "localhost"
    // starts with 9. The length has to fit one byte, so a name can have at most 255 characters.
    return address(3, static_cast<char>(name.size()) + name, port);
}

class SocksTest : public ::testing::Test {
  protected:
    // Each test gets a new service on its own ports. The denied hosts are set before the service
    // is built, while the user is added to the running service.
    void SetUp() override {
        auto o = dev_service_test::test_options();
        o.socks_denied_hosts = {"blocked.example"};
        service_ = std::make_unique<dev_service::Service>(o);
        service_->start();
        service_->add_socks_user("alice", "s3cret");
    }

    tcp::socket raw() {
        tcp::socket s(io_);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), service_->socks_port()));
        return s;
    }

    // Greeting, authentication and a request; returns the reply code (-1: closed early).
    int request(tcp::socket& s, const Bytes& address, std::uint8_t command = 1) {
        // The greeting, the login and the start of the request go out in one write, without
        // waiting for answers, so the server must keep the bytes that follow the message it is
        // parsing.
        Bytes hello = {5, 1,   2,   1,   5,   'a', 'l', 'i', 'c',     'e',
                       6, 's', '3', 'c', 'r', 'e', 't', 5,   command, 0};
        hello.insert(hello.end(), address.begin(), address.end());
        asio::write(s, asio::buffer(hello));
        std::uint8_t head[8];
        boost::system::error_code ec;
        asio::read(s, asio::buffer(head, 8), ec);  // method, auth, and the first 4 reply bytes
        if (ec) return -1;
        EXPECT_EQ(Bytes(head, head + 4), (Bytes{5, 2, 1, 0}));
        // The reply ends with the bound address and port: 4 + 2 = 6 bytes for IPv4 and 16 + 2 = 18
        // for IPv6. They must be read here, or echo() would take them for relayed data.
        std::size_t rest = head[7] == 1 ? 6 : head[7] == 4 ? 18 : 0;
        std::vector<std::uint8_t> bound(rest);
        asio::read(s, asio::buffer(bound), ec);
        return ec ? -1 : head[5];
    }

    // Reads exactly as many bytes as it sent; if the connection closes early, the read throws and
    // the test fails.
    static std::string echo(tcp::socket& s, const std::string& text) {
        asio::write(s, asio::buffer(text));
        std::string back(text.size(), '\0');
        asio::read(s, asio::buffer(back));
        return back;
    }

    // The socket calls here are all blocking, so this context needs no thread that runs it.
    asio::io_context io_;
    std::unique_ptr<dev_service::Service> service_;
};

TEST_F(SocksTest, CurlFetchesThroughItWithCredentialsOnly) {
    // The proxy fetches from the service's own API port, so no outside network is needed. With
    // --socks5-hostname curl leaves it to the proxy to resolve "localhost".
    std::string url =
        "http://localhost:" + std::to_string(service_->api_port()) + "/connecttest.txt";
    std::string proxy = "127.0.0.1:" + std::to_string(service_->socks_port());
    auto ok = dev_service_test::run_curl({"--socks5-hostname", "alice:s3cret@" + proxy, url});
    EXPECT_EQ(ok.exit_code, 0);
    EXPECT_EQ(ok.out, "PeloraVPN connect test\n");
    auto wrong = dev_service_test::run_curl({"--socks5-hostname", "alice:nope@" + proxy, url});
    EXPECT_NE(wrong.exit_code, 0);
    EXPECT_EQ(wrong.out, "");
    auto anonymous = dev_service_test::run_curl({"--socks5-hostname", proxy, url});
    EXPECT_NE(anonymous.exit_code, 0);
}

TEST_F(SocksTest, ReplyCodes) {
    EchoServer echo_server;
    // The expected codes separate a refusal by rule (2, for the denied host and port zero) from a
    // refusal by the destination (5, for the closed port). Unsupported commands give 7 and an
    // unknown address type gives 8.
    struct Case {
        const char* what;
        Bytes address;
        std::uint8_t command;
        int reply;
    } cases[] = {
        {"IPv4 literal", ipv4("127.0.0.1", echo_server.port()), 1, 0},
        {"domain name", domain("localhost", echo_server.port()), 1, 0},
        {"nothing listening", ipv4("127.0.0.1", dev_service_test::closed_port()), 1, 5},
        {"denied host", domain("blocked.example", 80), 1, 2},
        {"port zero", ipv4("127.0.0.1", 0), 1, 2},
        {"BIND", ipv4("127.0.0.1", echo_server.port()), 2, 7},
        {"UDP ASSOCIATE", ipv4("127.0.0.1", echo_server.port()), 3, 7},
        {"unknown address type", Bytes{9, 0, 0}, 1, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A SOCKS connection carries a single request, so each case opens a new one.
        auto s = raw();
        EXPECT_EQ(request(s, c.address, c.command), c.reply);
        if (c.reply == 0) {
            EXPECT_EQ(echo(s, "hello"), "hello");
        }
    }
}

TEST_F(SocksTest, ConnectsToIpv6Destinations) {
    std::unique_ptr<EchoServer> v6;
    try {
        // The constructor throws when ::1 cannot be bound, which turns a machine without IPv6
        // loopback into a skipped test instead of a failed one.
        v6 = std::make_unique<EchoServer>("::1");
    } catch (const std::exception&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    auto s = raw();
    ASSERT_EQ(request(s, ipv6("::1", v6->port())), 0);
    EXPECT_EQ(echo(s, "over six"), "over six");
}

TEST_F(SocksTest, RelaysLargeStreamsAndPassesTheHalfClose) {
    EchoServer echo_server;
    auto s = raw();
    ASSERT_EQ(request(s, ipv4("127.0.0.1", echo_server.port())), 0);
    std::string data(8 * 1024 * 1024, '\0');
    std::mt19937 rng(7);
    for (auto& c : data) c = static_cast<char>(rng());
    // Writing needs its own thread. The echo comes back while data is still going out, and if
    // nobody read it, the buffers on the way would fill up and the blocking write would never
    // finish.
    std::thread writer([&] {
        asio::write(s, asio::buffer(data));
        // The half-close has to travel through the proxy to the echo server, which then closes its
        // sending side; the eof checked below shows that both directions passed it on.
        s.shutdown(tcp::socket::shutdown_send);
    });
    std::string back;
    boost::system::error_code ec;
    char buf[65536];
    // Reading goes on until a call returns an error and no bytes, so a clean end leaves eof in ec.
    for (std::size_t n; (n = s.read_some(asio::buffer(buf), ec)) > 0 || !ec;) back.append(buf, n);
    writer.join();
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_TRUE(back == data) << "got " << back.size() << " of " << data.size() << " bytes";
}

TEST_F(SocksTest, CarriesTwoHundredConnectionsAtOnce) {
    EchoServer echo_server;
    std::vector<tcp::socket> sockets;
    for (int i = 0; i < 200; ++i) {
        sockets.push_back(raw());
        ASSERT_EQ(request(sockets.back(), ipv4("127.0.0.1", echo_server.port())), 0) << i;
    }
    // Echoes start after all 200 connections are open, which shows that they exist at the same
    // time. Each one sends a different text, so data that crossed over to another connection would
    // be noticed.
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(echo(sockets[i], "n" + std::to_string(i)), "n" + std::to_string(i));
    EXPECT_EQ(echo_server.accepted(), 200);
}

TEST_F(SocksTest, RefusesGarbageAndKeepsServing) {
    struct Case {
        const char* what;
        // Inputs with zero bytes need the explicit length, or the string would stop at the first
        // zero. Some literals are split because a hex escape takes in following hex digits: "\x03"
        // directly before "bob" would swallow the b.
        std::string input;
        Bytes answer;  // then the server closes
    } cases[] = {
        {"HTTP request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", {5, 0xFF}},
        {"no-auth method only", std::string("\x05\x01\x00", 3), {5, 0xFF}},
        {"wrong sub-negotiation version",
         std::string("\x05\x01\x02\x07\x01x\x01y", 8),
         {5, 2, 1, 1}},
        {"unknown user",
         std::string("\x05\x01\x02\x01\x03"
                     "bob\x01y",
                     10),
         {5, 2, 1, 1}},
        {"wrong request version",
         std::string("\x05\x01\x02\x01\x05"
                     "alice\x06s3cret\x04\x01\x00\x01",
                     21),
         {5, 2, 1, 0, 5, 1}},
        {"truncated greeting", std::string("\x05", 1), {}},
        {"binary noise", std::string(70000, '\xAB'), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = raw();
        boost::system::error_code ec;
        // The server may close before it has taken all the input, for instance the 70000 bytes of
        // noise, so a write error is accepted here and ec is reused by the reads.
        asio::write(s, asio::buffer(c.input), ec);
        // This picks out the truncated greeting. Closing the sending side tells the server that no
        // more bytes will come, so the case need not wait for a timeout.
        if (c.input.size() == 1) s.shutdown(tcp::socket::shutdown_send);
        std::string got;
        char buf[4096];
        for (std::size_t n; (n = s.read_some(asio::buffer(buf), ec)) > 0 || !ec;)
            got.append(buf, n);
        // Just the leading bytes are compared. The wrong-version reply may go on after {5, 2, 1,
        // 0, 5, 1}, and an empty answer leaves the reply unchecked, so those cases test only that
        // the connection ends.
        EXPECT_EQ(Bytes(got.begin(), got.begin() + std::min(got.size(), c.answer.size())),
                  c.answer);
        // A close with input still unread can reach the client as a reset instead of an orderly
        // end, so both count as closed.
        EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    }
    // The same service must still complete a normal request after all the malformed ones.
    EchoServer echo_server;
    auto s = raw();
    ASSERT_EQ(request(s, domain("localhost", echo_server.port())), 0);
    EXPECT_EQ(echo(s, "still here"), "still here");
}

}  // namespace

namespace {

TEST(SilentClients, AreDroppedAfterTheHandshakeTimeout) {
    auto o = dev_service_test::test_options();
    o.handshake_timeout_ms = 200;
    dev_service::Service service(o);
    service.start();
    asio::io_context io;
    // The SOCKS5 and tunnel ports are checked in turn with a client that connects and sends
    // nothing.
    for (std::uint16_t port : {service.socks_port(), service.ws_port()}) {
        SCOPED_TRACE(port == service.socks_port() ? "SOCKS5" : "tunnel");
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        timeval tv{5, 0};
        setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        auto start = std::chrono::steady_clock::now();
        char c;
        boost::system::error_code ec;
        s.read_some(asio::buffer(&c, 1), ec);
        // An eof means that the server closed the connection in order. The timeout is 200 ms, so
        // the 3 second limit leaves plenty of room for a slow machine.
        EXPECT_EQ(ec, asio::error::eof);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
}

}  // namespace
