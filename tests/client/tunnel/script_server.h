#pragma once

// A scriptable WebSocket server for the tunnel tests: each accepted connection runs the
// script on a thread of its own, with blocking reads and writes.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ws_test {

struct Message {
    bool binary = false;
    std::string data;
};

class ScriptConn {
  public:
    virtual ~ScriptConn() = default;
    // The request target of the opening handshake, query included.
    virtual const std::string& target() const = 0;
    // None once the peer closed or the connection failed.
    virtual std::optional<Message> read() = 0;
    virtual bool write_text(std::string_view text) = 0;
    virtual bool write_binary(std::string_view bytes) = 0;
    // Closing handshake.
    virtual void close() = 0;
};

using Script = std::function<void(ScriptConn&)>;

struct TestCert {
    std::string cert_pem;
    std::string key_pem;
};
// A self-signed certificate whose subject alternative name is san ("IP:…" or "DNS:…").
TestCert make_test_cert(const std::string& san);

class ScriptServer {
  public:
    // With a certificate the server speaks wss.
    explicit ScriptServer(Script script, std::optional<TestCert> cert = std::nullopt);
    ~ScriptServer();
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    int port() const;
    std::string url(const std::string& path = "/tunnel") const;
    // Request targets in the order the handshakes arrived.
    std::vector<std::string> targets() const;
    int connections() const;
    // Connections whose script has not returned yet.
    int active() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Runs while_held on the calling thread while the hub thread is kept busy, so that items
// queued meanwhile reach a writer together.
void hold_hub(const std::function<void()>& while_held);

// A script that answers the first message with first_answer and then echoes every message.
Script echo_after(std::string first_answer);

}  // namespace ws_test
