#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/proxy/proxy_error.h"
#include "client/tunnel/bytes.h"

namespace client::proxy {

// Settings shared by every WebSocket of the client; tests shorten the waits.
struct WsOptions {
    std::size_t max_message = 4194304;       // incoming message cap
    std::size_t write_high_water = 1048576;  // senders wait while this much is queued
    // A tunnel stops reading the WebSocket while this much waits for the relay.
    std::size_t read_high_water = 8388608;
    // A session whose server takes no credit stops reading its WebSocket while this much waits
    // for the relays of all its streams together. While it is full, a stream holding more than
    // an equal share whose program has read nothing for stuck_after seconds is reset.
    std::size_t session_recv_budget = 16777216;
    std::size_t stream_recv_budget = 4194304;
    double stuck_after = 1.0;
    // The window a session asks its server to keep for each stream, topped up as the stream's
    // program reads; 0: ask for none.
    std::size_t stream_window = 524288;
    // The peer counts as alive while bytes arrive or writes complete, and while the reading
    // waits for the local side. Silent for half of this: a ping; silent for all of it, or a
    // write without progress for all of it: the peer is gone. 0: never.
    double idle_timeout = 60.0;
    // Outgoing bytes are masked through a buffer of this size, kept per WebSocket.
    std::size_t frame_buffer = 65536;
    double read_wait = 30.0;   // an endpoint's time-out until settimeout sets another
    double ready_grace = 5.0;  // callers wait this much beyond the time-out for the set-up
    std::string extra_ca_pem;  // certificates trusted for wss besides the system store
};

using WsError = std::optional<ProxyError>;

// The most payload bytes one data message may carry so that it stays within max_message:
// base64 JSON grows by a third plus its keys.
std::size_t max_payload(const WsOptions& options, bool b64);

// One client WebSocket on the hub. Only the two translation units behind this interface see
// Beast. Bound to its strand: call every method except post there; every callback runs there.
class WsConnection {
  public:
    using Done = std::function<void(WsError)>;
    using Received = std::function<void(WsError, bool binary, WsBytes data)>;

    virtual ~WsConnection() = default;

    // Runs fn on the strand; from any thread.
    virtual void post(std::function<void()> fn) = 0;
    // Resolve, connect, TLS for wss and the opening handshake, all within the time-out.
    virtual void open(Done done) = 0;
    // One whole message. With timeout > 0 the wait is limited: when it runs out the connection
    // is dropped and the error is a time-out.
    virtual void read(Received done, double timeout = 0) = 0;
    // One message made of the parts in order; they stay alive until done. One write at a time.
    virtual void write(bool binary, std::vector<std::string_view> parts, Done done) = 0;
    // The last read ended with the peer's closing handshake: a clean end, not a lost link.
    virtual bool closed_by_peer() const noexcept = 0;
    // A ping now, to learn whether the peer is still there (a new network leaves the old one's
    // connections dead without a word): done without an error once anything arrives after it,
    // or while the reading waits for the local side and cannot tell; with a time-out after
    // `seconds` of silence, and the connection is then dropped as a lost peer.
    virtual void ping(double seconds, Done done) = 0;
    // Runs tick on the strand every `seconds` until the connection is closed.
    virtual void every(double seconds, std::function<void()> tick) = 0;
    // Closing handshake within the time-out, then the socket goes; pending operations end with
    // an error. Calling it again does nothing.
    virtual void close() noexcept = 0;
};

// A connection to connect_url (ws:// or wss://), not yet open. Throws ProxyError.
std::shared_ptr<WsConnection> make_ws_connection(const std::string& connect_url, double timeout,
                                                 const WsOptions& options);

}  // namespace client::proxy
