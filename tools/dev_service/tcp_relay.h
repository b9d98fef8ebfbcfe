#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>

namespace dev_service {

// Sets TCP_NODELAY and large buffers; failures are ignored (a tuning, not a requirement).
void tune_socket(boost::asio::ip::tcp::socket& socket);

// Relays bytes both ways until both directions ended; a half-close is passed on.
// Both sockets must run on the same strand. Zero-copy where the platform has it.
void relay_tcp(boost::asio::ip::tcp::socket a, boost::asio::ip::tcp::socket b);

// The portable relay through user-space buffers.
void relay_tcp_buffered(boost::asio::ip::tcp::socket a, boost::asio::ip::tcp::socket b,
                        std::size_t buffer_size = 256 * 1024);

}  // namespace dev_service
