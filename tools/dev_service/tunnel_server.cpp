#include "tunnel_server.h"

#include "state.h"

#include <boost/asio/strand.hpp>

namespace dev_service {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

TunnelServer::TunnelServer(asio::io_context& io, State& state, const tcp::endpoint& where)
    : io_(io), state_(state), acceptor_(io), retry_(io) {
    acceptor_.open(where.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(where);
    acceptor_.listen(asio::socket_base::max_listen_connections);
}

std::uint16_t TunnelServer::port() const { return acceptor_.local_endpoint().port(); }

void TunnelServer::start() { accept(); }

void TunnelServer::accept() {
    acceptor_.async_accept(asio::make_strand(io_), [this](error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        (void)socket;
        accept();
    });
}

}  // namespace dev_service
