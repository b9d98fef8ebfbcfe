#pragma once

#include "tcp_listener.h"

#include <memory>

namespace dev_service {

class State;

// WebSocket tunnel endpoint at /tunnel: per-connection streams and multiplexed sessions.
class TunnelServer : public TcpListener {
  public:
    // Binds at once; throws boost::system::system_error when it cannot. Connections run on
    // loops of their own, one thread each; destroying the server ends every one of them.
    TunnelServer(boost::asio::io_context& io, State& state,
                 const boost::asio::ip::tcp::endpoint& where);
    ~TunnelServer();

  private:
    struct Loops;
    std::unique_ptr<Loops> loops_;
};

}  // namespace dev_service
