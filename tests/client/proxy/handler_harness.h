#pragma once

// Runs one of the local proxy's handlers behind a loopback listener, with a dialer the test
// controls, so the protocol handling is seen on real sockets without any upstream.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "client/proxy/dialer.h"
#include "client/proxy/http_handler.h"
#include "loopback_peer.h"

namespace proxy_test {

using client::proxy::HostPort;

// Dials 127.0.0.1:dest_port whatever the destination; dest_port 0 fails every dial.
struct FakeDial {
    int dest_port = 0;
    std::mutex mutex;
    std::vector<HostPort> calls;

    client::proxy::Dialer dialer() {
        return [this](const std::string& host,
                      int port) -> std::unique_ptr<client::proxy::StreamSocket> {
            {
                std::lock_guard lock(mutex);
                calls.push_back({host, port});
            }
            if (!dest_port) throw ProxyError("dial failed");
            return TcpSocket::connect("127.0.0.1", dest_port, 2.0);
        };
    }
    std::vector<HostPort> seen() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// Dials the destination itself on 127.0.0.1, whatever host was named.
inline client::proxy::Dialer direct_dialer() {
    return [](const std::string&, int port) -> std::unique_ptr<client::proxy::StreamSocket> {
        return TcpSocket::connect("127.0.0.1", port, 2.0);
    };
}

// Limits short enough for tests; the idle limit stays out of their way.
inline client::proxy::ConnectionLimits quick_limits(double handshake = 5.0) {
    return {.handshake = handshake, .idle = 30.0, .after_end = 1.0, .drain = 1.0};
}

class HandlerHarness {
  public:
    using Handler = void (*)(std::unique_ptr<client::proxy::StreamSocket>,
                             const client::proxy::Dialer&, const client::proxy::ConnectionLimits&,
                             client::proxy::Traffic*) noexcept;

    HandlerHarness(Handler handler, client::proxy::Dialer dial, double handshake = 5.0)
        : HandlerHarness(handler, std::move(dial), quick_limits(handshake)) {}
    HandlerHarness(Handler handler, client::proxy::Dialer dial,
                   client::proxy::ConnectionLimits limits)
        : handler_(handler),
          dial_(std::move(dial)),
          limits_(limits),
          listener_("127.0.0.1", 0, 16) {
        acceptor_ = std::thread([this] {
            accept_until(listener_, stop_, [this](std::unique_ptr<TcpSocket> sock) {
                ++accepted_;
                ++running_;
                std::thread([this, s = std::move(sock)]() mutable {
                    handler_(std::move(s), dial_, limits_, nullptr);
                    --running_;
                }).detach();
            });
        });
    }
    ~HandlerHarness() {
        stop_ = true;
        listener_.close();
        acceptor_.join();
        // Handlers end once their peers close; the tests close theirs first.
        for (int i = 0; i < 1000 && running_ > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int port() const { return listener_.port(); }
    int accepted() const { return accepted_; }
    int running() const { return running_; }

  private:
    Handler handler_;
    client::proxy::Dialer dial_;
    client::proxy::ConnectionLimits limits_;
    TcpListener listener_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0}, running_{0};
    std::thread acceptor_;
};

}  // namespace proxy_test
