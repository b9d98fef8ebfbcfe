#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/proxy/proxy_error.h"
#include "client/tunnel/connection.h"
#include "client/tunnel/queues.h"

namespace client::proxy {

// What one tunnel attempt shares between the caller, the bridge task on the hub and, once the
// tunnel is up, its endpoint.
struct TunnelState {
    explicit TunnelState(std::size_t write_high_water) : outbound(write_high_water) {}

    void add_error(ProxyError error);
    std::optional<ProxyError> first_error() const;
    // Ends the tunnel from the local side: received bytes are dropped, queued ones too.
    void shut() noexcept;

    WsEvent ready;  // up, ping answered, or failed
    std::atomic<bool> ping_ok{false};
    std::atomic<bool> closer{false};  // finished
    std::atomic<bool> end{false};     // the server takes half-closes; fixed once up
    ChunkQueue inbound;               // from the server, for the relay
    WsOutQueue outbound;              // for the server; an end item ends the writer

  private:
    mutable std::mutex mutex_;
    std::vector<ProxyError> errors_;
};

struct BridgeRequest {
    std::string connect_url;
    std::string host;  // destination
    int port = 0;
    double timeout = 15.0;
    bool ping_only = false;
    bool use_b64 = false;
    WsOptions options;
};

class WsBridge;

// Starts the bridge task on the hub: open the WebSocket, send the first message, wait for the
// acknowledgement, then pump bytes both ways until either side ends. Never throws: a failure
// is recorded in the state.
std::shared_ptr<WsBridge> submit_ws_bridge(BridgeRequest request,
                                           std::shared_ptr<TunnelState> state);
// Gives the attempt up; the WebSocket closes.
void cancel_ws_bridge(const std::shared_ptr<WsBridge>& bridge) noexcept;

}  // namespace client::proxy
