#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <array>

namespace dev_service {

// The two sockets of a relay and how its two directions end; each relay variant adds the moving.
class RelayEnds {
  protected:
    RelayEnds(boost::asio::ip::tcp::socket a, boost::asio::ip::tcp::socket b)
        : sockets_{std::move(a), std::move(b)} {}

    // Everything of this direction has been passed on: pass the half-close on too.
    void finish(int from) {
        done_[from] = true;
        boost::system::error_code ignored;
        sockets_[1 - from].shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
        if (done_[1 - from]) close_both();
    }

    void close_both() {
        closed_ = true;
        boost::system::error_code ignored;
        for (auto& s : sockets_) s.close(ignored);
    }

    std::array<boost::asio::ip::tcp::socket, 2> sockets_;
    std::array<bool, 2> done_{};  // per direction, from sockets_[i]
    bool closed_ = false;
};

}  // namespace dev_service
