/*
 * Relays TCP connections between a loopback port and a target port, all on one background thread
 * running an io_context. Each accepted client is paired with a fresh connection to the target, and
 * two independent read-then-write loops carry the bytes, one per direction. Pending handlers own
 * the pair, so it lives until both loops have ended. Silencing sets a flag on the pairs accepted
 * so far, which the loops check after each read.
 */
#include "support/silencing_relay.h"

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <mutex>
#include <thread>
#include <vector>

namespace test_support {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

struct Pair : std::enable_shared_from_this<Pair> {
    explicit Pair(net::io_context& io) : client_end(io), service_end(io) {}
    tcp::socket client_end, service_end;
    std::atomic<bool> silent{false};
    std::array<char, 16384> up{}, down{};

    void pump(tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buf) {
        from.async_read_some(net::buffer(buf), [self = shared_from_this(), &from, &to, &buf](
                                                   boost::system::error_code ec, std::size_t n) {
            // End of stream arrives as an error too, so one side finishing its sending closes both
            // directions.
            if (ec) return self->shut();
            // Reading goes on while silent, so the sender's writes still succeed and it sees no
            // close.
            if (self->silent) return self->pump(from, to, buf);  // swallowed
            net::async_write(to, net::buffer(buf.data(), n),
                             [self, &from, &to, &buf](boost::system::error_code ec, std::size_t) {
                                 if (ec) return self->shut();
                                 // The next read waits for the whole write, because both use the
                                 // same buffer.
                                 self->pump(from, to, buf);
                             });
        });
    }

    // Runs once per loop: closing the sockets aborts the other loop's pending operation, whose
    // handler calls this again.
    void shut() {
        boost::system::error_code ignored;
        client_end.close(ignored);
        service_end.close(ignored);
    }
};

}  // namespace

struct SilencingRelay::State {
    net::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(net::ip::address_v4::loopback(), 0)};
    std::uint16_t target = 0;
    std::mutex mutex;
    // Weak, so that this list doesn't keep finished connections alive.
    std::vector<std::weak_ptr<Pair>> pairs;
    std::thread thread;

    void accept() {
        auto pair = std::make_shared<Pair>(io);
        acceptor.async_accept(pair->client_end, [this, pair](boost::system::error_code ec) {
            if (ec) return;
            pair->service_end.async_connect(
                tcp::endpoint(net::ip::address_v4::loopback(), target),
                [pair](boost::system::error_code ec) {
                    if (ec) return pair->shut();
                    pair->pump(pair->client_end, pair->service_end, pair->up);
                    pair->pump(pair->service_end, pair->client_end, pair->down);
                });
            {
                std::lock_guard lock(mutex);
                pairs.push_back(pair);
            }
            accept();
        });
    }
};

SilencingRelay::SilencingRelay(std::uint16_t target_port) : state_(std::make_shared<State>()) {
    state_->target = target_port;
    // Queued before the thread starts, as run() returns at once when it has no work.
    state_->accept();
    state_->thread = std::thread([st = state_] {
        try {
            st->io.run();
        } catch (...) {
            // A relay that stops only fails the test that uses it.
        }
    });
}

SilencingRelay::~SilencingRelay() {
    state_->io.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

std::uint16_t SilencingRelay::port() const { return state_->acceptor.local_endpoint().port(); }

void SilencingRelay::silence_open_ones() {
    std::lock_guard lock(state_->mutex);
    for (const auto& weak : state_->pairs)
        if (auto pair = weak.lock()) pair->silent = true;
}

}  // namespace test_support
