#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>

namespace dev_service {

class State;

// SOCKS5 (RFC 1928) CONNECT with user name/password authentication (RFC 1929) only.
class SocksServer {
  public:
    // Binds at once; throws boost::system::system_error when it cannot.
    SocksServer(boost::asio::io_context& io, State& state,
                const boost::asio::ip::tcp::endpoint& where);
    std::uint16_t port() const;
    void start();

  private:
    void accept();

    boost::asio::io_context& io_;
    State& state_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
};

}  // namespace dev_service
