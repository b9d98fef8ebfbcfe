// A browser's load through one session and the local SOCKS5 port: many idle keep-alive
// connections, a few bulk transfers and a steady trickle of new ones; and a program that
// stops reading a large download.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dev_service.h"
#include "e2e_support.h"

namespace client::proxy {
namespace {

using ws_e2e::EchoPeer;
using ws_e2e::pattern;
using ws_e2e::recv_exactly;
using ws_e2e::sha256;
using ws_e2e::socks_connect;
using ws_e2e::WsE2E;

// Keeps a record of the first failure of many threads.
struct Failures {
    std::mutex mutex;
    std::string first;
    int count = 0;
    void note(const std::string& what) {
        std::lock_guard lock(mutex);
        if (count++ == 0) first = what;
    }
};

TEST_F(WsE2E, BrowsingPatternThroughOneSession) {
    constexpr int IDLE = 200, BULK = 8;
    constexpr std::size_t BULK_BYTES = 4 << 20;
    EchoPeer echo;
    {
        // Starts what lives for the whole process (the hub, name look-up threads).
        WsSession warm(service_->ws_url(), token_);
        warm.start(5.0);
        warm.open_stream("127.0.0.1", echo.port())->close();
    }
    const ws_e2e::Resources before;
    auto session = std::make_shared<WsSession>(service_->ws_url(), token_);
    session->start(5.0);
    auto proxy = make_proxy(session);
    Failures failures;

    // Keep-alive connections that said hello once and now sit idle, reads pending both ways.
    std::vector<std::unique_ptr<proxy_test::TcpSocket>> idle;
    for (int i = 0; i < IDLE; ++i) {
        idle.push_back(socks_connect(proxy->socks_port(), echo.port()));
        const std::string hello = "hello " + std::to_string(i);
        idle.back()->sendall(hello);
        ASSERT_EQ(recv_exactly(*idle.back(), hello.size()), hello);
    }

    std::atomic<bool> bulk_done{false};
    std::vector<std::thread> bulk;
    for (int i = 0; i < BULK; ++i) {
        bulk.emplace_back([&, i] {
            try {
                auto s = socks_connect(proxy->socks_port(), echo.port());
                const std::string sent = pattern(BULK_BYTES, 100 + i);
                std::thread writer([&] {
                    for (std::size_t at = 0; at < sent.size(); at += 300000) {
                        s->sendall(std::string_view(sent).substr(at, 300000));
                    }
                });
                const std::string got = recv_exactly(*s, sent.size());
                writer.join();
                if (sha256(got) != sha256(sent)) {
                    failures.note("bulk " + std::to_string(i) + " read " +
                                  std::to_string(got.size()) + " bytes");
                }
            } catch (const std::exception& e) {
                failures.note(std::string("bulk: ") + e.what());
            }
        });
    }
    // New connections keep coming while the bulk moves: each is answered and echoes.
    int opened = 0;
    std::thread trickle([&] {
        for (int i = 0; !bulk_done || i < 20; ++i) {
            try {
                auto s = socks_connect(proxy->socks_port(), echo.port());
                const std::string sent = pattern(2000, 500 + i);
                s->sendall(sent);
                if (recv_exactly(*s, sent.size()) != sent) failures.note("trickle echo differs");
                ++opened;
            } catch (const std::exception& e) {
                failures.note(std::string("trickle: ") + e.what());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    for (auto& t : bulk) t.join();
    bulk_done = true;
    trickle.join();
    EXPECT_EQ(failures.count, 0) << failures.first;
    EXPECT_GE(opened, 20);

    // The idle ones still work after the load, then close.
    for (int i = 0; i < IDLE; ++i) {
        const std::string again = "again " + std::to_string(i);
        idle[i]->sendall(again);
        EXPECT_EQ(recv_exactly(*idle[i], again.size()), again) << i;
    }
    // Stopping ends every stream, the idle ones included, and their relays with them.
    proxy->stop();
    session->stop();
    idle.clear();
    for (int i = 0; i < 300 && session->stream_entries() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(session->stream_entries(), 0u);
    proxy.reset();
    session.reset();
    for (int i = 0; i < 200 && service_->open_tunnel_streams() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(service_->open_tunnel_streams(), 0);
    before.expect_back();
}

// A program that stops reading a large download, with a service that offers no credit: what
// waits for it stays within the session's budget, the session is not given up meanwhile, and
// once the program has read nothing for the stuck limit its stream is reset and the others
// move again.
TEST_F(WsE2E, AProgramThatStopsReadingStaysWithinBudget) {
    dev_service::Faults plain;
    plain.session_plain = true;
    service_->set_faults(plain);
    proxy_test::LoopbackPeer source([](proxy_test::TcpSocket& s) {
        const std::string block(1 << 20, 'd');
        for (int i = 0; i < 256; ++i) s.sendall(block);
    });
    EchoPeer echo;
    WsOptions o;
    o.session_recv_budget = 2 << 20;
    o.stream_recv_budget = 1 << 20;
    o.stuck_after = 1.5;
    // Shorter than the stall: a reading paused for the local side is no silence of the peer.
    o.idle_timeout = 1.0;
    WsSession session(service_->ws_url(), token_, o);
    session.start(5.0);
    auto stuck = session.open_stream("127.0.0.1", source.port());
    char first[1];
    ASSERT_EQ(stuck->recv(first, 1), 1u);
    std::size_t most = 0;
    for (int i = 0; i < 50; ++i) {
        most = std::max(most, session.received_unread());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The budget and at most one message past it.
    EXPECT_GE(most, std::size_t{1} << 20);
    EXPECT_LE(most, (std::size_t{2} << 20) + o.max_message);
    EXPECT_FALSE(session.over());

    // Within the limit and a check period of it, the stuck stream is closed, and the rest of
    // the session works again.
    for (int i = 0; i < 800 && session.stream_entries() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(session.stream_entries(), 0u);
    // At most the rest of the chunk it had begun to read, then the break.
    std::size_t rest = 0;
    char buf[65536];
    EXPECT_THROW(while (std::size_t n = stuck->recv(buf, sizeof buf)) rest += n, ProxyError);
    EXPECT_LE(rest, o.max_message);
    EXPECT_FALSE(session.over());
    EXPECT_EQ(session.received_unread(), 0u);
    auto other = session.open_stream("127.0.0.1", echo.port());
    other->sendall("still here");
    EXPECT_EQ(recv_exactly(*other, 10), "still here");
    other->close();
    stuck->close();
    session.stop();
}

}  // namespace
}  // namespace client::proxy
