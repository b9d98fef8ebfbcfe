#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace dev_service_test {

// A small blocking WebSocket client for the tunnel endpoint; reads give up after a few seconds.
class WsClient {
  public:
    WsClient(std::uint16_t port, const std::string& token, const std::string& path = "/tunnel");
    ~WsClient();

    void send_text(const std::string& text);
    void send_json(const nlohmann::json& msg) { send_text(msg.dump()); }
    void send_binary(const std::string& bytes);
    // Binary frame of the session mode: 4-byte big-endian id, then the bytes.
    void send_frame(std::uint32_t id, const std::string& bytes);

    struct Message {
        bool closed = false;  // the server closed (or the read failed)
        bool binary = false;
        std::string data;
    };
    Message read();
    // The next text message as JSON (discarded JSON when closed or binary).
    nlohmann::json read_json();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string frame_payload(const std::string& frame, std::uint32_t& id);

bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace dev_service_test
