#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>

namespace dev_service {

// Accepts connections on one endpoint, each on a strand of its own, and hands them on.
// Runs io until it is stopped; a handler that throws is reported and the loop goes on, so
// that one bad connection cannot end the service.
void run_until_stopped(boost::asio::io_context& io);

class TcpListener {
  public:
    using Handler = std::function<void(boost::asio::ip::tcp::socket)>;
    // The loop each accepted connection lives on; none: the listener's own.
    using Place = std::function<boost::asio::io_context&()>;

    // Binds at once; throws boost::system::system_error when it cannot.
    TcpListener(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& where,
                Handler on_accept, Place place = {});
    std::uint16_t port() const;
    void start();

  private:
    void accept();

    boost::asio::io_context& io_;
    Handler on_accept_;
    Place place_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
};

}  // namespace dev_service
