#include "support/http_script_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace test_support {
namespace {

int listen_loopback(int backlog, std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, backlog) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

bool send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Reads one request; false when the client went away first.
bool read_request(int fd, RecordedRequest& out) {
    std::string data;
    char buf[4096];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0 || data.size() > (1 << 20)) return false;
        data.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head = data.substr(0, head_end);
    std::string body = data.substr(head_end + 4);

    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    out.method = request_line.substr(0, sp1);
    const std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto q = target.find('?');
    out.path = target.substr(0, q);
    out.query = q == std::string::npos ? "" : target.substr(q + 1);

    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        std::size_t next = head.find("\r\n", pos);
        if (next == std::string::npos) next = head.size();
        const std::string line = head.substr(pos, next - pos);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            out.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
        }
        pos = next + 2;
    }
    std::size_t length = 0;
    if (auto it = out.headers.find("content-length"); it != out.headers.end()) {
        length = std::stoul(it->second);
    }
    while (body.size() < length) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        body.append(buf, static_cast<std::size_t>(n));
    }
    out.body = body.substr(0, length);
    return true;
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 409:
            return "Conflict";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        default:
            return "Status";
    }
}

}  // namespace

HttpScriptServer::HttpScriptServer(std::vector<ScriptedReply> script) : script_(std::move(script)) {
    listen_fd_ = listen_loopback(64, port_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpScriptServer::~HttpScriptServer() { stop(); }

std::string HttpScriptServer::base() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api";
}

void HttpScriptServer::set_script(std::vector<ScriptedReply> script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
    accepted_ = 0;
}

std::vector<RecordedRequest> HttpScriptServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void HttpScriptServer::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    stop_cv_.notify_all();
    close_listener();
    if (acceptor_.joinable()) acceptor_.join();
    {
        // Wakes workers still waiting for a request.
        std::lock_guard lock(mutex_);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    ::close(listen_fd_);
    for (auto& w : workers_) {
        if (w.joinable()) w.join();
    }
}

void HttpScriptServer::close_listener() { ::shutdown(listen_fd_, SHUT_RDWR); }

bool HttpScriptServer::sleep_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void HttpScriptServer::route(const std::string& path, std::vector<ScriptedReply> script) {
    std::lock_guard lock(mutex_);
    routes_[path] = Route{std::move(script), 0};
}

ScriptedReply HttpScriptServer::reply_for(std::size_t index, const std::string& path) {
    std::lock_guard lock(mutex_);
    if (auto it = routes_.find(path); it != routes_.end() && !it->second.script.empty()) {
        Route& r = it->second;
        return r.script[std::min(r.served++, r.script.size() - 1)];
    }
    if (script_.empty()) return ScriptedReply{200, "{}"};
    return script_[std::min(index, script_.size() - 1)];
}

void HttpScriptServer::accept_loop() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // close_listener() or stop()
        }
        timeval tv{5, 0};  // a silent client must not hold a worker for ever
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        const std::size_t index = accepted_++;
        open_fds_.insert(fd);
        workers_.emplace_back([this, fd, index] {
            try {
                serve(fd, index);
            } catch (...) {
                // A broken exchange only ends this connection.
            }
            std::lock_guard lock(mutex_);
            open_fds_.erase(fd);
            ::close(fd);
        });
    }
}

void HttpScriptServer::serve(int fd, std::size_t index) {
    RecordedRequest request;
    if (!read_request(fd, request)) return;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    const ScriptedReply reply = reply_for(index, request.path);
    if (reply.on_request) reply.on_request();
    if (reply.close_without_answer) return;
    if (!sleep_for(reply.delay_before_head)) return;
    if (!reply.raw.empty()) {
        send_all(fd, reply.raw);
        return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                       "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                       "\r\nConnection: close\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    const std::size_t half =
        reply.delay_mid_body.count() > 0 ? reply.body.size() / 2 : reply.body.size();
    if (!send_all(fd, head + reply.body.substr(0, half))) return;
    if (half < reply.body.size()) {
        if (!sleep_for(reply.delay_mid_body)) return;
        send_all(fd, reply.body.substr(half));
    }
    ::shutdown(fd, SHUT_WR);
}

std::uint16_t refused_port() {
    std::uint16_t port = 0;
    int fd = listen_loopback(1, port);
    ::close(fd);
    return port;
}

StalledListener::StalledListener() {
    listen_fd_ = listen_loopback(0, port_);
    // With a backlog of 0 one finished connection fills the accept queue; later SYNs are dropped.
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    if (filler < 0 || ::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (filler >= 0) ::close(filler);
        ::close(listen_fd_);
        throw std::runtime_error("cannot fill the accept queue");
    }
    fillers_.push_back(filler);
}

StalledListener::~StalledListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(listen_fd_);
}

}  // namespace test_support
