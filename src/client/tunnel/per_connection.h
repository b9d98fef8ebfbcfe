#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "client/proxy/stream_socket.h"
#include "client/tunnel/connection.h"
#include "client/tunnel/queues.h"

namespace client::proxy {

struct TunnelState;

// The encoding that last worked, for every thread of the process. The proxy manager resets it
// at the start of each connect.
enum class WsEncoding : int { unset, plain, b64 };
extern std::atomic<WsEncoding> WS_USE_B64;

// One proxied connection carried by a WebSocket of its own: plain binary messages or base64
// JSON, tried in the order WS_USE_B64 suggests. Throws ProxyError.
std::unique_ptr<StreamSocket> open_ws_tunnel(const std::string& ws_url, const std::string& token,
                                             const std::string& host, int port,
                                             double timeout = 15.0, const WsOptions& options = {});

// Checks the tunnel server and the token with a ping, twice at most. Throws ProxyError.
void probe_ws_upstream(const std::string& ws_url, const std::string& token, double timeout = 20.0,
                       const WsOptions& options = {});

// The relay's end of a tunnel. Writes are queued for the hub (waiting only while the write
// high-water mark is reached); reads take what the hub received. With a server that takes
// "end", shutdown_write passes the half-close on; otherwise the WebSocket ends as a whole at
// close.
class WsStreamSocket : public StreamSocket {
  public:
    WsStreamSocket(std::shared_ptr<TunnelState> state, std::optional<double> timeout);
    ~WsStreamSocket() override;

    // Throws once the tunnel has ended: those bytes could not be delivered.
    void sendall(std::string_view data) override;
    // 0 at the peer's end of stream or after the local close.
    std::size_t recv(char* buf, std::size_t max) override;
    // Queued bytes still go out, then the WebSocket closes; unread bytes are dropped.
    void close() noexcept override;
    void settimeout(std::optional<double> seconds) override { timeout_.set(seconds); }
    void shutdown_write() noexcept override;
    bool half_close_reaches_peer() const noexcept override;
    bool forward_to(StreamSocket& to, Meter& meter) override;
    bool fill_from(StreamSocket& from, Meter& meter) override;

  private:
    std::shared_ptr<TunnelState> state_;
    TimeoutSetting timeout_;
    ChunkReader reader_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> write_ended_{false};
};

}  // namespace client::proxy
