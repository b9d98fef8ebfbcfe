#pragma once

#include "tcp_listener.h"

namespace dev_service {

class State;

// WebSocket tunnel endpoint at /tunnel: per-connection streams and multiplexed sessions.
class TunnelServer : public TcpListener {
  public:
    // Binds at once; throws boost::system::system_error when it cannot.
    TunnelServer(boost::asio::io_context& io, State& state,
                 const boost::asio::ip::tcp::endpoint& where);
};

}  // namespace dev_service
