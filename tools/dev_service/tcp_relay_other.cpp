/*
 * Implements relay_tcp() by moving both sockets into the buffered relay.
 */
#include "tcp_relay.h"

namespace dev_service {

void relay_tcp(boost::asio::ip::tcp::socket a, boost::asio::ip::tcp::socket b) {
    relay_tcp_buffered(std::move(a), std::move(b));
}

}  // namespace dev_service
