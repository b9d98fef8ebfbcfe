/*
 * Runs TcpSocket and TcpListener over loopback to pin down how a blocked read ends, how a time-out
 * differs from other errors, and which texts failed binds and connects carry. The peers are small
 * scripts on the far side of a LoopbackPeer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "client/proxy/proxy_error.h"
#include "client/proxy/proxy_texts.h"
#include "client/proxy/tcp_socket.h"
#include "loopback_peer.h"
#include "support/system_texts.h"

using namespace client::proxy;
using namespace proxy_test;
using namespace std::chrono_literals;

TEST(TcpSocket, CloseFromAnotherThreadWakesBlockedRecv) {
    LoopbackPeer silent([](TcpSocket& s) { recv_all(s); });
    auto sock = connect_local(silent.port());
    // Without a time limit the read cannot end by itself, so its return is due to close().
    sock->settimeout(std::nullopt);
    auto reader = std::async(std::launch::async, [&] {
        char buf[16];
        try {
            return sock->recv(buf, sizeof buf);
        } catch (const ProxyError&) {
            // An error and an orderly end both count as woken.
            return std::size_t{0};
        }
    });
    // Gives the reader time to block in recv before the close.
    std::this_thread::sleep_for(50ms);
    sock->close();
    ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(reader.get(), 0u);
    sock->close();  // again: harmless
    EXPECT_THROW(sock->sendall("x"), ProxyError);
}

TEST(TcpSocket, ReadTimeoutCarriesMarkAndHalfCloseKeepsOtherWay) {
    LoopbackPeer peer([](TcpSocket& s) {
        std::string got = recv_all(s);  // until our half-close
        s.sendall("got:" + got);
    });
    auto sock = connect_local(peer.port());
    sock->settimeout(0.1);
    char buf[16];
    try {
        sock->recv(buf, sizeof buf);
        FAIL() << "no time-out";
    } catch (const ProxyError& e) {
        EXPECT_TRUE(e.timeout_mark());
        EXPECT_STREQ(e.what(), "timed out");
    }
    // The socket stays usable after a time-out; the longer limit leaves the peer time to answer.
    sock->settimeout(5.0);
    sock->sendall("abc");
    // The peer's recv_all returns at this end, while our reading side must still deliver its
    // answer.
    sock->shutdown_write();
    EXPECT_EQ(recv_all(*sock), "got:abc");
}

TEST(TcpSocket, ConnectFailuresAndTakenPort) {
    TcpListener taken("127.0.0.1", 0, 4);
    try {
        TcpListener second("127.0.0.1", taken.port(), 4);
        FAIL() << "bound twice";
    } catch (const ProxyError& e) {
        EXPECT_EQ(e.what(), port_taken_text(taken.port()));
    }
    const int free_port = closed_port();
    try {
        TcpSocket::connect("127.0.0.1", free_port, 2.0);
        FAIL() << "connected to a closed port";
    } catch (const ProxyError& e) {
        EXPECT_EQ(e.what(), test_support::connection_refused_text());
        EXPECT_FALSE(e.timeout_mark());
    }
    // Ports end at 65535.
    EXPECT_THROW(TcpSocket::connect("127.0.0.1", 70000, 1.0), ProxyError);
}
