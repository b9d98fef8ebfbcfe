/*
 * Plays raw client bytes into handle_socks_client and compares what comes back byte for byte, with
 * FakeDial taking the place of real outgoing connections and HandlerHarness giving the port to
 * connect to. One table covers refused and cut-off requests, another the address forms that reach
 * the dialer, and a last test a client that goes silent. Answers are a two-byte greeting answer
 * followed by a ten-byte reply.
 */
#include <gtest/gtest.h>

#include "client/proxy/socks_handler.h"
#include "handler_harness.h"

using namespace client::proxy;
using namespace proxy_test;

namespace {

const std::string NO_AUTH = bytes({5, 0});
// Version 5, the code, a zero, address type 1, then a zero address and port.
std::string reply(int code) { return bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}); }

}  // namespace

TEST(SocksHandler, RefusalTable) {
    struct Case {
        const char* name;
        std::string sent;
        std::string answer;
    } cases[] = {
        {"socks4", bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), ""},
        {"bind", bytes({5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), NO_AUTH + reply(7)},
        {"udp associate", bytes({5, 1, 0, 5, 3, 0, 1, 127, 0, 0, 1, 0, 80}), NO_AUTH + reply(7)},
        {"request version", bytes({5, 1, 0, 4, 1, 0, 1, 127, 0, 0, 1, 0, 80}), NO_AUTH + reply(7)},
        {"address type 2", bytes({5, 1, 0, 5, 1, 0, 2, 1, 2, 3, 4}), NO_AUTH + reply(8)},
        {"failed dial", bytes({5, 1, 0, 5, 1, 0, 3, 4}) + "host" + bytes({0, 80}),
         NO_AUTH + reply(1)},
        {"ends inside the greeting", bytes({5, 2, 0}), reply(1)},
        {"ends inside the request", bytes({5, 1, 0, 5, 1, 0, 3, 9, 'a'}), NO_AUTH + reply(1)},
    };
    FakeDial dial;  // every dial fails
    HandlerHarness proxy(&handle_socks_client, dial.dialer());
    for (const auto& c : cases) EXPECT_EQ(exchange(proxy.port(), c.sent, true), c.answer) << c.name;
    // Just the "failed dial" row gets as far as the dialer; the other rows are refused or end
    // earlier.
    ASSERT_EQ(dial.seen().size(), 1u);
    EXPECT_EQ(dial.seen()[0], (HostPort{"host", 80}));
}

TEST(SocksHandler, AddressFormsReachTheDialerAndRelay) {
    struct Case {
        std::string address;  // type byte and address
        // IPv6 is expected with its longest run of zeros shortened, and names lose bytes that are
        // not UTF-8: 0xff goes, the two bytes of é stay.
        std::string host;
    } cases[] = {
        {bytes({1, 10, 0, 0, 254}), "10.0.0.254"},
        {bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
        {bytes({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
        {bytes({4, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD}), "1:0:0:1::abcd"},
        {bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}), "::ffff:1.2.3.4"},
        {bytes({3, 9}) + "bad\xffh\xc3\xa9st", "badhést"},
    };
    LoopbackPeer dest(echo_script());
    FakeDial dial;
    dial.dest_port = dest.port();
    HandlerHarness proxy(&handle_socks_client, dial.dialer());
    for (const auto& c : cases) {
        // Greeting and request go out in one write, so the handler must keep what follows the
        // greeting. The port bytes 0x1F 0x90 are 31 * 256 + 144 = 8080.
        auto sock = connect_local(proxy.port());
        // Method 2 alone is offered: the answer is still "no authentication".
        sock->sendall(bytes({5, 1, 2}) + bytes({5, 1, 0}) + c.address + bytes({0x1F, 0x90}));
        EXPECT_EQ(read_exact(*sock, 12), NO_AUTH + reply(0)) << c.host;
        sock->sendall("echo me");
        EXPECT_EQ(read_exact(*sock, 7), "echo me");
        sock->close();
    }
    auto seen = dial.seen();
    ASSERT_EQ(seen.size(), std::size(cases));
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], (HostPort{cases[i].host, 8080}));
}

TEST(SocksHandler, SilentClientTimesOutWithGeneralFailure) {
    FakeDial dial;
    HandlerHarness proxy(&handle_socks_client, dial.dialer(), 0.2);
    auto sock = connect_local(proxy.port());
    // The greeting is complete and gets its answer; the request never comes.
    sock->sendall(bytes({5, 1, 0}));
    EXPECT_EQ(recv_all(*sock), NO_AUTH + reply(1));
}
