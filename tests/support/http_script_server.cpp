/*
 * Plays a scripted HTTP peer over real loopback sockets. One thread accepts connections and gives
 * each a worker, which reads one request, records it, picks a reply and sends it, with optional
 * delays or a drop. A single mutex guards the scripts, the recorded requests, the open sockets and
 * the stop flag, and a condition variable cuts delays short. Shutdown depends on its order: flag,
 * listener, accept thread, open sockets, then workers.
 */
#include "support/http_script_server.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace test_support {
namespace {

using client::proxy::TcpListener;
using client::proxy::TcpSocket;

bool send_all(TcpSocket& sock, const std::string& data) {
    try {
        sock.sendall(data);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Up to `max` bytes; 0 once the peer closed or the socket failed.
std::size_t recv_some(TcpSocket& sock, char* buf, std::size_t max) {
    try {
        return sock.recv(buf, max);
    } catch (const std::exception&) {
        return 0;
    }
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
bool read_request(TcpSocket& sock, RecordedRequest& out) {
    std::string data;
    char buf[4096];
    std::size_t head_end;
    // The blank line may be split across two reads, so the search runs over everything received so
    // far.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const std::size_t n = recv_some(sock, buf, sizeof buf);
        if (n == 0 || data.size() > (1 << 20)) return false;
        data.append(buf, n);
    }
    const std::string head = data.substr(0, head_end);
    // The last read may already have brought part of the body along with the head.
    std::string body = data.substr(head_end + 4);

    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto sp1 = request_line.find(' ');
    // Without a first space, sp1 + 1 wraps round to 0 and this search fails as well, so the check
    // below catches both.
    const auto sp2 = request_line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    out.method = request_line.substr(0, sp1);
    const std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto q = target.find('?');
    // "/api/x?a=1" gives the path "/api/x" and the query "a=1"; without a "?" q is npos and substr
    // takes the whole target.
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
        // A value that is not a number throws here; the worker's catch-all then ends the
        // connection without recording the request.
        length = std::stoul(it->second);
    }
    while (body.size() < length) {
        const std::size_t n = recv_some(sock, buf, sizeof buf);
        if (n == 0) return false;
        body.append(buf, n);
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

HttpScriptServer::HttpScriptServer(std::vector<ScriptedReply> script)
    : listener_("127.0.0.1", 0, 64),
      port_(static_cast<std::uint16_t>(listener_.port())),
      script_(std::move(script)) {
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpScriptServer::~HttpScriptServer() { stop(); }

std::string HttpScriptServer::base() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api";
}

void HttpScriptServer::set_script(std::vector<ScriptedReply> script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
    // Numbering restarts, so the next connection accepted gets the first reply of the new script.
    // Recorded requests and routes stay.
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
    // Only the accept thread adds workers, so once it has been joined the list can be walked
    // without the lock.
    if (acceptor_.joinable()) acceptor_.join();
    {
        // Wakes workers still waiting for a request.
        std::lock_guard lock(mutex_);
        // A worker removes its socket from the set under this same lock while still owning it, so
        // the pointers found here are alive.
        for (TcpSocket* sock : open_sockets_) sock->close();
    }
    // The lock must be released by now: each worker takes it once more on its way out, and joining
    // while holding it would deadlock.
    for (auto& w : workers_) {
        if (w.joinable()) w.join();
    }
}

void HttpScriptServer::close_listener() { listener_.close(); }

bool HttpScriptServer::sleep_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    // wait_for returns the predicate's value, so true means the full delay passed. A zero delay
    // returns at once, yet still reports a stop.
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
        // The count rises on each use while the index is capped: a script of two replies serves 0,
        // 1, 1 and so on.
        return r.script[std::min(r.served++, r.script.size() - 1)];
    }
    if (script_.empty()) return ScriptedReply{200, "{}"};
    // The index is the connection's number in order of acceptance, so connections answered by a
    // route use up numbers here too.
    return script_[std::min(index, script_.size() - 1)];
}

void HttpScriptServer::accept_loop() {
    for (;;) {
        std::shared_ptr<TcpSocket> sock;
        try {
            sock = listener_.accept(1.0);
        } catch (const std::exception&) {
            return;  // close_listener() or stop()
        }
        if (!sock) continue;
        sock->settimeout(5.0);  // a silent client must not hold a worker for ever
        std::lock_guard lock(mutex_);
        // Tested under the lock that stop() sets the flag with, so no worker starts once stopping
        // has begun.
        if (stopping_) return;
        const std::size_t index = accepted_++;
        open_sockets_.insert(sock.get());
        workers_.emplace_back([this, sock, index] {
            // An exception leaving a thread function would terminate the whole test process.
            try {
                serve(*sock, index);
            } catch (...) {
                // A broken exchange only ends this connection.
            }
            std::lock_guard lock(mutex_);
            open_sockets_.erase(sock.get());
            // Closed while the lock is held, so this cannot run at the same time as the close in
            // stop().
            sock->close();
        });
    }
}

void HttpScriptServer::serve(TcpSocket& sock, std::size_t index) {
    RecordedRequest request;
    if (!read_request(sock, request)) return;
    {
        std::lock_guard lock(mutex_);
        // Recorded before any answer goes out, so a client that has its reply will find its
        // request in requests().
        requests_.push_back(request);
    }
    const ScriptedReply reply = reply_for(index, request.path);
    // Runs without the lock held, so the callback may itself call methods that take it, such as
    // set_script().
    if (reply.on_request) reply.on_request();
    if (reply.close_without_answer) return;
    if (!sleep_for(reply.delay_before_head)) return;
    if (!reply.raw.empty()) {
        send_all(sock, reply.raw);
        return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                       "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                       "\r\nConnection: close\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    // With a mid-body delay a body of 5 bytes goes out as 2 and then 3; without one, half is the
    // full size and the second send is skipped.
    const std::size_t half =
        reply.delay_mid_body.count() > 0 ? reply.body.size() / 2 : reply.body.size();
    if (!send_all(sock, head + reply.body.substr(0, half))) return;
    if (half < reply.body.size()) {
        if (!sleep_for(reply.delay_mid_body)) return;
        send_all(sock, reply.body.substr(half));
    }
    sock.shutdown_write();
}

std::uint16_t refused_port() {
    TcpListener listener("127.0.0.1", 0, 1);
    return static_cast<std::uint16_t>(listener.port());
}

// With a backlog of 0 one finished connection fills the accept queue; later SYNs are dropped.
StalledListener::StalledListener()
    : listener_("127.0.0.1", 0, 0),
      filler_(TcpSocket::connect("127.0.0.1", listener_.port(), 5.0)),
      port_(static_cast<std::uint16_t>(listener_.port())) {}

StalledListener::~StalledListener() {
    filler_->close();
    listener_.close();
}

}  // namespace test_support
