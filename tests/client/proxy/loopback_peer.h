#pragma once

// Small loopback peers for the proxy tests: a listener that runs a script per connection,
// and helpers to talk to a port.

#include <atomic>
#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/proxy/proxy_error.h"
#include "client/proxy/socks5_client.h"
#include "client/proxy/tcp_socket.h"
#include "support/shell_command.h"

namespace proxy_test {

using client::proxy::ProxyError;
using client::proxy::TcpListener;
using client::proxy::TcpSocket;

// Accepts until stop is set, polling so that it is seen, and hands each connection on. A
// connection that cannot be handed on (no thread to be had) is dropped, never the loop.
inline void accept_until(TcpListener& listener, const std::atomic<bool>& stop,
                         const std::function<void(std::unique_ptr<TcpSocket>)>& on_accept) {
    while (!stop) {
        try {
            if (auto sock = listener.accept(0.05)) on_accept(std::move(sock));
        } catch (...) {
        }
    }
}

// Accepts on 127.0.0.1 (any free port) and runs the script on each connection, each on a
// thread of its own. Failures inside a script end only that connection.
class LoopbackPeer {
  public:
    using Script = std::function<void(TcpSocket&)>;

    explicit LoopbackPeer(Script script)
        : script_(std::move(script)), listener_("127.0.0.1", 0, 64) {
        acceptor_ = std::thread([this] {
            accept_until(listener_, stop_, [this](std::unique_ptr<TcpSocket> sock) {
                ++connections_;
                std::shared_ptr<TcpSocket> shared(std::move(sock));
                std::lock_guard lock(mutex_);
                open_.push_back(shared);
                workers_.emplace_back([this, shared] {
                    try {
                        shared->settimeout(10.0);
                        script_(*shared);
                    } catch (...) {
                    }
                    shared->close();
                });
            });
        });
    }
    ~LoopbackPeer() {
        stop_ = true;
        listener_.close();
        acceptor_.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(mutex_);
            for (auto& s : open_) s->close();
            workers.swap(workers_);
        }
        for (auto& w : workers) w.join();
    }
    int port() const { return listener_.port(); }
    int connections() const { return connections_; }

  private:
    Script script_;
    TcpListener listener_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::vector<std::shared_ptr<TcpSocket>> open_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// A port on 127.0.0.1 with nothing listening (bound, then closed).
inline int closed_port() {
    TcpListener probe("127.0.0.1", 0, 1);
    return probe.port();
}

inline std::unique_ptr<TcpSocket> connect_local(int port, double timeout = 5.0) {
    auto sock = TcpSocket::connect("127.0.0.1", port, timeout);
    sock->settimeout(timeout);
    return sock;
}

// Everything until the peer closes (or the time-out ends the wait).
inline std::string recv_all(client::proxy::StreamSocket& sock) {
    std::string out;
    char buf[65536];
    try {
        for (;;) {
            std::size_t n = sock.recv(buf, sizeof buf);
            if (n == 0) break;
            out.append(buf, n);
        }
    } catch (const ProxyError&) {
    }
    return out;
}

// Sends the bytes to 127.0.0.1:port, half-closes when asked, and reads until the peer closes.
inline std::string exchange(int port, const std::string& sent, bool half_close) {
    auto sock = connect_local(port);
    sock->sendall(sent);
    if (half_close) sock->shutdown_write();
    return recv_all(*sock);
}

inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// A server that echoes every byte back.
inline LoopbackPeer::Script echo_script() {
    return [](TcpSocket& s) {
        char buf[65536];
        for (;;) {
            std::size_t n = s.recv(buf, sizeof buf);
            if (n == 0) return;
            s.sendall(std::string_view(buf, n));
        }
    };
}

// An HTTP/1.1 server that keeps connections open unless asked to close; every answer names
// the server and the path, so a request that reached the wrong server shows.
inline LoopbackPeer::Script keep_alive_server(std::string name) {
    return [name](TcpSocket& s) {
        std::string pending;
        char buf[4096];
        for (;;) {
            std::size_t end;
            while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
                std::size_t n = s.recv(buf, sizeof buf);
                if (n == 0) return;
                pending.append(buf, n);
            }
            std::string head = pending.substr(0, end);
            pending.erase(0, end + 4);
            std::string lower = head;
            for (auto& ch : lower)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            bool close = lower.find("\r\nconnection: close") != std::string::npos;
            auto sp = head.find(' ');
            std::string body =
                name + ":" + head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1) + "\n";
            s.sendall("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                      (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + body);
            if (close) return;
        }
    };
}

using test_support::CommandResult;

// Runs a shell command and captures its standard output.
inline CommandResult run_command(const std::string& command) {
    return test_support::run_shell_command(command);
}

}  // namespace proxy_test
