#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/proxy/ports.h"
#include "client/proxy/stream_socket.h"

namespace client::proxy {

class Traffic;
class WsSession;
struct LocalProxyState;

// Asked for each new connection: the session to open its stream in; null: a tunnel of its own.
using SessionSource = std::function<std::shared_ptr<WsSession>()>;

struct LocalProxyOptions {
    int socks_port = LOCAL_SOCKS_PORT;  // 0: any free port (tests)
    int http_port = LOCAL_HTTP_PORT;
    int backlog = 256;
    double accept_poll = 0.5;
    double client_timeout = 30.0;     // every accepted client until relaying starts
    double idle_timeout = 300.0;      // a relayed connection with no byte either way ends
    double after_end_timeout = 10.0;  // once one direction has ended, the other's quiet limit
    double refusal_drain = 1.0;       // a refused client's further bytes are read this long
    // A connection that gets no thread of its own is refused on the listener's thread, with
    // this limit for its request and its drain.
    double busy_refusal = 0.5;
    double start_wait = 8.0;
    double join_limit = 5.0;         // per listener thread in stop()
    double upstream_timeout = 15.0;  // socks5_connect and per-connection WebSocket tunnels
    double stream_timeout = 20.0;    // opening a stream of the session
};

// The loopback SOCKS5 and HTTP proxies; every accepted connection is dialled through the
// session, a WebSocket tunnel of its own, or the upstream SOCKS5 server, first match wins.
// start/stop/error belong to the proxy manager's worker thread; handler and relay threads keep
// the shared state alive, so they may outlive this object.
class LocalProxy {
  public:
    // ws_url and ws_token are trimmed; empty counts as not given.
    LocalProxy(std::string upstream_host, int upstream_port, std::string username,
               std::string password, std::optional<std::string> ws_url = std::nullopt,
               std::optional<std::string> ws_token = std::nullopt,
               std::shared_ptr<WsSession> ws_session = nullptr, LocalProxyOptions options = {});
    ~LocalProxy();
    LocalProxy(const LocalProxy&) = delete;
    LocalProxy& operator=(const LocalProxy&) = delete;

    // Each new connection asks `source` instead of using the fixed session. Before start() only.
    void follow_sessions(SessionSource source);

    // Returns once both listeners have reported; throws ProxyError "本地代理启动超时" after
    // start_wait. A listener failure does not throw: read error() right after.
    void start();
    // Closes the listeners and resets every connection that is being relayed, whatever its
    // upstream: a stopped proxy leaves nothing running.
    void stop() noexcept;
    std::optional<std::string> error() const;
    // The bytes every connection of this proxy has relayed, counted until its last one ends.
    std::shared_ptr<const Traffic> traffic() const;

    // The bound ports once listening (useful with port 0), else the configured ones.
    int socks_port() const;
    int http_port() const;

    // Opens the upstream for one destination. Throws ProxyError.
    std::unique_ptr<StreamSocket> dial(const std::string& host, int port) const;

  private:
    std::shared_ptr<LocalProxyState> state_;
};

}  // namespace client::proxy
