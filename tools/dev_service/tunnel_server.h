#pragma once

#include "tcp_listener.h"

#include <memory>

namespace dev_service {

class State;

// The loops the tunnel's connections run on, one thread each; destroying them ends every
// connection. They must outlive the listener's own loop: on Windows a pending accept holds
// work on the loop it will hand its socket to until the listener's loop is gone.
class TunnelLoops {
  public:
    explicit TunnelLoops(int count);
    ~TunnelLoops();
    TunnelLoops(const TunnelLoops&) = delete;
    TunnelLoops& operator=(const TunnelLoops&) = delete;

    // The next loop in turn; called on the listener's strand only.
    boost::asio::io_context& next();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// WebSocket tunnel endpoint at /tunnel: per-connection streams and multiplexed sessions.
class TunnelServer : public TcpListener {
  public:
    // Binds at once on io; throws boost::system::system_error when it cannot. Accepted
    // connections go to the loops in turn.
    TunnelServer(boost::asio::io_context& io, State& state,
                 const boost::asio::ip::tcp::endpoint& where, TunnelLoops& loops);
};

}  // namespace dev_service
