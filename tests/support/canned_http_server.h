#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// A loopback HTTP/1.1 server on an ephemeral port that answers each request from a handler,
// one connection at a time, and remembers every request head it read.
class CannedHttpServer {
  public:
    struct Answer {
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        bool stall = false;  // accept and read, then never answer
    };
    using Handler = std::function<Answer(const std::string& target)>;

    explicit CannedHttpServer(Handler handler);
    ~CannedHttpServer();
    CannedHttpServer(const CannedHttpServer&) = delete;
    CannedHttpServer& operator=(const CannedHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base() const;                // "http://127.0.0.1:<port>"
    std::vector<std::string> heads() const;  // request heads, request line first

  private:
    void run() noexcept;
    void serve(int fd);

    Handler handler_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
    std::thread thread_;
};

}  // namespace test_support
