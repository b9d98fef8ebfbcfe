#pragma once

#include "tcp_listener.h"

#include <memory>

namespace dev_service {

class State;
class ApiRoutes;

// HTTP/1.1 server for /api and /connecttest.txt, with the API faults applied.
class ApiServer : public TcpListener {
  public:
    // Binds at once; throws boost::system::system_error when it cannot.
    ApiServer(boost::asio::io_context& io, State& state,
              const boost::asio::ip::tcp::endpoint& where);
    ~ApiServer();

  private:
    std::unique_ptr<ApiRoutes> routes_;
};

}  // namespace dev_service
