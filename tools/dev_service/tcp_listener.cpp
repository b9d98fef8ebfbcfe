/*
 * Listens on one endpoint and keeps a single accept pending, each completion handing its socket on
 * and starting the next. The constructor already listens, but connections wait in the backlog
 * until start(). Handlers hold a plain pointer to the listener, so it must outlive them.
 */
#include "tcp_listener.h"

#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdio>

namespace dev_service {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// An exception leaves run() without stopping the loop, so run() can be called again at once. It
// returns normally when the loop is stopped or out of work.
void run_until_stopped(asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "dev_service: handler failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "dev_service: handler failed\n");
        }
    }
}

TcpListener::TcpListener(asio::io_context& io, const tcp::endpoint& where, Handler on_accept,
                         Place place)
    : io_(io),
      on_accept_(std::move(on_accept)),
      place_(std::move(place)),
      acceptor_(io),
      retry_(io) {
    acceptor_.open(where.protocol());
    // Has to be set before bind() to have an effect on it.
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(where);
    acceptor_.listen(asio::socket_base::max_listen_connections);
}

// Reports the port really bound, which matters when the endpoint asked for port 0 and the system
// chose one.
std::uint16_t TcpListener::port() const { return acceptor_.local_endpoint().port(); }

void TcpListener::start() { accept(); }

void TcpListener::accept() {
    // Accepted straight onto its loop: a socket cannot change loops later on every platform.
    asio::io_context& home = place_ ? place_() : io_;
    acceptor_.async_accept(asio::make_strand(home), [this](error_code ec, tcp::socket socket) {
        // The acceptor was closed or cancelled, so the chain of accepts ends here.
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors or the like: try again shortly instead of spinning.
            retry_.expires_after(std::chrono::milliseconds(50));
            retry_.async_wait([this](error_code wait_ec) {
                if (!wait_ec) accept();
            });
            return;
        }
        on_accept_(std::move(socket));
        accept();
    });
}

}  // namespace dev_service
