#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>

namespace dev_service {

// Accepts connections on one endpoint, each on a strand of its own, and hands them on.
class TcpListener {
  public:
    using Handler = std::function<void(boost::asio::ip::tcp::socket)>;

    // Binds at once; throws boost::system::system_error when it cannot.
    TcpListener(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& where,
                Handler on_accept);
    std::uint16_t port() const;
    void start();

  private:
    void accept();

    boost::asio::io_context& io_;
    Handler on_accept_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
};

}  // namespace dev_service
