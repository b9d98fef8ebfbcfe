#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "client/proxy/stream_socket.h"
#include "client/tunnel/connection.h"
#include "client/tunnel/queues.h"

namespace client::proxy {

struct SessionCore;
struct StreamEntry;

// Every proxied connection as a numbered stream of one multiplexed WebSocket. start and stop
// belong to the proxy manager's thread; open_stream, send_stream and close_stream may be called
// from any number of handler and relay threads.
class WsSession {
  public:
    WsSession(std::string ws_url, std::string token, WsOptions options = {});
    ~WsSession();
    WsSession(const WsSession&) = delete;
    WsSession& operator=(const WsSession&) = delete;

    // Binary attempt, then base64. Throws ProxyError when the session cannot be set up; on
    // success WS_USE_B64 holds the session's encoding.
    void start(double timeout = 20.0);
    // Ends the session and every stream. Calling it again does nothing.
    void stop() noexcept;
    // Throws ProxyError when the server refuses the stream, does not answer within the
    // time-out, or the session is over.
    std::unique_ptr<StreamSocket> open_stream(const std::string& host, int port,
                                              double timeout = 20.0);
    void send_stream(std::uint32_t id, std::string_view data);
    void close_stream(std::uint32_t id) noexcept;

    bool use_b64() const;
    // The session has ended: stopped, or the server closed it.
    bool over() const;
    // Why it ended ("" while it has not): the WebSocket's failure, or the local stop.
    std::string end_reason() const;
    // Pings the session's own WebSocket and waits for the answer: false when none came within
    // `timeout`, and the session has then ended. A new connection could not tell, since it
    // takes the new network while this one may be dead with the old.
    bool ping(double timeout);
    // Entries in the stream table: streams opening or open, not yet closed by the client.
    std::size_t stream_entries() const;
    // Bytes received for the streams that their relays have not taken yet.
    std::size_t received_unread() const;

  private:
    std::shared_ptr<SessionCore> core_;
};

// The relay's end of one stream of a session.
class MuxStreamSocket : public StreamSocket {
  public:
    MuxStreamSocket(std::shared_ptr<SessionCore> core, std::uint32_t id,
                    std::shared_ptr<StreamEntry> entry, std::optional<double> timeout);
    ~MuxStreamSocket() override;

    // Waits only while the stream has no room in the session's send queue, at most the
    // time-out; after the session has stopped the bytes are dropped.
    void sendall(std::string_view data) override;
    // 0 at end of stream or after the local close.
    std::size_t recv(char* buf, std::size_t max) override;
    void close() noexcept override;
    void reset() noexcept override;
    // Holds for reads, for sendall's wait for room and for the fast paths.
    void settimeout(std::optional<double> seconds) override { timeout_.set(seconds); }
    // An "end" to the server, when it understands one.
    void shutdown_write() noexcept override;
    bool half_close_reaches_peer() const noexcept override;
    bool forward_to(StreamSocket& to, Meter& meter) override;
    bool fill_from(StreamSocket& from, Meter& meter) override;

    std::uint32_t stream_id() const { return id_; }

  private:
    std::shared_ptr<SessionCore> core_;
    std::uint32_t id_;
    std::shared_ptr<StreamEntry> entry_;
    TimeoutSetting timeout_;
    ChunkReader reader_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> write_ended_{false};
};

}  // namespace client::proxy
