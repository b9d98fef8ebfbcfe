#pragma once

#include "dev_service.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dev_service_test {

// Options for an in-process service on ephemeral loopback ports, with cheap password hashing.
dev_service::Options test_options();

// A program started with its stdout (and, if asked, its stderr) on a pipe; the caller reads
// `out`, closes it and waits for `pid`.
struct Spawned {
    pid_t pid = -1;
    int out = -1;
};
// Looks the program up on PATH unless it names a path; throws when it cannot start it.
Spawned spawn_piped(const std::string& program, std::vector<std::string> args, bool with_stderr);

// Runs the real curl program with these arguments (plus -s).
struct CurlResult {
    int exit_code = -1;
    std::string out;
};
CurlResult run_curl(const std::vector<std::string>& args);

// One direct HTTP exchange through curl: status and body.
struct HttpResult {
    int status = 0;
    std::string body;
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};
HttpResult http(const std::string& method, const std::string& url, const std::string& body = "",
                const std::string& token = "");

// Logs in (or registers first) and returns the token.
std::string login(dev_service::Service& service, const std::string& email,
                  const std::string& device_id, const std::string& revoke = "");
nlohmann::json login_body(const std::string& email, const std::string& password,
                          const std::string& device_id, const std::string& revoke = "");

// A loopback TCP server that echoes every byte until the peer half-closes.
class EchoServer {
  public:
    explicit EchoServer(const std::string& address = "127.0.0.1");
    ~EchoServer();
    std::uint16_t port() const;
    int accepted() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 with nothing listening (bound, then closed).
std::uint16_t closed_port();

}  // namespace dev_service_test
