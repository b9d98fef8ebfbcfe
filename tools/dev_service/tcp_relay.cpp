#include "tcp_relay.h"
#include "tcp_relay_ends.h"

#include <boost/asio/write.hpp>

#include <array>
#include <deque>
#include <memory>
#include <vector>

namespace dev_service {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

void tune_socket(tcp::socket& socket) {
    error_code ignored;
    // Buffer sizes stay with the kernel: fixing them turns off its auto-tuning, which is faster.
    socket.set_option(tcp::no_delay(true), ignored);
}

namespace {

// Each direction keeps two buffers, so the next read overlaps the write of the last one.
class Relay : public RelayEnds, public std::enable_shared_from_this<Relay> {
  public:
    Relay(tcp::socket a, tcp::socket b, std::size_t size) : RelayEnds(std::move(a), std::move(b)) {
        for (auto& d : directions_)
            for (auto& buf : d.buffers) buf.resize(size);
    }

    void start() {
        read(0);
        read(1);
    }

  private:
    struct Direction {
        std::array<std::vector<char>, 2> buffers;
        std::array<std::size_t, 2> filled{};
        std::deque<int> ready;  // buffers read, waiting to be written, oldest first
        bool reading = false, writing = false, eof = false;
    };

    // Reads sockets_[from] into a free buffer of that direction.
    void read(int from) {
        Direction& d = directions_[from];
        if (d.reading || d.eof || closed_ || d.ready.size() == 2) return;
        int slot = d.ready.empty() ? 0 : 1 - d.ready.front();
        d.reading = true;
        sockets_[from].async_read_some(
            asio::buffer(d.buffers[slot]),
            [self = shared_from_this(), from, slot](error_code ec, std::size_t n) {
                self->on_read(from, slot, ec, n);
            });
    }

    void on_read(int from, int slot, error_code ec, std::size_t n) {
        Direction& d = directions_[from];
        d.reading = false;
        if (ec == asio::error::eof) {
            d.eof = true;
        } else if (ec) {
            return close_both();
        } else {
            d.filled[slot] = n;
            d.ready.push_back(slot);
        }
        write(from);
        read(from);
    }

    // Writes the oldest filled buffer of the direction to the other socket.
    void write(int from) {
        Direction& d = directions_[from];
        if (d.writing || closed_) return;
        if (d.ready.empty()) {
            if (d.eof && !done_[from]) finish(from);
            return;
        }
        int slot = d.ready.front();
        d.writing = true;
        asio::async_write(sockets_[1 - from], asio::buffer(d.buffers[slot].data(), d.filled[slot]),
                          [self = shared_from_this(), from](error_code ec, std::size_t) {
                              Direction& dir = self->directions_[from];
                              dir.writing = false;
                              if (ec) return self->close_both();
                              dir.ready.pop_front();
                              self->write(from);
                              self->read(from);
                          });
    }

    std::array<Direction, 2> directions_;
};

}  // namespace

void relay_tcp_buffered(tcp::socket a, tcp::socket b, std::size_t buffer_size) {
    std::make_shared<Relay>(std::move(a), std::move(b), buffer_size)->start();
}

}  // namespace dev_service
