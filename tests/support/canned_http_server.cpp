/*
 * A background thread polls a loopback listener, accepts a connection, answers one request on it
 * and closes it before taking the next. The request head is stored under the mutex and its target
 * goes to the handler, which runs on that thread without the lock. The atomic stop flag ends the
 * loops, so waits are short slices instead of blocking calls.
 */
#include "support/canned_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace test_support {

CannedHttpServer::CannedHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    // The port stays 0 here, so bind picks a free one and getsockname writes it back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("bind/listen failed");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket listens and port_ is set. Clients that connect before the
    // first poll wait in the backlog.
    thread_ = std::thread([this] { run(); });
}

CannedHttpServer::~CannedHttpServer() {
    // The flag must come before the join, or run() would not end; the descriptor is closed after
    // it because the thread still polls it until then.
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
}

std::string CannedHttpServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> CannedHttpServer::heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
}

void CannedHttpServer::run() noexcept {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        try {
            serve(fd);
        } catch (...) {
            // A broken test connection only fails the test that made it.
        }
        ::close(fd);
    }
}

void CannedHttpServer::serve(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        head.append(buf, static_cast<size_t>(n));
    }
    // Drops the blank line and any body bytes that arrived with the head.
    head = head.substr(0, head.find("\r\n\r\n"));
    {
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
    }
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so substr(4, 2) yields "/a".
    const Answer answer = handler_(head.substr(sp1 + 1, sp2 - sp1 - 1));
    // Keeps the connection open and occupies the serving thread, so later connections wait until
    // the destructor sets stop_.
    if (answer.stall) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " Canned\r\n";
    for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
    out +=
        "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += answer.body;
    size_t sent = 0;
    while (sent < out.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that has
        // hung up into an error return instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

}  // namespace test_support
