#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>

namespace dev_service {

class State;
class ApiRoutes;

// HTTP/1.1 server for /api and /connecttest.txt, with the API faults applied.
class ApiServer {
  public:
    // Binds at once; throws boost::system::system_error when it cannot.
    ApiServer(boost::asio::io_context& io, State& state,
              const boost::asio::ip::tcp::endpoint& where);
    ~ApiServer();
    std::uint16_t port() const;
    void start();

  private:
    void accept();

    boost::asio::io_context& io_;
    State& state_;
    std::unique_ptr<ApiRoutes> routes_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
};

}  // namespace dev_service
