/*
 * Lets the end-to-end tests push known bytes through a tunnel and notice loss, mix-ups and leaks.
 * Data comes from pattern, goes through a LocalProxy or WsSession to an EchoPeer or similar
 * destination, and is compared on return, directly or by sha256. WsE2E gives each test a new
 * service and token, and Resources compares thread and descriptor counts before and after.
 */
#pragma once

// What the end-to-end tests of the WebSocket tunnels share: byte patterns, an echo peer for
// many connections, and a fixture with the stand-in service in-process.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/proxy/local_proxy.h"
#include "client/proxy/loopback_peer.h"
#include "client/tunnel/per_connection.h"
#include "client/tunnel/session.h"
#include "support/stand_in.h"

namespace ws_e2e {

using client::proxy::LocalProxy;
using client::proxy::LocalProxyOptions;
using client::proxy::WS_USE_B64;
using client::proxy::WsEncoding;
using client::proxy::WsSession;
using proxy_test::TcpListener;
using proxy_test::TcpSocket;

// Byte i is i * 131 + i / 4093 + seed * 7919, cut to eight bits; with seed 3 the first byte is
// 23757 & 0xFF = 205. The middle term moves the 256-byte cycle on by one every 4093 bytes, so
// blocks that change places show up. Only the low eight bits of seed matter: 0 and 256 give the
// same data.
inline std::string pattern(std::size_t n, unsigned seed = 0) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 131 + i / 4093 + seed * 7919) & 0xFF);
    }
    return s;
}

// Returns the 32 raw digest bytes, not hex.
inline std::string sha256(std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
}

// Echoes every connection; a backlog deep enough for a thousand connects at once.
class EchoPeer {
  public:
    EchoPeer() : listener_("127.0.0.1", 0, 1024) {
        acceptor_ = std::thread([this] {
            while (!stop_) {
                std::shared_ptr<TcpSocket> sock;
                try {
                    // The short wait brings the loop back to stop_ regularly; an empty result and
                    // an exception both just lead to the next round.
                    sock = listener_.accept(0.05);
                } catch (...) {
                    continue;
                }
                if (!sock) continue;
                std::lock_guard lock(mutex_);
                // Shared with the worker, so that the destructor can close a socket the worker is
                // blocked on.
                open_.push_back(sock);
                workers_.emplace_back([sock] {
                    try {
                        proxy_test::echo_script()(*sock);
                    } catch (...) {
                    }
                    sock->close();
                });
            }
        });
    }
    ~EchoPeer() {
        stop_ = true;
        listener_.close();
        // After this join the lists no longer grow, so they are read without the lock. Closing the
        // sockets then wakes blocked workers, which must happen before they are joined.
        acceptor_.join();
        for (auto& s : open_) s->close();
        for (auto& w : workers_) w.join();
    }
    int port() const { return listener_.port(); }

  private:
    TcpListener listener_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::shared_ptr<TcpSocket>> open_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// Leaves out names that start with a dot and gives 0 for a directory that cannot be opened. For
// /proc/self/fd the count includes the descriptor opendir itself uses, equally in each reading.
inline int count_entries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// The process's threads and descriptors now; expect_back checks, after a while to settle,
// that a test left none of its own behind.
struct Resources {
    int threads = count_entries("/proc/self/task");
    int fds = count_entries("/proc/self/fd");
    void expect_back() const {
        // Waits at most 200 * 20 ms = 4 s. Fewer threads or descriptors than before are fine,
        // hence the comparisons with "at most".
        for (int i = 0; i < 200 && (count_entries("/proc/self/fd") > fds ||
                                    count_entries("/proc/self/task") > threads);
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_LE(count_entries("/proc/self/task"), threads);
        EXPECT_LE(count_entries("/proc/self/fd"), fds);
    }
};

// Exactly n bytes, or what came before the end.
inline std::string recv_exactly(client::proxy::StreamSocket& s, std::size_t n) {
    std::string out;
    out.reserve(n);
    char buf[65536];
    while (out.size() < n) {
        // Asks for no more than is missing, so later bytes stay in the socket for the next reader.
        const std::size_t got = s.recv(buf, std::min(sizeof buf, n - out.size()));
        if (got == 0) break;
        out.append(buf, got);
    }
    return out;
}

// Through the local SOCKS5 port to 127.0.0.1:dest_port, past the replies.
inline std::unique_ptr<TcpSocket> socks_connect(int socks_port, int dest_port) {
    auto s = TcpSocket::connect("127.0.0.1", socks_port, 5.0);
    s->settimeout(10.0);
    s->sendall(std::string("\x05\x01\x00", 3));
    // The explicit length is needed because the request contains zero bytes.
    std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    // High byte first: port 8080 is sent as 0x1F 0x90.
    req += static_cast<char>(dest_port >> 8);
    req += static_cast<char>(dest_port & 0xFF);
    const std::string greeting = recv_exactly(*s, 2);
    s->sendall(req);
    const std::string reply = greeting + recv_exactly(*s, 10);
    if (reply.size() != 12) throw client::proxy::ProxyError("SOCKS5 reply cut short");
    // Two bytes of greeting answer come first, so index 3 is the second byte of the CONNECT reply,
    // its result code.
    if (reply[3] != 0) throw client::proxy::ProxyError("SOCKS5 CONNECT refused");
    return s;
}

class WsE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        // The remembered encoding is global to the process and would otherwise carry over from an
        // earlier test.
        WS_USE_B64 = WsEncoding::unset;
        service_ = test_support::start_stand_in();
        token_ = service_->add_tunnel_token();
    }

    // Returns a proxy that is already started on ports chosen by the system. With a null session
    // it uses one tunnel per connection.
    std::unique_ptr<LocalProxy> make_proxy(std::shared_ptr<WsSession> session) {
        LocalProxyOptions o;
        o.socks_port = 0;
        o.http_port = 0;
        o.accept_poll = 0.05;
        o.client_timeout = 10.0;
        o.upstream_timeout = 5.0;
        o.stream_timeout = 5.0;
        auto p = std::make_unique<LocalProxy>("127.0.0.1", 1, "u", "p", service_->ws_url(), token_,
                                              std::move(session), o);
        p->start();
        EXPECT_EQ(p->error(), std::nullopt);
        return p;
    }

    std::unique_ptr<dev_service::Service> service_;
    std::string token_;
};

}  // namespace ws_e2e
