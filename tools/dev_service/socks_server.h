#pragma once

#include "tcp_listener.h"

namespace dev_service {

class State;

// SOCKS5 (RFC 1928) CONNECT with user name/password authentication (RFC 1929) only.
class SocksServer : public TcpListener {
  public:
    // Binds at once; throws boost::system::system_error when it cannot.
    SocksServer(boost::asio::io_context& io, State& state,
                const boost::asio::ip::tcp::endpoint& where);
};

}  // namespace dev_service
