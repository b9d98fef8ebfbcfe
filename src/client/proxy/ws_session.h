#pragma once

#include <memory>
#include <string>

#include "client/proxy/stream_socket.h"

namespace client::proxy {

// Every proxied connection as a stream of one multiplexed WebSocket.
class WsSession {
  public:
    WsSession(std::string ws_url, std::string token);
    ~WsSession();
    WsSession(const WsSession&) = delete;
    WsSession& operator=(const WsSession&) = delete;

    // Throws ProxyError when the session cannot be set up.
    void start(double timeout = 20.0);
    void stop() noexcept;
    // Throws ProxyError when the server refuses the stream or does not answer in time.
    std::unique_ptr<StreamSocket> open_stream(const std::string& host, int port,
                                              double timeout = 20.0);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace client::proxy
