#include "tcp_relay.h"

#include <boost/asio/write.hpp>

#include <array>
#include <memory>
#include <vector>

namespace dev_service {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

void tune_socket(tcp::socket& socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::receive_buffer_size(512 * 1024), ignored);
    socket.set_option(asio::socket_base::send_buffer_size(512 * 1024), ignored);
}

namespace {

class Relay : public std::enable_shared_from_this<Relay> {
  public:
    Relay(tcp::socket a, tcp::socket b, std::size_t size)
        : sockets_{std::move(a), std::move(b)},
          buffers_{std::vector<char>(size), std::vector<char>(size)} {}

    void start() {
        pump(0);
        pump(1);
    }

  private:
    // Reads sockets_[from] and writes what came to the other one.
    void pump(int from) {
        sockets_[from].async_read_some(
            asio::buffer(buffers_[from]),
            [self = shared_from_this(), from](error_code ec, std::size_t n) {
                self->on_read(from, ec, n);
            });
    }

    void on_read(int from, error_code ec, std::size_t n) {
        int to = 1 - from;
        if (!ec) {
            asio::async_write(sockets_[to], asio::buffer(buffers_[from].data(), n),
                              [self = shared_from_this(), from](error_code ec2, std::size_t) {
                                  if (ec2) return self->close_both();
                                  self->pump(from);
                              });
            return;
        }
        if (ec == asio::error::eof) {
            error_code ignored;
            sockets_[to].shutdown(tcp::socket::shutdown_send, ignored);
            done_[from] = true;
            if (done_[to]) close_both();
            return;
        }
        close_both();
    }

    void close_both() {
        error_code ignored;
        for (auto& s : sockets_) s.close(ignored);
    }

    std::array<tcp::socket, 2> sockets_;
    std::array<std::vector<char>, 2> buffers_;
    std::array<bool, 2> done_{};
};

}  // namespace

void relay_tcp(tcp::socket a, tcp::socket b, std::size_t buffer_size) {
    std::make_shared<Relay>(std::move(a), std::move(b), buffer_size)->start();
}

}  // namespace dev_service
