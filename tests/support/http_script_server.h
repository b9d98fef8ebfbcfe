#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/proxy/tcp_socket.h"

namespace test_support {

// One scripted answer.
struct ScriptedReply {
    ScriptedReply() = default;
    ScriptedReply(int status_, std::string body_,
                  std::vector<std::pair<std::string, std::string>> headers_ = {})
        : status(status_), body(std::move(body_)), headers(std::move(headers_)) {}

    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // beside Content-Length
    std::chrono::milliseconds delay_before_head{0};
    // Sends the first half of the body, waits this long, then sends the rest.
    std::chrono::milliseconds delay_mid_body{0};
    bool close_without_answer = false;
    std::string raw;  // when set, sent verbatim instead of a built answer
    // Runs on the server thread once the request has been read, before answering.
    std::function<void()> on_request;
};

struct RecordedRequest {
    std::string method;
    std::string path;                            // without the query
    std::string query;                           // raw, without "?"
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    bool has_header(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
};

// A small HTTP/1.1 server on 127.0.0.1 (ephemeral port) that answers each connection with the
// next scripted reply (the last one repeats) and records every request. One thread per
// connection; stop() (or the destructor) ends every delay at once and joins them all.
class HttpScriptServer {
  public:
    explicit HttpScriptServer(std::vector<ScriptedReply> script = {});
    ~HttpScriptServer();
    HttpScriptServer(const HttpScriptServer&) = delete;
    HttpScriptServer& operator=(const HttpScriptServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base() const;  // "http://127.0.0.1:<port>/api"

    void set_script(std::vector<ScriptedReply> script);
    // Requests for `path` (without the query) take their answers from this script instead, in
    // turn (the last one repeats), so other requests in between do not shift them.
    void route(const std::string& path, std::vector<ScriptedReply> script);
    std::vector<RecordedRequest> requests() const;
    // Stops listening, so later connections are refused; callable from a reply's on_request.
    void close_listener();
    void stop();

  private:
    void accept_loop();
    void serve(client::proxy::TcpSocket& sock, std::size_t index);
    ScriptedReply reply_for(std::size_t index, const std::string& path);
    bool sleep_for(std::chrono::milliseconds d);  // false when stopping

    client::proxy::TcpListener listener_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::vector<ScriptedReply> script_;
    struct Route {
        std::vector<ScriptedReply> script;
        std::size_t served = 0;
    };
    std::map<std::string, Route> routes_;
    std::vector<RecordedRequest> requests_;
    std::size_t accepted_ = 0;
    std::set<client::proxy::TcpSocket*> open_sockets_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// A port on 127.0.0.1 where nothing listens: connecting is refused.
std::uint16_t refused_port();

// A listening socket whose accept queue is full and never drained: a connect to it hangs until
// the client's connect time-out.
class StalledListener {
  public:
    StalledListener();
    ~StalledListener();
    StalledListener(const StalledListener&) = delete;
    StalledListener& operator=(const StalledListener&) = delete;
    std::uint16_t port() const { return port_; }

  private:
    client::proxy::TcpListener listener_;
    std::unique_ptr<client::proxy::TcpSocket> filler_;
    std::uint16_t port_ = 0;
};

}  // namespace test_support
